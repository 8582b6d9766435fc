// DNS64: the embedding of IPv4 addresses into NAT64 prefixes of every length, the prefix
// search in discovery answers, one discovery attempt against unbound's DNS64 module and
// against an nsd zone, and the discovery task's passes.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keelway/dns/proxy/dns64.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "log_capture.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

// The 16 bytes come out in network order. A text that does not parse fails the test through the
// EXPECT, but the vector is returned all the same.
Uint8Vector v6(const std::string& text) {
    Uint8Vector out(16);
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), out.data()), 1) << text;
    return out;
}

// inet_ntop reads 16 bytes whatever the length of the span, so callers must pass a full address.
// It writes the shortest form, which is why the expected strings use "::" and drop leading zeros.
std::string v6_text(std::span<const uint8_t> bytes) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

// The length counts bytes, not bits: prefix("2001:db8::", 4) is 20 01 0d b8, that is a /32.
Uint8Vector prefix(const std::string& address, size_t length) {
    Uint8Vector bytes = v6(address);
    bytes.resize(length);
    return bytes;
}

TEST(Dns64SynthesisTest, EveryPrefixLength) {
    // In hex this is c0 00 02 21, the bytes to look for in the expected addresses.
    const Uint8Vector ipv4{192, 0, 2, 33};
    struct Case {
        Uint8Vector prefix;
        const char* result;
    };
    // The IPv4 bytes follow the prefix but step over byte 8, which stays zero. With the 5-byte
    // prefix, c0 00 02 take bytes 5 to 7 and 21 lands in byte 9: 2001:db8:1c0:2:21::. With 8
    // bytes, all four come after the gap, in bytes 9 to 12. A 12-byte prefix contains byte 8
    // itself, and the address fills bytes 12 to 15 unbroken.
    const Case cases[] = {
        {prefix("2001:db8::", 4), "2001:db8:c000:221::"},
        {prefix("2001:db8:100::", 5), "2001:db8:1c0:2:21::"},
        {prefix("2001:db8:122::", 6), "2001:db8:122:c000:2:2100::"},
        {prefix("2001:db8:122:300::", 7), "2001:db8:122:3c0:0:221::"},
        {prefix("2001:db8:122:344::", 8), "2001:db8:122:344:c0:2:2100:0"},
        {prefix("64:ff9b::", 12), "64:ff9b::c000:221"},
        {prefix("2001:db8:122:344::", 12), "2001:db8:122:344::c000:221"},
    };
    for (const Case& c : cases) {
        auto result = dns64::synthesize_ipv4_embedded_ipv6_address(c.prefix, ipv4);
        ASSERT_TRUE(result.has_value()) << c.prefix.size();
        EXPECT_EQ(v6_text(*result), c.result) << c.prefix.size();
        EXPECT_EQ((*result)[8], 0) << c.prefix.size();
    }
    // These are all the lengths from 0 to 16 except 4, 5, 6, 7, 8 and 12. The bytes are zero, so
    // it is the length alone that gets them refused.
    for (size_t length : {0U, 1U, 2U, 3U, 9U, 10U, 11U, 13U, 14U, 15U, 16U}) {
        auto result = dns64::synthesize_ipv4_embedded_ipv6_address(Uint8Vector(length, 0), ipv4);
        ASSERT_TRUE(result.has_error()) << length;
        EXPECT_EQ(result.error()->code(), dns64::IPV6_SYNTH_INVALID_PREFIX);
        EXPECT_EQ(code_text(result.error()->code()), "Invalid Pref64::/n");
    }
    // A 12-byte prefix covers byte 8, the octet that must be zero, so a value there is refused
    // although the length is right.
    Uint8Vector u_set = prefix("64:ff9b::", 12);
    u_set[8] = 1;
    EXPECT_EQ(dns64::synthesize_ipv4_embedded_ipv6_address(u_set, ipv4).error()->code(),
              dns64::IPV6_SYNTH_INVALID_PREFIX);
    // The prefix is valid here, so the error must come from the IPv4 side: only 4 bytes make an
    // address, and 16, the size of an IPv6 one, is refused too.
    for (size_t length : {0U, 3U, 5U, 16U}) {
        auto result = dns64::synthesize_ipv4_embedded_ipv6_address(prefix("64:ff9b::", 12), Uint8Vector(length, 1));
        ASSERT_TRUE(result.has_error()) << length;
        EXPECT_EQ(result.error()->code(), dns64::IPV6_SYNTH_INVALID_IPV4);
        EXPECT_EQ(code_text(result.error()->code()), "Invalid IPv4 addr");
    }
}

