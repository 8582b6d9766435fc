// The VPN side's DNS message functions on messages written byte by byte: a table of
// queries, answers and other messages for decode_packet, the query encoder's ids and
// wire form read back by ldns, the serialiser, and the ECH parameter removal on
// well-formed and malformed parameter lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keelway/vpn/dns/dns_utils.h"

namespace hc::dns_utils {
namespace {

// These values are ORed into the 16-bit flags word of the header. The response code sits in its
// low four bits, so kQr | kNxdomain is an answer with code 3, and the SERVFAIL rows below add a
// plain 2 in the same way.
constexpr uint16_t kQr = 0x8000;
constexpr uint16_t kRd = 0x0100;
constexpr uint16_t kNxdomain = 3;

// Query ids: the process-wide counter starts at 1. This test comes first in the file, so
// it makes the process's first query when the file runs in one process or test by test.
TEST(DnsUtilsEncode, FirstQueryOfTheProcessHasIdOne) {
    auto first = encode_request(RT_A, "first.example");
    ASSERT_TRUE(std::holds_alternative<EncodedRequest>(first));
    // The exact id can be expected only if nothing in the process encoded a query earlier. gtest
    // reports a random seed of 0 when tests are not shuffled, and the suite check requires this
    // suite to be the first one registered. In other runs only the success of the encoding is
    // checked.
    if (::testing::UnitTest::GetInstance()->random_seed() == 0 &&
        ::testing::UnitTest::GetInstance()->current_test_suite() ==
            ::testing::UnitTest::GetInstance()->GetTestSuite(0)) {
        EXPECT_EQ(std::get<EncodedRequest>(first).id, 1);
    }
}

// DNS fields are big-endian, so the high byte goes first: 0x1234 becomes 0x12, 0x34.
void put16(Uint8Vector& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xff));
}

// Puts the high half first, so a TTL of 300 (0x0000012c) becomes 0, 0, 1, 0x2c.
void put32(Uint8Vector& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Uncompressed wire form of a name written with dots; "" or "." is the root.
Uint8Vector dname(const std::string& name) {
    // Each label is written as a length byte and its bytes, and a zero closes the name:
    // "b.example" gives 1 'b' 7 "example" 0, eleven bytes. An empty string skips the loop and
    // leaves just the zero. Label lengths are not checked here, and a dot always splits, so names
    // with long labels or dots inside a label are built by hand in the tests that need them.
    Uint8Vector out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            // The last label has no dot after it. Taking the end of the string instead makes start
            // one more than the size below, which ends the loop.
            dot = name.size();
        }
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

Uint8Vector ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return {a, b, c, d};
}

// One answer record for message(). The class is not a field because message() writes class IN for
// each record. The rdata is raw bytes, so a test can pair a type with data of the wrong size.
struct Rr {
    std::string owner;
    uint16_t type = 1;
    uint32_t ttl = 300;
    Uint8Vector rdata;
};

struct Question {
    std::string name;
    uint16_t type = 1;
};

// Builds a whole message without name compression. The counts come from the vectors, so header and
// contents agree; tests that need a count which disagrees with the records write their own header.
Uint8Vector message(uint16_t id, uint16_t flags, const std::vector<Question>& questions,
                    const std::vector<Rr>& answers) {
    Uint8Vector out;
    put16(out, id);
    put16(out, flags);
    put16(out, static_cast<uint16_t>(questions.size()));
    put16(out, static_cast<uint16_t>(answers.size()));
    // The authority and additional counts are zero, since this helper writes neither section.
    put16(out, 0);
    put16(out, 0);
    for (const Question& q : questions) {
        Uint8Vector n = dname(q.name);
        out.insert(out.end(), n.begin(), n.end());
        put16(out, q.type);
        put16(out, 1);
    }
    for (const Rr& rr : answers) {
        Uint8Vector n = dname(rr.owner);
        out.insert(out.end(), n.begin(), n.end());
        put16(out, rr.type);
        put16(out, 1);
        put32(out, rr.ttl);
        // The length is taken from the rdata as given. A 4-byte AAAA therefore has correct framing
        // and is wrong only for its type, which is what that row of the table is after.
        put16(out, static_cast<uint16_t>(rr.rdata.size()));
        out.insert(out.end(), rr.rdata.begin(), rr.rdata.end());
    }
    return out;
}

// The values must follow the order of the alternatives in DecodeResult: request, reply, other,
// error text. The table test compares them directly with the variant's index.
enum Kind { REQUEST, REPLY, OTHER, ERROR };

// One row of the decode table, filled by position. Fields after kind have defaults, so an OTHER
// row can stop at the id and an ERROR row at the kind. A new field belongs at the end, or the
// values of existing rows shift.
struct DecodeCase {
    const char* what;
    Uint8Vector wire;
    Kind kind;
    uint16_t id = 0;
    // RT_AAAA is expected for an AAAA question and RT_A for every other type, so RT_A alone does
    // not mean an A question. The flag below tells them apart: an HTTPS question gives RT_A with
    // false.
    RecordType type = RT_A;
    bool a_or_aaaa = false;
    std::string name;                // requests
    std::vector<std::string> names;  // replies
    // Addresses in message order, each with the TTL of its own record, not a minimum over the
    // reply: the deduplication row expects 5 and 7.
    std::vector<AnswerAddress> answers;
};

