/*
 * Checks the steps that lead from a QUIC datagram to the server name in its ClientHello.
 * parse_quic_header reads the unprotected fields, decrypt_initial uses that header to recover the
 * frames, collect_crypto_data joins their CRYPTO data, and the TLS reader parses the result. The
 * RFC packet is stored together with the expected output of the stages, so each stage is compared
 * on its own. The table tests build their input from hex strings, and an absent expected value
 * there means that the function must return nothing.
 */
#include "keelway/common/quic_initial.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "keelway/common/tls_reader.h"

namespace hc::quic_utils {
namespace {

using Bytes = std::vector<uint8_t>;

// Trailing newlines and spaces are cut before decoding, so a fixture may end in a line break. A
// file that cannot be opened leaves the text empty and is reported by name. The check is EXPECT
// because gtest's ASSERT macros need a function that returns void.
Bytes fixture(const std::string& name) {
    std::ifstream in(std::string(HC_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    std::string hex = text.str();
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) {
        hex.pop_back();
    }
    Bytes bytes = utils::decode_from_hex(hex);
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

Bytes hex(std::string_view text) {
    return utils::decode_from_hex(text);
}

// The client Initial of RFC 9001, Appendix A.2.
class RfcInitial : public ::testing::Test {
protected:
    // The three fixtures are one packet at successive stages: `frames` is the decrypted payload of
    // `packet`, padding included, and `client_hello` is the data of the CRYPTO frame at the front
    // of `frames`.
    Bytes packet = fixture("quic_initial_rfc9001_a2.hex");
    Bytes frames = fixture("quic_initial_rfc9001_a2_frames.hex");
    Bytes client_hello = fixture("quic_initial_rfc9001_a2_crypto.hex");
};

TEST_F(RfcInitial, ParsesDecryptsAndCollectsTheClientHello) {
    ASSERT_EQ(packet.size(), 1200u);
    auto header = parse_quic_header(packet.data(), packet.size());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->type, QuicPacketType::INITIAL);
    EXPECT_EQ(header->version, QUIC_VERSION_1);
    // Only the first dcid_len bytes of the array belong to the connection ID, so the comparison
    // stops there.
    EXPECT_EQ(Bytes(header->dcid.begin(), header->dcid.begin() + header->dcid_len), hex("8394c8f03e515708"));
    EXPECT_EQ(header->scid_len, 0u);
    EXPECT_EQ(header->token_len, 0u);

    auto decrypted = decrypt_initial(packet.data(), packet.size(), *header);
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_EQ(*decrypted, frames);

    auto crypto = collect_crypto_data(decrypted->data(), decrypted->size());
    ASSERT_TRUE(crypto.has_value());
    EXPECT_EQ(*crypto, client_hello);

    // The ClientHello names example.com; the handshake reader finds it without records.
    TlsReader reader;
    // CRYPTO frames carry handshake messages without TLS records, so the reader is put straight
    // into the handshake state and pointed at the collected bytes. It does not own them; `crypto`
    // has to stay alive while the reader is used.
    reader.state = TLS_STATE_HANDSHAKE;
    reader.rec = {crypto->data(), crypto->size()};
    EXPECT_EQ(tls_parse_client_hello(&reader), TLS_READ_CLIENT_HELLO);
    // The reader works in steps: the first call reports the ClientHello and the next one goes on
    // to the server name. The name is a pointer with a length, so both are needed to build the
    // string.
    ASSERT_EQ(tls_parse_client_hello(&reader), TLS_READ_SERVER_NAME);
    EXPECT_EQ(std::string(reader.server_name, reader.server_name_len), "example.com");
}

TEST_F(RfcInitial, DamagedPacketsGiveNothing) {
    auto header = parse_quic_header(packet.data(), packet.size());
    ASSERT_TRUE(header.has_value());

    // The Length field 0x449e stands for 1182 bytes counted from offset 18, which ends exactly at
    // 1200. With 1199 bytes the packet is one byte short of what it announces.
    Bytes shorter(packet.begin(), packet.end() - 1);  // 1199 bytes
    EXPECT_FALSE(decrypt_initial(shorter.data(), shorter.size(), *header).has_value());

    for (size_t bit : {0, 7}) {
        Bytes flipped = packet;
        flipped.back() ^= uint8_t(1u << bit);  // inside the tag
        EXPECT_FALSE(decrypt_initial(flipped.data(), flipped.size(), *header).has_value());
    }
    Bytes payload_flipped = packet;
    // The payload begins at byte 22 and the header protection sample covers bytes 22 to 37. Byte
    // 100 lies behind the sample, so the packet number still decodes correctly and only the tag
    // check can reject the packet.
    payload_flipped[100] ^= 0x01;
    EXPECT_FALSE(decrypt_initial(payload_flipped.data(), payload_flipped.size(), *header).has_value());
}

TEST_F(RfcInitial, LengthShorterThanPacketNumberAndTagIsRejected) {
    auto header = parse_quic_header(packet.data(), packet.size());
    ASSERT_TRUE(header.has_value());
    // Length is the two-byte integer at offset 16 (0x449e); write 0, 5 and 19 (< 4 + 16).
    for (uint8_t length : {0, 5, 19}) {
        Bytes damaged = packet;
        // 0x40 marks a two-byte integer, so the second byte is the value: 0x40 0x13 is 19, one
        // less than the 20 bytes that a four-byte packet number and a 16-byte tag take up. The
        // header passed in is still that of the intact packet.
        damaged[16] = 0x40;
        damaged[17] = length;
        EXPECT_FALSE(decrypt_initial(damaged.data(), damaged.size(), *header).has_value()) << int(length);
    }
}

TEST_F(RfcInitial, CoalescedPacketsGiveOnlyTheInitialFrames) {
    Bytes datagram = packet;
    // A Handshake packet behind the Initial.
    Bytes handshake = hex("e000000001088394c8f03e5157080000401a");
    datagram.insert(datagram.end(), handshake.begin(), handshake.end());
    datagram.resize(datagram.size() + 26, 0xab);
    auto header = parse_quic_header(datagram.data(), datagram.size());
    ASSERT_TRUE(header.has_value());
    // The Length field ends the Initial at byte 1200, so nothing behind it may reach the
    // ciphertext or the tag.
    auto decrypted = decrypt_initial(datagram.data(), datagram.size(), *header);
    ASSERT_TRUE(decrypted.has_value());
    EXPECT_EQ(*decrypted, frames);
}

TEST_F(RfcInitial, EveryPrefixIsReadSafely) {
    auto full = parse_quic_header(packet.data(), packet.size());
    ASSERT_TRUE(full.has_value());
    for (size_t n = 0; n <= packet.size(); ++n) {
        // A fresh copy of exactly n bytes, so a read past the end is caught by ASan.
        Bytes prefix(packet.begin(), packet.begin() + ptrdiff_t(n));
        auto header = parse_quic_header(prefix.data(), prefix.size());
        // A prefix too short to give a header is tried with the full packet's header, so
        // decrypt_initial also meets a buffer much shorter than its header suggests. Only the
        // whole 1200 bytes may decrypt.
        EXPECT_FALSE(decrypt_initial(prefix.data(), prefix.size(), header.value_or(*full)).has_value() && n < 1200);
    }
    for (size_t n = 0; n <= frames.size(); ++n) {
        Bytes prefix(frames.begin(), frames.begin() + ptrdiff_t(n));
        auto crypto = collect_crypto_data(prefix.data(), prefix.size());
        // The CRYPTO frame is whole from 245 bytes on.
        EXPECT_EQ(crypto.has_value(), n >= 4 + client_hello.size()) << n;
    }
    // The results do not matter in this loop; it only lets the reader run on each truncated
    // message. The eight steps bound it in case the reader keeps returning something other than an
    // error or a request for more.
    for (size_t n = 0; n <= client_hello.size(); ++n) {
        Bytes prefix(client_hello.begin(), client_hello.begin() + ptrdiff_t(n));
        TlsReader reader;
        reader.state = TLS_STATE_HANDSHAKE;
        reader.rec = {prefix.data(), prefix.size()};
        for (int step = 0; step < 8; ++step) {
            auto result = tls_parse_client_hello(&reader);
            if (result == TLS_READ_ERROR || result == TLS_READ_NEED_MORE) {
                break;
            }
        }
    }
}

// The header fields of version 2 are understood, but decrypt_initial returns nothing for it, so
// callers cannot take a parsed Initial header as a promise of plaintext.
TEST(QuicInitial, VersionTwoInitialIsReadButNotDecrypted) {
    Bytes packet = fixture("quic_initial_v2.hex");
    auto header = parse_quic_header(packet.data(), packet.size());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->type, QuicPacketType::INITIAL);
    EXPECT_EQ(header->version, QUIC_VERSION_2);
    EXPECT_FALSE(decrypt_initial(packet.data(), packet.size(), *header).has_value());
}

struct HeaderCase {
    const char* name;
    const char* hex;
    // Absent when the parser must reject the bytes; the version of such a row is not compared.
    std::optional<QuicPacketType> type;
    uint32_t version;
};

TEST(QuicInitial, HeaderKindsByTable) {
    const std::string dcid20 = "0102030405060708090a0b0c0d0e0f1011121314";
    // The long header rows read as first byte, version, connection ID length and ID, then the
    // source ID the same way. "c3 00000001 04 aabbccdd 00 00 401a" has a four-byte ID, no source
    // ID, no token and a Length of 26. The packet type sits in bits 0x30 of the first byte and is
    // numbered differently per version: 0xf0 is a Retry in version 1 but a Handshake in version 2.
    const HeaderCase cases[] = {
        {"v1 initial", "c30000000104aabbccdd0000401a", QuicPacketType::INITIAL, 1},
        {"v1 0-rtt", "d30000000104aabbccdd00401a", QuicPacketType::ZERO_RTT, 1},
        {"v1 handshake", "e30000000104aabbccdd0201024005", QuicPacketType::HANDSHAKE, 1},
        {"v1 retry", "f00000000104aabbccdd00", QuicPacketType::RETRY, 1},
        {"v2 retry", "c06b3343cf04aabbccdd00", QuicPacketType::RETRY, QUIC_VERSION_2},
        {"v2 0-rtt", "e06b3343cf04aabbccdd004005", QuicPacketType::ZERO_RTT, QUIC_VERSION_2},
        {"v2 handshake", "f06b3343cf04aabbccdd004005", QuicPacketType::HANDSHAKE, QUIC_VERSION_2},
        {"version negotiation", "800000000004aabbccdd0000000001", QuicPacketType::VERSION_NEGOTIATION, 0},
        {"draft 29 initial", "c3ff00001d04aabbccdd0000401a", std::nullopt, 0},
        {"unknown version", "c31234567804aabbccdd0000401a", std::nullopt, 0},
        {"connection id of 21 bytes", "c30000000115aabbccdd", std::nullopt, 0},
        {"truncated destination id", "c30000000108aabbccdd", std::nullopt, 0},
        {"initial without length", "c30000000104aabbccdd0000", std::nullopt, 0},
        {"token longer than the datagram", "c30000000104aabbccdd0005aabb", std::nullopt, 0},
        {"four bytes", "c3000000", std::nullopt, 0},
        {"short header too short", "40aabbcc", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        Bytes bytes = hex(c.hex);
        auto header = parse_quic_header(bytes.data(), bytes.size());
        ASSERT_EQ(header.has_value(), c.type.has_value()) << c.name;
        if (header.has_value()) {
            EXPECT_EQ(header->type, *c.type) << c.name;
            EXPECT_EQ(header->version, c.version) << c.name;
            // The rows that parse all use the destination ID aabbccdd.
            EXPECT_EQ(header->dcid_len, 4u) << c.name;
        }
    }
    // A short header has no length for its connection ID, and the parser is expected to take 20
    // bytes. The input is 1 + 20 + 1 = 22 bytes long.
    Bytes short_header = hex("41" + dcid20 + "00");
    auto header = parse_quic_header(short_header.data(), short_header.size());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->type, QuicPacketType::SHORT);
    EXPECT_EQ(header->dcid_len, 20u);
    EXPECT_FALSE(parse_quic_header(nullptr, 0).has_value());

    Bytes vn = hex("800000000004aabbccdd0000000001");
    // Filled up to the size of a full Initial datagram, so that a small size cannot be the reason
    // for the refusal.
    vn.resize(1200);
    auto vn_header = parse_quic_header(vn.data(), vn.size());
    ASSERT_TRUE(vn_header.has_value());
    EXPECT_FALSE(decrypt_initial(vn.data(), vn.size(), *vn_header).has_value());
}

TEST(QuicInitial, LongTokenIsCutAtTheCopyButKeepsItsLength) {
    // 0x40c8 is the two-byte form of 200, the token length. Each token byte equals its own index,
    // so a value read back shows which position it was copied from.
    Bytes bytes =
        hex("c30000000104aabbccdd00"
            "40c8");
    for (int i = 0; i < 200; ++i) {
        bytes.push_back(uint8_t(i));
    }
    // The Length field behind the token; without it the header would be rejected, as the table row
    // "initial without length" shows.
    bytes.push_back(0x05);
    auto header = parse_quic_header(bytes.data(), bytes.size());
    ASSERT_TRUE(header.has_value());
    // The length is the one on the wire and may be larger than what the copy holds, so it must not
    // be used as a bound for reading `token`.
    EXPECT_EQ(header->token_len, 200u);
    EXPECT_EQ(header->token[0], 0);
    EXPECT_EQ(header->token[127], 127);
}

struct CryptoCase {
    const char* name;
    const char* frames;
    // Absent when no CRYPTO data can be collected at all.
    std::optional<const char*> data;
};

TEST(QuicInitial, CryptoFramesByTable) {
    // A CRYPTO frame is 06, offset, length, data. In the first row 0x4064 is offset 100, and the
    // frame at offset 0 comes later but is put first. The pieces are joined in offset order and
    // the gap between 2 and 100 is not filled, so the result is 1122aabbcc. An ACK frame ends the
    // collection: what came before it is kept, what follows is not seen.
    const CryptoCase cases[] = {
        {"ping, crypto at 100, crypto at 0, padding",
         "01"
         "064064"
         "03aabbcc"
         "0600"
         "02 1122"
         "00",
         "1122aabbcc"},
        {"crypto running past the end", "060005aabb", std::nullopt},
        {"offset is the last thing", "0600", std::nullopt},
        {"ack before crypto",
         "02000000"
         "060002aabb",
         std::nullopt},
        {"crypto then ack",
         "060002aabb"
         "02000000",
         "aabb"},
        {"same offset twice keeps the first",
         "060002aabb"
         "060002ccdd",
         "aabb"},
        {"padding only", "000000", std::nullopt},
        {"empty", "", std::nullopt},
        {"two-byte frame type cut", "40", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string text = c.frames;
        // Some rows contain spaces to set the data apart, and these must go before decoding.
        std::erase(text, ' ');
        Bytes bytes = hex(text);
        auto result = collect_crypto_data(bytes.data(), bytes.size());
        ASSERT_EQ(result.has_value(), c.data.has_value()) << c.name;
        if (result.has_value()) {
            EXPECT_EQ(*result, hex(*c.data)) << c.name;
        }
    }
}

TEST(QuicInitial, HkdfHelpers) {
    // RFC 5869, test case 1 (extract).
    Bytes ikm(22, 0x0b);
    Bytes salt = hex("000102030405060708090a0b0c");
    uint8_t prk[32];
    ASSERT_TRUE(hkdf_extract(prk, sizeof(prk), ikm.data(), ikm.size(), salt.data(), salt.size()));
    EXPECT_EQ(Bytes(prk, prk + 32), hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
    // SHA-256 gives 32 bytes, so an output size of 31 is refused rather than cut.
    EXPECT_FALSE(hkdf_extract(prk, 31, ikm.data(), ikm.size(), salt.data(), salt.size()));

    // RFC 9001, Appendix A.1: the client key, iv and header protection key.
    Bytes secret = hex("c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
    // The sizes are those of AES-128-GCM: a 16-byte key, a 12-byte nonce and a 16-byte header
    // protection key. The labels are passed without the "tls13 " prefix of TLS 1.3, and the
    // expected bytes come out only if the helper adds it.
    uint8_t key[16], iv[12], hp[16];
    ASSERT_TRUE(hkdf_expand_label(key, 16, secret.data(), secret.size(), "quic key", nullptr, 0));
    ASSERT_TRUE(hkdf_expand_label(iv, 12, secret.data(), secret.size(), "quic iv", nullptr, 0));
    ASSERT_TRUE(hkdf_expand_label(hp, 16, secret.data(), secret.size(), "quic hp", nullptr, 0));
    EXPECT_EQ(Bytes(key, key + 16), hex("1f369613dd76d5467730efcbe3b1a22d"));
    EXPECT_EQ(Bytes(iv, iv + 12), hex("fa044b2f42a3fd3b46fb255c"));
    EXPECT_EQ(Bytes(hp, hp + 16), hex("9f50449e04a0e810283a1e9933adedd2"));
}

TEST(QuicInitial, PacketTypeNames) {
    EXPECT_EQ(enum_name(QuicPacketType::INITIAL), "INITIAL");
    EXPECT_EQ(enum_name(QuicPacketType::VERSION_NEGOTIATION), "VERSION_NEGOTIATION");
    // The zero value is not one of the named types and gives an empty name.
    EXPECT_EQ(enum_name(QuicPacketType{}), "");
}

}  // namespace
}  // namespace hc::quic_utils
