/*
 * Feeds client and server bytes to the domain extractor in chosen pieces and compares the status
 * and name it returns. The input passes through a Scan, which stands for one connection and holds
 * the extractor between feeds, so the order of feeds on one Scan is part of each case. The bytes
 * come from programs caught at a local listener or UDP socket, from BoringSSL handshakes against
 * an openssl server, and from builders that put messages together by hand. TCP scans go to the TLS
 * and HTTP readers, while UDP scans take QUIC Initial payloads that are already decrypted.
 */
#include "keelway/vpn/domain_extractor.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/quic_initial.h"
#include "keelway/common/text_utils.h"
#include "log_capture.h"
#include "tls_test_peers.h"

namespace hc {
namespace {

using test::Bytes;
constexpr int OUT = DOMAIN_EXTRACTOR_OUTGOING;
constexpr int IN = DOMAIN_EXTRACTOR_INCOMING;

// Feeds one connection's data and keeps the extractor between calls.
struct Scan {
    explicit Scan(int protocol = IPPROTO_TCP) : protocol(protocol) {}
    // The same slot goes into each call and proceed may fill it, so later feeds go on from the
    // state of earlier ones. The view points into data and is only good for the length of the
    // call.
    DomainExtractorResult feed(int direction, const Bytes& data) {
        return DomainExtractor::proceed(slot, direction, protocol, Uint8View{data.data(), data.size()});
    }
    // A literal reaches this overload through std::string and therefore ends at its first zero
    // byte; binary input with zeros must be passed as Bytes.
    DomainExtractorResult feed(int direction, const std::string& text) {
        return feed(direction, Bytes(text.begin(), text.end()));
    }
    int protocol;
    std::unique_ptr<DomainExtractor> slot;
};

// The end is clamped to the buffer but the start is not, so from must not exceed b.size(). On 10
// bytes, slice(b, 3, 100) gives bytes 3 to 9.
Bytes slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(std::min(to, b.size())));
}

// A TLS record header is five bytes: type, two version bytes and a big-endian length at offset 3.
// With 16 03 03 00 7a at position 0 the result is 5 + 122 = 127. The whole header must be inside
// the buffer.
size_t record_end(const Bytes& b, size_t at) {
    return at + 5 + ((size_t(b[at + 3]) << 8) | b[at + 4]);
}

// Appends in network byte order: 0x0102 becomes 01 02. Bits above the low sixteen are lost, so
// lengths must stay below 65536.
void put16(Bytes& b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// The same handshake bytes framed as two records, the first one cut at `cut` body bytes.
Bytes split_into_two_records(const Bytes& record, size_t cut) {
    Bytes body = slice(record, 5, record.size());
    Bytes out{record[0], record[1], record[2]};
    // The two lengths have to add up to the old body: 200 bytes cut at 40 become records of 40 and
    // 160. A cut beyond the body would wrap the subtraction below.
    put16(out, cut);
    out.insert(out.end(), body.begin(), body.begin() + ptrdiff_t(cut));
    out.insert(out.end(), {record[0], record[1], record[2]});
    put16(out, body.size() - cut);
    out.insert(out.end(), body.begin() + ptrdiff_t(cut), body.end());
    return out;
}

// A null server_name leaves the server name extension out, which is how the tests get a hello that
// sends the extractor on to the server's certificate.
Bytes boringssl_client_hello(const char* server_name, uint16_t max_version = TLS1_3_VERSION) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_connect_state(ssl.get());
    if (server_name != nullptr) {
        SSL_set_tlsext_host_name(ssl.get(), server_name);
    }
    return test::client_hello_of(ssl.get());
}