std::vector<DecodeCase> decode_cases() {
    // Both ends of the address are nonzero, so a shortened or shifted copy would not compare
    // equal.
    Uint8Vector v6(16, 0);
    v6[0] = 0x20;
    v6[1] = 0x01;
    v6[15] = 1;
    // Twelve bytes with all counts zero. It parses, but there is no question to report, so the
    // result is OTHER with the id kept.
    Uint8Vector header_only = message(0x4242, kRd, {}, {});
    // The full query is 12 + 13 + 4 = 29 bytes. Dropping three leaves the name whole and one byte
    // of the type, so the question cannot be read.
    Uint8Vector cut = message(7, kRd, {{"cut.example", 1}}, {});
    cut.resize(cut.size() - 3);
    // Some rows fix which rule wins. The NXDOMAIN row carries a usable A record and is still
    // OTHER, because a nonzero response code outweighs the answers. An answer without a question
    // is OTHER as well. MX and TXT answers are replies with no names and no addresses. In the
    // deduplication row x.example owns two records and is listed once, after y.example, which came
    // first.
    return {
        {"header-only query", header_only, OTHER, 0x4242},
        {"MX query", message(0x1234, kRd, {{"host.example", 15}}, {}), REQUEST, 0x1234, RT_A, false, "host.example"},
        {"A query", message(1, kRd, {{"a.example", 1}}, {}), REQUEST, 1, RT_A, true, "a.example"},
        {"AAAA query", message(2, kRd, {{"b.example", 28}}, {}), REQUEST, 2, RT_AAAA, true, "b.example"},
        {"HTTPS query", message(3, kRd, {{"c.example", 65}}, {}), REQUEST, 3, RT_A, false, "c.example"},
        {"query for the root", message(4, kRd, {{"", 2}}, {}), REQUEST, 4, RT_A, false, ""},
        {"query of two questions takes the first", message(5, kRd, {{"one.example", 28}, {"two.example", 1}}, {}),
         REQUEST, 5, RT_AAAA, true, "one.example"},
        {"answer without question", message(6, kQr, {}, {{"a.example", 1, 60, ipv4(192, 0, 2, 1)}}), OTHER, 6},
        {"NXDOMAIN answer",
         message(8, kQr | kNxdomain, {{"gone.example", 1}}, {{"gone.example", 1, 60, ipv4(1, 2, 3, 4)}}), OTHER, 8},
        {"SERVFAIL answer", message(9, kQr | 2, {{"x.example", 1}}, {}), OTHER, 9},
        {"MX answer",
         message(10, kQr, {{"mail.example", 15}}, {{"mail.example", 15, 60, {0, 10, 0}}}),
         REPLY,
         10,
         RT_A,
         false,
         "",
         {},
         {}},
        {"CNAME chain",
         message(11, kQr, {{"a.example", 1}},
                 {{"a.example", 5, 300, dname("b.example")},
                  {"b.example", 1, 300, ipv4(192, 0, 2, 1)},
                  {"b.example", 1, 300, ipv4(192, 0, 2, 2)}}),
         REPLY,
         11,
         RT_A,
         true,
         "",
         {"a.example", "b.example"},
         {{ipv4(192, 0, 2, 1), 300}, {ipv4(192, 0, 2, 2), 300}}},
        {"CNAME names deduplicated in first-seen order",
         message(12, kQr, {{"x.example", 1}},
                 {{"y.example", 1, 5, ipv4(10, 0, 0, 1)},
                  {"x.example", 5, 5, dname("y.example")},
                  {"x.example", 1, 7, ipv4(10, 0, 0, 2)}}),
         REPLY,
         12,
         RT_A,
         true,
         "",
         {"y.example", "x.example"},
         {{ipv4(10, 0, 0, 1), 5}, {ipv4(10, 0, 0, 2), 7}}},
        // ldns refuses an AAAA rdata of 4 bytes on the wire, so the message does not parse.
        {"AAAA with a 4-byte rdata",
         message(13, kQr, {{"v6.example", 28}}, {{"v6.example", 28, 30, ipv4(192, 0, 2, 9)}}), ERROR},
        {"AAAA answer",
         message(14, kQr, {{"v6.example", 28}}, {{"v6.example", 28, 7200, v6}}),
         REPLY,
         14,
         RT_AAAA,
         true,
         "",
         {"v6.example"},
         {{v6, 7200}}},
        // ldns reads an A field of 4 bytes and leaves the fifth byte aside.
        {"A with a 5-byte rdata",
         message(15, kQr, {{"odd.example", 1}}, {{"odd.example", 1, 30, {1, 2, 3, 4, 5}}}),
         REPLY,
         15,
         RT_A,
         true,
         "",
         {"odd.example"},
         {{ipv4(1, 2, 3, 4), 30}}},
        {"HTTPS and SVCB owners are names",
         message(16, kQr, {{"svc.example", 65}},
                 {{"svc.example", 65, 60, {0, 1, 0}}, {"_dns.svc.example", 64, 60, {0, 1, 0}}}),
         REPLY,
         16,
         RT_A,
         false,
         "",
         {"svc.example", "_dns.svc.example"},
         {}},
        {"TXT answers add nothing",
         message(17, kQr, {{"t.example", 16}}, {{"t.example", 16, 60, {2, 'h', 'i'}}}),
         REPLY,
         17,
         RT_A,
         false,
         "",
         {},
         {}},
        {"answer to an empty question section name",
         message(18, kQr, {{"", 1}}, {{"", 1, 60, ipv4(127, 0, 0, 1)}}),
         REPLY,
         18,
         RT_A,
         true,
         "",
         {""},
         {{ipv4(127, 0, 0, 1), 60}}},
        {"eleven bytes", Uint8Vector(11, 0), ERROR},
        {"question cut short", cut, ERROR},
    };
}

