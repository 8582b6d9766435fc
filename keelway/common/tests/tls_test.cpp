/*
 * Tests the TLS client helpers: it builds connection objects from named profiles, captures the
 * ClientHello they would send and compares it with expected tables. The path is hello_for, make,
 * create_ssl, then parse_hello, which turns the raw bytes into a Hello with decoded lists that the
 * tests check. QUIC objects are read through QuicCapture, which keeps the first flight in a
 * thread-local buffer that must be emptied before a handshake. Later tests cover naming, random
 * derivation, certificate dumping, verification and serialisation, and run real handshakes whose
 * callbacks report through global atomics that are reset per case.
 */
#include "keelway/common/tls_helpers.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <openssl/bytestring.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include "keelway/common/text_utils.h"
#include "tls_test_peers.h"

namespace hc::tls {
namespace {

using test::Bytes;
using U16s = std::vector<uint16_t>;

// True for values of the form 0x?a?a whose two bytes are equal. 0xfafa passes both tests; 0x1a2a
// passes the mask but fails the byte comparison, so it counts as an ordinary value.
bool is_grease(uint16_t v) {
    return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

// The parts of a ClientHello the profiles shape.
struct Hello {
    // Set only when the parser reaches the end of the extension block. While it is false the other
    // fields may be empty or partly filled, so check it before trusting them.
    bool ok = false;
    U16s ciphers;     // as sent, GREASE included
    U16s extensions;  // types in order
    // Raw extension contents by type. Reading with [] adds an empty entry for an absent type,
    // which makes a later has() return true, so ask has() before indexing.
    std::map<uint16_t, Bytes> bodies;
    std::string sni;
    U16s groups;
    U16s sigalgs;
    U16s versions;
    U16s key_shares;

    bool has(uint16_t type) const { return bodies.count(type) != 0; }
    // Cipher suites without GREASE and without the TLS 1.3 suites the library adds.
    U16s tls12_ciphers() const {
        // The high byte decides: 0x1301 is dropped because 0x1301 >> 8 is 0x13, while 0xc02b
        // stays. The order is kept, since the tests compare whole lists.
        U16s out;
        for (uint16_t c : ciphers) {
            if (!is_grease(c) && (c >> 8) != 0x13) {
                out.push_back(c);
            }
        }
        return out;
    }
    static U16s without_grease(const U16s& in) {
        // GREASE values are picked per connection, so they have to go before two lists can be
        // compared for equality. Order and duplicates among the rest are kept.
        U16s out;
        for (uint16_t v : in) {
            if (!is_grease(v)) {
                out.push_back(v);
            }
        }
        return out;
    }
};

// Consumes the given view from the front until fewer than two bytes remain. An empty view gives an
// empty list, and an odd last byte is left unread without an error.
U16s u16_list(CBS* cbs) {
    U16s out;
    uint16_t v;
    while (CBS_get_u16(cbs, &v)) {
        out.push_back(v);
    }
    return out;
}

// Parses a ClientHello handshake message (no record header when bare).
Hello parse_hello(const Bytes& bytes, bool bare = false) {
    // The CBS variables are only windows into the input bytes, and every successful read moves the
    // window forward. What ends up in the Hello is copied, so the result can outlive the input.
    Hello h;
    CBS cbs, body, random, session_id, ciphers, compression, exts;
    CBS_init(&cbs, bytes.data(), bytes.size());
    if (!bare) {
        // Unwraps one TLS record: type byte, version, then a 16-bit length. Only the first record
        // is opened, so the whole ClientHello has to fit into it.
        CBS record;
        uint8_t type;
        uint16_t version;
        if (!CBS_get_u8(&cbs, &type) || !CBS_get_u16(&cbs, &version) || !CBS_get_u16_length_prefixed(&cbs, &record)) {
            return h;
        }
        cbs = record;
    }
    uint8_t msg_type;
    uint16_t legacy_version;
    // The reads follow the wire order and cannot be rearranged: message type 1 for ClientHello,
    // 24-bit length, version, 32 random bytes, session id, cipher suites, compression methods,
    // extensions. A message without an extension block fails here too and comes back with ok
    // false.
    if (!CBS_get_u8(&cbs, &msg_type) || msg_type != 1 || !CBS_get_u24_length_prefixed(&cbs, &body) ||
        !CBS_get_u16(&body, &legacy_version) || !CBS_get_bytes(&body, &random, 32) ||
        !CBS_get_u8_length_prefixed(&body, &session_id) || !CBS_get_u16_length_prefixed(&body, &ciphers) ||
        !CBS_get_u8_length_prefixed(&body, &compression) || !CBS_get_u16_length_prefixed(&body, &exts)) {
        return h;
    }
    h.ciphers = u16_list(&ciphers);
    while (CBS_len(&exts) > 0) {
        uint16_t type;
        CBS ext;
        if (!CBS_get_u16(&exts, &type) || !CBS_get_u16_length_prefixed(&exts, &ext)) {
            return h;
        }
        h.extensions.push_back(type);
        // Copied before the switch, because the decoding below consumes the view. If a type occurs
        // twice, the map keeps the last body while the extensions list shows both.
        h.bodies[type] = Bytes(CBS_data(&ext), CBS_data(&ext) + CBS_len(&ext));
        CBS list, inner;
        switch (type) {
            case 0:
                // The server name list has a 16-bit length, then a one-byte name type that is
                // skipped, then the name with its own 16-bit length. Only the first name is read.
                if (CBS_get_u16_length_prefixed(&ext, &list) && CBS_skip(&list, 1) &&
                    CBS_get_u16_length_prefixed(&list, &inner)) {
                    h.sni.assign(reinterpret_cast<const char*>(CBS_data(&inner)), CBS_len(&inner));
                }
                break;
            case 10:
                if (CBS_get_u16_length_prefixed(&ext, &list)) {
                    h.groups = u16_list(&list);
                }
                break;
            case 13:
                if (CBS_get_u16_length_prefixed(&ext, &list)) {
                    h.sigalgs = u16_list(&list);
                }
                break;
            case 43:
                // Supported versions use a one-byte list length, unlike the 16-bit lengths of the
                // neighbouring lists. Reading two bytes here would swallow half of the first
                // version.
                if (CBS_get_u8_length_prefixed(&ext, &list)) {
                    h.versions = u16_list(&list);
                }
                break;
            case 51:
                if (CBS_get_u16_length_prefixed(&ext, &list)) {
                    uint16_t group;
                    CBS key;
                    // The key itself is not kept, but it must be read to reach the next group,
                    // because its length differs from group to group.
                    while (CBS_get_u16(&list, &group) && CBS_get_u16_length_prefixed(&list, &key)) {
                        h.key_shares.push_back(group);
                    }
                }
                break;
            default:
                break;
        }
    }
    // Only the outer framing counts towards ok. An extension whose inner list is malformed leaves
    // its field empty and shows up in the comparison of that field.
    h.ok = true;
    return h;
}

// ALPN wire form: a length byte before each name, here 2 for "h2".
const Bytes ALPN_H2 = {2, 'h', '2'};

// Reports a creation error as a test failure and returns null. ADD_FAILURE does not end the test,
// and the fatal assertions cannot be used in a function that returns a value, so callers have to
// check for null themselves.
SslPtr make(const SslParameters& p) {
    CreateSslResult r = create_ssl(p);
    if (auto* error = std::get_if<std::string>(&r)) {
        ADD_FAILURE() << "create_ssl: " << *error;
        return nullptr;
    }
    return std::move(std::get<SslPtr>(r));
}

// Creates an object for one profile over TCP, takes its ClientHello and parses it. The object is
// gone on return. When creation fails, the default Hello comes back with ok false and empty lists.
Hello hello_for(TlsClientProfile profile, bool post_quantum = false, const char* name = "profile.example") {
    SslParameters p;
    p.profile = profile;
    p.alpn = ALPN_H2;
    p.server_name = name;
    p.post_quantum = post_quantum;
    SslPtr ssl = make(p);
    if (ssl == nullptr) {
        return {};
    }
    return parse_hello(test::client_hello_of(ssl.get()));
}

// Cipher suite ids of the lists, as the library knows them.
const U16s CIPHERS_A = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
// The same twelve ids as A in another order: 0xcca9 and 0xcca8 come before 0xc02c and 0xc030. The
// comparison is by position, so this difference is what separates the two lists.
const U16s CIPHERS_B = {0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
// C without the two ECDHE 3DES suites the library does not know.
const U16s CIPHERS_C = {0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009,
                        0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0x000a};
// A with 0x000a appended.
const U16s CIPHERS_D = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                        0xc014, 0x009c, 0x009d, 0x002f, 0x0035, 0x000a};
// E without DHE suites and CBC suites with SHA-256/SHA-384.
const U16s CIPHERS_E = {0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc02b, 0xc02f, 0xc00a,
                        0xc014, 0xc009, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f};
const U16s DEFAULT_GROUPS = {0x001d, 0x0017, 0x0018};
// The default groups plus 0x0019 at the end.
const U16s G2_KNOWN = {0x001d, 0x0017, 0x0018, 0x0019};
const U16s S0 = {0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
// 0x0805 stands here twice on purpose of the comparison: the list is matched element by element,
// so the hello has to repeat it. S3 is this list with the value only once.
const U16s S1 = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const U16s S2 = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
const U16s S3 = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const U16s S4 = {0x0905, 0x0906, 0x0904, 0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x081A,
                 0x081B, 0x081C, 0x0809, 0x080A, 0x080B, 0x0804, 0x0805, 0x0806, 0x0401,
                 0x0501, 0x0601, 0x0303, 0x0301, 0x0302, 0x0402, 0x0502, 0x0602};

constexpr uint16_t EXT_STATUS_REQUEST = 5;
constexpr uint16_t EXT_SCT = 18;
constexpr uint16_t EXT_COMPRESS_CERTIFICATE = 27;
constexpr uint16_t EXT_SESSION_TICKET = 35;
constexpr uint16_t EXT_ALPS = 17513;
constexpr uint16_t EXT_ECH = 0xfe0d;

// One row of expectations. The flags work in both directions: true demands the feature in the
// hello, false demands its absence.
struct ProfileCase {
    TlsClientProfile profile;
    U16s ciphers;
    U16s groups;
    U16s sigalgs;  // without a leading GREASE value
    // Covers the first cipher suite and the outer extensions together, so a profile has GREASE in
    // both places or in neither.
    bool grease;
    bool ech;
    bool alps;
    bool compress;
    bool sct;
    bool status_request;
    bool ticket;
};

TEST(TlsClientProfiles, ClientHellosOverTcp) {
    const ProfileCase cases[] = {
        {CHROME, CIPHERS_A, DEFAULT_GROUPS, S0, true, true, true, true, true, true, true},
        {CHROME_CANARY, CIPHERS_A, DEFAULT_GROUPS, S0, true, true, true, true, true, true, true},
        {SAFARI, CIPHERS_C, G2_KNOWN, S1, true, false, false, true, true, true, false},
        {FIREFOX, CIPHERS_B, G2_KNOWN, S2, true, true, false, true, true, true, true},
        {OKHTTP, CIPHERS_D, DEFAULT_GROUPS, S3, false, false, false, false, false, true, true},
        {OPENSSL_DEFAULT, CIPHERS_E, G2_KNOWN, S4, false, false, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(profile_name(c.profile)));
        Hello h = hello_for(c.profile);
        // Fatal, because the checks below call front() on the lists, which is undefined on an
        // empty vector. It ends the test, so the remaining profiles are then not run.
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.sni, "profile.example");
        // The body is a 16-bit list length of 3, the name length 2 and the two letters. A missing
        // extension yields an empty body and fails the comparison.
        EXPECT_EQ(h.bodies[16], Bytes({0, 3, 2, 'h', '2'}));  // ALPN
        EXPECT_EQ(h.tls12_ciphers(), c.ciphers);
        EXPECT_EQ(Hello::without_grease(h.groups), c.groups);
        EXPECT_EQ(is_grease(h.ciphers.front()), c.grease);
        // A GREASE extension is accepted at either end of the list, so the check does not depend
        // on which end the library uses.
        EXPECT_EQ(is_grease(h.extensions.front()) || is_grease(h.extensions.back()), c.grease);
        EXPECT_EQ(h.has(EXT_ECH), c.ech);
        EXPECT_EQ(h.has(EXT_ALPS), c.alps);
        EXPECT_EQ(h.has(EXT_COMPRESS_CERTIFICATE), c.compress);
        EXPECT_EQ(h.has(EXT_SCT), c.sct);
        EXPECT_EQ(h.has(EXT_STATUS_REQUEST), c.status_request);
        EXPECT_EQ(h.has(EXT_SESSION_TICKET), c.ticket);
        // TLS 1.3 (0x0304) has to be offered ahead of TLS 1.2 (0x0303).
        EXPECT_EQ(Hello::without_grease(h.versions), U16s({0x0304, 0x0303}));
        if (c.alps) {
            // Read only after the has() check above, since indexing would create the entry and
            // make that check pass. The expected body has the same layout as the ALPN one.
            EXPECT_EQ(h.bodies[EXT_ALPS], Bytes({0, 3, 2, 'h', '2'}));
        }
        if (c.compress) {
            // One byte of list length, 2, followed by a single 16-bit algorithm id, 2.
            EXPECT_EQ(h.bodies[EXT_COMPRESS_CERTIFICATE], Bytes({2, 0, 2}));  // Brotli only
        }
        // Works on a copy so the leading GREASE value can be removed for the two Chrome profiles.
        // The other profiles are compared unfiltered, so a GREASE value in their list would fail
        // the test.
        U16s sigalgs = h.sigalgs;
        if (c.profile == CHROME || c.profile == CHROME_CANARY) {
            ASSERT_FALSE(sigalgs.empty());
            EXPECT_TRUE(is_grease(sigalgs.front())) << std::hex << sigalgs.front();
            sigalgs.erase(sigalgs.begin());
        }
        EXPECT_EQ(sigalgs, c.sigalgs);
    }
}

TEST(TlsClientProfiles, ChromePostQuantumAndDefaults) {
    // Without a post-quantum group in the library both forms keep its default groups.
    for (bool pq : {false, true}) {
        Hello h = hello_for(CHROME, pq);
        EXPECT_EQ(Hello::without_grease(h.groups), DEFAULT_GROUPS);
    }
    // SAFARI offers its list whatever the flag says.
    EXPECT_EQ(Hello::without_grease(hello_for(SAFARI, true).groups), G2_KNOWN);
    EXPECT_EQ(Hello::without_grease(hello_for(SAFARI, false).groups), G2_KNOWN);

    // Chrome permutes its extensions: three hellos do not all share one order.
    std::set<U16s> orders;
    for (int i = 0; i < 3; ++i) {
        // GREASE has to be removed first: its values vary between hellos and would make the orders
        // look different even without a permutation. The check is a matter of chance, as three
        // equal shuffles would fail it, but that is very unlikely.
        orders.insert(Hello::without_grease(hello_for(CHROME).extensions));
    }
    EXPECT_GT(orders.size(), 1u);
    // Only the Chrome profiles permute: the others keep one order from hello to hello.
    // (The padding extension comes and goes with the size of the ECH GREASE payload.)
    constexpr uint16_t EXT_PADDING = 21;
    for (TlsClientProfile profile : {SAFARI, FIREFOX, OKHTTP, OPENSSL_DEFAULT, BORINGSSL_DEFAULT}) {
        std::set<U16s> fixed;
        for (int i = 0; i < 4; ++i) {
            U16s order = Hello::without_grease(hello_for(profile).extensions);
            // Removing the padding leaves the relative order of the others intact, so a hello with
            // padding and one without it still count as the same order.
            std::erase(order, EXT_PADDING);
            fixed.insert(order);
        }
        // The set drops duplicates, so a size of 1 means that the four hellos agreed.
        EXPECT_EQ(fixed.size(), 1u) << profile_name(profile);
    }
}

TEST(TlsClientProfiles, BoringsslDefaultIsTheLibraryHello) {
    Hello ours = hello_for(BORINGSSL_DEFAULT);
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    bssl::UniquePtr<SSL> plain(SSL_new(ctx.get()));
    // An object from the generic TLS_method has no role yet; it must be made a client before it
    // can produce a ClientHello.
    SSL_set_connect_state(plain.get());
    Hello library = parse_hello(test::client_hello_of(plain.get()));
    // Only the lists the library chooses are compared. Whole hellos would differ, because the
    // helper sets a server name and ALPN and the plain object gets neither.
    EXPECT_EQ(ours.ciphers, library.ciphers);
    EXPECT_EQ(ours.groups, library.groups);
    EXPECT_EQ(ours.sigalgs, library.sigalgs);
    EXPECT_EQ(ours.sni, "profile.example");
    EXPECT_TRUE(ours.has(16));
    EXPECT_FALSE(is_grease(ours.ciphers.front()));
}

TEST(TlsClientProfiles, ServerNameIsNeverAnAddressLiteral) {
    // The flag tells whether the name should be sent. Address forms with brackets or a port count
    // as literals too, while a single label such as localhost is an ordinary name.
    const std::pair<const char*, bool> cases[] = {
        {"example.com", true},  {"1.2.3.4", false},     {"::1", false},      {"[::1]:443", false},
        {"1.2.3.4:443", false}, {"2001:db8::7", false}, {"localhost", true}, {"a.b-c.example", true},
    };
    for (TlsClientProfile profile : {CHROME, BORINGSSL_DEFAULT}) {
        for (auto [name, sent] : cases) {
            Hello h = hello_for(profile, false, name);
            // For a literal the extension must be absent altogether, not merely empty.
            EXPECT_EQ(h.has(0), sent) << name;
            if (sent) {
                EXPECT_EQ(h.sni, name);
            }
        }
    }
    // A null name also leaves the extension out.
    Hello none = hello_for(CHROME, false, nullptr);
    EXPECT_FALSE(none.has(0));
}

// A QUIC method that records the first flight instead of sending it.
struct QuicCapture {
    // The callbacks are static and get no user pointer, so they share this buffer. Being
    // thread-local, it is visible only to the thread that runs the handshake.
    static Bytes& flight() {
        static thread_local Bytes bytes;
        return bytes;
    }
    // The secrets are ignored, but the callback still has to return 1, because 0 reports a failure
    // and stops the handshake.
    static int set_read_secret(SSL*, ssl_encryption_level_t, const SSL_CIPHER*, const uint8_t*, size_t) { return 1; }
    static int set_write_secret(SSL*, ssl_encryption_level_t, const SSL_CIPHER*, const uint8_t*, size_t) { return 1; }
    static int add_handshake_data(SSL*, ssl_encryption_level_t, const uint8_t* data, size_t len) {
        // Appends, since the library may deliver a flight in several pieces. The bytes are plain
        // handshake messages without record headers, which is why they are parsed with bare set.
        flight().insert(flight().end(), data, data + len);
        return 1;
    }
    static int flush_flight(SSL*) { return 1; }
    static int send_alert(SSL*, ssl_encryption_level_t, uint8_t) { return 1; }
};

TEST(TlsClientProfiles, QuicObjects) {
    {
        SslParameters tcp;
        tcp.profile = CHROME;
        SslPtr ssl = make(tcp);
        uint8_t byte = 0;
        // An object made without the quic flag must refuse the call even with zero bytes. The
        // refusal leaves an entry in the error queue, which is cleared so that it does not show up
        // in later calls.
        EXPECT_EQ(SSL_provide_quic_data(ssl.get(), ssl_encryption_initial, &byte, 0), 0);  // no QUIC method
        ERR_clear_error();
    }
    for (TlsClientProfile profile : {CHROME, SAFARI, FIREFOX, OKHTTP, OPENSSL_DEFAULT, BORINGSSL_DEFAULT}) {
        SCOPED_TRACE(std::string(profile_name(profile)));
        SslParameters p;
        p.profile = profile;
        p.quic = 1;
        Bytes alpn_h3 = {2, 'h', '3'};
        p.alpn = alpn_h3;
        p.server_name = "quic.example";
        SslPtr ssl = make(p);
        ASSERT_NE(ssl, nullptr);
        // A QUIC method is installed: the object takes QUIC handshake data.
        uint8_t byte = 0;
        // The same empty call as in the TCP case above now succeeds, which shows that create_ssl
        // installed a method without any handshake being run.
        EXPECT_EQ(SSL_provide_quic_data(ssl.get(), ssl_encryption_initial, &byte, 0), 1);
        // QUIC works only with TLS 1.3, so both ends of the version range are pinned to it.
        EXPECT_EQ(SSL_get_min_proto_version(ssl.get()), TLS1_3_VERSION);
        EXPECT_EQ(SSL_get_max_proto_version(ssl.get()), TLS1_3_VERSION);

        // Static because the object keeps the pointer and does not copy the table. It replaces the
        // method that create_ssl installed, so the flight lands in the buffer.
        static const SSL_QUIC_METHOD capture = {QuicCapture::set_read_secret, QuicCapture::set_write_secret,
                                                QuicCapture::add_handshake_data, QuicCapture::flush_flight,
                                                QuicCapture::send_alert};
        ASSERT_EQ(SSL_set_quic_method(ssl.get(), &capture), 1);
        const uint8_t params[] = {0x01, 0x01, 0x00};
        // The library refuses to build a QUIC ClientHello without transport parameters, so some
        // must be set before the handshake starts.
        ASSERT_EQ(SSL_set_quic_transport_params(ssl.get(), params, sizeof(params)), 1);
        // Without this the flight of the previous profile would stay in front, and the parser
        // would read that one again.
        QuicCapture::flight().clear();
        // The result is ignored: no server answers, so the handshake cannot finish. The call only
        // has to write the first flight.
        SSL_do_handshake(ssl.get());
        Hello h = parse_hello(QuicCapture::flight(), true);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(h.sni, "quic.example");
        EXPECT_FALSE(is_grease(h.ciphers.front()));  // no context GREASE over QUIC
        // Exactly one version after GREASE is removed, unlike the TCP hellos, which also offer TLS
        // 1.2.
        EXPECT_EQ(Hello::without_grease(h.versions), U16s({0x0304}));
        EXPECT_FALSE(h.has(EXT_SCT));
        EXPECT_FALSE(h.has(EXT_STATUS_REQUEST));
        if (profile == CHROME) {
            EXPECT_EQ(h.bodies[EXT_ALPS], Bytes({0, 3, 2, 'h', '3'}));
            EXPECT_TRUE(h.has(EXT_ECH));
            // No signature preference list over QUIC: the library's own one, no GREASE in front.
            EXPECT_FALSE(is_grease(h.sigalgs.front()));
        }
    }
}

TEST(TlsClientProfiles, MalformedAlpnListIsRefused) {
    const Bytes bad = {5, 'h', '2'};  // the name is shorter than its length byte
    SslParameters p;
    p.profile = CHROME;
    p.alpn = bad;
    CreateSslResult r = create_ssl(p);
    // Failure is reported through the string alternative of the result, so no object exists to be
    // released.
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "Failed to set ALPN protocols");
    ERR_clear_error();
}

TEST(TlsClientProfiles, ClientRandomCannotBeChosenAndFailsClearly) {
    // Only the refusal is tested here, so the test is skipped where the library supports the
    // feature.
    if (client_random_supported()) {
        GTEST_SKIP() << "this TLS library can choose the ClientHello random";
    }
    Bytes prefix(16, 0x11);
    SslParameters p;
    p.profile = CHROME;
    p.server_name = "random.example";
    p.client_random = prefix;
    CreateSslResult r = create_ssl(p);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    // rfind with position 0 is a starts-with test, so the message may go on with further detail.
    EXPECT_EQ(std::get<std::string>(r).rfind("Failed to set client random", 0), 0u) << std::get<std::string>(r);
}

TEST(TlsClientProfiles, ClientRandomFromPrefixAndMask) {
    Bytes prefix16(16);
    for (size_t i = 0; i < 16; ++i) {
        prefix16[i] = uint8_t(i + 1);
    }
    auto r16 = build_client_random(prefix16, {});
    ASSERT_TRUE(r16.has_value());
    EXPECT_TRUE(std::equal(prefix16.begin(), prefix16.end(), r16->begin()));
    auto r16b = build_client_random(prefix16, {});
    // Two calls with the same 16-byte prefix must differ in bytes 16 to 31. Equal tails by chance
    // would need 128 matching random bits.
    EXPECT_FALSE(std::equal(r16->begin() + 16, r16->end(), r16b->begin() + 16));  // the tail is random

    Bytes prefix32(32, 0xAA);
    // Bits set in the mask keep the prefix, cleared bits become random. Bytes 0 and 2 therefore
    // stay 0xAA, 1 and 3 vary, and the bytes from 4 on, which the mask does not reach, keep the
    // prefix.
    Bytes mask = {0xFF, 0x00, 0xFF, 0x00};
    // Collected over eight rounds, because a random byte equals 0xAA once in 256 draws. A single
    // round could look unchanged by accident; all sixteen draws together practically cannot.
    bool byte1_changed = false;
    for (int round = 0; round < 8; ++round) {
        auto r = build_client_random(prefix32, mask);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)[0], 0xAA);
        EXPECT_EQ((*r)[2], 0xAA);
        for (size_t i = 4; i < 32; ++i) {
            EXPECT_EQ((*r)[i], 0xAA);
        }
        byte1_changed = byte1_changed || (*r)[1] != 0xAA || (*r)[3] != 0xAA;
    }
    EXPECT_TRUE(byte1_changed);

