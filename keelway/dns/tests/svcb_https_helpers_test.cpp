// The SVCB/HTTPS parameter walk and its actions on records that unbound serves from its
// local data, and on parameter lists written byte by byte (malformed ones included).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keelway/dns/proxy/svcb_https_helpers.h"
#include "keelway/dns/tests/support/dns_servers.h"

namespace hc::dns {
namespace {

using CharPtr = UniquePtr<char, &free>;

// Encodes a recursive query for one name in wire form. The fixed id makes the bytes the same on
// every run.
Uint8Vector query_wire(const std::string& name, ldns_rr_type type) {
    ldns_pkt* pkt = nullptr;
    EXPECT_EQ(ldns_pkt_query_new_frm_str(&pkt, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK);
    // Takes the packet over at once, so it is freed on return.
    ldns_pkt_ptr owner{pkt};
    ldns_pkt_set_id(pkt, 0x5151);
    uint8_t* wire = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&wire, pkt, &size), LDNS_STATUS_OK);
    Uint8Vector out(wire, wire + size);
    // ldns allocates the wire buffer with malloc and leaves it to the caller, hence the copy into
    // out and the plain free.
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// In an SVCB or HTTPS record, field 0 is the priority, 1 the target and 2 the parameters. The
// result is a copy, so bytes taken before an action can be compared with those after it.
Uint8Vector params_of(const ldns_pkt* pkt, size_t index = 0) {
    const ldns_rdf* rdf = ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(pkt), index), 2);
    return Uint8Vector(ldns_rdf_data(rdf), ldns_rdf_data(rdf) + ldns_rdf_size(rdf));
}

// The same field in presentation form; CharPtr frees the string that ldns allocates.
std::string params_text(const ldns_pkt* pkt, size_t index = 0) {
    CharPtr s{ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(ldns_pkt_answer(pkt), index), 2))};
    return s.get();
}

// The bytes of the parameters after the one with `key` (empty when it is the last).
Uint8Vector after_param(const Uint8Vector& params, uint16_t key) {
    // Each parameter is a 2-byte key, a 2-byte length, both big-endian, and the value. In 00 01 00
    // 03 02 68 32 00 03 00 02 01 bb, key 1 has length 3, so pos becomes 4 + 3 = 7 and the result
    // starts at the port's key. The lengths must fit the list, as they do in the records from
    // unbound.
    size_t pos = 0;
    while (pos + 4 <= params.size()) {
        uint16_t k = static_cast<uint16_t>((params[pos] << 8) | params[pos + 1]);
        size_t length = static_cast<size_t>((params[pos + 2] << 8) | params[pos + 3]);
        // Steps over the value before the key is compared, so a match returns what follows the
        // parameter and not the parameter itself.
        pos += 4 + length;
        if (k == key) {
            return Uint8Vector(params.begin() + static_cast<ptrdiff_t>(pos), params.end());
        }
    }
    // An absent key also ends here, which is why the tests assert that a tail is not empty before
    // they rely on it.
    return {};
}

// One unbound serves the whole suite. Each fetch parses a packet of its own, so the edits of one
// test never reach another.
class SvcbHelpersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::UnboundExtra extra;
        extra.server_lines = {
            R"(local-data: "alpn.test. 60 IN HTTPS 1 . alpn=h3,h2 ipv4hint=192.0.2.1 port=8443")",
            R"(local-data: "h3only.test. 60 IN HTTPS 1 . alpn=h3 ipv6hint=2001:db8::1 port=443")",
            R"(local-data: "ech.test. 60 IN HTTPS 1 . alpn=h2 ech=AQIDBAUG ipv6hint=2001:db8::2")",
            R"(local-data: "hints.test. 60 IN SVCB 1 svc.test. ipv4hint=192.0.2.1,192.0.2.2 ipv6hint=2001:db8::1,2001:db8::2 port=853")",
            R"(local-data: "plain.test. 60 IN HTTPS 1 . port=443")",
        };
        server_ = new test::Unbound({}, std::nullopt, extra);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Returns null when no reply came: an ASSERT cannot be used in a function that returns a
    // value, so the callers make that check themselves.
    ldns_pkt_ptr fetch(const std::string& name, ldns_rr_type type = LDNS_RR_TYPE_HTTPS) {
        // Readiness is checked here rather than at set-up, so a server that failed to start shows
        // its log in the test that needed it.
        EXPECT_TRUE(server_->ready()) << server_->log();
        auto reply = test::blocking_udp_query(server_->port(), query_wire(name, type), Millis(5000));
        EXPECT_TRUE(reply.has_value()) << name;
        if (!reply.has_value()) {
            return {};
        }
        ldns_pkt* pkt = nullptr;
        EXPECT_EQ(ldns_wire2pkt(&pkt, reply->data(), reply->size()), LDNS_STATUS_OK);
        ldns_pkt_ptr owner{pkt};
        // The tests read the record at index 0, so the answer must hold this one record and
        // nothing else.
        EXPECT_EQ(ldns_rr_list_rr_count(ldns_pkt_answer(pkt)), 1U) << name;
        return owner;
    }

    static test::Unbound* server_;
};