TEST(DnsUtilsDecode, Table) {
    for (const DecodeCase& c : decode_cases()) {
        SCOPED_TRACE(c.what);
        DecodeResult r = decode_packet(c.wire.data(), c.wire.size());
        // Must hold before the switch, since std::get throws on the wrong alternative. The
        // assertion leaves the test, so rows after a mismatch are not run.
        ASSERT_EQ(static_cast<int>(r.index()), static_cast<int>(c.kind));
        switch (c.kind) {
            case REQUEST: {
                const auto& req = std::get<DecodedRequest>(r);
                EXPECT_EQ(req.id, c.id);
                EXPECT_EQ(req.type, c.type);
                EXPECT_EQ(req.a_or_aaaa, c.a_or_aaaa);
                EXPECT_EQ(req.name, c.name);
                break;
            }
            case REPLY: {
                const auto& rep = std::get<DecodedReply>(r);
                EXPECT_EQ(rep.id, c.id);
                EXPECT_EQ(rep.type, c.type);
                EXPECT_EQ(rep.a_or_aaaa, c.a_or_aaaa);
                EXPECT_EQ(rep.names, c.names);
                // The sizes have to match before the loop indexes both vectors.
                ASSERT_EQ(rep.answers.size(), c.answers.size());
                for (size_t i = 0; i < c.answers.size(); ++i) {
                    EXPECT_EQ(rep.answers[i].address, c.answers[i].address);
                    EXPECT_EQ(rep.answers[i].ttl, c.answers[i].ttl);
                }
                // The packet is null when the reply was read in place and set when ldns parsed it,
                // so the id inside the packet can be compared only in the second case.
                if (rep.packet != nullptr) {
                    EXPECT_EQ(ldns_pkt_id(rep.packet.get()), c.id);
                }
                break;
            }
            case OTHER:
                EXPECT_EQ(std::get<DecodedOther>(r).id, c.id);
                break;
            case ERROR:
                EXPECT_FALSE(std::get<std::string>(r).empty());
                // The plain ldns parse must refuse the same bytes, so the error comes from the
                // message and not from a limit of the decoder alone.
                EXPECT_EQ(wire_to_packet(c.wire.data(), c.wire.size()), nullptr);
                break;
        }
    }
}