    // A half mask keeps the high nibble.
    auto half = build_client_random(Bytes{0xF0}, Bytes{0xF0});
    // 0xF0 as prefix and mask fixes the upper four bits. The lower four are random, so they are
    // masked out before the comparison.
    EXPECT_EQ((*half)[0] & 0xF0, 0xF0);
    // A prefix longer than 32 bytes is cut.
    Bytes long_prefix(40, 0x33);
    EXPECT_EQ(build_client_random(long_prefix, {})->at(31), 0x33);
}

TEST(TlsHelpers, ProfilesByNumberAndName) {
    const std::pair<int, TlsClientProfile> cases[] = {
        {0, CHROME},          {1, CHROME_CANARY},     {2, SAFARI}, {3, FIREFOX}, {4, OKHTTP},
        {5, OPENSSL_DEFAULT}, {6, BORINGSSL_DEFAULT}, {7, CHROME}, {-1, CHROME}, {1000, CHROME},
    };
    for (auto [value, profile] : cases) {
        // Numbers outside 0 to 6, negative ones included, fall back to CHROME and are not reported
        // as errors.
        EXPECT_EQ(profile_from_int(value), profile) << value;
    }
    EXPECT_EQ(get_ssl_profile_name(nullptr), "unknown");
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
    // An object on which no profile was set gives the same answer as a null pointer.
    EXPECT_EQ(get_ssl_profile_name(ssl.get()), "unknown");
    for (int v = 0; v <= 6; ++v) {
        // The same object is used throughout, so each round also shows that a new profile replaces
        // the earlier one.
        ASSERT_TRUE(set_ssl_profile(ssl.get(), TlsClientProfile(v)));
        EXPECT_EQ(get_ssl_profile_name(ssl.get()), profile_name(TlsClientProfile(v)));
    }
    EXPECT_EQ(get_ssl_profile_name(ssl.get()), "BORINGSSL_DEFAULT");
}