test::Unbound* SvcbHelpersTest::server_ = nullptr;

TEST_F(SvcbHelpersTest, RemoveH3Alpn) {
    ldns_pkt_ptr pkt = fetch("alpn.test.");
    ASSERT_NE(pkt, nullptr);
    // Taken before the edit: the port and ipv4hint parameters, which must survive it unchanged.
    Uint8Vector tail = after_param(params_of(pkt.get()), SvcbHttpsHelpers::kKeyAlpn);
    ASSERT_FALSE(tail.empty());
    SvcbHttpsHelpers::RemoveH3AlpnAction action;
    SvcbHttpsHelpers::apply(pkt.get(), action);
    EXPECT_TRUE(action.changed);
    // The parameters come in ascending key order (alpn 1, port 3, ipv4hint 4), not in the order of
    // the local-data line.
    EXPECT_EQ(params_text(pkt.get()), "alpn=h2 port=8443 ipv4hint=192.0.2.1");
    EXPECT_EQ(after_param(params_of(pkt.get()), SvcbHttpsHelpers::kKeyAlpn), tail);  // byte for byte

    ldns_pkt_ptr only = fetch("h3only.test.");
    ASSERT_NE(only, nullptr);
    SvcbHttpsHelpers::RemoveH3AlpnAction remove;
    SvcbHttpsHelpers::apply(only.get(), remove);
    EXPECT_TRUE(remove.changed);
    // h3 was the only id, so the whole alpn parameter goes rather than staying with an empty
    // value.
    EXPECT_EQ(params_text(only.get()), "port=443 ipv6hint=2001:db8::1");

    // This record offers only h2, so there is nothing to remove: changed stays false and the bytes
    // stay equal.
    ldns_pkt_ptr none = fetch("ech.test.");
    ASSERT_NE(none, nullptr);
    Uint8Vector before = params_of(none.get());
    SvcbHttpsHelpers::RemoveH3AlpnAction nothing;
    SvcbHttpsHelpers::apply(none.get(), nothing);
    EXPECT_FALSE(nothing.changed);
    EXPECT_EQ(params_of(none.get()), before);
}

TEST_F(SvcbHelpersTest, RemoveEch) {
    ldns_pkt_ptr pkt = fetch("ech.test.");
    ASSERT_NE(pkt, nullptr);
    Uint8Vector tail = after_param(params_of(pkt.get()), SvcbHttpsHelpers::kKeyEch);
    ASSERT_FALSE(tail.empty());
    SvcbHttpsHelpers::RemoveEchAction action;
    SvcbHttpsHelpers::apply(pkt.get(), action);
    EXPECT_TRUE(action.changed);
    EXPECT_EQ(params_text(pkt.get()), "alpn=h2 ipv6hint=2001:db8::2");
    // ech came directly after alpn, so with it gone the bytes behind alpn must be those that were
    // behind ech.
    EXPECT_EQ(after_param(params_of(pkt.get()), SvcbHttpsHelpers::kKeyAlpn), tail);
    // The edited record still encodes and parses.
    uint8_t* wire = nullptr;
    size_t size = 0;
    // Encoding and parsing again would show a length left over from before the edit, which the
    // text form alone might not.
    ASSERT_EQ(ldns_pkt2wire(&wire, pkt.get(), &size), LDNS_STATUS_OK);
    // Stays null if parsing fails, and ldns_pkt_free accepts null.
    ldns_pkt* back = nullptr;
    EXPECT_EQ(ldns_wire2pkt(&back, wire, size), LDNS_STATUS_OK);
    ldns_pkt_free(back);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
}