// A ClientHello made by hand whose server name is the given bytes.
Bytes client_hello_with_name(const std::string& name) {
    // Built from the inside out, since each level starts with the length of the finished one
    // inside it. For the 10-byte "ok.example": entry 13, list 15, extension 19, body 62, handshake
    // message 66, record 71 bytes. The leading 0 is the host_name type.
    Bytes entry{0};
    put16(entry, name.size());
    entry.insert(entry.end(), name.begin(), name.end());
    Bytes list;
    put16(list, entry.size());
    list.insert(list.end(), entry.begin(), entry.end());
    // Extension type 0 is server_name.
    Bytes ext{0, 0};
    put16(ext, list.size());
    ext.insert(ext.end(), list.begin(), list.end());
    Bytes body{0x03, 0x03};
    // Fills up from the 2 version bytes to 34, which makes the 32-byte client random. Its content
    // does not matter here.
    body.resize(34, 0x5a);
    body.push_back(0);  // session id
    // One cipher suite of two bytes, then a list with a single compression method, null.
    put16(body, 2);
    body.insert(body.end(), {0x13, 0x01});
    body.insert(body.end(), {1, 0});
    put16(body, ext.size());
    body.insert(body.end(), ext.begin(), ext.end());
    // Handshake type 1 is ClientHello. Its length field has three bytes; the top one is fixed at 0
    // here, so the body must fit in the 16 bits that follow.
    Bytes hs{1, 0};
    put16(hs, body.size());
    hs.insert(hs.end(), body.begin(), body.end());
    // Record type 22 is handshake, followed by the record version 3.1.
    Bytes rec{22, 3, 1};
    put16(rec, hs.size());
    rec.insert(rec.end(), hs.begin(), hs.end());
    return rec;
}

Bytes first_record_of(const std::vector<std::string>& argv, test::Listener& listener) {
    // The child is destroyed only after the return value has been read, so the program is still
    // there while its record is awaited. The listener must exist beforehand because its port is
    // already part of argv.
    testsupport::Child child(argv);
    return listener.first_record();
}

TEST(DomainExtractor, ClientHellosOfRealClientsInTwoSegments) {
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("openssl");
    struct Case {
        std::string what;
        Bytes hello;
        std::string expected;
    };
    std::vector<Case> cases;
    {
        test::Listener listener;
        std::string p = std::to_string(listener.port());
        cases.push_back(
            {"curl",
             first_record_of({"curl", "-sk", "--max-time", "5", "--resolve", "curl.scan.example:" + p + ":127.0.0.1",
                              "https://curl.scan.example:" + p + "/"},
                             listener),
             "curl.scan.example"});
    }
    {
        test::Listener listener;
        // The connection goes to a bare address, so the name in the hello comes from -servername
        // alone.
        cases.push_back(
            {"openssl s_client",
             first_record_of({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()),
                              "-servername", "openssl.scan.example"},
                             listener),
             "openssl.scan.example"});
    }
    cases.push_back({"BoringSSL", boringssl_client_hello("boring.scan.example"), "boring.scan.example"});
    for (const auto& c : cases) {
        // Stops on an empty or stunted capture, for which the cuts below would make no sense:
        // size() - 1 wraps on an empty vector.
        ASSERT_GT(c.hello.size(), 100u) << c.what;
        Scan whole;
        EXPECT_EQ(whole.feed(OUT, c.hello), (DomainExtractorResult{DES_FOUND, c.expected})) << c.what;
        // Cuts 1 and 4 fall inside the five-byte record header, before the length is complete; the
        // half falls in the body, and the last leaves a single byte outstanding.
        for (size_t cut : {size_t(1), size_t(4), c.hello.size() / 2, c.hello.size() - 1}) {
            Scan split;
            EXPECT_EQ(split.feed(OUT, slice(c.hello, 0, cut)).status, DES_WAIT_CLIENT) << c.what << " cut " << cut;
            EXPECT_EQ(split.feed(OUT, slice(c.hello, cut, c.hello.size())),
                      (DomainExtractorResult{DES_FOUND, c.expected}))
                << c.what << " cut " << cut;
        }
        Scan two_records;
        // Forty body bytes cover the 4-byte handshake header, version and random, and then only
        // the start of the session fields, so the name lies in the second record. The extractor
        // does not join a ClientHello across records and gives up.
        EXPECT_EQ(two_records.feed(OUT, split_into_two_records(c.hello, 40)).status, DES_NOT_FOUND) << c.what;
        // Neither the TLS nor the HTTP reader is left: later data changes nothing.
        EXPECT_EQ(two_records.feed(OUT, "GET / HTTP/1.1\r\nHost: late.example\r\n\r\n").status, DES_NOT_FOUND);
    }
}

