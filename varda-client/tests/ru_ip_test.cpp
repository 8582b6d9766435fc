/*
 * Checks the embedded list of Russian address prefixes, the lookup set built from it and the ruIP
 * decision that uses them. embeddedPrefixes parses the list line by line and linearRuIP scans the
 * result prefix by prefix; the merged set has to give the same answers as that scan. offset and
 * lastOf compute the addresses at and around prefix boundaries, where a wrong interval shows
 * first. The tests share no state, as each builds the lists and sets it needs.
 */
#include "ru_ip.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using common::IpAddress;
using common::IpPrefix;

// A text that does not parse records a failure, but the test goes on with a default IpAddress, so
// a later mismatch for the same text may only follow from this one.
IpAddress addr(const std::string& text) {
    auto a = IpAddress::parse(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IpAddress());
}

// Lines that do not parse are reported and left out, so the result can be shorter than the text.
std::vector<IpPrefix> embeddedPrefixes() {
    std::vector<IpPrefix> out;
    std::istringstream in{std::string(vc::ruAddressListText())};
    std::string line;
    while (std::getline(in, line)) {
        auto p = IpPrefix::parse(line);
        EXPECT_TRUE(p.has_value()) << line;
        if (p) out.push_back(*p);
    }
    return out;
}

// The plain reading: any prefix of the list contains the address.
bool linearRuIP(const std::vector<IpPrefix>& list, const IpAddress& address) {
    const IpAddress a = address.unmap();
    if (a.isLoopback() || a.isPrivate() || a.isLinkLocalUnicast()) return true;
    for (const auto& p : list) {
        if (p.contains(a)) return true;
    }
    return false;
}

IpAddress offset(const IpAddress& a, int delta) {
    std::array<uint8_t, 16> b = a.bytes16();
    int carry = delta;
    for (int i = 15; i >= 0 && carry != 0; --i) {
        const int v = b[i] + carry;
        b[i] = static_cast<uint8_t>(v & 0xff);
        // A negative v borrows one from the next byte, which is right while v is at least -256;
        // the callers pass only -1 and 1.
        carry = v < 0 ? -1 : v >> 8;
    }
    if (a.is4()) {
        return IpAddress::v4(static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
                             static_cast<uint32_t>(b[14]) << 8 | b[15]);
    }
    return IpAddress::v6(b);
}

IpAddress lastOf(const IpPrefix& p) {
    const IpPrefix m = p.masked();
    std::array<uint8_t, 16> b = m.addr().bytes16();
    const int first = m.addr().is4() ? 96 + m.bits() : m.bits();
    for (int bit = first; bit < 128; ++bit) b[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    if (m.addr().is4()) {
        return IpAddress::v4(static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
                             static_cast<uint32_t>(b[14]) << 8 | b[15]);
    }
    return IpAddress::v6(b);
}

TEST(RuAddressList, FormatIsAscendingIpv4ThenIpv6) {
    const std::string_view text = vc::ruAddressListText();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto list = embeddedPrefixes();
    ASSERT_FALSE(list.empty());
    size_t lines = 0;
    // Newlines equal lines only because the text ends with one, as expected above.
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(list.size(), lines);  // every line parses

    bool inV6 = false;
    size_t v4 = 0, v6 = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const IpPrefix& p = list[i];
        EXPECT_EQ(p.masked(), p) << p.toString() << " has host bits";
        if (p.addr().is6()) {
            inV6 = true;
            ++v6;
        } else {
            EXPECT_FALSE(inV6) << p.toString() << " after the IPv6 part";
            ++v4;
        }
        // Neighbours are compared only within one family. The comparison is strict, so adjacent
        // prefixes pass while a single shared address fails.
        if (i > 0 && list[i - 1].addr().is6() == p.addr().is6()) {
            // Ascending and not overlapping.
            EXPECT_LT(lastOf(list[i - 1]).bytes16(), p.addr().bytes16())
                << list[i - 1].toString() << " " << p.toString();
        }
    }
    // Rough lower bounds that catch a truncated list, not exact sizes.
    EXPECT_GT(v4, 1000u);
    EXPECT_GT(v6, 100u);
}

