/*
 * Feeds the incremental TLS parser with hand-built bytes and checks the result of each call, then
 * repeats the exercise with bytes from real programs. The builders nest: extensions go into a
 * ClientHello, that into a handshake message and that into a record, and each layer adds its own
 * length field. A reader points into the caller's buffer, so the buffer has to outlive it. One
 * reader is called again and again, and its state carries the position from one message to the
 * next.
 */
#include "keelway/common/tls_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tls_test_peers.h"

namespace hc {
namespace {

using test::Bytes;

// Network order, high byte first. The casts keep 16 bits, so a larger value would be cut without
// notice.
void put16(Bytes& b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
// Three bytes, high byte first: 0x010203 becomes 01 02 03.
void put24(Bytes& b, size_t v) {
    b.push_back(uint8_t(v >> 16));
    put16(b, v & 0xffff);
}
Bytes handshake(uint8_t type, const Bytes& body) {
    Bytes out{type};
    put24(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// The defaults describe a handshake record (type 22) with version 0x0301. Tests pass another
// version or type to reach the header checks.
Bytes record(const Bytes& body, uint16_t version = 0x0301, uint8_t type = 22) {
    Bytes out{type};
    put16(out, version);
    put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
Bytes extension(uint16_t type, const Bytes& body) {
    Bytes out;
    put16(out, type);
    put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// Wraps the name in three lengths. For "a.example" the name length is 9, the list length is 12
// (type byte, two length bytes, name) and the extension length is 14.
Bytes sni(const std::string& name) {
    Bytes entry{0};
    put16(entry, name.size());
    entry.insert(entry.end(), name.begin(), name.end());
    Bytes list;
    put16(list, entry.size());
    list.insert(list.end(), entry.begin(), entry.end());
    return extension(0, list);
}
// Builds a complete message with 47 bytes before the extensions length: version 2, random 32,
// session id 1 + 4, cipher suites 2 + 4, compression 1 + 1. The extensions keep the order of the
// vector, which lets a test put others in front of the server name.
Bytes client_hello(const std::vector<Bytes>& extensions) {
    Bytes body{0x03, 0x03};
    // resize fills just the added bytes, so the two version bytes stay as they are.
    body.resize(2 + 32, 0x5a);  // random
    body.push_back(4);          // session id
    body.insert(body.end(), {1, 2, 3, 4});
    put16(body, 4);
    body.insert(body.end(), {0x13, 0x01, 0xc0, 0x2f});
    body.push_back(1);
    body.push_back(0);
    Bytes exts;
    for (const auto& e : extensions) {
        exts.insert(exts.end(), e.begin(), e.end());
    }
    put16(body, exts.size());
    body.insert(body.end(), exts.begin(), exts.end());
    return handshake(1, body);
}

// Collects results until one of them ends the reading. The step limit keeps a parser that goes on
// returning "continue" from hanging the test; the sequence would then differ from the expected
// one.
std::vector<TlsParseResult> run(TlsReader& reader, size_t max_steps = 8) {
    std::vector<TlsParseResult> results;
    for (size_t i = 0; i < max_steps; ++i) {
        TlsParseResult r = tls_parse_client_hello(&reader);
        results.push_back(r);
        if (r == TLS_READ_ERROR || r == TLS_READ_NEED_MORE || r == TLS_READ_SERVER_NAME || r == TLS_READ_COMMON_NAME) {
            break;
        }
    }
    return results;
}

// The reader keeps a pointer and a length into bytes and copies nothing, so the argument must be a
// variable that lives as long as the reader, not a temporary.
TlsReader over(const Bytes& bytes) {
    TlsReader reader;
    reader.in = {bytes.data(), bytes.size()};
    return reader;
}

TEST(TlsReader, RecordHeaderChecks) {
    const Bytes hello = record(client_hello({sni("a.example")}));
    struct Case {
        const char* name;
        Bytes bytes;
        TlsParseResult result;
    } cases[] = {
        {"empty", {}, TLS_READ_NEED_MORE},
        {"one byte", {22}, TLS_READ_NEED_MORE},
        {"four header bytes", Bytes(hello.begin(), hello.begin() + 4), TLS_READ_NEED_MORE},
        {"record cut by one byte", Bytes(hello.begin(), hello.end() - 1), TLS_READ_NEED_MORE},
        {"application data", record(client_hello({}), 0x0303, 23), TLS_READ_ERROR},
        {"SSL 3.0 record", record(client_hello({}), 0x0300), TLS_READ_ERROR},
    };
    for (auto& c : cases) {
        TlsReader reader = over(c.bytes);
        EXPECT_EQ(tls_parse_client_hello(&reader), c.result) << c.name;
        if (c.result == TLS_READ_NEED_MORE) {
            // An incomplete record must leave the input and the state as they were, so that the
            // caller can come back with more bytes and start again at the record header.
            EXPECT_EQ(reader.in.len, c.bytes.size()) << c.name;  // nothing consumed
            EXPECT_EQ(reader.state, TLS_STATE_RECORD) << c.name;
        }
    }
}

TEST(TlsReader, ClientHellosByTable) {
    Bytes empty_sni = extension(0, {});
    // A well-formed list of 4 bytes whose single entry has type 1 instead of 0 (host name). The
    // parser has to pass over it and carry on, not report an error.
    Bytes no_host_name = extension(0, {0x00, 0x04, 0x01, 0x00, 0x01, 'x'});
    // The list length of 4 is true, but the entry claims a 9 byte name where one byte is left.
    Bytes long_entry = extension(0, {0x00, 0x04, 0x00, 0x00, 0x09, 'x'});
    Bytes too_long = client_hello({sni("b.example")});
    // Byte 0 is the message type and bytes 1 to 3 the length, so index 3 is its low byte. The
    // length goes from 67 to 68, without a carry, while the record holds 67.
    too_long[3] += 1;  // handshake length one past the record
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<TlsParseResult> results;
        std::string name_found;
    } cases[] = {
        {"server name after another extension",
         record(client_hello({extension(23, {}), sni("a.example")})),
         {TLS_READ_CLIENT_HELLO, TLS_READ_SERVER_NAME},
         "a.example"},
        {"no server name",
         record(client_hello({extension(23, {})})),
         {TLS_READ_CLIENT_HELLO, TLS_READ_CONTINUE, TLS_READ_NEED_MORE},
         ""},
        {"empty server_name body", record(client_hello({empty_sni})), {TLS_READ_CLIENT_HELLO, TLS_READ_ERROR}, ""},
        {"list without host name",
         record(client_hello({no_host_name, extension(5, {1, 2})})),
         {TLS_READ_CLIENT_HELLO, TLS_READ_CONTINUE, TLS_READ_NEED_MORE},
         ""},
        {"entry longer than the list", record(client_hello({long_entry})), {TLS_READ_CLIENT_HELLO, TLS_READ_ERROR}, ""},
        {"handshake longer than its record", record(too_long), {TLS_READ_ERROR}, ""},
        {"record version 1.2",
         record(client_hello({sni("c.example")}), 0x0303),
         {TLS_READ_CLIENT_HELLO, TLS_READ_SERVER_NAME},
         "c.example"},
        {"unknown handshake type", record(handshake(20, {1, 2, 3})), {TLS_READ_ERROR}, ""},
        {"short ClientHello", record(handshake(1, Bytes(34, 0))), {TLS_READ_ERROR}, ""},
    };
    for (auto& c : cases) {
        TlsReader reader = over(c.bytes);
        EXPECT_EQ(run(reader), c.results) << c.name;
        // server_name is a pointer with a separate length, so the string is built from both.
        if (!c.name_found.empty()) {
            EXPECT_EQ(std::string(reader.server_name, reader.server_name_len), c.name_found) << c.name;
        }
    }
}

TEST(TlsReader, ServerFlightGivesCommonName) {
    test::TestCert cert = test::make_cert("flight.example");
    Bytes der = test::cert_der(cert.cert.get());
    Bytes list;
    // A Certificate message has two levels of 24-bit lengths: this one for the single certificate,
    // and the one below for the whole list, which is 3 bytes larger.
    put24(list, der.size());
    list.insert(list.end(), der.begin(), der.end());
    Bytes certificate;
    put24(certificate, list.size());
    certificate.insert(certificate.end(), list.begin(), list.end());
    // The ServerHello body is filler; the test expects it to be reported all the same.
    Bytes flight = handshake(2, Bytes(70, 1));
    Bytes cert_msg = handshake(11, certificate);
    Bytes done = handshake(14, {});
    // All three messages share one record, so the parser has to step from message to message
    // inside it instead of expecting a new record header after each.
    flight.insert(flight.end(), cert_msg.begin(), cert_msg.end());
    flight.insert(flight.end(), done.begin(), done.end());
    Bytes bytes = record(flight, 0x0303);

    TlsReader reader = over(bytes);
    EXPECT_EQ(tls_parse_client_hello(&reader), TLS_READ_SERVER_HELLO);
    EXPECT_EQ(tls_parse_client_hello(&reader), TLS_READ_COMMON_NAME);
    EXPECT_EQ(reader.common_name, "flight.example");
    EXPECT_EQ(tls_parse_client_hello(&reader), TLS_READ_CONTINUE);  // ServerHelloDone
    EXPECT_EQ(tls_parse_client_hello(&reader), TLS_READ_CONTINUE);  // record used up
    EXPECT_EQ(tls_parse_client_hello(&reader), TLS_READ_NEED_MORE);

    // A subject without a common name.
    test::TestCert anonymous = test::make_cert("");
    Bytes der2 = test::cert_der(anonymous.cert.get());
    Bytes list2;
    put24(list2, der2.size());
    list2.insert(list2.end(), der2.begin(), der2.end());
    Bytes certificate2;
    put24(certificate2, list2.size());
    certificate2.insert(certificate2.end(), list2.begin(), list2.end());
    Bytes bytes2 = record(handshake(11, certificate2), 0x0303);
    TlsReader reader2 = over(bytes2);
    // A value set beforehand shows that the parser clears the field even when it finds no name;
    // otherwise a caller could read the name of an earlier certificate.
    reader2.common_name = "stale";
    EXPECT_EQ(tls_parse_client_hello(&reader2), TLS_READ_ERROR);
    EXPECT_TRUE(reader2.common_name.empty());

    // Garbage where the certificate should be, and lists that do not fit.
    for (Bytes body : {Bytes{0, 0, 5, 0, 0, 2, 1, 2}, Bytes{0, 0, 2, 0, 0}, Bytes{0, 0, 9, 0, 0, 1, 0}, Bytes{0, 0}}) {
        // The four bodies in order: the lengths agree but the two bytes are no certificate; a list
        // of 2 bytes has no room for the 3 byte certificate length; the list claims 9 bytes and 4
        // follow; the body is too short for the list length itself.
        Bytes b = record(handshake(11, body), 0x0303);
        TlsReader r = over(b);
        EXPECT_EQ(tls_parse_client_hello(&r), TLS_READ_ERROR);
    }
}

TEST(TlsReader, EveryPrefixOfAClientHelloIsReadSafely) {
    Bytes hello = record(client_hello({extension(23, {}), sni("prefix.example"), extension(16, {0, 3, 2, 'h', '2'})}));
    // The upper bound is inclusive, so the last round parses the whole hello and the first one an
    // empty buffer.
    for (size_t n = 0; n <= hello.size(); ++n) {
        // Each prefix gets a buffer of its own. A read past its end then leaves the allocation,
        // where a memory checker can notice it, instead of landing on the rest of the hello.
        Bytes prefix(hello.begin(), hello.begin() + ptrdiff_t(n));
        TlsReader reader = over(prefix);
        auto results = run(reader);
        if (n < hello.size()) {
            EXPECT_EQ(results, std::vector<TlsParseResult>{TLS_READ_NEED_MORE}) << n;
        }
        // The same bytes as bare handshake data (the QUIC form).
        Bytes body(hello.begin() + 5, hello.begin() + ptrdiff_t(std::max<size_t>(n, 5)));
        // Bare handshake data has no record header, so the reader starts in the handshake state
        // with rec filled by hand. The copy above skips the 5 header bytes, and its max with 5
        // gives an empty range for n below 5 rather than a reversed one. The results are not
        // compared, because this part is about staying inside the buffer.
        TlsReader bare;
        bare.state = TLS_STATE_HANDSHAKE;
        bare.rec = {body.data(), body.size()};
        run(bare);
    }
}

// Real clients: curl and openssl s_client connect to a listener that keeps the first record.
TEST(TlsReader, FindsServerNameInClientHellosOfRealClients) {
    // Both programs are looked up before any work starts; if one is missing, the whole test is
    // skipped.
    for (const std::string program : {"curl", "openssl"}) {
        if (!testsupport::have_program(program)) {
            GTEST_SKIP() << program << " not installed";
        }
    }
    struct Client {
        const char* name;
        // The port is known once the listener exists, so each row holds a function that builds the
        // arguments. Lambdas without captures convert to this plain pointer.
        std::vector<std::string> (*argv)(uint16_t port);
    } clients[] = {
        {"curl",
         [](uint16_t port) {
             std::string p = std::to_string(port);
             // --resolve maps the made-up host name to loopback, so curl puts the name into its
             // hello without asking DNS. The label before ".reader.example" must equal the
             // client's name in the table, since the check below builds the expected host from it.
             return std::vector<std::string>{"curl",
                                             "-sk",
                                             "--max-time",
                                             "5",
                                             "--resolve",
                                             "curl.reader.example:" + p + ":127.0.0.1",
                                             "https://curl.reader.example:" + p + "/"};
         }},
        {"openssl",
         [](uint16_t port) {
             return std::vector<std::string>{"openssl",     "s_client",
                                             "-connect",    "127.0.0.1:" + std::to_string(port),
                                             "-servername", "openssl.reader.example"};
         }},
    };
    for (const auto& client : clients) {
        test::Listener listener;
        testsupport::Child child(client.argv(listener.port()));
        Bytes first = listener.first_record();
        ASSERT_FALSE(first.empty()) << client.name;
        TlsReader reader = over(first);
        EXPECT_EQ(tls_parse_client_hello(&reader), TLS_READ_CLIENT_HELLO) << client.name;
        // An assertion that ends the test, because the pointer and length read next are filled in
        // by this result.
        ASSERT_EQ(tls_parse_client_hello(&reader), TLS_READ_SERVER_NAME) << client.name;
        EXPECT_EQ(std::string(reader.server_name, reader.server_name_len),
                  std::string(client.name) + ".reader.example");
    }
}

// TLS 1.2 sends the certificate in the clear: the reader finds its CN in the server flight.
TEST(TlsReader, FindsCommonNameInServerFlightOfOpensslServer) {
    if (!testsupport::have_program("openssl")) {
        GTEST_SKIP() << "openssl not installed";
    }
    testsupport::TempDir dir("tls-reader");
    test::write_pem(test::make_cert("server.reader.example"), dir.path());
    test::OpensslServer server(dir.path(), {"-tls1_2"});
    ASSERT_TRUE(server.ready()) << server.err();

    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    // The client is limited to 1.2 as well, since a 1.3 handshake would send the certificate
    // encrypted.
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    SSL_set_connect_state(ssl.get());
    int fd = test::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    Bytes from_server;
    test::handshake_over_socket(ssl.get(), fd, &from_server);
    ::close(fd);

    TlsReader reader = over(from_server);
    std::vector<TlsParseResult> results;
    // The number of calls depends on how the server spreads its messages over records, as the end
    // of a record takes a call too. The loop therefore stops at the name or an error and is capped
    // at 10.
    for (int i = 0; i < 10; ++i) {
        results.push_back(tls_parse_client_hello(&reader));
        if (results.back() == TLS_READ_COMMON_NAME || results.back() == TLS_READ_ERROR) {
            break;
        }
    }
    ASSERT_EQ(results.back(), TLS_READ_COMMON_NAME);
    EXPECT_EQ(results.front(), TLS_READ_SERVER_HELLO);
    EXPECT_EQ(reader.common_name, "server.reader.example");
}

}  // namespace
}  // namespace hc
