// The bridge over the test codec (deeplink_double.cpp).
#include "keelway/deeplink-bridge/deeplink_bridge.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/deeplink-bridge/endpoint.h"

namespace hc {
namespace {

// In this raw string the \n in the certificate stays a backslash and an n until the TOML parser
// turns it into a line break. The space and the ampersand in the password make the double's
// percent-encoding matter. The protocol is spelled out because the double returns "http2" for an
// unset one, which would spoil the comparison after a round trip.
const std::string kToml = R"([endpoint]
hostname = "vpn.example.com"
addresses = ["203.0.113.5:443"]
username = "alice"
password = "s3cret & more"
upstream_protocol = "http2"
certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
name = "Home"
)";

using Converter = char* (*)(const char*, FfiError**);

// The two flags tell an empty text from a null pointer, which the strings alone could not.
struct Outcome {
    std::string result;  // the returned text
    std::string error;   // the error's message
    bool returned = false;
    bool errored = false;
};

// Calls one bridge function, copies what it returned and frees both pointers, so tests compare
// plain strings and have nothing to release.
Outcome convert(Converter f, const char* input) {
    FfiError* error = nullptr;
    char* out = f(input, &error);
    Outcome o;
    if (out != nullptr) {
        o.returned = true;
        o.result = out;
    }
    if (error != nullptr) {
        o.errored = true;
        o.error = deeplink_error_message(error);
    }
    deeplink_free_string(out);
    deeplink_free_error(error);
    // On two booleans, inequality means exactly one is set: a call must give a text or an error,
    // not both and not neither.
    EXPECT_NE(o.returned, o.errored);
    return o;
}

TEST(DeeplinkBridge, NullInputs) {
    // The error pointer may be null too: the call then just returns null, with nowhere to report
    // the reason.
    EXPECT_EQ(deeplink_from_endpoint_toml(nullptr, nullptr), nullptr);
    EXPECT_EQ(deeplink_to_endpoint_toml(nullptr, nullptr), nullptr);
    EXPECT_EQ(convert(deeplink_from_endpoint_toml, nullptr).error, "Endpoint TOML pointer is null");
    EXPECT_EQ(convert(deeplink_to_endpoint_toml, nullptr).error, "URI pointer is null");
    // Freeing null must do nothing; convert relies on this in each call, since one of its two
    // pointers is null.
    deeplink_free_error(nullptr);
    deeplink_free_string(nullptr);
}

TEST(DeeplinkBridge, InvalidUtf8) {
    struct Row {
        std::string bytes;
        std::string description;
    } rows[] = {
        {"abc\x80", "invalid UTF-8 sequence of 1 bytes from index 3"},
        {"ab\xE2\x82", "incomplete UTF-8 byte sequence from index 2"},
        {"\xC0\xAF", "invalid UTF-8 sequence of 1 bytes from index 0"},
        {"x\xED\xA0\x80", "invalid UTF-8 sequence of 1 bytes from index 1"},
        {"\xF4\x90\x80\x80", "invalid UTF-8 sequence of 1 bytes from index 0"},
        {"\xE2\x82(", "invalid UTF-8 sequence of 2 bytes from index 0"},
        {"ok \xF0\x9F\x9A\x80 \xF0\x9F\x9A", "incomplete UTF-8 byte sequence from index 8"},
    };
    // Both directions get the same bytes and must report the same fault, with only the prefix of
    // the message differing. In the last row "ok " takes three bytes, the complete character four
    // and the space one, so the cut-off sequence starts at index 8.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.description);
        EXPECT_EQ(convert(deeplink_from_endpoint_toml, r.bytes.c_str()).error,
                  "Invalid UTF-8 in endpoint TOML: " + r.description);
        EXPECT_EQ(convert(deeplink_to_endpoint_toml, r.bytes.c_str()).error, "Invalid UTF-8 in URI: " + r.description);
    }
}