// A first call that settles the scan with nothing to remember leaves the slot empty; any
// other leaves an extractor, and an empty slot answers later data as a new extractor does.
TEST(DomainExtractor, SlotIsFilledOnlyWhenTheFirstCallLeavesStateBehind) {
    Bytes named = boringssl_client_hello("slot.scan.example");
    struct Case {
        const char* what;
        int protocol;
        int direction;
        Bytes data;
        DomainExtractorStatus status;
        bool kept;
    };
    // The status alone does not tell whether the slot gets filled. DES_FOUND leaves it null for
    // the ClientHello but set for the HTTP request, and DES_WAIT_CLIENT leaves it null for empty
    // data but set for the 40-byte start, which has to be kept for the next call.
    const Case cases[] = {
        {"whole named ClientHello", IPPROTO_TCP, OUT, named, DES_FOUND, false},
        {"nothing yet", IPPROTO_TCP, OUT, Bytes{}, DES_WAIT_CLIENT, false},
        {"first segment of a ClientHello", IPPROTO_TCP, OUT, slice(named, 0, 40), DES_WAIT_CLIENT, true},
        {"ClientHello without a name", IPPROTO_TCP, OUT, boringssl_client_hello(nullptr), DES_WAIT_SERVER, true},
        {"HTTP request", IPPROTO_TCP, OUT, Bytes{'G', 'E', 'T', ' ', 'h', 't', 't', 'p', ':', '/', '/', 'a', '/'},
         DES_FOUND, true},
        {"server speaks first", IPPROTO_TCP, IN, named, DES_NOT_FOUND, true},
        {"QUIC payload", IPPROTO_UDP, OUT, Bytes{0x01}, DES_NOT_FOUND, true},
    };
    for (const auto& c : cases) {
        Scan scan(c.protocol);
        EXPECT_EQ(scan.feed(c.direction, c.data).status, c.status) << c.what;
        EXPECT_EQ(scan.slot != nullptr, c.kept) << c.what;
    }
    // One slot used for two hellos in a row: the first leaves nothing behind, so the second is
    // read from its beginning, here in two pieces.
    Scan scan;
    EXPECT_EQ(scan.feed(OUT, named), (DomainExtractorResult{DES_FOUND, "slot.scan.example"}));
    EXPECT_EQ(scan.feed(OUT, slice(named, 0, 40)).status, DES_WAIT_CLIENT);
    EXPECT_EQ(scan.feed(OUT, slice(named, 40, named.size())), (DomainExtractorResult{DES_FOUND, "slot.scan.example"}));
}

// The server's first flight as bytes, answering a ClientHello without a server name.
struct ServerFlight {
    Bytes client_hello;
    Bytes from_server;
};

// Runs a real handshake against openssl and records what the server sent. EXPECT is used because
// ASSERT cannot return from a function with a result, so callers check the size of from_server
// before relying on it.
ServerFlight flight_from_openssl(const std::vector<std::string>& server_args, uint16_t client_max_version) {
    testsupport::TempDir dir("extractor-flight");
    test::write_pem(test::make_cert("cn.scan.example"), dir.path());
    // Declared after dir, so the server goes away before the directory that holds its certificate.
    test::OpensslServer server(dir.path(), server_args);
    EXPECT_TRUE(server.ready()) << server.err();
    ServerFlight flight;
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_max_proto_version(ctx.get(), client_max_version);
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_connect_state(ssl.get());
    flight.client_hello = test::client_hello_of(ssl.get());
    int fd = test::connect_loopback(server.port());
    EXPECT_GE(fd, 0);
    // A second SSL object does the actual handshake, as the first has already spent its
    // ClientHello. The two hellos differ in their random bytes, but both come from one context and
    // carry no name, which is all the extractor needs.
    bssl::UniquePtr<SSL> again(SSL_new(ctx.get()));
    SSL_set_connect_state(again.get());
    test::handshake_over_socket(again.get(), fd, &flight.from_server);
    ::close(fd);
    return flight;
}

