// The HTTP/3 client engine against ngtcp2's example server (a separate GnuTLS
// process), with TLS objects from the runtime's builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "keelway/common/quic_initial.h"
#include "keelway/common/tls_session_cache.h"
#include "keelway/http/http3_session.h"
#include "quic_test_peer.h"

namespace hc::http {
namespace {

using test::ClientDriver;
using test::ExampleServer;

// Matches on the stream id and ignores the code stored beside it, so a stream closed with an error
// also counts as done. Callers that care about success check the status, the body size or
// last_error themselves.
bool response_done(const ClientDriver& d, uint64_t id) {
    return std::any_of(d.events.closed.begin(), d.events.closed.end(), [id](auto& c) { return c.first == id; });
}

TEST(Http3Error, TextNamesTheLibraryCode) {
    // A nonzero code prints as the library's name without its NGTCP2_ prefix, followed by the
    // number; zero has a fixed text and no number.
    EXPECT_EQ(code_text(Http3Error{NGTCP2_ERR_INTERNAL}), fmt::format("ERR_INTERNAL ({})", NGTCP2_ERR_INTERNAL));
    EXPECT_EQ(code_text(Http3Error{0}), "NO_ERROR");
}

TEST(Http3Client, ConnectWithoutTlsObjectFails) {
    test::UdpSocket socket;
    // The address just fills in the path. No server has to listen there, because the expected
    // error comes back from connect() itself.
    sockaddr_in peer = test::loopback(443);
    QuicNetworkPath path{socket.local(), socket.local_len(), reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)};
    auto r = Http3Client::connect({}, {}, path, nullptr);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->code(), NGTCP2_ERR_INTERNAL);
    EXPECT_EQ(r.error()->message(), "SSL handle mustn't be null");
}

TEST(Http3Client, UnknownVersionFailsAtCreation) {
    test::UdpSocket socket;
    sockaddr_in peer = test::loopback(443);
    QuicNetworkPath path{socket.local(), socket.local_len(), reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)};
    Http3Settings settings;
    settings.quic_version = 0x6b3343cf;  // version 2's final code point, unknown to this library
    // A real TLS object is passed so that the null-handle error of the test above can't be what
    // fails here.
    auto r = Http3Client::connect(settings, {}, path, test::client_ssl(tls::CHROME));
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error()->code(), NGTCP2_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r.error()->message(), "Couldn't create quic connection");
}

TEST(Http3Client, EndpointWithClientRandomFailsInMakeSsl) {
    // ALPN wire format: one length byte, here 2, followed by that many characters.
    static constexpr uint8_t ALPN[] = {2, 'h', '3'};
    const uint8_t prefix[] = {1, 2, 3};
    tls::CreateSslResult r = make_ssl(test::accept_any_certificate, nullptr, ALPN, sizeof(ALPN), "localhost", 1, prefix,
                                      {}, {}, tls::CHROME);
    // The result is a variant whose string alternative carries the error text, so holding a string
    // means that no TLS object was made.
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    // rfind with position 0 can match at the very start alone, which makes this a prefix test; the
    // rest of the message is left open.
    EXPECT_EQ(std::get<std::string>(r).rfind("Failed to set client random", 0), 0U) << std::get<std::string>(r);
}

// The signature_algorithms list of the ClientHello in a client's first Initial.
std::vector<uint16_t> quic_signature_algorithms(tls::TlsClientProfile profile) {
    test::UdpSocket socket;
    ClientDriver d(socket.port(), test::client_ssl(profile), {}, true);
    // Any failure on the way returns an empty list, so the caller has to treat empty as an error
    // and not as a ClientHello without algorithms.
    if (d.events.output.empty()) {
        return {};
    }
    const auto& datagram = d.events.output.front();
    auto header = quic_utils::parse_quic_header(datagram.data(), datagram.size());
    if (!header.has_value()) {
        return {};
    }
    // QUIC derives Initial keys from the client's first destination connection ID, which stands in
    // the clear in the header. The captured datagram is therefore enough to decrypt it, with no
    // secret from the TLS object.
    auto payload = quic_utils::decrypt_initial(datagram.data(), datagram.size(), *header);
    if (!payload.has_value()) {
        return {};
    }
    auto hello = quic_utils::collect_crypto_data(payload->data(), payload->size());
    if (!hello.has_value()) {
        return {};
    }
    CBS cbs;
    CBS_init(&cbs, hello->data(), hello->size());
    CBS body;
    CBS skip;
    CBS extensions;
    uint8_t type = 0;
    // Each read consumes its bytes, so the order must follow the ClientHello layout: message type,
    // 24-bit length, then 2 bytes of version and 32 of random (34 skipped), session id, cipher
    // suites, compression methods and finally the extensions. The || chain stops at the first
    // short read, so no later step uses an unset CBS.
    if (!CBS_get_u8(&cbs, &type) || !CBS_get_u24_length_prefixed(&cbs, &body) || !CBS_skip(&body, 2 + 32) ||
        !CBS_get_u8_length_prefixed(&body, &skip) || !CBS_get_u16_length_prefixed(&body, &skip) ||
        !CBS_get_u8_length_prefixed(&body, &skip) || !CBS_get_u16_length_prefixed(&body, &extensions)) {
        return {};
    }
    while (CBS_len(&extensions) > 0) {
        uint16_t ext = 0;
        CBS data;
        if (!CBS_get_u16(&extensions, &ext) || !CBS_get_u16_length_prefixed(&extensions, &data)) {
            return {};
        }
        // The extension's data has already been consumed together with its type, so continue moves
        // on to the next one.
        if (ext != TLSEXT_TYPE_signature_algorithms) {
            continue;
        }
        CBS list;
        std::vector<uint16_t> out;
        uint16_t alg = 0;
        // Inside the extension the list has a 16-bit byte length of its own. For example 00 04 04
        // 03 08 04 gives a length of 4 and the entries 0x0403 and 0x0804.
        if (!CBS_get_u16_length_prefixed(&data, &list)) {
            return {};
        }
        while (CBS_get_u16(&list, &alg)) {
            out.push_back(alg);
        }
        return out;
    }
    return {};
}