TEST(DeeplinkBridge, RefusalsPassedThrough) {
    EXPECT_EQ(convert(deeplink_from_endpoint_toml, "[other]\nx = 1\n").error,
              "line 1, column 1\n[other]\nmissing field `endpoint`");
    std::string bogus = kToml;
    // Seven is the length of "http2" with its quotes. The replacement is as long, so the next
    // replace can use the same count.
    bogus.replace(bogus.find("\"http2\""), 7, "\"bogus\"");
    EXPECT_EQ(convert(deeplink_from_endpoint_toml, bogus.c_str()).error, "unsupported upstream protocol: bogus");
    // A refusal text holding a NUL byte cannot cross as a C string.
    bogus.replace(bogus.find("\"bogus\""), 7, "\"a\\u0000b\"");
    EXPECT_EQ(convert(deeplink_from_endpoint_toml, bogus.c_str()).error, "unknown error");
    EXPECT_EQ(convert(deeplink_to_endpoint_toml, "kw://?refuse").error, "the double refuses this link");
    // An exception of the codec does not cross the C boundary.
    EXPECT_EQ(convert(deeplink_to_endpoint_toml, "kw://?throw").error, "the double threw");
    std::string nul = kToml;
    nul.replace(nul.find("vpn.example.com"), 15, "nul.double");
    EXPECT_EQ(convert(deeplink_from_endpoint_toml, nul.c_str()).error,
              "URI output contains null byte: NUL byte at position 6");
}

TEST(DeeplinkBridge, SuccessLeavesTheErrorPointer) {
    // A marker address that is only compared, not dereferenced. Success must leave the error
    // pointer untouched, so a caller has to set it to null beforehand if it wants to test it
    // afterwards.
    auto* sentinel = reinterpret_cast<FfiError*>(uintptr_t{0x1234});
    FfiError* error = sentinel;
    char* link = deeplink_from_endpoint_toml(kToml.c_str(), &error);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(error, sentinel);
    EXPECT_EQ(std::string(link).rfind("kw://?", 0), 0u);
    char* toml = deeplink_to_endpoint_toml(link, &error);
    ASSERT_NE(toml, nullptr);
    EXPECT_EQ(error, sentinel);
    std::string reason;
    std::optional<Endpoint> back = deserialize_endpoint(toml, &reason);
    // The original text is parsed as well, so the comparison is between records and does not
    // depend on how the bridge lays out its TOML.
    std::optional<Endpoint> given = deserialize_endpoint(kToml, &reason);
    ASSERT_TRUE(back.has_value()) << reason;
    EXPECT_EQ(*back, *given);
    deeplink_free_string(link);
    deeplink_free_string(toml);
}

// Four threads convert at once; another thread frees what they made.
TEST(DeeplinkBridge, ConvertsOnSeveralThreads) {
    // Guards the two vectors, which the workers fill and the releaser empties.
    std::mutex mutex;
    std::vector<char*> strings;
    std::vector<FfiError*> errors;
    std::atomic<bool> done{false};
    std::atomic<size_t> freed{0};
    std::thread releaser([&] {
        while (true) {
            std::vector<char*> s;
            std::vector<FfiError*> e;
            {
                std::scoped_lock lock(mutex);
                // Swapping takes the whole batch in one short step, so the freeing below happens
                // outside the lock and does not hold up the workers.
                s.swap(strings);
                e.swap(errors);
            }
            for (char* p : s) {
                deeplink_free_string(p);
            }
            for (FfiError* p : e) {
                deeplink_free_error(p);
            }
            freed += s.size() + e.size();
            if (s.empty() && e.empty() && done) {
                break;
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                FfiError* error = nullptr;
                char* link = deeplink_from_endpoint_toml(kToml.c_str(), &error);
                char* back = link != nullptr ? deeplink_to_endpoint_toml(link, &error) : nullptr;
                char* bad = deeplink_to_endpoint_toml((i + t) % 2 ? "kw://?refuse" : "other", &error);
                // The lock is taken only after the three conversions, so those can overlap between
                // threads.
                std::scoped_lock lock(mutex);
                strings.push_back(link);
                strings.push_back(back);
                EXPECT_EQ(bad, nullptr);
                errors.push_back(error);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    done = true;
    releaser.join();
    // Four workers make 200 rounds each and queue three pointers a round, a link, a TOML text and
    // an error: 2400 in all.
    EXPECT_EQ(freed.load(), 4u * 200u * 3u);
}

}  // namespace
}  // namespace hc