TEST_F(SvcbHelpersTest, HintsReadAndReplaced) {
    ldns_pkt_ptr pkt = fetch("hints.test.", LDNS_RR_TYPE_SVCB);
    ASSERT_NE(pkt, nullptr);
    // IPv4 hints come first because ipv4hint has the lower key; within a family the order of the
    // record is kept.
    EXPECT_EQ(SvcbHttpsHelpers::get_ip_hints(pkt.get()),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}));
    struct Case {
        std::vector<std::string> addresses;
        const char* params;
    };
    // The addresses are split by family in their given order. A family without an address loses
    // its hint parameter, brackets around an IPv6 address are accepted, text that is no address is
    // skipped, and an empty list removes both hints.
    const Case cases[] = {
        {{"198.51.100.1"}, "port=853 ipv4hint=198.51.100.1"},
        {{"2001:db8::99"}, "port=853 ipv6hint=2001:db8::99"},
        {{"198.51.100.1", "2001:db8::99", "198.51.100.2"},
         "port=853 ipv4hint=198.51.100.1,198.51.100.2 ipv6hint=2001:db8::99"},
        {{"[2001:db8::98]", "not an address"}, "port=853 ipv6hint=2001:db8::98"},
        {{}, "port=853"},
    };
    for (const Case& c : cases) {
        // Each case needs the original hints. On a shared packet the first case would drop
        // ipv6hint, and the second would find none to replace.
        ldns_pkt_ptr copy{ldns_pkt_clone(pkt.get())};
        SvcbHttpsHelpers::GetCustomResponseAction action{c.addresses};
        SvcbHttpsHelpers::apply(copy.get(), action);
        EXPECT_EQ(params_text(copy.get()), c.params);
    }
    // Hints are replaced, never added.
    ldns_pkt_ptr plain = fetch("plain.test.");
    ASSERT_NE(plain, nullptr);
    std::vector<std::string> addresses{"198.51.100.1", "2001:db8::99"};
    SvcbHttpsHelpers::GetCustomResponseAction action{addresses};
    SvcbHttpsHelpers::apply(plain.get(), action);
    EXPECT_EQ(params_text(plain.get()), "port=443");
}

// A record whose parameter bytes are given as they are.
ldns_pkt_ptr with_params(const Uint8Vector& bytes) {
    ldns_rr* rr = nullptr;
    // A valid record serves as the shell; its port=1 parameter is swapped for the given bytes
    // below, which ldns would not accept as text.
    EXPECT_EQ(ldns_rr_new_frm_str(&rr, "raw.test. 60 IN HTTPS 1 . port=1", 0, nullptr, nullptr), LDNS_STATUS_OK);
    // ldns_rdf_new_frm_data copies the bytes, so the record owns its data and the caller's list
    // may go away.
    ldns_rdf* rdf = bytes.empty() ? ldns_rdf_new(LDNS_RDF_TYPE_SVCPARAMS, 0, nullptr)
                                  : ldns_rdf_new_frm_data(LDNS_RDF_TYPE_SVCPARAMS, bytes.size(), bytes.data());
    // ldns_rr_set_rdf hands back the field it replaced, which is then ours to free.
    ldns_rdf_deep_free(ldns_rr_set_rdf(rr, rdf, 2));
    ldns_pkt_ptr pkt{ldns_pkt_new()};
    // The packet owns the record from here on and frees it with itself.
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
    return pkt;
}