TEST(TlsHelpers, GroupNames) {
    // By TLS code point, as the library reports the negotiated group.
    const std::pair<uint16_t, const char*> by_id[] = {
        {29, "X25519"},        {23, "P-256"},
        {24, "P-384"},         {25, "P-521"},
        {21, "P-224"},         {0x11ec, "X25519MLKEM768"},
        {948, "Unknown 03b4"}, {0xfafa, "Unknown fafa"},
        {0, "Unknown 0000"},
    };
    for (auto [id, name] : by_id) {
        // Unknown ids are printed in hex with at least four digits: 948 is 0x3b4 and becomes
        // "Unknown 03b4".
        EXPECT_EQ(group_name(id), name) << id;
    }
    // By the library's NID.
    const std::pair<int, const char*> by_nid[] = {
        {415, "P-256"},  {713, "P-224"},          {715, "P-384"},       {716, "P-521"},
        {948, "X25519"}, {965, "X25519MLKEM768"}, {29, "Unknown 001d"}, {0x12345, "Unknown 12345"},
    };
    for (auto [nid, name] : by_nid) {
        // The two numberings must not be mixed up: 948 is X25519 as a NID but unknown as a code
        // point, and 29 is the reverse. 0x12345 shows that four digits are a minimum width and
        // longer values are not cut.
        EXPECT_EQ(group_name_from_nid(nid), name) << nid;
    }
}