// Usual queries are read in place, without ldns: at the limits of names and with the
// records a query may carry, they give what ldns gives, and whatever ldns refuses stays
// refused.
TEST(DnsUtilsDecode, QueriesReadInPlaceAgreeWithLdns) {
    // The additional count is separate from the tail, so a row can claim more records than it
    // carries: "EDNS counted twice" says 2 and has one. The name is raw bytes, which allows bad
    // labels and compression pointers.
    auto query = [](const std::vector<uint8_t>& name, uint16_t type, uint16_t arcount, const Uint8Vector& tail) {
        Uint8Vector out;
        put16(out, 0x5151);
        put16(out, kRd);
        put16(out, 1);
        put16(out, 0);
        put16(out, 0);
        put16(out, arcount);
        out.insert(out.end(), name.begin(), name.end());
        put16(out, type);
        put16(out, 1);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    // Labels of `label` bytes until the name (with its length bytes and final zero) is `total` bytes.
    auto sized_name = [](size_t total, size_t label) {
        Uint8Vector out;
        while (out.size() + 1 < total) {
            // The 2 reserves this label's length byte and the final zero. For a total of 255 with
            // labels of 63, three rounds give 192 bytes, the next label is min(63, 61) = 61, which
            // makes 254, and the zero completes 255.
            size_t n = std::min(label, total - out.size() - 2);
            out.push_back(static_cast<uint8_t>(n));
            out.insert(out.end(), n, 'a');
        }
        out.push_back(0);
        return out;
    };
    // An OPT record: root owner, type 41, the class field holding a UDP size of 0x04d0 (1232),
    // four TTL bytes with one flag set, and 6 bytes of data. The data is one option: code 10,
    // length 2, two value bytes. The "cut short" row drops the last byte, so the stated 6 no
    // longer fits.
    Uint8Vector opt = {0, 0, 41, 0x04, 0xd0, 0, 0, 0x80, 0, 0, 6, 0, 10, 0, 2, 0xab, 0xcd};
    // The same kind of record owned by "x" instead of the root, with no data.
    Uint8Vector opt_named = {1, 'x', 0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        Uint8Vector wire;
    };
    // Rows give no expected result, because the loop takes it from ldns. A new row needs just a
    // name and the bytes, but if ldns parses it, decode_packet must return a request.
    const std::vector<Case> cases = {
        {"plain", query(dname("Mixed.Case.example"), 1, 0, {})},
        {"AAAA with EDNS and an option", query(dname("v6.example"), 28, 1, opt)},
        {"EDNS cut short", query(dname("v6.example"), 28, 1, Uint8Vector(opt.begin(), opt.end() - 1))},
        {"EDNS of another owner", query(dname("a.example"), 1, 1, opt_named)},
        {"EDNS counted twice", query(dname("a.example"), 1, 2, opt)},
        {"a byte after the question", query(dname("a.example"), 1, 0, {0})},
        {"label of 63 bytes", query(sized_name(66, 63), 1, 0, {})},
        {"label of 64 bytes", query(sized_name(67, 64), 1, 0, {})},
        {"name of 254 bytes", query(sized_name(254, 63), 1, 0, {})},
        {"name of 255 bytes", query(sized_name(255, 63), 1, 0, {})},
        {"name of 256 bytes", query(sized_name(256, 63), 1, 0, {})},
        {"escaped bytes", query({3, 'a', ' ', 0x01, 2, '\\', '(', 0}, 16, 0, {})},
        {"compressed question", query({1, 'b', 0xc0, 12}, 1, 0, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dns::ldns_pkt_ptr pkt = wire_to_packet(c.wire.data(), c.wire.size());
        DecodeResult r = decode_packet(c.wire.data(), c.wire.size());
        // Agreement is required both ways: a message ldns refuses must not become a request, and
        // one it parses must.
        ASSERT_EQ(std::holds_alternative<DecodedRequest>(r), pkt != nullptr);
        if (pkt == nullptr) {
            continue;
        }
        const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0);
        const auto& request = std::get<DecodedRequest>(r);
        EXPECT_EQ(request.id, ldns_pkt_id(pkt.get()));
        EXPECT_EQ(request.type, ldns_rr_get_type(question) == LDNS_RR_TYPE_AAAA ? RT_AAAA : RT_A);
        EXPECT_EQ(request.a_or_aaaa,
                  ldns_rr_get_type(question) == LDNS_RR_TYPE_A || ldns_rr_get_type(question) == LDNS_RR_TYPE_AAAA);
        // ldns_rdf2str returns a malloc'ed string that the caller owns, hence free as the deleter.
        UniquePtr<char, &free> text{ldns_rdf2str(ldns_rr_owner(question))};
        std::string expected = text.get();
        // ldns prints absolute names with a final dot, which the decoder leaves out. The size test
        // keeps "." away from this branch, so the root is handled below and becomes an empty name.
        // Cutting one dot is enough here because no name in the table ends in a label that itself
        // ends with a dot.
        if (expected.size() > 1 && expected.back() == '.') {
            expected.pop_back();
        } else if (expected == ".") {
            expected.clear();
        }
        EXPECT_EQ(request.name, expected);
    }
}

// Usual answers are read in place too: what they give is what ldns gives, compressed
// names included; whatever has a record or a shape the reader does not take (a forward
// or looping pointer, an authority record, an HTTPS record, a stray byte) goes to ldns.
TEST(DnsUtilsDecode, AnswersReadInPlaceAgreeWithLdns) {
    // The header, then the question "Www.Only.test" at 12 ("Only.test" at 16).
    auto answer = [](uint16_t flags, uint16_t ancount, uint16_t nscount, uint16_t arcount, const Uint8Vector& records) {
        // The three record counts are arguments of their own, so a row can announce records that
        // the bytes do not contain, as "a record missing" does with a count of 2 and one record.
        Uint8Vector out;
        put16(out, 0x4242);
        put16(out, flags);
        put16(out, 1);
        put16(out, ancount);
        put16(out, nscount);
        put16(out, arcount);
        // The name takes 15 bytes from offset 12, and type and class end at 31, so the first
        // record starts at 31. The pointer offsets in the rows depend on this layout and must be
        // recomputed if the question changes.
        Uint8Vector q = dname("Www.Only.test");
        out.insert(out.end(), q.begin(), q.end());
        put16(out, 1);
        put16(out, 1);
        out.insert(out.end(), records.begin(), records.end());
        return out;
    };
    auto rr = [](const Uint8Vector& owner, uint16_t type, uint32_t ttl, const Uint8Vector& rdata) {
        // The owner is passed as wire bytes, not as a dotted name, so that it can be a compression
        // pointer or a name that is broken on purpose.
        Uint8Vector out = owner;
        put16(out, type);
        put16(out, 1);
        put32(out, ttl);
        put16(out, static_cast<uint16_t>(rdata.size()));
        out.insert(out.end(), rdata.begin(), rdata.end());
        return out;
    };
    auto cat = [](std::initializer_list<Uint8Vector> parts) {
        Uint8Vector out;
        for (const Uint8Vector& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    // An ordinary successful answer: response, recursion desired, recursion available, and
    // response code 0. The SERVFAIL row ORs a 2 into the low bits.
    const uint16_t ok = kQr | kRd | 0x0080;
    // Two set top bits mark a compression pointer and the other 14 bits are an offset from the
    // start of the message. Here that is 12, the question's name right after the header.
    const Uint8Vector to_question = {0xc0, 12};
    const Uint8Vector a = rr(to_question, 1, 60, ipv4(198, 18, 0, 8));
    const Uint8Vector opt = rr({0}, 41, 0, {});
    const Uint8Vector opt_option = rr({0}, 41, 0x8000, {0, 10, 0, 2, 0xab, 0xcd});
    // "cdn" + "Only.test" of the question (at 16), then an A of it (the target is at 43).
    const Uint8Vector cname = rr(to_question, 5, 30, {3, 'c', 'd', 'n', 0xc0, 16});
    // Valid only directly after cname as the first record. That record starts at 31, its 2-byte
    // owner and 10 bytes of fixed fields end at 43, and there its rdata, the target name, begins.
    const Uint8Vector a_of_target = rr({0xc0, 43}, 1, 20, ipv4(192, 0, 2, 1));
    Uint8Vector v6(16, 0x20);
    Uint8Vector cut_short = answer(ok, 1, 0, 0, a);
    // The record still states 4 bytes of data but only 3 remain.
    cut_short.pop_back();
    struct Case {
        const char* what;
        Uint8Vector wire;
        // True when decode_packet itself is expected to read the reply, seen by its null packet.
        // False covers replies left to ldns as well as messages that give no reply at all.
        bool in_place;
    };
    // The offsets in the pointer rows follow from the first record being at 31. Offset 31 is the
    // pointer's own position, 45 lies inside that record's data and so ahead of the pointer, and 2
    // falls in the 12-byte header. In "CNAME longer than its name" the name ends after 3 bytes
    // while the record states 4, so a byte is left over.
    const std::vector<Case> cases = {
        {"A", answer(ok, 1, 0, 0, a), true},
        {"A with EDNS", answer(ok, 1, 0, 1, cat({a, opt})), true},
        {"A with an EDNS option", answer(ok, 1, 0, 1, cat({a, opt_option})), true},
        {"two A", answer(ok, 2, 0, 0, cat({a, rr(to_question, 1, 7, ipv4(198, 18, 0, 9))})), true},
        {"AAAA", answer(ok, 1, 0, 0, rr(to_question, 28, 5, v6)), true},
        {"CNAME then A of its target", answer(ok, 2, 0, 0, cat({cname, a_of_target})), true},
        {"no answer", answer(ok, 0, 0, 0, {}), true},
        {"uncompressed owner", answer(ok, 1, 0, 0, rr(dname("other.test"), 1, 1, ipv4(1, 2, 3, 4))), true},
        {"A of 5 bytes", answer(ok, 1, 0, 0, rr(to_question, 1, 60, {1, 2, 3, 4, 5})), false},
        {"AAAA of 4 bytes", answer(ok, 1, 0, 0, rr(to_question, 28, 60, ipv4(1, 2, 3, 4))), false},
        {"CNAME longer than its name", answer(ok, 1, 0, 0, rr(to_question, 5, 30, {1, 'x', 0, 0})), false},
        {"CNAME cut short", answer(ok, 1, 0, 0, rr(to_question, 5, 30, {3, 'x'})), false},
        {"pointer forwards", answer(ok, 2, 0, 0, cat({rr({0xc0, 45}, 1, 1, ipv4(1, 1, 1, 1)), a})), false},
        {"pointer to itself", answer(ok, 1, 0, 0, rr({0xc0, 31}, 1, 1, ipv4(1, 1, 1, 1))), false},
        {"pointer into the header", answer(ok, 1, 0, 0, rr({0xc0, 2}, 1, 1, ipv4(1, 1, 1, 1))), false},
        {"pointer cut short", answer(ok, 1, 0, 0, {0xc0}), false},
        {"authority record", answer(ok, 1, 1, 0, cat({a, rr({0xc0, 16}, 2, 60, {2, 'n', 's', 0xc0, 16})})), false},
        {"EDNS of another owner", answer(ok, 1, 0, 1, cat({a, rr({1, 'x', 0}, 41, 0, {})})), false},
        {"EDNS twice", answer(ok, 1, 0, 2, cat({a, opt, opt})), false},
        {"HTTPS", answer(ok, 1, 0, 0, rr(to_question, 65, 60, {0, 1, 0})), false},
        {"a byte after the records", cat({answer(ok, 1, 0, 0, a), {0}}), false},
        {"a record missing", answer(ok, 2, 0, 0, a), false},
        {"record data past the end", cut_short, false},
        {"SERVFAIL", answer(ok | 2, 1, 0, 0, a), false},
        {"a query", answer(kRd, 1, 0, 0, a), false},
        {"label of 64 bytes", answer(ok, 1, 0, 0, rr(cat({{64}, Uint8Vector(64, 'a'), {0}}), 1, 1, ipv4(1, 1, 1, 1))),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodeResult fast = decode_packet(c.wire.data(), c.wire.size());
        // The reference result: this entry point goes through ldns even for messages the in-place
        // reader would take.
        DecodeResult slow = decode_packet_with_ldns(c.wire.data(), c.wire.size());
        // Equal indexes also let the std::get on the ldns result below rely on finding a reply
        // whenever the first result is one.
        ASSERT_EQ(fast.index(), slow.index());
        const auto* mine = std::get_if<DecodedReply>(&fast);
        // Checked before the early continue, so rows that end in an error or in OTHER also prove
        // that no in-place reply was produced.
        EXPECT_EQ(mine != nullptr && mine->packet == nullptr, c.in_place);
        if (mine == nullptr) {
            continue;
        }
        const auto& theirs = std::get<DecodedReply>(slow);
        EXPECT_EQ(mine->id, theirs.id);
        EXPECT_EQ(mine->type, theirs.type);
        EXPECT_EQ(mine->a_or_aaaa, theirs.a_or_aaaa);
        EXPECT_EQ(mine->names, theirs.names);
        ASSERT_EQ(mine->answers.size(), theirs.answers.size());
        for (size_t i = 0; i < mine->answers.size(); ++i) {
            EXPECT_EQ(mine->answers[i].address, theirs.answers[i].address);
            EXPECT_EQ(mine->answers[i].ttl, theirs.answers[i].ttl);
        }
    }
}

TEST(DnsUtilsDecode, NamesInPresentationFormLoseOnlyAnUnescapedFinalDot) {
    // A label holding a dot ends in "\." and keeps it.
    Uint8Vector wire;
    put16(wire, 1);
    put16(wire, kRd);
    put16(wire, 1);
    put16(wire, 0);
    put16(wire, 0);
    put16(wire, 0);
    // Written by hand because dname() would split at the dot. The first label is the three bytes
    // "ab.", whose own dot is printed as "\." and is followed by the separating dot.
    wire.insert(wire.end(), {3, 'a', 'b', '.', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0});
    put16(wire, 1);
    put16(wire, 1);
    auto r = decode_packet(wire.data(), wire.size());
    ASSERT_TRUE(std::holds_alternative<DecodedRequest>(r));
    EXPECT_EQ(std::get<DecodedRequest>(r).name, "ab\\..example");

    Uint8Vector trailing;
    put16(trailing, 2);
    put16(trailing, kRd);
    put16(trailing, 1);
    put16(trailing, 0);
    put16(trailing, 0);
    put16(trailing, 0);
    // A single label "a." prints in full as "a\..": the escaped dot of the label, then the final
    // dot. Removing one dot leaves "a\.", and removing a second would leave a lone backslash and
    // change the name.
    trailing.insert(trailing.end(), {2, 'a', '.', 0});
    put16(trailing, 1);
    put16(trailing, 1);
    r = decode_packet(trailing.data(), trailing.size());
    ASSERT_TRUE(std::holds_alternative<DecodedRequest>(r));
    EXPECT_EQ(std::get<DecodedRequest>(r).name, "a\\.");
}

// The query as ldns reads it back: one question of the type, class IN, RD only.
void expect_query(const EncodedRequest& req, const char* name, ldns_rr_type type) {
    // An ASSERT in this helper returns from the helper only, so the calling test goes on with its
    // next check after a failure here.
    dns::ldns_pkt_ptr pkt = wire_to_packet(req.wire.data(), req.wire.size());
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(ldns_pkt_id(pkt.get()), req.id);
    EXPECT_FALSE(ldns_pkt_qr(pkt.get()));
    EXPECT_TRUE(ldns_pkt_rd(pkt.get()));
    EXPECT_FALSE(ldns_pkt_aa(pkt.get()) || ldns_pkt_tc(pkt.get()) || ldns_pkt_ra(pkt.get()) || ldns_pkt_ad(pkt.get()) ||
                 ldns_pkt_cd(pkt.get()));
    EXPECT_EQ(ldns_pkt_get_opcode(pkt.get()), LDNS_PACKET_QUERY);
    // Asserted because the question is read by index 0 below.
    ASSERT_EQ(ldns_pkt_qdcount(pkt.get()), 1);
    // A sum of zero also shows that the query carries no EDNS record, which would be counted in
    // the additional section.
    EXPECT_EQ(ldns_pkt_ancount(pkt.get()) + ldns_pkt_nscount(pkt.get()) + ldns_pkt_arcount(pkt.get()), 0);
    const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0);
    EXPECT_EQ(ldns_rr_get_type(q), type);
    EXPECT_EQ(ldns_rr_get_class(q), LDNS_RR_CLASS_IN);
    UniquePtr<char, &std::free> owner{ldns_rdf2str(ldns_rr_owner(q))};
    // ldns prints the owner as an absolute name, so callers pass the expected name with its final
    // dot.
    EXPECT_STREQ(owner.get(), name);
}

TEST(DnsUtilsEncode, QueriesReadBackByLdnsWithIdsSteppingByOne) {
    // The ids are compared by their steps, not by value, because earlier tests may have advanced
    // the counter. The three calls must stay in this order with no other query encoded between
    // them.
    auto a = encode_request(RT_AAAA, "host.example");
    auto b = encode_request(RT_AAAA, "host.example.");
    auto c = encode_request(RT_A, "other.example");
    ASSERT_TRUE(std::holds_alternative<EncodedRequest>(a));
    ASSERT_TRUE(std::holds_alternative<EncodedRequest>(b));
    ASSERT_TRUE(std::holds_alternative<EncodedRequest>(c));
    const auto& ra = std::get<EncodedRequest>(a);
    const auto& rb = std::get<EncodedRequest>(b);
    const auto& rc = std::get<EncodedRequest>(c);
    // The addition is done in int, so the cast is needed at the wrap: 65535 + 1 is 65536 and
    // becomes 0, as the counter does.
    EXPECT_EQ(static_cast<uint16_t>(ra.id + 1), rb.id);
    EXPECT_EQ(static_cast<uint16_t>(rb.id + 1), rc.id);
    expect_query(ra, "host.example.", LDNS_RR_TYPE_AAAA);
    expect_query(rb, "host.example.", LDNS_RR_TYPE_AAAA);
    expect_query(rc, "other.example.", LDNS_RR_TYPE_A);
    // The same question on the wire, whether or not the name ended in a dot.
    EXPECT_EQ(Uint8Vector(ra.wire.begin() + 2, ra.wire.end()), Uint8Vector(rb.wire.begin() + 2, rb.wire.end()));
    // Our own decoder agrees.
    auto d = decode_packet(rc.wire.data(), rc.wire.size());
    ASSERT_TRUE(std::holds_alternative<DecodedRequest>(d));
    EXPECT_EQ(std::get<DecodedRequest>(d).name, "other.example");
    EXPECT_EQ(std::get<DecodedRequest>(d).id, rc.id);
}

TEST(DnsUtilsEncode, TheCounterWrapsAndIsSharedByThreads) {
    auto first = encode_request(RT_A, "wrap.example");
    ASSERT_TRUE(std::holds_alternative<EncodedRequest>(first));
    // Each thread writes to its own set, and the vector is not resized afterwards, so the test
    // itself needs no lock. The counter inside encode_request is the one thing the threads share.
    std::vector<std::set<uint16_t>> seen(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 16383; ++i) {
                auto r = encode_request(RT_A, "t.example");
                seen[t].insert(std::get<EncodedRequest>(r).id);
            }
        });
    }
    // The sets may be read only after every thread has finished.
    for (auto& th : threads) {
        th.join();
    }
    std::set<uint16_t> all;
    for (const auto& s : seen) {
        // A full-sized set shows that no id was repeated within one thread. The size of the union
        // below shows the same across threads, because an id handed to two of them would make it
        // smaller.
        EXPECT_EQ(s.size(), 16383U);
        all.insert(s.begin(), s.end());
    }
    // 4 x 16383 + 1 + 3 = 65536 queries: no id twice, and the next one is the first again.
    EXPECT_EQ(all.size(), 4U * 16383U);
    EXPECT_EQ(all.count(std::get<EncodedRequest>(first).id), 0U);
    // These three use up the ids that are left, so the next query has to wrap round to the first.
    for (int i = 0; i < 3; ++i) {
        auto r = encode_request(RT_A, "t.example");
        EXPECT_EQ(all.count(std::get<EncodedRequest>(r).id), 0U);
    }
    auto again = encode_request(RT_A, "wrap.example");
    // Holds only if the counter runs through all 65536 values, zero included. A counter that
    // skipped one value would already be one step past the first id here. Any other query encoded
    // during this test would shift the result too.
    EXPECT_EQ(std::get<EncodedRequest>(again).id, std::get<EncodedRequest>(first).id);
}

TEST(DnsUtilsEncode, BadNamesGiveLdnsErrorTexts) {
    // Three ways for a name to be invalid: a label of 64 bytes where 63 is the limit, a single
    // label of 300 bytes that also exceeds the limit for a whole name, and an empty label in the
    // middle. The checks ask for some error text, not for its exact wording.
    for (const std::string& name : {std::string(64, 'a') + ".example", std::string(300, 'b'), std::string("a..b")}) {
        SCOPED_TRACE(name);
        auto r = encode_request(RT_A, name);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_FALSE(std::get<std::string>(r).empty());
    }
}

// Copies the bytes from the start of the buffer up to its position, which marks how much has been
// written; the capacity may be larger. The copy does not depend on the buffer's lifetime.
Uint8Vector buffer_bytes(const ldns_buffer_ptr& buffer) {
    return Uint8Vector(ldns_buffer_begin(buffer.get()),
                       ldns_buffer_begin(buffer.get()) + ldns_buffer_position(buffer.get()));
}

TEST(DnsUtilsEncode, PacketsSerialiseToWhatLdnsReadsBack) {
    Uint8Vector wire = message(0x7777, kQr | kRd, {{"a.example", 1}},
                               {{"a.example", 5, 300, dname("b.example")}, {"b.example", 1, 300, ipv4(192, 0, 2, 1)}});
    // Parsed through ldns on purpose, since encode_packet needs a packet and a reply read in place
    // has none.
    DecodeResult r = decode_packet_with_ldns(wire.data(), wire.size());
    ASSERT_TRUE(std::holds_alternative<DecodedReply>(r));
    ldns_buffer_ptr out = encode_packet(*std::get<DecodedReply>(r).packet);
    ASSERT_NE(out, nullptr);
    Uint8Vector bytes = buffer_bytes(out);
    DecodeResult back = decode_packet(bytes.data(), bytes.size());
    ASSERT_TRUE(std::holds_alternative<DecodedReply>(back));
    const auto& rep = std::get<DecodedReply>(back);
    EXPECT_EQ(rep.id, 0x7777);
    // The names and the address must survive the round trip, though the bytes may differ from the
    // input, for example through name compression.
    EXPECT_EQ(rep.names, (std::vector<std::string>{"a.example", "b.example"}));
    ASSERT_EQ(rep.answers.size(), 1U);
    EXPECT_EQ(rep.answers[0].address, ipv4(192, 0, 2, 1));

    // A packet made here, never parsed, has no recorded size; it serialises all the same.
    dns::ldns_pkt_ptr made{ldns_pkt_new()};
    ldns_pkt_set_id(made.get(), 99);
    ldns_buffer_ptr made_out = encode_packet(*made);
    ASSERT_NE(made_out, nullptr);
    // With no records in any section the output is just the 12-byte header.
    EXPECT_EQ(ldns_buffer_position(made_out.get()), 12U);
}

// HTTPS rdata: priority 1, target ".", then the parameters.
Uint8Vector https_rdata(const Uint8Vector& params) {
    Uint8Vector out{0, 1, 0};
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

// Key, length, value. An empty value still takes four bytes, and param(5, {1}) is 0, 5, 0, 1, 1.
// The length always matches the value, so lists with a wrong length are written byte by byte.
Uint8Vector param(uint16_t key, const Uint8Vector& value) {
    Uint8Vector out;
    put16(out, key);
    put16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Uint8Vector concat(std::initializer_list<Uint8Vector> parts) {
    Uint8Vector out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Makes one record per parameter list, all with the same owner, and type 64 gives SVCB with the
// same rdata layout. The packet is null if ldns refuses the message, so callers assert on it
// first.
dns::ldns_pkt_ptr https_answer(const std::vector<Uint8Vector>& params_per_record, uint16_t type = 65) {
    std::vector<Rr> answers;
    for (const auto& params : params_per_record) {
        answers.push_back({"svc.example", type, 60, https_rdata(params)});
    }
    Uint8Vector wire = message(1, kQr, {{"svc.example", type}}, answers);
    return wire_to_packet(wire.data(), wire.size());
}

// Field 2 is the parameter list, after the priority and the target. The record must have that
// field. The bytes are copied, so the result stays valid when the packet is edited later.
Uint8Vector params_of(const ldns_pkt* pkt, size_t index) {
    const ldns_rdf* rdf = ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(pkt), index), 2);
    return Uint8Vector(ldns_rdf_data(rdf), ldns_rdf_data(rdf) + ldns_rdf_size(rdf));
}

// Replaces the third rdata field of the first answer by raw bytes of the SvcParams kind
// (ldns refuses to parse malformed parameter lists, but a packet can carry them).
void set_raw_params(ldns_pkt* pkt, const Uint8Vector& bytes) {
    ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(pkt), 0);
    ldns_rdf* raw = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_SVCPARAMS, bytes.size(), bytes.data());
    // ldns_rr_set_rdf hands back the field it replaced, and the caller then owns it, so it is
    // freed here. The new field belongs to the record from now on.
    ldns_rdf_deep_free(ldns_rr_set_rdf(rr, raw, 2));
}