// Builds a packet with nothing but an answer section. ldns_pkt_push_rr hands the record over to
// the packet, so freeing the packet frees the records and rr must not be freed here. An empty list
// gives a packet without records.
ldns_pkt_ptr answer_with(const std::vector<std::string>& aaaa) {
    ldns_pkt_ptr pkt{ldns_pkt_new()};
    for (const std::string& a : aaaa) {
        ldns_rr* rr = nullptr;
        std::string text = "ipv4only.arpa. 60 IN AAAA " + a;
        EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << a;
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
    }
    return pkt;
}

// Pads each prefix with zeros to the 16 bytes v6_text needs and appends the length in bits, so 12
// bytes become "/96". The order of the prefixes is kept.
std::vector<std::string> prefixes_text(const std::vector<Uint8Vector>& prefixes) {
    std::vector<std::string> out;
    for (const Uint8Vector& p : prefixes) {
        Uint8Vector full = p;
        full.resize(16);
        out.push_back(v6_text(full) + "/" + std::to_string(p.size() * 8));
    }
    return out;
}

TEST(Dns64FindPrefixesTest, Answers) {
    struct Case {
        std::vector<std::string> aaaa;
        std::vector<std::string> prefixes;
    };
    const Case cases[] = {
        {{"64:ff9b::c000:aa"}, {"64:ff9b::/96"}},
        {{"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, {"64:ff9b::/96"}},
        {{"2001:db8:64:1:c0:0:aa00:0", "64:ff9b::c000:ab"}, {"2001:db8:64:1::/64", "64:ff9b::/96"}},
        {{"2001:db8:c000:aa::"}, {"2001:db8::/32"}},
        {{"2001:db8:1c0:0:aa::"}, {"2001:db8:100::/40"}},
        {{"2001:db8:122:c000:0:aa00::"}, {"2001:db8:122::/48"}},
        {{"2001:db8:122:3c0:0:aa::"}, {"2001:db8:122:300::/56"}},
        // The well-known address twice in the 15-byte view: no prefix.
        {{"2001:db8:c000:aa:c0:0:aa00:0"}, {}},
        {{"2001:db8::1"}, {}},
        // A /96 position with a non-zero u octet: not a usable prefix.
        {{"64:ff9b:0:0:100::c000:aa"}, {}},
        // Only whole 16-byte AAAA records count; the second well-known address too.
        {{"64:ff9b::c000:ab", "2001:db8:64:2:c0:0:ab00:0"}, {"64:ff9b::/96", "2001:db8:64:2::/64"}},
    };
    for (const Case& c : cases) {
        ldns_pkt_ptr pkt = answer_with(c.aaaa);
        EXPECT_EQ(prefixes_text(dns64::find_prefixes(pkt.get())), c.prefixes) << c.aaaa.front();
    }
    // An A record that carries the well-known address itself is no evidence of a NAT64 prefix and
    // must yield nothing.
    ldns_pkt_ptr with_a = answer_with({});
    ldns_rr* rr = nullptr;
    ASSERT_EQ(ldns_rr_new_frm_str(&rr, "ipv4only.arpa. 60 IN A 192.0.0.170", 0, nullptr, nullptr), LDNS_STATUS_OK);
    ldns_pkt_push_rr(with_a.get(), LDNS_SECTION_ANSWER, rr);
    EXPECT_TRUE(dns64::find_prefixes(with_a.get()).empty());
}

// Every zone starts with this. The names without a final dot are relative to the $ORIGIN that
// zone() writes in front, so "@" is ipv4only.arpa and "ns" is ns.ipv4only.arpa.
constexpr const char* kSoa =
    "@ IN SOA ns.ipv4only.arpa. hostmaster.ipv4only.arpa. 1 3600 600 86400 60\n"
    "@ IN NS ns\n"
    "ns IN A 127.0.0.1\n";

// With an empty argument the zone still loads, but it holds no address records at its top, so an
// AAAA query gets an answer without data.
std::string zone(const std::string& records) {
    return std::string{"$ORIGIN ipv4only.arpa.\n$TTL 60\n"} + kSoa + records;
}

// Runs discovery against servers on local ports. The socket factory and the upstream config are
// tied to the fixture's loop, so they are built after LoopTest::SetUp and the factory is released
// before LoopTest::TearDown. discover() makes one upstream for a port, runs a single attempt
// through it and drops it again.
class Dns64DiscoveryTest : public test::LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        factory_ = std::make_shared<SocketFactory>(SocketFactory::Parameters{.loop = loop()});
        // The config keeps a plain pointer to the factory, so factory_ has to outlive every
        // upstream made from it. It is an optional because it can be filled only once the loop
        // exists.
        config_.emplace(UpstreamFactoryConfig{.loop = loop(), .socket_factory = factory_.get(), .timeout = 3000ms});
    }
    void TearDown() override {
        // The factory belongs to the loop, so it is released on the loop's thread while that still
        // runs.
        on_loop([this] { factory_.reset(); });
        LoopTest::TearDown();
    }

    dns64::DiscoveryResult discover(uint16_t port) {
        UpstreamOptions options;
        options.address = "127.0.0.1:" + std::to_string(port);
        UpstreamPtr upstream = on_loop([&] {
            UpstreamFactory factory{*config_};
            auto created = factory.create_upstream(options);
            // A failed creation travels out of the lambda as null, so the check happens on the
            // test thread.
            return created.has_value() ? created.value() : nullptr;
        });
        EXPECT_NE(upstream, nullptr);
        if (upstream == nullptr) {
            // The EXPECT has already marked the test as failed; returning an error lets the
            // caller's own assertion stop it instead of a null upstream being used.
            return make_error(DE_INTERNAL_ERROR);
        }
        dns64::DiscoveryResult result = run(dns64::discover_prefixes(upstream));
        // Dropped on the loop thread, where it was made, and not at the end of this function on
        // the test thread.
        on_loop([&] { upstream.reset(); });
        return result;
    }

    std::shared_ptr<SocketFactory> factory_;
    std::optional<UpstreamFactoryConfig> config_;
};