TEST(TlsHelpers, DeriveClientRandom) {
    Bytes key(32);
    for (size_t i = 0; i < 32; ++i) {
        key[i] = uint8_t(i);
    }
    Bytes salt(16);
    for (size_t i = 0; i < 16; ++i) {
        salt[i] = uint8_t(0xa0 + i);
    }
    auto [random, ok] = derive_client_random(key, "endpoint.example", salt);
    ASSERT_TRUE(ok);
    // The first 16 bytes are the salt itself, a0 to af. The other 16 depend on the key and the
    // endpoint name, and the fixed value catches any change to the derivation.
    EXPECT_EQ(utils::encode_to_hex(random), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf5bc9a151ef916964f64e84a9928f318d");
    auto again = derive_client_random(key, "endpoint.example", salt);
    EXPECT_EQ(again.first, random);
    EXPECT_NE(derive_client_random(key, "other.example", salt).first, random);

    // An empty or null name and a salt of 8 bytes are refused through the second member. An empty
    // salt is not an error: it asks for a fresh one.
    EXPECT_FALSE(derive_client_random(key, "", salt).second);
    EXPECT_FALSE(derive_client_random(key, nullptr, salt).second);
    EXPECT_FALSE(derive_client_random(key, "endpoint.example", Bytes(8, 1)).second);
    auto fresh1 = derive_client_random(key, "endpoint.example", {});
    auto fresh2 = derive_client_random(key, "endpoint.example", {});
    ASSERT_TRUE(fresh1.second && fresh2.second);
    EXPECT_NE(fresh1.first, fresh2.first);  // a fresh salt each time
}

// Computes the fingerprint directly from the DER bytes, so the dump is checked against a value it
// did not produce itself.
std::string sha256_hex(X509* cert) {
    Bytes der = test::cert_der(cert);
    uint8_t md[32];
    SHA256(der.data(), der.size(), md);
    return utils::encode_to_hex({md, 32});
}

TEST(TlsHelpers, DumpCertificateChain) {
    test::TestCert ca = test::make_cert("Dump CA");
    test::TestCert leaf = test::make_cert("dump.example", &ca);
    EXPECT_EQ(dump_certificate_chain(nullptr, nullptr), "");
    // Without a chain there is a single line and no trailing line break.
    EXPECT_EQ(dump_certificate_chain(leaf.cert.get(), nullptr).find('\n'), std::string::npos);

    bssl::UniquePtr<STACK_OF(X509)> chain(sk_X509_new_null());
    sk_X509_push(chain.get(), leaf.cert.get());
    // The stack releases a reference to each certificate when it is destroyed, and the TestCert
    // objects release theirs as well. Without the extra reference the certificate would be freed
    // twice.
    X509_up_ref(leaf.cert.get());
    sk_X509_push(chain.get(), ca.cert.get());
    X509_up_ref(ca.cert.get());
    std::string text = dump_certificate_chain(leaf.cert.get(), chain.get());
    auto lines = utils::split_by(text, '\n');
    // Two lines for two chain entries: the leaf at index 0 is not printed a second time, so the
    // chain lines start at index 1.
    ASSERT_EQ(lines.size(), 2u) << text;
    // Only the beginning of the line is compared, up to the validity dates, because those depend
    // on when the certificate was made.
    EXPECT_EQ(lines[0].rfind("Leaf: Subject: /O=Keelway Tests/CN=dump.example, Issuer: /O=Keelway Tests/CN=Dump CA, "
                             "SHA256: " +
                                 sha256_hex(leaf.cert.get()) + ", NotBefore: ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("Chain[1]: Subject: /O=Keelway Tests/CN=Dump CA, Issuer: /O=Keelway Tests/CN=Dump CA, "
                             "SHA256: " +
                                 sha256_hex(ca.cert.get()),
                             0),
              0u)
        << lines[1];
    EXPECT_NE(lines[0].find(" GMT, NotAfter: "), std::string_view::npos) << lines[0];

    // A very long subject is cut at 799 characters per line.
    test::TestCert wordy = test::make_cert(std::string(60, 'w'));
    std::string w = dump_certificate_chain(wordy.cert.get(), nullptr);
    EXPECT_LE(w.size(), 799u);
}

TEST(TlsHelpers, Verification) {
    bssl::UniquePtr<X509_STORE> system(tls_create_system_store());
    ASSERT_NE(system, nullptr) << "CA bundle not readable";

    test::TestCert self = test::make_cert("self.example", nullptr, "DNS:self.example");
    // The result is null for a valid chain and otherwise the library's error text, so the failures
    // are compared as strings.
    EXPECT_STREQ(tls_verify_cert_chain(self.cert.get(), nullptr, system.get()),
                 X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
    // Without a store the system anchors are used.
    EXPECT_STREQ(tls_verify_cert_chain(self.cert.get(), nullptr, nullptr),
                 X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));

    test::TestCert ca = test::make_cert("Verify CA");
    test::TestCert leaf = test::make_cert("leaf.example", &ca, "DNS:leaf.example");
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    // The store takes its own reference, so the certificate still belongs to ca and needs no extra
    // X509_up_ref here.
    X509_STORE_add_cert(store.get(), ca.cert.get());
    EXPECT_EQ(tls_verify_cert_chain(leaf.cert.get(), nullptr, store.get()), nullptr);
    // The same leaf fails against the system store, because the test CA is not among its anchors.
    // The success above therefore comes from the store that was passed in.
    EXPECT_NE(tls_verify_cert_chain(leaf.cert.get(), nullptr, system.get()), nullptr);

    EXPECT_TRUE(tls_verify_cert_host(leaf.cert.get(), "leaf.example"));
    EXPECT_FALSE(tls_verify_cert_host(leaf.cert.get(), "other.example"));
    test::TestCert by_ip = test::make_cert("ip", nullptr, "IP:127.0.0.1");
    EXPECT_TRUE(tls_verify_cert_ip(by_ip.cert.get(), "127.0.0.1"));
    EXPECT_FALSE(tls_verify_cert_ip(by_ip.cert.get(), "127.0.0.2"));
    // A certificate that carries only a DNS name must not match an address.
    EXPECT_FALSE(tls_verify_cert_ip(leaf.cert.get(), "127.0.0.1"));
}

TEST(TlsHelpers, Serialisation) {
    test::TestCert a = test::make_cert("a.example");
    test::TestCert b = test::make_cert("b.example");
    SerializedCertificate* one = tls_serialize_cert(a.cert.get());
    ASSERT_NE(one, nullptr);
    // The serialised form must be the plain DER encoding, byte for byte.
    EXPECT_EQ(Bytes(one->data, one->data + one->size), test::cert_der(a.cert.get()));
    tls_free_serialized_cert(one);
    // Freeing null is allowed, for single certificates and below for chains.
    tls_free_serialized_cert(nullptr);

    bssl::UniquePtr<STACK_OF(X509)> chain(sk_X509_new_null());
    sk_X509_push(chain.get(), a.cert.get());
    X509_up_ref(a.cert.get());
    sk_X509_push(chain.get(), b.cert.get());
    X509_up_ref(b.cert.get());
    SerializedCertificateChain* all = tls_serialize_cert_chain(chain.get());
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->count, 2u);
    // Checks the second entry, which shows that the order of the stack is kept.
    EXPECT_EQ(Bytes(all->entries[1].data, all->entries[1].data + all->entries[1].size), test::cert_der(b.cert.get()));
    tls_free_serialized_chain(all);
    tls_free_serialized_chain(nullptr);
}