TEST(DomainExtractor, CommonNameOfTls12ServerAlsoFromALaterSegment) {
    VARDA_REQUIRE_PROGRAM("openssl");
    // Up to TLS 1.2 the Certificate message travels unencrypted, so the common name can be read
    // from the wire. Both ends are held to 1.2 for that reason.
    ServerFlight flight = flight_from_openssl({"-tls1_2"}, TLS1_2_VERSION);
    ASSERT_GT(flight.from_server.size(), 100u);
    const DomainExtractorResult cn{DES_FOUND, "cn.scan.example"};

    Scan whole;
    EXPECT_EQ(whole.feed(OUT, flight.client_hello).status, DES_WAIT_SERVER);
    // Client data that arrives while the server is awaited must not end or restart the scan.
    EXPECT_EQ(whole.feed(OUT, "more client bytes").status, DES_WAIT_SERVER);
    EXPECT_EQ(whole.feed(IN, flight.from_server), cn);

    // The ServerHello record alone, then the rest, and then the rest a byte at a time.
    size_t hello_end = record_end(flight.from_server, 0);
    Scan later;
    EXPECT_EQ(later.feed(OUT, flight.client_hello).status, DES_WAIT_SERVER);
    // Three bytes end inside the record header, before its length field, so the extractor must
    // hold them until the next segment.
    EXPECT_EQ(later.feed(IN, slice(flight.from_server, 0, 3)).status, DES_WAIT_SERVER);
    EXPECT_EQ(later.feed(IN, slice(flight.from_server, 3, hello_end)).status, DES_WAIT_SERVER);
    EXPECT_EQ(later.feed(IN, slice(flight.from_server, hello_end, flight.from_server.size())), cn);

    Scan trickle;
    trickle.feed(OUT, flight.client_hello);
    DomainExtractorResult last;
    // Ends at the first DES_FOUND, so last keeps the answer. Each byte before that has to give
    // DES_WAIT_SERVER; a result with a partial name would fail the check in the loop.
    for (size_t i = 0; i < flight.from_server.size() && last.status != DES_FOUND; ++i) {
        last = trickle.feed(IN, slice(flight.from_server, i, i + 1));
        ASSERT_TRUE(last.status == DES_WAIT_SERVER || last == cn) << i;
    }
    EXPECT_EQ(last, cn);
}

TEST(DomainExtractor, Tls13ServerGivesNoName) {
    VARDA_REQUIRE_PROGRAM("openssl");
    // In TLS 1.3 the certificate is sent encrypted. The server has the same kind of certificate as
    // in the 1.2 test, yet the scan must end without a name instead of waiting on.
    ServerFlight flight = flight_from_openssl({"-tls1_3"}, TLS1_3_VERSION);
    ASSERT_GT(flight.from_server.size(), 100u);
    Scan scan;
    EXPECT_EQ(scan.feed(OUT, flight.client_hello).status, DES_WAIT_SERVER);
    EXPECT_EQ(scan.feed(IN, flight.from_server).status, DES_NOT_FOUND);
}

TEST(DomainExtractor, ServerSpeaksFirstGoesToTheHttpReader) {
    Scan scan;
    EXPECT_EQ(scan.feed(IN, "SSH-2.0-OpenSSH_9.2\r\n").status, DES_NOT_FOUND);
    Scan http_like;
    // Even a well-formed Host line gives no name when it comes in a server's response.
    EXPECT_EQ(http_like.feed(IN, "HTTP/1.1 200 OK\r\nHost: srv.example\r\n\r\n").status, DES_NOT_FOUND);
}