// unbound with its DNS64 module in front of an nsd that has only the A records of the
// well-known name.
std::unique_ptr<test::Unbound> dns64_unbound(const test::Nsd& backend, const std::string& prefix) {
    test::UnboundExtra extra;
    // The order matters: dns64 sits in front of the iterator, so it sees that a name has no AAAA
    // records, fetches the A records and synthesises the answer from them.
    extra.module_config = "dns64 iterator";
    // By default unbound does not send queries to localhost, and the backend listens there, so
    // without the second line the forwarding below would fail.
    extra.server_lines = {"dns64-prefix: " + prefix, "do-not-query-localhost: no"};
    extra.sections =
        "forward-zone:\n  name: \"ipv4only.arpa.\"\n  forward-addr: 127.0.0.1@" + std::to_string(backend.port()) + "\n";
    return std::make_unique<test::Unbound>(std::vector<test::ARecord>{}, std::nullopt, extra);
}

TEST_F(Dns64DiscoveryTest, UnboundDns64Module) {
    test::Nsd backend{"ipv4only.arpa", zone("@ IN A 192.0.0.170\n@ IN A 192.0.0.171\n")};
    ASSERT_TRUE(backend.ready()) << backend.log();
    struct Case {
        const char* prefix;
        const char* found;
    };
    for (const Case& c : {Case{"64:ff9b::/96", "64:ff9b::/96"}, Case{"2001:db8:64:1::/64", "2001:db8:64:1::/64"}}) {
        auto unbound = dns64_unbound(backend, c.prefix);
        ASSERT_TRUE(unbound->ready()) << unbound->log();
        dns64::DiscoveryResult result = discover(unbound->port());
        ASSERT_TRUE(result.has_value()) << result.error()->str();
        // Both well-known addresses are synthesised under the one prefix.
        EXPECT_EQ(prefixes_text(*result), std::vector<std::string>{c.found});
    }
}