// Set to zero before each handshake of the profile loop, so a final value of 1 means the callback
// ran exactly once for that profile.
std::atomic<int> g_verify_calls{0};
int count_and_accept(X509_STORE_CTX*, void*) {
    ++g_verify_calls;
    return 1;
}
int reject(X509_STORE_CTX*, void*) {
    return 0;
}

// Every profile completes a handshake with `openssl s_server` and agrees on h2.
TEST(TlsClientProfiles, HandshakeWithOpensslServer) {
    if (!testsupport::have_program("openssl")) {
        GTEST_SKIP() << "openssl not installed";
    }
    // Declared before the server and so destroyed after it: the directory with the certificate
    // files outlives the process that was started on it.
    testsupport::TempDir dir("tls-handshake");
    test::write_pem(test::make_cert("handshake.example"), dir.path());
    test::OpensslServer server(dir.path(), {"-alpn", "h2"});
    ASSERT_TRUE(server.ready()) << server.err();
    for (TlsClientProfile profile :
         {CHROME, CHROME_CANARY, SAFARI, FIREFOX, OKHTTP, OPENSSL_DEFAULT, BORINGSSL_DEFAULT}) {
        SCOPED_TRACE(std::string(profile_name(profile)));
        SslParameters p;
        p.profile = profile;
        p.alpn = ALPN_H2;
        p.server_name = "handshake.example";
        p.verify_callback = count_and_accept;  // verification on although the argument is null
        g_verify_calls = 0;
        SslPtr ssl = make(p);
        ASSERT_NE(ssl, nullptr);
        int fd = test::connect_loopback(server.port());
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(test::handshake_over_socket(ssl.get(), fd)) << ERR_reason_error_string(ERR_peek_error());
        ::close(fd);
        const uint8_t* alpn = nullptr;
        unsigned alpn_len = 0;
        // The name stays owned by the object and has no terminating zero, so it is always used
        // with its length. Closing the socket first does no harm, as the answer comes from the
        // object's state.
        SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "h2");
        EXPECT_EQ(SSL_version(ssl.get()), TLS1_3_VERSION);
        // 0x001d is 29, the code point that group_name maps to X25519; the NID for the same group
        // is a different number and needs the other function.
        EXPECT_EQ(SSL_get_curve_id(ssl.get()), 0x001d);  // x25519
        EXPECT_EQ(group_name(SSL_get_curve_id(ssl.get())), "X25519");
        EXPECT_EQ(group_name_from_nid(NID_X25519), "X25519");
        EXPECT_EQ(g_verify_calls.load(), 1);
    }
    // A rejecting callback fails the handshake.
    SslParameters p;
    p.profile = CHROME;
    p.alpn = ALPN_H2;
    p.server_name = "handshake.example";
    // The server and the other settings match the accepted CHROME run above, so the callback is
    // what makes this handshake fail.
    p.verify_callback = reject;
    SslPtr ssl = make(p);
    int fd = test::connect_loopback(server.port());
    EXPECT_FALSE(test::handshake_over_socket(ssl.get(), fd));
    ::close(fd);
}