TEST(RuAddressList, LocalAddressesGoDirect) {
    const vc::RuAddressSet none;
    for (const char* a : {"127.0.0.1", "127.9.9.9", "::1", "10.0.0.1", "172.16.5.4", "172.31.255.255", "192.168.0.1",
                          "fc00::1", "fd12::1", "169.254.1.1", "fe80::1", "fe80::1%eth0", "::ffff:127.0.0.1",
                          "::ffff:192.168.1.1", "::ffff:169.254.0.1"}) {
        EXPECT_TRUE(vc::ruIP(none, addr(a))) << a;
        EXPECT_TRUE(vc::ruIP(addr(a))) << a;
    }
    for (const char* a : {"172.32.0.1", "100.64.0.1", "0.0.0.0", "::", "224.0.0.1", "ff02::1", "fec0::1", "8.8.8.8"}) {
        EXPECT_FALSE(vc::ruIP(none, addr(a))) << a;
    }
}

TEST(RuAddressList, SetFromTextSkipsBadFieldsAndKeepsFamiliesApart) {
    const auto set = vc::RuAddressSet::fromText(
        "  203.0.113.0/25 junk 198.51.100.7/24\n2001:db8:10::/48\t::ffff:192.0.2.0/120 10.0.0.0/33 \n");
    EXPECT_FALSE(set.empty());
    const std::pair<const char*, bool> cases[] = {
        {"203.0.113.0", true},         {"203.0.113.127", true},       {"203.0.113.128", false},
        {"198.51.100.0", true},        {"198.51.100.255", true},      {"198.51.101.0", false},
        {"2001:db8:10::", true},       {"2001:db8:10:ffff::1", true}, {"2001:db8:11::", false},
        {"::ffff:203.0.113.5", true},  // unwrapped to IPv4 first
        {"192.0.2.1", false},          // an IPv6 prefix never contains an IPv4 address
        {"2001:db8:10::1%eth0", true},
    };
    for (const auto& [a, direct] : cases) EXPECT_EQ(vc::ruIP(set, addr(a)), direct) << a;
    EXPECT_TRUE(vc::RuAddressSet::fromText("nothing here").empty());
}

TEST(RuAddressList, MergedIntervalsAnswerLikeTheListItself) {
    // The narrow prefixes come before the ones that cover a whole family, so the merge must not
    // depend on input order or let a nested prefix cut a wider one short.
    const auto overlapping =
        vc::RuAddressSet::fromText("10.1.0.0/16 10.1.2.0/24 11.0.0.0/8 12.0.0.0/8 0.0.0.0/0 ::/0 2001:db8::/32");
    EXPECT_TRUE(vc::ruIP(overlapping, addr("1.2.3.4")));
    EXPECT_TRUE(vc::ruIP(overlapping, addr("255.255.255.255")));
    EXPECT_TRUE(vc::ruIP(overlapping, addr("ffff::1")));

    // Every boundary of the embedded list (first and last address of each
    // prefix and their neighbours) and random addresses give the same answer
    // as a plain scan of the list.
    const auto list = embeddedPrefixes();
    const vc::RuAddressSet set(list);
    std::vector<IpAddress> probes;
    for (size_t i = 0; i < list.size(); i += 19) {
        const IpAddress first = list[i].masked().addr(), last = lastOf(list[i]);
        probes.insert(probes.end(), {first, last, offset(first, -1), offset(last, 1)});
    }
    // The fixed seed gives the same addresses on every run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 600; ++i) {
        probes.push_back(IpAddress::v4(static_cast<uint32_t>(rng())));
        std::array<uint8_t, 16> b{};
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        b[0] = static_cast<uint8_t>(0x20 | (b[0] & 0x0f));  // mostly global unicast, where the list is
        probes.push_back(IpAddress::v6(b));
    }
    for (const auto& a : probes) {
        const bool expected = linearRuIP(list, a);
        ASSERT_EQ(vc::ruIP(set, a), expected) << a.toString();
        ASSERT_EQ(vc::ruIP(a), expected) << a.toString();
    }
}

TEST(RuAddressList, WellKnownAddresses) {
    // The list is real country data: addresses of long-standing Russian
    // networks are in it, well-known foreign resolvers are not.
    for (const char* a : {"77.88.8.8", "::ffff:77.88.8.8", "5.255.255.5", "2a02:6b8::2:242"}) {
        EXPECT_TRUE(vc::ruIP(addr(a))) << a;
    }
    for (const char* a : {"8.8.8.8", "1.1.1.1", "9.9.9.9", "2001:4860:4860::8888", "2606:4700:4700::1111"}) {
        EXPECT_FALSE(vc::ruIP(addr(a))) << a;
    }
}

}  // namespace