TEST_F(Dns64DiscoveryTest, NsdZoneWithTwoPrefixesAndADuplicate) {
    // Each prefix appears under both well-known addresses, so four records must come down to two
    // prefixes. In 2001:db8:64:7:c0:0:aa00:0, byte 8 is zero and c0 00 00 aa fills bytes 9 to 12,
    // which makes the prefix a /64.
    test::Nsd nsd{"ipv4only.arpa", zone("@ IN AAAA 64:ff9b::c000:aa\n"
                                        "@ IN AAAA 2001:db8:64:7:c0:0:aa00:0\n"
                                        "@ IN AAAA 64:ff9b::c000:ab\n"
                                        "@ IN AAAA 2001:db8:64:7:c0:0:ab00:0\n")};
    ASSERT_TRUE(nsd.ready()) << nsd.log();
    dns64::DiscoveryResult result = discover(nsd.port());
    ASSERT_TRUE(result.has_value()) << result.error()->str();
    auto found = prefixes_text(*result);
    std::sort(found.begin(), found.end());  // the server may rotate the records
    EXPECT_EQ(found, (std::vector<std::string>{"2001:db8:64:7::/64", "64:ff9b::/96"}));
}

TEST_F(Dns64DiscoveryTest, ExchangeErrorIsReturned) {
    // Nobody answers on this port.
    dns64::DiscoveryResult result = discover(test::free_dns_port());
    // Creating the upstream still works, or discover() would have failed the test through its
    // EXPECT; the error comes from the exchange.
    ASSERT_TRUE(result.has_error());
}

TEST_F(Dns64DiscoveryTest, NoTriesReportsAtOnce) {
    auto state = std::make_shared<dns64::State>();
    // A prefix is already known. With zero tries the task must leave it in place and report it as
    // it stands.
    state->prefixes = {prefix("64:ff9b::", 12)};
    std::vector<std::vector<Uint8Vector>> reports;
    DnsProxyEvents events;
    events.on_dns64_prefixes = [&](const std::vector<Uint8Vector>& p) { reports.push_back(p); };
    auto alive = std::make_shared<bool>(true);
    UpstreamOptions unused;
    unused.address = "127.0.0.1:9";
    hc::test::LogCapture capture;
    // The messages looked for are debug lines and would not be captured at the usual level. The
    // default level is shared by the whole process, so it is set back right after the run.
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    run(dns64::discover_dns64_prefixes(loop(), {unused}, factory_, 0, 1000ms, 100ms, state, &events, alive));
    Logger::set_default_level(LOG_LEVEL_INFO);
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0], state->prefixes);  // the unchanged list
    bool failed = false;
    for (const auto& [level, line] : capture.lines()) {
        // With no pass made there must be no retry line either, only the final failure.
        EXPECT_EQ(line.find("DNS64 discover_dns64_prefixes: No prefixes"), std::string::npos) << line;
        failed = failed || line == "DNS64 discover_dns64_prefixes: Failed to discover any prefixes";
    }
    EXPECT_TRUE(failed);

    // A forwarder that is gone: nothing is reported.
    reports.clear();
    alive.reset();
    // A weak_ptr that was never bound to an object counts as expired, which is how the task sees
    // that the receiver of the events no longer exists.
    std::weak_ptr<bool> gone;
    run(dns64::discover_dns64_prefixes(loop(), {unused}, factory_, 3, 1ms, 100ms, state, &events, gone));
    EXPECT_TRUE(reports.empty());
}

// The discovery task's log lines, in order, and what it reported.
struct TaskRun {
    std::vector<std::string> lines;
    std::vector<std::vector<Uint8Vector>> reports;
};