TEST(DnsUtilsEch, OnlyTheFirstEchParameterOfEachRecordGoes) {
    Uint8Vector alpn = param(1, {2, 'h', '2'});
    Uint8Vector ech = param(5, {1, 2, 3, 4, 5, 6});
    Uint8Vector hint = param(4, ipv4(192, 0, 2, 1));
    Uint8Vector ech2 = param(5, {9});

    // The records cover ECH between other parameters, no ECH at all, and ECH twice. The single
    // true returned below stands for the whole packet, even though the second record has nothing
    // to remove.
    dns::ldns_pkt_ptr pkt = https_answer({concat({alpn, ech, hint}), concat({alpn, hint}), concat({ech, ech2})});
    ASSERT_NE(pkt, nullptr);
    EXPECT_TRUE(remove_svcb_ech(*pkt));
    EXPECT_EQ(params_of(pkt.get(), 0), concat({alpn, hint}));
    EXPECT_EQ(params_of(pkt.get(), 1), concat({alpn, hint}));
    // Only the first ECH parameter of a record is removed.
    EXPECT_EQ(params_of(pkt.get(), 2), ech2);

    // The edited packet serialises and reads back with the shorter parameters.
    ldns_buffer_ptr out = encode_packet(*pkt);
    ASSERT_NE(out, nullptr);
    Uint8Vector bytes = buffer_bytes(out);
    dns::ldns_pkt_ptr back = wire_to_packet(bytes.data(), bytes.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(params_of(back.get(), 0), concat({alpn, hint}));
    // The lengths are 7 + 10 + 8, and the removed parameter accounts for 4 bytes of key and length
    // plus 6 of value, which leaves 15.
    EXPECT_EQ(ldns_rdf_size(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(back.get()), 0), 2)),
              alpn.size() + ech.size() + hint.size() - (4 + 6));

    // A second pass takes the third record's remaining ECH parameter, a third finds none.
    EXPECT_TRUE(remove_svcb_ech(*back));
    EXPECT_TRUE(params_of(back.get(), 2).empty());
    // With nothing left to remove the function returns false, so its result tells a caller whether
    // the packet was changed.
    EXPECT_FALSE(remove_svcb_ech(*back));
}

