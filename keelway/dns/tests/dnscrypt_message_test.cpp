/*
 * Checks how DNSCrypt queries are padded and sealed and how responses are opened, for both the
 * XSalsa20 and the XChaCha20 construction. The fixture plays the resolver: it derives the session
 * key from the resolver's secret and the client's public key, so it can open what encrypt()
 * produces and forge the answers that decrypt() must accept or refuse. Queries are compared with
 * their expected padded form, and responses are built piece by piece so that single bytes can be
 * changed. TCP padding depends on a random byte, which a process-wide hook fixes and TearDown
 * clears. The last test has an independent crypto box implementation open a query.
 */
#include <sodium.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"
#include "keelway/dns/tests/support/dnscrypt_keys.h"
#include "tests/support/test_support.h"

namespace hc::dns::dnscrypt {
namespace {

// A global because set_padding_random takes a plain function, which has no state of its own; the
// TCP test assigns a new value before each call to steer the padding.
uint8_t g_random_byte = 0;
uint8_t fixed_random() {
    return g_random_byte;
}

class DnsCryptMessage : public ::testing::TestWithParam<CryptoConstruction> {
protected:
    void SetUp() override {
        auto keys = test::make_dnscrypt_keys(GetParam());
        info_ = keys.info;
        resolver_pk_ = keys.resolver_pk;
        resolver_sk_ = keys.resolver_sk;
        info_.server_cert.resolver_public_key = resolver_pk_;
        // Eight distinct bytes, so UdpPadding notices a magic that is misplaced or out of order.
        info_.server_cert.client_magic = {1, 2, 3, 4, 5, 6, 7, 8};
        // X25519 gives both ends the same secret, so this key, made from the resolver's secret and
        // the client's public key, fits what the client seals with its own half.
        resolver_key_ = cipher_shared_key(GetParam(), resolver_sk_, info_.public_key).value();
    }
    // The hook is not part of the fixture object, so without this fixed_random would stay
    // installed for the tests that run later in the process.
    void TearDown() override { set_padding_random(nullptr); }

    // What the resolver sends: magic, both nonce halves, then the sealed padded plaintext.
    Uint8Vector respond(const Uint8Vector& client_nonce, const Uint8Vector& plaintext) const {
        // The first 12 bytes must be the client's half, since decrypt() compares them with the
        // nonce of the query; the other 12 are the resolver's own and are fresh for each response.
        // client_nonce has to hold at least 12 bytes.
        nonce_array nonce{};
        std::memcpy(nonce.data(), client_nonce.data(), 12);
        randombytes_buf(nonce.data() + 12, 12);
        Uint8Vector out{'r', '6', 'f', 'n', 'v', 'W', 'j', '8'};
        // A response is 8 + 24 + 16 = 48 bytes longer than its padded plaintext, so 4,096 bytes of
        // plaintext make 4,144 on the wire. The size cases below rest on this sum.
        out.reserve(out.size() + nonce.size() + plaintext.size() + 16);
        out.insert(out.end(), nonce.begin(), nonce.end());
        auto sealed = cipher_seal(GetParam(), plaintext, nonce, resolver_key_);
        out.insert(out.end(), sealed->begin(), sealed->end());
        return out;
    }
    // The size must be at least one more than the message length; a smaller one would make resize
    // cut off the marker or part of the message.
    static Uint8Vector padded(Uint8Vector message, size_t size) {
        message.push_back(0x80);
        message.resize(size, 0);
        return message;
    }
    // The query as the resolver reads it back.
    Uint8Vector open_query(const Uint8Vector& query) const {
        // A query carries only the client's 12 nonce bytes, after 8 of magic and 32 of public key;
        // the other half stays zero. The sealed part, tag first, therefore starts at 52.
        nonce_array nonce{};
        std::memcpy(nonce.data(), query.data() + 40, 12);
        auto opened = cipher_open(GetParam(), Uint8View{query}.subspan(52), nonce, resolver_key_);
        EXPECT_TRUE(opened.has_value());
        // An empty result differs from every padded query, so the caller's comparison fails as
        // well instead of reading a value that isn't there.
        return opened.has_value() ? opened.value() : Uint8Vector{};
    }