TEST(Http3Client, ChromeOverQuicSendsTheLibrarySignatureList) {
    std::vector<uint16_t> chrome = quic_signature_algorithms(tls::CHROME);
    // Without this check two failed captures would compare equal below and the test would pass on
    // nothing.
    ASSERT_FALSE(chrome.empty());
    for (uint16_t alg : chrome) {
        // GREASE values have the form 0x?a?a. The mask keeps the low nibble of both bytes: 0x1a1a
        // becomes 0x0a0a, while a real entry such as 0x0403 stays 0x0403.
        EXPECT_NE(alg & 0x0f0f, 0x0a0a) << "GREASE entry " << alg;
    }
    // Vector equality covers the order as well as the entries.
    EXPECT_EQ(chrome, quic_signature_algorithms(tls::BORINGSSL_DEFAULT));
}

// The first QUIC handshakes on the runtime's TLS objects: one per profile, then a GET.
class Http3ClientProfiles : public ::testing::TestWithParam<tls::TlsClientProfile> {};

TEST_P(Http3ClientProfiles, HandshakeAndGet) {
    VARDA_REQUIRE_PROGRAM("gtlsserver");
    ExampleServer server({{"hello.txt", 5000}});
    ClientDriver d(server.port(), test::client_ssl(GetParam()));
    // Waiting for an error too ends the loop as soon as the handshake fails, and the message then
    // shows that error instead of a timeout.
    ASSERT_TRUE(d.run_until([&] { return d.events.handshake || d.last_error != nullptr; }))
        << (d.last_error ? d.last_error->str() : "timeout") << server.child().err();
    // The streamed text is evaluated in the failing case alone, where last_error is not null, so
    // the dereference is never reached on success.
    ASSERT_EQ(d.last_error, nullptr) << d.last_error->str();
    EXPECT_EQ(tls::get_ssl_profile_name(d.client().ssl()), tls::profile_name(GetParam()));
    const uint8_t* alpn = nullptr;
    unsigned alpn_len = 0;
    // The pointer refers to memory owned by the SSL object and is not null-terminated, hence the
    // explicit length below.
    SSL_get0_alpn_selected(d.client().ssl(), &alpn, &alpn_len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "h3");
    EXPECT_EQ(SSL_version(d.client().ssl()), TLS1_3_VERSION);

    uint64_t id = d.get("/hello.txt");
    ASSERT_TRUE(d.run_until([&] { return response_done(d, id) || d.last_error != nullptr; }));
    ASSERT_EQ(d.last_error, nullptr) << d.last_error->str();
    // Checked with ASSERT because the at() calls below throw when the response is absent.
    ASSERT_EQ(d.events.responses.count(id), 1U);
    EXPECT_EQ(d.events.responses.at(id).status_code(), 200U);
    EXPECT_EQ(d.events.responses.at(id).version(), HTTP_3_0);
    EXPECT_TRUE(d.events.responses.at(id).headers().has_body());
    EXPECT_EQ(d.events.body_sizes[id], 5000U);
    EXPECT_EQ(d.events.bodies[id].substr(0, 4), "abcd");
    EXPECT_EQ(d.events.finished, std::vector<uint64_t>{id});
    // The pair stores the stream id in 32 bits, so the 64-bit id is narrowed to build an equal
    // type.
    EXPECT_EQ(d.events.closed.back(), std::make_pair(static_cast<uint32_t>(id), uint32_t{NGHTTP3_H3_NO_ERROR}));
    EXPECT_GT(d.client().get_conn_info().bytes_sent, 1200U);
    EXPECT_GT(d.client().get_conn_info().stat.smoothed_rtt, 0U);
}