TEST(SvcbHelpersRawTest, MalformedListsStopTheWalk) {
    // In each list a length is missing or promises more bytes than follow. The last one claims 8
    // bytes and has 4: these would make a whole address, yet no hint may be read from them. In the
    // fourth, the sound port parameter ahead of the broken ech must stay as well.
    const std::vector<Uint8Vector> lists = {
        {0x00, 0x01, 0x00, 0x05, 0x02, 'h', '3'},                         // alpn value cut short
        {0x00, 0x05},                                                     // a key without length
        {0x00, 0x05, 0x00},                                               // half a length
        {0x00, 0x03, 0x00, 0x02, 0x01, 0xbb, 0x00, 0x05, 0x00, 0x09, 1},  // ech cut short after a port
        {0x00, 0x04, 0x00, 0x08, 192, 0, 2, 1},                           // ipv4hint cut short
    };
    for (const Uint8Vector& list : lists) {
        // The three actions run one after another on the same packet, so the byte comparison at
        // the end covers them all.
        ldns_pkt_ptr pkt = with_params(list);
        SvcbHttpsHelpers::RemoveEchAction ech;
        SvcbHttpsHelpers::apply(pkt.get(), ech);
        SvcbHttpsHelpers::RemoveH3AlpnAction alpn;
        SvcbHttpsHelpers::apply(pkt.get(), alpn);
        std::vector<std::string> addresses{"198.51.100.1"};
        SvcbHttpsHelpers::GetCustomResponseAction custom{addresses};
        SvcbHttpsHelpers::apply(pkt.get(), custom);
        EXPECT_FALSE(ech.changed);
        EXPECT_FALSE(alpn.changed);
        EXPECT_EQ(params_of(pkt.get()), list);
        EXPECT_TRUE(SvcbHttpsHelpers::get_ip_hints(pkt.get()).empty());
    }
}

// Here the parameter lengths fit the list and only the contents of a value are odd, so the walk
// goes on, unlike in the test above.
TEST(SvcbHelpersRawTest, PartialAddressesAndAlpnLists) {
    // An ipv4hint of 6 bytes gives its one whole address.
    ldns_pkt_ptr pkt = with_params({0x00, 0x04, 0x00, 0x06, 192, 0, 2, 1, 192, 0});
    // 6 bytes are one address of 4 and a rest of 2, which is ignored.
    EXPECT_EQ(SvcbHttpsHelpers::get_ip_hints(pkt.get()), std::vector<std::string>{"192.0.2.1"});
    // "h3" dropped from the middle of three ids, and twice; the following port intact.
    struct Case {
        Uint8Vector before;
        Uint8Vector after;
    };
    // In the first case the alpn value is three ids of 1 + 2 bytes, length 9; without h3 the
    // length must be rewritten to 6. In the second and third no id is left, so the parameter's
    // 4-byte header goes too. In the last, 5 bytes lose the 3 of h3 and 2 remain.
    const Case cases[] = {
        {{0x00, 0x01, 0x00, 0x09, 2, 'h', '2', 2, 'h', '3', 2, 'x', 'y', 0x00, 0x03, 0x00, 0x02, 0x01, 0xbb},
         {0x00, 0x01, 0x00, 0x06, 2, 'h', '2', 2, 'x', 'y', 0x00, 0x03, 0x00, 0x02, 0x01, 0xbb}},
        {{0x00, 0x01, 0x00, 0x06, 2, 'h', '3', 2, 'h', '3', 0x00, 0x03, 0x00, 0x02, 0x01, 0xbb},
         {0x00, 0x03, 0x00, 0x02, 0x01, 0xbb}},
        {{0x00, 0x01, 0x00, 0x03, 2, 'h', '3'}, {}},
        // An id running past the value stays as it is behind the kept ids.
        {{0x00, 0x01, 0x00, 0x05, 2, 'h', '3', 5, 'a'}, {0x00, 0x01, 0x00, 0x02, 5, 'a'}},
    };
    for (const Case& c : cases) {
        ldns_pkt_ptr p = with_params(c.before);
        SvcbHttpsHelpers::RemoveH3AlpnAction alpn;
        SvcbHttpsHelpers::apply(p.get(), alpn);
        EXPECT_TRUE(alpn.changed);
        EXPECT_EQ(params_of(p.get()), c.after);
    }
    // Records of other types, or an HTTPS record without parameters, are left alone.
    ldns_pkt_ptr empty = with_params({});
    SvcbHttpsHelpers::RemoveEchAction ech;
    SvcbHttpsHelpers::apply(empty.get(), ech);
    // With no parameter to walk over, the action never sets its flag.
    EXPECT_FALSE(ech.changed);
}

}  // namespace
}  // namespace hc::dns