    ServerInfo info_;
    KeyArray resolver_pk_{};
    KeyArray resolver_sk_{};
    KeyArray resolver_key_{};
};

// The whole packet, not the plaintext, is rounded up to 64 bytes, with 256 as the minimum. The
// overhead is 68 bytes (8 magic, 32 key, 12 nonce, 16 tag) plus at least one for the marker: 187 +
// 69 = 256 just fits, while 188 gives 257 and so 320.
TEST_P(DnsCryptMessage, UdpPadding) {
    struct Case {
        size_t query;
        size_t total;  // 0: refused
    } cases[] = {{30, 256},    {187, 256},   {188, 320},   {189, 320},   {200, 320}, {251, 320}, {252, 384},
                 {1116, 1216}, {1148, 1252}, {1180, 1252}, {1183, 1252}, {1184, 0},  {4000, 0}};
    for (const Case& c : cases) {
        Uint8Vector query(c.query, 0x5c);
        auto result = info_.encrypt(utils::TP_UDP, query);
        // The cap of 1,252 is no multiple of 64: 1,148 + 69 = 1,217 would round to 1,280 and is
        // cut to 1,252. A query of 1,183 still fits with the marker alone, and 1,184 would need
        // 1,253.
        if (c.total == 0) {
            ASSERT_TRUE(result.has_error()) << c.query;
            EXPECT_EQ(result.error()->short_str(), "Question too large; cannot be padded");
            continue;
        }
        ASSERT_TRUE(result.has_value()) << c.query << ": " << result.error()->str();
        // The pair holds the packet and the client's nonce half, which the caller must keep to
        // match the response.
        const auto& [wire, nonce] = result.value();
        ASSERT_EQ(wire.size(), c.total) << c.query;
        ASSERT_EQ(nonce.size(), 12U);
        EXPECT_TRUE(std::equal(wire.begin(), wire.begin() + 8, info_.server_cert.client_magic.begin()));
        EXPECT_TRUE(std::equal(wire.begin() + 8, wire.begin() + 40, info_.public_key.begin()));
        EXPECT_TRUE(std::equal(wire.begin() + 40, wire.begin() + 52, nonce.begin()));
        EXPECT_EQ(open_query(wire), padded(query, c.total - 68)) << c.query;
    }
}

// The random byte sets the length, rounded up to a 64-byte block; the padding (marker and
// zero bytes) stays within 256 bytes, which resolvers take at most: for a 30-byte query a
// byte above 222 keeps 320 rather than 384 (286 bytes of padding).
TEST_P(DnsCryptMessage, TcpPaddingFollowsTheRandomByte) {
    // The byte is added to the 30 + 68 = 98 bytes of query and overhead before rounding: 30 gives
    // 128 exactly, 31 gives 129 and so 192. With 223 the sum is 321, which would round to 384.
    struct Case {
        uint8_t random;
        size_t total;
    } cases[] = {{0, 128},   {30, 128},  {31, 192},  {94, 192},  {95, 256},
                 {158, 256}, {159, 320}, {222, 320}, {223, 320}, {255, 320}};
    set_padding_random(&fixed_random);
    Uint8Vector query(30, 0x11);
    for (const Case& c : cases) {
        g_random_byte = c.random;
        auto result = info_.encrypt(utils::TP_TCP, query);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->first.size(), c.total) << int{c.random};
        EXPECT_EQ(open_query(result->first), padded(query, c.total - 68));
    }
    g_random_byte = 255;
    // A query that would fill its block exactly takes the next one.
    g_random_byte = 0;
    // 60 + 68 = 128 leaves no room for the marker, whereas 59 leaves exactly one byte.
    EXPECT_EQ(info_.encrypt(utils::TP_TCP, Uint8Vector(60, 1))->first.size(), 192U);
    EXPECT_EQ(info_.encrypt(utils::TP_TCP, Uint8Vector(59, 1))->first.size(), 128U);
    g_random_byte = 255;
    // The limit of 1,252 holds for TCP too: 1,183 + 69 reaches it, so even the largest random byte
    // adds nothing more.
    EXPECT_EQ(info_.encrypt(utils::TP_TCP, Uint8Vector(1183, 1))->first.size(), 1252U);
    EXPECT_TRUE(info_.encrypt(utils::TP_TCP, Uint8Vector(1184, 1)).has_error());
    // Every length and random byte: between 1 and 256 bytes of padding.
    for (size_t length = 12; length <= 1183; ++length) {
        for (uint8_t random : {0, 63, 128, 192, 255}) {
            g_random_byte = random;
            auto result = info_.encrypt(utils::TP_TCP, Uint8Vector(length, 1));
            ASSERT_TRUE(result.has_value()) << length;
            // The subtraction is unsigned, so a packet that came out too short would wrap to a
            // huge number and fail the upper bound.
            const size_t padding = result->first.size() - 68 - length;
            ASSERT_GE(padding, 1U) << length << " " << int{random};
            ASSERT_LE(padding, 256U) << length << " " << int{random};
        }
    }
}

// Both queries are sealed under the same key with a stream cipher, where a repeated nonce would
// repeat the keystream. The nonce must therefore differ even for identical text.
TEST_P(DnsCryptMessage, EachQueryGetsItsOwnNonce) {
    Uint8Vector query(40, 0x22);
    auto a = info_.encrypt(utils::TP_UDP, query);
    auto b = info_.encrypt(utils::TP_UDP, query);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_NE(a->second, b->second);
    EXPECT_NE(a->first, b->first);
}

TEST_P(DnsCryptMessage, DecryptsResponses) {
    Uint8Vector nonce(12);
    randombytes_buf(nonce.data(), nonce.size());
    // One byte longer than the 16-byte result that DecryptRefusals expects to fail, so this probes
    // the short end of what is accepted.
    Uint8Vector answer(17, 0x33);
    for (utils::TransportProtocol protocol : {utils::TP_UDP, utils::TP_TCP}) {
        // 18 leaves room for the marker alone, 19 adds a single zero, and 64 has a long run of
        // zeros to strip.
        for (size_t size : {size_t{18}, size_t{19}, size_t{64}}) {
            auto plain = info_.decrypt(protocol, respond(nonce, padded(answer, size)), nonce);
            ASSERT_TRUE(plain.has_value()) << size << ": " << plain.error()->str();
            EXPECT_EQ(*plain, answer);
        }
    }
    // The largest response over UDP is 4,144 bytes; over TCP the length prefix's 65,535.
    struct Size {
        utils::TransportProtocol protocol;
        size_t plain;
        size_t padded;
        size_t response;
        bool accepted;
    } sizes[] = {
        {utils::TP_UDP, 4000, 4096, 4144, true},    {utils::TP_UDP, 4000, 4097, 4145, false},
        {utils::TP_TCP, 4000, 4097, 4145, true},    {utils::TP_TCP, 4900, 4928, 4976, true},
        {utils::TP_TCP, 65000, 65487, 65535, true}, {utils::TP_TCP, 65000, 65488, 65536, false},
    };
    for (const Size& c : sizes) {
        SCOPED_TRACE(std::to_string(c.response) + (c.protocol == utils::TP_TCP ? " over TCP" : " over UDP"));
        Uint8Vector big(c.plain, 0x44);
        Uint8Vector big_response = respond(nonce, padded(big, c.padded));
        // Guards the table itself: the padded size plus 48 must give the response size that the
        // case is meant to probe.
        ASSERT_EQ(big_response.size(), c.response);
        auto plain = info_.decrypt(c.protocol, big_response, nonce);
        if (c.accepted) {
            ASSERT_TRUE(plain.has_value()) << plain.error()->str();
            EXPECT_EQ(*plain, big);
        } else {
            ASSERT_TRUE(plain.has_error());
            EXPECT_EQ(plain.error()->short_str(), "Invalid message size or prefix");
        }
    }
}

TEST_P(DnsCryptMessage, DecryptRefusals) {
    Uint8Vector nonce(12, 0x0a);
    Uint8Vector answer(40, 0x55);
    // Layout for the changes below: magic at 0 to 7, nonce at 8 to 31, tag at 32 to 47, ciphertext
    // from 48 to 111.
    Uint8Vector good = respond(nonce, padded(answer, 64));

    Uint8Vector other_nonce = nonce;
    // The last byte of the client's half, so a comparison that stopped early would miss it.
    other_nonce[11] ^= 1;
    Uint8Vector wrong_magic = good;
    wrong_magic[0] ^= 1;
    Uint8Vector changed_tag = good;
    changed_tag[32] ^= 1;
    Uint8Vector changed_text = good;
    changed_text.back() ^= 1;
    // A response that answers another query: its nonce half differs, and its tag is also
    // wrong, which must not matter because nothing is opened.
    Uint8Vector foreign = respond(other_nonce, padded(answer, 64));
    foreign[40] ^= 1;

    struct Case {
        const char* name;
        Uint8Vector response;
        // Null marks the cases that fail in the cipher itself; for these the loop checks the error
        // code and a text that names the construction.
        const char* short_text;
    } cases[] = {
        {"64 bytes", Uint8Vector(good.begin(), good.begin() + 64), "Invalid message size or prefix"},
        {"4145 bytes", respond(nonce, padded(Uint8Vector(4000, 1), 4097)), "Invalid message size or prefix"},
        {"magic", wrong_magic, "Invalid message size or prefix"},
        {"nonce", foreign, "Unexpected nonce"},
        {"tag", changed_tag, nullptr},
        {"ciphertext", changed_text, nullptr},
        {"12-byte result", respond(nonce, padded(Uint8Vector(12, 0), 40)), "Unpad error"},
        {"16-byte result", respond(nonce, padded(Uint8Vector(16, 7), 40)), "Unpad error"},
        {"no marker", respond(nonce, Uint8Vector(40, 0)), "Unpad error"},
        {"other marker",
         respond(nonce,
                 [] {
                     // The last byte that isn't zero is 0x81 rather than 0x80. The fill clears the
                     // 0x66 bytes behind it, which would otherwise be met first when reading from
                     // the end.
                     Uint8Vector p(40, 0x66);
                     p[30] = 0x81;
                     std::fill(p.begin() + 31, p.end(), 0);
                     return p;
                 }()),
         "Unpad error"},
    };
    const std::string open_message = GetParam() == CryptoConstruction::X_SALSA_20_POLY_1305
                                         ? "x_salsa_20_poly_1305 open"
                                         : "x_chacha_20_poly_1305 open";
    for (const Case& c : cases) {
        auto result = info_.decrypt(utils::TP_UDP, c.response, nonce);
        ASSERT_TRUE(result.has_error()) << c.name;
        if (c.short_text != nullptr) {
            EXPECT_EQ(result.error()->short_str(), c.short_text) << c.name;
        } else {
            EXPECT_EQ(result.error()->code(), ServerInfo::DE_AEAD_OPEN) << c.name;
            EXPECT_EQ(result.error()->short_str(), "AEAD open error. AEAD open error: " + open_message) << c.name;
        }
    }
    // The response is valid, but an 11-byte nonce can't match its 12-byte half; it has to be
    // refused as a mismatch rather than compared over the shorter length.
    EXPECT_EQ(info_.decrypt(utils::TP_UDP, good, Uint8View{nonce}.first(11)).error()->code(),
              ServerInfo::DE_UNEXPECTED_NONCE);
}

TEST_P(DnsCryptMessage, NoCipherForTheConstruction) {
    ServerInfo broken = info_;
    // encrypt() picks the cipher by the construction in the certificate, so changing this field in
    // a copy is enough to make it fail. The text joins the sealing error with its cause.
    broken.server_cert.construction = CryptoConstruction::UNDEFINED;
    auto result = broken.encrypt(utils::TP_UDP, Uint8Vector(30, 1));
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error()->short_str(),
              "AEAD seal error. Error creating cipher. Don't know how to make cipher with value: UNDEFINED");
}

