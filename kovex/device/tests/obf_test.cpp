/*
 * Covers the template language that builds packets from tags in angle brackets. A spec is parsed
 * once into a chain, or into an error and no chain; the chain then produces standalone packets or
 * encodes a given source buffer. The tests pin error texts, output sizes and byte content, and
 * finally the order in which configured chains are queued for sending.
 */
#include "kovex/device/obf.h"

#include <gtest/gtest.h>

#include <chrono>

#include "kovex/device/wire.h"

namespace kovex::device {
namespace {

struct Parsed {
    Error err;
    std::shared_ptr<const ObfChain> chain;
};

Parsed Parse(std::string_view spec) {
    Parsed p;
    p.err = newObfChain(spec, p.chain);
    return p;
}

// Errors of separate tags are collected and joined by newlines, but a missing closing bracket
// replaces those found before it. Tag names are case-sensitive, and only a lowercase 0x prefix is
// stripped, so "0X12" fails at the X, offset 1. The size limit applies to each count and to the
// sum: 40000 + 40000 is refused although each part fits.
TEST(KovexObf, ErrorsTable) {
    struct Case {
        const char* spec;
        const char* error;
    } cases[] = {
        {"<b 0x>", "failed to build <b>: empty argument"},
        {"<b abc>", "failed to build <b>: odd amount of symbols"},
        {"<b 0X12>", "failed to build <b>: encoding/hex: invalid byte at offset 1"},
        {"<b zz>", "failed to build <b>: encoding/hex: invalid byte at offset 0"},
        {"<b>", "failed to build <b>: empty argument"},
        {"<r 8", "missing enclosing >"},
        {"<x><> <r 8", "missing enclosing >"},
        {"<x><>", "unknown tag <x>\nempty tag"},
        {"<   >", "empty tag"},
        {"<R 4>", "unknown tag <R>"},
        {"<r>", "failed to build <r>: parsing \"\": invalid syntax"},
        {"<r x>", "failed to build <r>: parsing \"x\": invalid syntax"},
        {"<r 9223372036854775808>", "failed to build <r>: parsing \"9223372036854775808\": value out of range"},
        // Counts that cannot make a sendable datagram are refused up front.
        {"<r -1>", "failed to build <r>: negative length -1"},
        {"<rc -5>", "failed to build <rc>: negative length -5"},
        {"<dz -2>", "failed to build <dz>: negative length -2"},
        {"<rd 70000>", "failed to build <rd>: length 70000 exceeds the datagram limit of 65507 bytes"},
        {"<r 40000><r 40000>", "template output of 80000 bytes exceeds the datagram limit of 65507 bytes"},
        {"<r 8><q><b 1>", "unknown tag <q>\nfailed to build <b>: odd amount of symbols"},
    };
    for (const auto& c : cases) {
        auto p = Parse(c.spec);
        ASSERT_TRUE(p.err) << c.spec;
        EXPECT_EQ(*p.err, c.error) << c.spec;
        EXPECT_FALSE(p.chain) << c.spec;
    }
}

// Without an opening bracket there is nothing to build, and that is not an error: callers must
// expect a null chain along with success. A lone closing bracket counts as plain text.
TEST(KovexObf, NoTagMeansNoChain) {
    for (const char* spec : {"", "hello", "text > only"}) {
        auto p = Parse(spec);
        EXPECT_FALSE(p.err) << spec;
        EXPECT_FALSE(p.chain) << spec;
    }
}

// Text outside tags adds no bytes, and words after the first argument are ignored. Whitespace
// inside a tag may be a tab, a newline or a UTF-8 no-break space. The limit itself, 65507, is
// accepted.
TEST(KovexObf, OutputLengthsAndContent) {
    struct Case {
        const char* spec;
        size_t len;
    } cases[] = {
        {"<b 0xff><rc 4><t>", 9},
        {"<r 8 extra words>", 8},
        {"<d>", 0},
        {"<ds>", 0},
        {"<dz 0>", 0},
        {"<dz 2>", 2},
        {"<rd 5>", 5},
        {"<rc 5>", 5},
        {"<t>", 4},
        {"x<b 0a0b>y<b CD>z", 3},
        {"<\tb\n01 >", 1},
        {"<b\xc2\xa0"
         "01>",
         1},
        {"<r 0>", 0},
        {"<r 65507>", 65507},
    };
    for (const auto& c : cases) {
        auto p = Parse(c.spec);
        ASSERT_FALSE(p.err) << c.spec << ": " << *p.err;
        // Tags that produce no bytes, such as <d> without a source, still give a chain, unlike a
        // spec with no tags.
        ASSERT_TRUE(p.chain) << c.spec;
        EXPECT_EQ(p.chain->Spec, c.spec);
        EXPECT_EQ(p.chain->SpecialPacket().size(), c.len) << c.spec;
    }

    auto p = Parse("<b 0xff><rc 4><t>");
    auto seconds_now = [] {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    // The timestamp is the clock's second while the packet was made, however long that took.
    const uint32_t before = seconds_now();
    auto d = p.chain->SpecialPacket();
    const uint32_t after = seconds_now();
    EXPECT_EQ(d[0], 0xff);
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(std::isalpha(d[i])) << i;
    // The timestamp follows one fixed byte and four letters, most significant byte first. The cast
    // keeps the shift by 24 unsigned, so a first byte of 0x80 or more does not reach the sign bit
    // of an int.
    uint32_t ts = static_cast<uint32_t>(d[5]) << 24 | d[6] << 16 | d[7] << 8 | d[8];
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);

    auto digits = Parse("<rd 64>").chain->SpecialPacket();
    for (uint8_t c : digits) EXPECT_TRUE(c >= '0' && c <= '9');
    // A standalone packet has no source, so the length field holds zero at its full width.
    EXPECT_EQ(Parse("<dz 2>").chain->SpecialPacket(), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(Parse("x<b 0a0b>y<b CD>z").chain->SpecialPacket(), (std::vector<uint8_t>{0x0a, 0x0b, 0xcd}));
}

TEST(KovexObf, DataPiecesSeeTheWholeSource) {
    auto p = Parse("<dz 3><d><ds><dz 1>");
    ASSERT_TRUE(p.chain);
    std::vector<uint8_t> src = {'h', 'e', 'l', 'l', 'o'};
    size_t n = p.chain->ObfuscatedLen(src.size());
    ASSERT_EQ(n, 3u + 5 + 7 + 1);
    std::vector<uint8_t> out(n);
    p.chain->Obfuscate(out, src);
    // The explicit length of 16 is needed because the expected text starts with zero bytes, where
    // a plain C string would end.
    EXPECT_EQ(std::string(out.begin(), out.end()), std::string("\0\0\5helloaGVsbG8\5", 16));
}

TEST(KovexObf, WireSendsSlotsInOrder) {
    WireSettings w;
    std::shared_ptr<const ObfChain> a, c;
    ASSERT_FALSE(newObfChain("<b 01>", a));
    ASSERT_FALSE(newObfChain("<b 0303>", c));
    // Slot 1 stays empty between the two filled ones; it must be skipped without producing an
    // empty datagram or changing the order.
    w.ipackets[0].store(a);
    w.ipackets[2].store(c);
    SendChunk chunk;
    // The packets are left in the chunk for the caller to send. These two are expected to fit, so
    // the callback has no reason to run.
    ASSERT_FALSE(w.SpecialPackets(chunk, [](SendChunk&) -> Error { return std::string("no send expected"); }));
    std::vector<std::vector<uint8_t>> pkts;
    // Copying each datagram separately checks that the boundaries survive: one byte, then two,
    // rather than three bytes run together.
    for (auto d : chunk.Datagrams()) pkts.emplace_back(d.begin(), d.end());
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0], (std::vector<uint8_t>{1}));
    EXPECT_EQ(pkts[1], (std::vector<uint8_t>{3, 3}));
}

}  // namespace
}  // namespace kovex::device