TEST(DnsUtilsEch, SvcbRecordsToo) {
    // Here ECH comes first in the list, so the parameter after it has to move to the front
    // unchanged.
    dns::ldns_pkt_ptr pkt = https_answer({concat({param(5, {7, 7}), param(3, {1, 187})})}, 64);
    ASSERT_NE(pkt, nullptr);
    EXPECT_TRUE(remove_svcb_ech(*pkt));
    EXPECT_EQ(params_of(pkt.get(), 0), param(3, {1, 187}));
}

TEST(DnsUtilsEch, MalformedParametersLeaveTheRecordAsItIs) {
    // For rows where removed is false, after repeats params: the list must stay byte for byte the
    // same.
    struct Case {
        const char* what;
        Uint8Vector params;
        bool removed;
        Uint8Vector after;
    };
    Uint8Vector alpn = param(1, {2, 'h', '2'});
    // States a value of 10 bytes and carries 2.
    Uint8Vector cut_ech{0, 5, 0, 10, 1, 2};
    // The list is walked from the front, so what matters is whether ECH or the damage comes first.
    // In the second row the parameter claims 9 bytes and only 6 follow, so the intact ECH behind
    // it is not reached. In the fifth row ECH is removed before the cut part is met, and the cut
    // part stays as it was. The empty ECH row shrinks from 11 bytes to 7.
    std::vector<Case> cases = {
        {"ECH whose value runs past the end", concat({alpn, cut_ech}), false, concat({alpn, cut_ech})},
        {"a parameter cut before ECH", concat({Uint8Vector{0, 1, 0, 9, 1}, param(5, {1})}), false,
         concat({Uint8Vector{0, 1, 0, 9, 1}, param(5, {1})})},
        {"three bytes left end the walk", concat({alpn, Uint8Vector{0, 5, 0}}), false,
         concat({alpn, Uint8Vector{0, 5, 0}})},
        {"an empty ECH value at the very end is four bytes and goes", concat({alpn, param(5, {})}), true, alpn},
        {"ECH before the cut part goes", concat({param(5, {1}), Uint8Vector{0, 1, 0, 9}}), true,
         Uint8Vector{0, 1, 0, 9}},
        {"no parameters", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a well-formed record that ldns accepts and then swaps in the row's bytes,
        // since a malformed list would not get through the parser.
        dns::ldns_pkt_ptr pkt = https_answer({alpn});
        ASSERT_NE(pkt, nullptr);
        set_raw_params(pkt.get(), c.params);
        EXPECT_EQ(remove_svcb_ech(*pkt), c.removed);
        EXPECT_EQ(params_of(pkt.get(), 0), c.after);
    }
}

TEST(DnsUtilsEch, OtherRecordsAreNotTouched) {
    // An A record has a single rdata field and no parameter list, so the function has to go by the
    // record type before looking for a third field.
    Uint8Vector wire = message(1, kQr, {{"a.example", 1}}, {{"a.example", 1, 60, ipv4(192, 0, 2, 5)}});
    dns::ldns_pkt_ptr pkt = wire_to_packet(wire.data(), wire.size());
    ASSERT_NE(pkt, nullptr);
    EXPECT_FALSE(remove_svcb_ech(*pkt));
}

}  // namespace
}  // namespace hc::dns_utils