TEST(DomainExtractor, HttpRequests) {
    struct Case {
        const char* request;
        DomainExtractorStatus status;
        // Compared together with the status, so rows with DES_NOT_FOUND also require an empty
        // domain.
        const char* domain;
    };
    // A method needs 3 to 32 letters: GE and the 33-letter word fail, the 32-letter word passes,
    // and the digit in G3T fails. A Host value counts only once its line has ended.
    // X-Forwarded-Host is accepted too and wins here because it comes first. Without a usable host
    // header the target is read, as an absolute URL or the host:port of CONNECT; a bare GET
    // abs.example is neither.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: web.example\r\n\r\n", DES_FOUND, "web.example"},
        // The header's port, brackets and trailing blanks are not part of the name.
        {"GET / HTTP/1.1\r\nHost:\tweb.example:8080\r\n\r\n", DES_FOUND, "web.example"},
        {"GET / HTTP/1.1\r\nHost: web.example:\r\n\r\n", DES_FOUND, "web.example"},
        {"GET / HTTP/1.1\r\nHost: web.example \t\r\n\r\n", DES_FOUND, "web.example"},
        {"GET / HTTP/1.1\r\nHost: web.example:8008 \r\n\r\n", DES_FOUND, "web.example"},
        {"GET / HTTP/1.1\r\nHost: [fd00::1]:8080\r\n\r\n", DES_FOUND, "fd00::1"},
        {"GET / HTTP/1.1\r\nHost: [fd00::1]\r\n\r\n", DES_FOUND, "fd00::1"},
        {"GET / HTTP/1.1\r\nHost: fd00::1\r\n\r\n", DES_FOUND, "fd00::1"},
        // Not host[:port]: left as written (it matches no exclusion).
        {"GET / HTTP/1.1\r\nHost: web.example:http\r\n\r\n", DES_FOUND, "web.example:http"},
        {"GET / HTTP/1.1\r\nHost: [fd00::1\r\n\r\n", DES_FOUND, "[fd00::1"},
        // A port alone names no host: the request target is looked at instead.
        {"GET / HTTP/1.1\r\nHost: :8080\r\n\r\n", DES_NOT_FOUND, ""},
        {"GET http://abs.example/ HTTP/1.1\r\nHost: :8080\r\n\r\n", DES_FOUND, "abs.example"},
        {"GET / HTTP/1.1\r\nX-Forwarded-Host: fwd.example\r\nHost: web.example\r\n\r\n", DES_FOUND, "fwd.example"},
        {"GET http://abs.example/path HTTP/1.1\r\n\r\n", DES_FOUND, "abs.example"},
        {"GET http://abs.example:81/path HTTP/1.1\r\n", DES_FOUND, "abs.example"},
        {"CONNECT tunnel.example:443 HTTP/1.1\r\n\r\n", DES_FOUND, "tunnel.example"},
        {"GET / HTTP/1.1\r\nHost: web.exa", DES_NOT_FOUND, ""},
        {"GET / HTTP/1.1\r\nHost: \r\n", DES_NOT_FOUND, ""},
        {"GE / HTTP/1.1\r\nHost: two.example\r\n\r\n", DES_NOT_FOUND, ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF / HTTP/1.1\r\nHost: m32.example\r\n\r\n", DES_FOUND, "m32.example"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG / HTTP/1.1\r\nHost: m33.example\r\n\r\n", DES_NOT_FOUND, ""},
        {"G3T / HTTP/1.1\r\nHost: digit.example\r\n\r\n", DES_NOT_FOUND, ""},
        {"GET", DES_NOT_FOUND, ""},
        {"GET    ", DES_NOT_FOUND, ""},
        {"GET http://", DES_NOT_FOUND, ""},
        {"GET abs.example", DES_NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
        Scan scan;
        EXPECT_EQ(scan.feed(OUT, std::string(c.request)), (DomainExtractorResult{c.status, c.domain})) << c.request;
    }
    // Once both readers gave up, the extractor stays at not found.
    Scan scan;
    // The HTTP reader does not join segments: "web.exa" and "mple" never become web.example, and
    // the second call finds the scan already closed.
    EXPECT_EQ(scan.feed(OUT, "GET / HTTP/1.1\r\nHost: web.exa").status, DES_NOT_FOUND);
    EXPECT_EQ(scan.feed(OUT, "mple\r\n\r\n").status, DES_NOT_FOUND);
}

TEST(DomainExtractor, NonPrintableNameIsRejectedWithWarning) {
    // Covers both sides of the check: 0x7f is ASCII but not printable, while c3 a9 is a two-byte
    // UTF-8 letter.
    for (std::string name : {std::string("bad\x7f.example"), std::string("caf\xc3\xa9.example")}) {
        test::LogCapture logs;
        Scan scan;
        EXPECT_EQ(scan.feed(OUT, client_hello_with_name(name)).status, DES_NOT_FOUND);
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, LOG_LEVEL_WARN);
        // The name is logged as hex of its raw bytes, so the odd ones never reach the log as such;
        // the first name starts with 6261647f.
        EXPECT_NE(lines[0].second.find("DOMAIN_EXTRACTOR proceed: Domain name has been found, but contains "
                                       "non-ascii characters: " +
                                       utils::encode_to_hex(utils::as_bytes(name))),
                  std::string::npos)
            << lines[0].second;
    }
    // The same builder with a printable name succeeds, which shows that the rejections above come
    // from the name and not from the framing.
    Scan fine;
    EXPECT_EQ(fine.feed(OUT, client_hello_with_name("ok.example")), (DomainExtractorResult{DES_FOUND, "ok.example"}));
}

