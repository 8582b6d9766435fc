#include "keelway/dns/dnscrypt/dnscrypt_cipher.h"

#include <sodium.h>

#include <string>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "tests/support/test_support.h"

namespace hc::dns::dnscrypt {
namespace {

constexpr CryptoConstruction kBoth[] = {CryptoConstruction::X_SALSA_20_POLY_1305,
                                        CryptoConstruction::X_CHACHA_20_POLY_1305};

struct KeyPair {
    KeyArray pk{};
    KeyArray sk{};
    KeyPair() { crypto_box_keypair(pk.data(), sk.data()); }
};

nonce_array some_nonce() {
    nonce_array nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    return nonce;
}

TEST(DnsCryptCipher, CreateCipherRefusesOtherValues) {
    EXPECT_TRUE(create_cipher(CryptoConstruction::X_SALSA_20_POLY_1305).has_value());
    EXPECT_TRUE(create_cipher(CryptoConstruction::X_CHACHA_20_POLY_1305).has_value());
    EXPECT_NE(create_cipher(CryptoConstruction::X_SALSA_20_POLY_1305).value(),
              create_cipher(CryptoConstruction::X_CHACHA_20_POLY_1305).value());
    EXPECT_EQ(create_cipher(CryptoConstruction::X_SALSA_20_POLY_1305).value(),
              create_cipher(CryptoConstruction::X_SALSA_20_POLY_1305).value());

    struct Case {
        CryptoConstruction value;
        const char* message;
    } cases[] = {{CryptoConstruction::UNDEFINED, "UNDEFINED"}, {static_cast<CryptoConstruction>(3), ""}};
    KeyPair a;
    nonce_array nonce{};
    const uint8_t byte = 1;
    for (const Case& c : cases) {
        auto created = create_cipher(c.value);
        ASSERT_TRUE(created.has_error());
        EXPECT_EQ(created.error()->code(), CCE_UNKNOWN_CONSTRUCTION);
        EXPECT_EQ(created.error()->message(), c.message);

        std::string expected = "Error creating cipher. Don't know how to make cipher with value";
        if (*c.message != '\0') {
            expected += std::string{": "} + c.message;
        }
        auto shared = cipher_shared_key(c.value, a.sk, a.pk);
        auto sealed = cipher_seal(c.value, Uint8View{&byte, 1}, nonce, a.sk);
        auto opened = cipher_open(c.value, Uint8View{a.sk}, nonce, a.sk);
        for (const auto* error : {&shared.error(), &sealed.error(), &opened.error()}) {
            ASSERT_NE(*error, nullptr);
            EXPECT_EQ((*error)->code(), Cipher::CE_CREATE);
            EXPECT_EQ((*error)->short_str(), expected);
        }
    }
}

TEST(DnsCryptCipher, SealAndOpen) {
    KeyPair client;
    KeyPair server;
    const char* open_messages[] = {"x_salsa_20_poly_1305 open", "x_chacha_20_poly_1305 open"};
    for (size_t i = 0; i < 2; ++i) {
        CryptoConstruction cc = kBoth[i];
        auto key = cipher_shared_key(cc, client.sk, server.pk);
        ASSERT_TRUE(key.has_value());
        // Both sides reach the same key.
        auto other = cipher_shared_key(cc, server.sk, client.pk);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(*key, *other);

        nonce_array nonce = some_nonce();
        auto empty = cipher_seal(cc, {}, nonce, *key);
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(empty->size(), 16U);
        auto opened_empty = cipher_open(cc, *empty, nonce, *key);
        ASSERT_TRUE(opened_empty.has_value());
        EXPECT_TRUE(opened_empty->empty());

        Uint8Vector message(300);
        randombytes_buf(message.data(), message.size());
        auto sealed = cipher_seal(cc, message, nonce, *key);
        ASSERT_TRUE(sealed.has_value());
        ASSERT_EQ(sealed->size(), message.size() + 16);
        auto opened = cipher_open(cc, *sealed, nonce, *key);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, message);

        for (size_t pos : {size_t{0}, size_t{15}, size_t{16}, sealed->size() - 1}) {
            Uint8Vector changed = *sealed;
            changed[pos] ^= 0x01;
            auto refused = cipher_open(cc, changed, nonce, *key);
            ASSERT_TRUE(refused.has_error()) << pos;
            EXPECT_EQ(refused.error()->code(), Cipher::CE_AEAD_OPEN);
            EXPECT_EQ(refused.error()->message(), open_messages[i]);
        }
        nonce_array other_nonce = nonce;
        other_nonce[23] ^= 1;
        EXPECT_TRUE(cipher_open(cc, *sealed, other_nonce, *key).has_error());
    }
}

TEST(DnsCryptCipher, WeakKeysAndDistinctConstructions) {
    KeyPair client;
    KeyPair server;
    const KeyArray zero{};
    for (CryptoConstruction cc : kBoth) {
        auto weak = cipher_shared_key(cc, client.sk, zero);
        ASSERT_TRUE(weak.has_error());
        EXPECT_EQ(weak.error()->code(), Cipher::CE_SCALARMULT);
        EXPECT_EQ(weak.error()->short_str(), "Scalarmult error");
    }
    auto salsa = cipher_shared_key(kBoth[0], client.sk, server.pk);
    auto chacha = cipher_shared_key(kBoth[1], client.sk, server.pk);
    ASSERT_TRUE(salsa.has_value());
    ASSERT_TRUE(chacha.has_value());
    EXPECT_NE(*salsa, *chacha);
    EXPECT_EQ(enum_name(CryptoConstruction::X_CHACHA_20_POLY_1305), "X_CHACHA_20_POLY_1305");
    EXPECT_EQ(enum_name(static_cast<CryptoConstruction>(3)), "");
}

// Construction 1 is the crypto box with a precomputed key: python3-nacl's Box, in
// its own process, derives the same key and produces the same tag and ciphertext.
TEST(DnsCryptCipher, MatchesNaclBox) {
    KeyPair client;
    KeyPair server;
    nonce_array nonce = some_nonce();
    const std::string text = "a DNS query of some length";
    Uint8View message{reinterpret_cast<const uint8_t*>(text.data()), text.size()};

    const char* script = R"(
import sys
from nacl.public import Box, PrivateKey, PublicKey
sk, pk, nonce, msg = (bytes.fromhex(a) for a in sys.argv[1:5])
box = Box(PrivateKey(sk), PublicKey(pk))
print(box.shared_key().hex())
print(box.encrypt(msg, nonce).ciphertext.hex())
)";
    auto r =
        testsupport::run({"/usr/bin/python3", "-c", script, utils::encode_to_hex(client.sk),
                          utils::encode_to_hex(server.pk), utils::encode_to_hex(nonce), utils::encode_to_hex(message)});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t newline = r.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << r.out;
    std::string nacl_key = r.out.substr(0, newline);
    std::string nacl_box = r.out.substr(newline + 1);
    while (!nacl_box.empty() && nacl_box.back() == '\n') {
        nacl_box.pop_back();
    }

    auto key = cipher_shared_key(CryptoConstruction::X_SALSA_20_POLY_1305, client.sk, server.pk);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(utils::encode_to_hex(*key), nacl_key);
    auto sealed = cipher_seal(CryptoConstruction::X_SALSA_20_POLY_1305, message, nonce, *key);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(utils::encode_to_hex(*sealed), nacl_box);
}

}  // namespace
}  // namespace hc::dns::dnscrypt