TEST_F(Dns64DiscoveryTest, TaskPassesOverTheUpstreams) {
    test::Nsd empty{"ipv4only.arpa", zone("")};
    test::Nsd full{"ipv4only.arpa", zone("@ IN AAAA 64:ff9b::c000:aa\n@ IN AAAA 2001:db8:64:7:c0:0:ab00:0\n")};
    ASSERT_TRUE(empty.ready()) << empty.log();
    ASSERT_TRUE(full.ready()) << full.log();
    auto plain = [](uint16_t port) {
        UpstreamOptions o;
        o.address = "127.0.0.1:" + std::to_string(port);
        return o;
    };
    UpstreamOptions rejected;
    // The factory refuses this address, so it fails at creation, before any exchange.
    rejected.address = "sdns://not-a-stamp";

    // Runs the whole task and gathers its log lines and reports. The task gets a plain pointer to
    // events, and the callback writes into out; both are locals, which works because run returns
    // only when the task has ended.
    auto run_task = [&](std::vector<UpstreamOptions> upstreams, uint32_t tries, std::shared_ptr<dns64::State> state) {
        TaskRun out;
        DnsProxyEvents events;
        events.on_dns64_prefixes = [&](const std::vector<Uint8Vector>& p) { out.reports.push_back(p); };
        auto alive = std::make_shared<bool>(true);
        hc::test::LogCapture capture;
        Logger::set_default_level(LOG_LEVEL_DEBUG);
        run(dns64::discover_dns64_prefixes(loop(), std::move(upstreams), factory_, tries, 20ms, 2000ms, state, &events,
                                           alive));
        Logger::set_default_level(LOG_LEVEL_INFO);
        for (const auto& [level, line] : capture.lines()) {
            // rfind with position 0 tests for a leading "DNS64 ". The cut is made at the first ":
            // ", so "DNS64 discover_dns64_prefixes: Prefixes discovered: 2" becomes "Prefixes
            // discovered: 2" and the later colon stays.
            if (line.rfind("DNS64 ", 0) == 0) {
                out.lines.push_back(line.substr(line.find(": ") + 2));
            }
        }
        return out;
    };

    // An upstream that keeps answering without AAAA records: three passes, then failure.
    auto state = std::make_shared<dns64::State>();
    TaskRun none = run_task({plain(empty.port())}, 3, state);
    // The retry line appears after the last pass too, so three tries give three of them before the
    // failure line. The empty list is still reported, once.
    EXPECT_EQ(none.lines,
              (std::vector<std::string>{"No prefixes discovered, retrying", "No prefixes discovered, retrying",
                                        "No prefixes discovered, retrying", "Failed to discover any prefixes"}));
    ASSERT_EQ(none.reports.size(), 1U);
    EXPECT_TRUE(none.reports[0].empty());
    EXPECT_TRUE(state->prefixes.empty());
    EXPECT_EQ(state->upstream, nullptr);

    // A rejected option is skipped within the pass; the next one answers.
    TaskRun found = run_task({rejected, plain(empty.port()), plain(full.port())}, 3, state);
    // All three lines belong to one pass: the refused option, then the retry line for the empty
    // zone, then the success. The retry line is thus written per upstream, and the task stops at
    // the first one that yields prefixes.
    ASSERT_EQ(found.lines.size(), 3U);
    EXPECT_EQ(found.lines[0].rfind("Failed to create DNS64 upstream: ", 0), 0U) << found.lines[0];
    EXPECT_EQ(found.lines[1], "No prefixes discovered, retrying");
    EXPECT_EQ(found.lines[2], "Prefixes discovered: 2");
    ASSERT_EQ(found.reports.size(), 1U);
    EXPECT_EQ(found.reports[0], state->prefixes);
    auto texts = prefixes_text(state->prefixes);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"2001:db8:64:7::/64", "64:ff9b::/96"}));
    EXPECT_EQ(state->upstream, nullptr);

    // An upstream that fails its exchange: the error is logged and the pass goes on.
    UpstreamOptions silent = plain(test::free_dns_port());
    TaskRun failing = run_task({silent}, 1, std::make_shared<dns64::State>());
    // One try, two lines: an exchange error takes the place of the retry line, and the failure
    // line ends the task.
    ASSERT_EQ(failing.lines.size(), 2U);
    EXPECT_EQ(failing.lines[0].rfind("Error discovering prefixes:\n", 0), 0U) << failing.lines[0];
    EXPECT_EQ(failing.lines[1], "Failed to discover any prefixes");
}

}  // namespace
}  // namespace hc::dns