// The first datagram of ngtcp2's example client, decrypted.
Bytes initial_payload_from_example_client() {
    uint16_t port = 0;
    // Bound before the client starts, so its first datagram waits in the socket even if it arrives
    // before poll.
    int fd = testsupport::bind_udp_loopback(port);
    testsupport::Child client({"gtlsclient", "-q", "127.0.0.1", std::to_string(port)});
    // Larger than any UDP payload, so recv cannot cut the datagram short.
    Bytes datagram(65536);
    pollfd p{fd, POLLIN, 0};
    // Calls recv only when poll reports the socket ready within 20 seconds; a timeout or error
    // gives -1. Each failure in this function ends in an empty result, which the test asserts
    // against.
    ssize_t n = ::poll(&p, 1, 20000) == 1 ? ::recv(fd, datagram.data(), datagram.size(), 0) : -1;
    ::close(fd);
    if (n <= 0) {
        return {};
    }
    datagram.resize(size_t(n));
    auto header = quic_utils::parse_quic_header(datagram.data(), datagram.size());
    if (!header.has_value() || header->type != quic_utils::QuicPacketType::INITIAL) {
        return {};
    }
    auto payload = quic_utils::decrypt_initial(datagram.data(), datagram.size(), *header);
    return payload.value_or(Bytes{});
}

// QUIC keeps the encoded size in the top two bits of the first byte. Values below 64 take one
// byte; others get the 0x40 mark and 14 bits over two bytes, so 300 (0x012c) becomes 41 2c. Only
// values below 16384 fit.
void put_varint(Bytes& b, uint64_t v) {
    if (v < 64) {
        b.push_back(uint8_t(v));
    } else {
        b.push_back(uint8_t(0x40 | (v >> 8)));
        b.push_back(uint8_t(v));
    }
}

// Type 6 is a CRYPTO frame, followed by offset, length and data. With offset 0 and 150 bytes it
// starts 06 00 40 96.
Bytes crypto_frame(uint64_t offset, const Bytes& data) {
    Bytes out{0x06};
    put_varint(out, offset);
    put_varint(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    // Zero bytes are PADDING frames, which a reader has to step over as it would in a real
    // Initial.
    out.resize(out.size() + 20, 0);  // padding
    return out;
}

TEST(DomainExtractor, QuicInitialOfExampleClientAndAClientHelloOverTwoInitials) {
    VARDA_REQUIRE_PROGRAM("gtlsclient");
    // This client names a numeric host "localhost" in its ClientHello.
    Bytes payload = initial_payload_from_example_client();
    ASSERT_FALSE(payload.empty());
    Scan scan(IPPROTO_UDP);
    EXPECT_EQ(scan.feed(IN, payload).status, DES_NOT_FOUND);  // server data never names anything
    Scan client(IPPROTO_UDP);
    EXPECT_EQ(client.feed(OUT, payload), (DomainExtractorResult{DES_FOUND, "localhost"}));

    // The bare ClientHello is taken out of the payload so that it can be framed again in two
    // halves.
    auto hello = quic_utils::collect_crypto_data(payload.data(), payload.size());
    ASSERT_TRUE(hello.has_value());
    size_t cut = hello->size() / 2;
    Scan two(IPPROTO_UDP);
    EXPECT_EQ(two.feed(OUT, crypto_frame(0, slice(*hello, 0, cut))).status, DES_WAIT_CLIENT);
    // The offset starts where the first half ended, which is what lets the extractor put the
    // halves together.
    EXPECT_EQ(two.feed(OUT, crypto_frame(cut, slice(*hello, cut, hello->size()))),
              (DomainExtractorResult{DES_FOUND, "localhost"}));

    Scan noise(IPPROTO_UDP);
    // Three PADDING frames and a PING (type 1) hold no CRYPTO data, so the scan ends at once
    // instead of waiting for more.
    EXPECT_EQ(noise.feed(OUT, Bytes{0, 0, 1, 0}).status, DES_NOT_FOUND);
}

}  // namespace
}  // namespace hc