// The generator puts the enum name in the test name, which works because googletest allows
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Constructions, DnsCryptMessage,
                         ::testing::Values(CryptoConstruction::X_SALSA_20_POLY_1305,
                                           CryptoConstruction::X_CHACHA_20_POLY_1305),
                         [](const auto& p) { return std::string{enum_name(p.param)}; });

// The query of construction 1 is a crypto box: python3-nacl's Box on the resolver's
// side, in its own process, opens it to the padded query.
TEST(DnsCryptMessageNacl, ResolverOpensQuery) {
    auto keys = test::make_dnscrypt_keys(CryptoConstruction::X_SALSA_20_POLY_1305);
    ServerInfo& info = keys.info;
    Uint8Vector query(50, 0x77);
    auto encrypted = info.encrypt(utils::TP_UDP, query);
    ASSERT_TRUE(encrypted.has_value());
    // Box expects the full 24-byte nonce, hence the 12 zero bytes after the half on the wire. It
    // takes the tag in front of the ciphertext, so everything from offset 52 can be passed as it
    // is.
    const char* script = R"(
import sys
from nacl.public import Box, PrivateKey, PublicKey
sk, wire = (bytes.fromhex(a) for a in sys.argv[1:3])
box = Box(PrivateKey(sk), PublicKey(wire[8:40]))
print(box.decrypt(wire[52:], wire[40:52] + bytes(12)).hex())
)";
    // With -c, sys.argv[0] is the option itself, so the two hex strings arrive as items 1 and 2.
    auto r = testsupport::run({"/usr/bin/python3", "-c", script, utils::encode_to_hex(keys.resolver_sk),
                               utils::encode_to_hex(encrypted->first)});
    ASSERT_EQ(r.status, 0) << r.err;
    Uint8Vector expected = query;
    expected.push_back(0x80);
    // 50 + 69 = 119 is below the UDP minimum of 256, which leaves 256 - 68 = 188 bytes of padded
    // plaintext.
    expected.resize(256 - 68, 0);
    EXPECT_EQ(r.out, utils::encode_to_hex(expected) + "\n");
}

}  // namespace
}  // namespace hc::dns::dnscrypt