INSTANTIATE_TEST_SUITE_P(AllProfiles, Http3ClientProfiles,
                         ::testing::Values(tls::CHROME, tls::CHROME_CANARY, tls::SAFARI, tls::FIREFOX, tls::OKHTTP,
                                           tls::OPENSSL_DEFAULT, tls::BORINGSSL_DEFAULT),
                         [](const auto& p) { return std::string(tls::profile_name(p.param)); });

TEST(Http3Client, RefusedCertificateEndsWithOneConnectionClose) {
    VARDA_REQUIRE_PROGRAM("gtlsserver");
    ExampleServer server;
    ClientDriver d(server.port(), test::client_ssl(tls::CHROME, test::refuse_any_certificate));
    d.keep_output = true;
    ASSERT_TRUE(d.run_until([&] { return d.last_error != nullptr; }));
    EXPECT_EQ(d.last_error->code(), NGTCP2_ERR_CRYPTO);
    EXPECT_EQ(d.last_error->message().rfind("TLS alert: ", 0), 0U) << d.last_error->message();
    EXPECT_NE(d.last_error->message().find("(unknown)"), std::string::npos) << d.last_error->message();
    // Baseline taken after the failure was reported; flushing twice and destroying the session
    // must leave it unchanged.
    size_t written = d.events.datagrams_out;
    // The close went out inside the failing input; flushes write no second one.
    auto again = d.client().flush();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->code(), NGTCP2_ERR_INTERNAL);
    auto third = d.client().flush();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(d.events.datagrams_out, written);
    d.session().reset();
    EXPECT_EQ(d.events.datagrams_out, written);
}

TEST(Http3Client, HeadRequestHasNoBody) {
    VARDA_REQUIRE_PROGRAM("gtlsserver");
    ExampleServer server({{"page.html", 3000}});
    ClientDriver d(server.port(), test::client_ssl(tls::CHROME));
    ASSERT_TRUE(d.run_until([&] { return d.events.handshake; }));
    // The file has 3000 bytes, so a body size of 0 shows that the method, not an empty file, kept
    // the body away.
    uint64_t id = d.get("/page.html", "HEAD");
    ASSERT_TRUE(d.run_until([&] { return response_done(d, id); }));
    ASSERT_EQ(d.events.responses.count(id), 1U);
    EXPECT_EQ(d.events.body_sizes[id], 0U);
}

TEST(Http3Client, LargeDownloadWithWindowAutoTuning) {
    VARDA_REQUIRE_PROGRAM("gtlsserver");
    // 100 << 20 is 104857600 bytes, over six times the 16 MiB window caps set below. The download
    // can't finish unless flow-control credit is extended again and again while it runs.
    constexpr size_t SIZE = 100 << 20;
    ExampleServer server({{"big.bin", SIZE}}, {"--max-udp-payload-size=1350"});
    Http3Settings settings;
    settings.max_connection_window = 16 << 20;
    settings.max_stream_window = 16 << 20;
    ClientDriver d(server.port(), test::client_ssl(tls::CHROME), settings);
    ASSERT_TRUE(d.run_until([&] { return d.events.handshake; }));
    uint64_t id = d.get("/big.bin");
    ASSERT_TRUE(d.run_until([&] { return response_done(d, id) || d.last_error != nullptr; }, std::chrono::seconds(60)));
    ASSERT_EQ(d.last_error, nullptr) << d.last_error->str();
    EXPECT_EQ(d.events.body_sizes[id], SIZE);
}

TEST(Http3Client, StreamLimitExhaustionAndRaise) {
    VARDA_REQUIRE_PROGRAM("gtlsserver");
    ExampleServer server({{"a.txt", 100}}, {"--max-streams-bidi=2"});
    ClientDriver d(server.port(), test::client_ssl(tls::CHROME));
    ASSERT_TRUE(d.run_until([&] { return d.events.handshake; }));
    uint64_t a = d.get("/a.txt");
    uint64_t b = d.get("/a.txt");
    Request request(HTTP_3_0, "GET", "/a.txt");
    // Both permitted streams are taken, so this submission is refused locally. The refusal must
    // not harm the connection: a and b still have to complete below.
    auto third = d.client().submit_request(request, true);
    ASSERT_TRUE(third.has_error());
    EXPECT_EQ(third.error()->code(), NGTCP2_ERR_STREAM_ID_BLOCKED);
    // The transport parameters gave 2; the server raises the limit as streams close.
    ASSERT_FALSE(d.events.streams_available.empty());
    EXPECT_EQ(d.events.streams_available.front(), 2U);
    // QUIC's stream limit counts streams over the whole connection, so closing two frees nothing
    // until the server raises the limit to 3. Calling back() is fine because the list was asserted
    // to be non-empty.
    ASSERT_TRUE(d.run_until(
        [&] { return response_done(d, a) && response_done(d, b) && d.events.streams_available.back() >= 3; }));
    auto again = d.client().submit_request(request, true);
    EXPECT_TRUE(again.has_value());
}