// A server that sends its certificate Brotli-compressed (RFC 8879); `cut` drops bytes
// of the certificate before compressing, so the announced length no longer matches.
std::atomic<int> g_compressions{0};
std::atomic<size_t> g_cut{0};
int brotli_compress(SSL*, CBB* out, const uint8_t* in, size_t in_len) {
    ++g_compressions;
    // The min keeps the unsigned subtraction from wrapping when the cut exceeds the input: 900
    // bytes with a cut of 1 give 899, and a cut of 1000 gives 0.
    size_t len = in_len - std::min(in_len, g_cut.load());
    size_t max = BrotliEncoderMaxCompressedSize(len);
    uint8_t* dst = nullptr;
    // Reserving only makes room for the worst case. Nothing belongs to the output until
    // CBB_did_write states how many bytes were really used.
    if (!CBB_reserve(out, &dst, max)) {
        return 0;
    }
    // Works in both directions: the encoder reads the room available from it and stores the
    // compressed size in it.
    size_t written = max;
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, len, in, &written,
                               dst)) {
        return 0;
    }
    return CBB_did_write(out, written);
}

TEST(TlsClientProfiles, BrotliCompressedCertificates) {
    test::LocalTlsServer server;
    // The last argument is the decompressor. It is null because this server only sends compressed
    // certificates.
    ASSERT_EQ(SSL_CTX_add_cert_compression_alg(server.ctx(), TLSEXT_cert_compression_brotli, brotli_compress, nullptr),
              1);
    struct Case {
        TlsClientProfile profile;
        size_t cut;
        // Tells whether the server's compressor should run. OKHTTP does not offer the extension,
        // so its certificate arrives uncompressed and the handshake still succeeds.
        bool compressed;
        bool ok;
    } cases[] = {
        {CHROME, 0, true, true},  {SAFARI, 0, true, true},  {FIREFOX, 0, true, true},
        {OKHTTP, 0, false, true}, {CHROME, 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(profile_name(c.profile)) + " cut " + std::to_string(c.cut));
        g_compressions = 0;
        g_cut = c.cut;
        SslParameters p;
        p.profile = c.profile;
        p.alpn = ALPN_H2;
        p.server_name = "local.example";
        SslPtr ssl = make(p);
        ASSERT_NE(ssl, nullptr);
        // In the row with a cut of 1 the compressor runs but the client must refuse the
        // certificate, as it unpacks to one byte less than announced.
        EXPECT_EQ(server.handshake(ssl.get()), c.ok);
        EXPECT_EQ(g_compressions.load() > 0, c.compressed);
        // The expected failure leaves entries in the error queue, which must not leak into the
        // next case.
        ERR_clear_error();
    }
    // The value is global, so it is put back for handshakes that might use the compressor
    // afterwards.
    g_cut = 0;
}

}  // namespace
}  // namespace hc::tls