TEST(Http3Client, RetryPath) {
    VARDA_REQUIRE_PROGRAM("gtlsserver");
    // With -V the server validates the client's address by a Retry, so the client has to start
    // again with the token it receives before the handshake can complete.
    ExampleServer server({{"r.txt", 1000}}, {"-V"});
    ClientDriver d(server.port(), test::client_ssl(tls::FIREFOX));
    ASSERT_TRUE(d.run_until([&] { return d.events.handshake || d.last_error != nullptr; }));
    ASSERT_EQ(d.last_error, nullptr) << d.last_error->str();
    uint64_t id = d.get("/r.txt");
    ASSERT_TRUE(d.run_until([&] { return response_done(d, id); }));
    EXPECT_EQ(d.events.body_sizes[id], 1000U);
}

TEST(Http3Client, IdleCloseWritesNoConnectionClose) {
    VARDA_REQUIRE_PROGRAM("gtlsserver");
    ExampleServer server;
    Http3Settings settings;
    settings.idle_timeout_us = 300'000;
    ClientDriver d(server.port(), test::client_ssl(tls::CHROME), settings);
    ASSERT_TRUE(d.run_until([&] { return d.events.handshake; }));
    // Take the server away so the connection goes idle.
    server.child().signal(SIGSTOP);
    size_t before = d.events.datagrams_out;
    d.send_output = false;
    ASSERT_TRUE(d.run_until([&] { return d.last_error != nullptr; }, std::chrono::seconds(5)));
    EXPECT_EQ(d.last_error->code(), NGTCP2_ERR_IDLE_CLOSE) << d.last_error->str();
    size_t after_idle = d.events.datagrams_out;
    d.session().reset();
    EXPECT_EQ(d.events.datagrams_out, after_idle);
    // Packets may still be written while the connection waits to time out, so this count may grow;
    // it has to stand still after the idle error.
    EXPECT_GE(after_idle, before);
    // A stopped process doesn't act on a signal such as SIGTERM until it is continued, so it is
    // resumed before the server object goes out of scope.
    server.child().signal(SIGCONT);
}

TEST(Http3Client, PassedDeadlineIsNotReported) {
    VARDA_REQUIRE_PROGRAM("gtlsserver");
    ExampleServer server;
    Http3Settings settings;
    settings.idle_timeout_us = 200'000;
    ClientDriver d(server.port(), test::client_ssl(tls::CHROME), settings);
    ASSERT_TRUE(d.run_until([&] { return d.events.handshake; }));
    // Let the last handshake packets settle.
    EXPECT_FALSE(d.run_until([&] { return false; }, std::chrono::milliseconds(50)));
    size_t reports = d.events.expiry_reports;
    ASSERT_GT(reports, 0U);
    // Every timer of the connection, the idle one included (at least three probe
    // timeouts long), lies in the past after this.
    uint64_t idle_ns = std::max<uint64_t>(200'000'000, 3 * d.client().probe_timeout());
    // With a probe timeout of 100 ms, for example, idle_ns is max(200 ms, 300 ms) = 300 ms and the
    // sleep lasts 500 ms. The driver's loop doesn't run meanwhile, so no expiry is handled before
    // the calls below.
    std::this_thread::sleep_for(std::chrono::nanoseconds(idle_ns) + std::chrono::milliseconds(200));
    // Flushing doesn't act on the overdue timer: it still succeeds, and the deadline, now in the
    // past, adds no expiry report.
    EXPECT_EQ(d.client().flush(), nullptr);
    EXPECT_EQ(d.events.expiry_reports, reports);
    // Handling the expiry closes the idle connection, and the flush writes no close.
    size_t written = d.events.datagrams_out;
    auto expired = d.client().handle_expiry();
    ASSERT_NE(expired, nullptr);
    EXPECT_EQ(expired->code(), NGTCP2_ERR_IDLE_CLOSE);
    // Once the idle close has been returned, flush reports an error instead of writing.
    EXPECT_NE(d.client().flush(), nullptr);
    EXPECT_EQ(d.events.datagrams_out, written);
}

}  // namespace
}  // namespace hc::http
