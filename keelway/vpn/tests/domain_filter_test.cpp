/*
 * Loads the exclusion filter with entry text, then asks it about addresses, names and ports; the
 * port list functions are checked on their own at the end. The text is split into entries, each
 * parsed as an address, range, domain or port rule, and update_exclusions replaces the previous
 * list as a whole. Besides the list, the filter remembers resolved domains and suspects for a
 * limited time. That time comes from a manual clock, so expiry is reached by adding to
 * TestClock::current. The clock is static and shared by the tests, which only move it forward and
 * count from wherever it stands.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/vpn/domain_filter.h"
#include "log_capture.h"
#include "manual_clock.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

using TestClock = test::ManualClock;

using Filter = BasicDomainFilter<TestClock>;

// The text t is part of what is looked up: the same address and port with "udp" does not find an
// entry stored under "tcp".
SockAddrTag tag(const char* addr, uint16_t port, std::string t = "tcp") {
    return {SocketAddress(addr, port), std::move(t)};
}

// Not a plain read: a lookup that hits a remembered entry also renews its lifetime, so the number
// and timing of calls matter in the expiry tests.
DomainFilterMatchStatus status(Filter& f, const char* addr, uint16_t port) {
    return f.match_tag(tag(addr, port)).status;
}

// Which alternative an entry text parses to.
enum Kind { ADDRESS = 0, RANGE = 1, DOMAIN = 2, PORT = 3, MALFORMED = 4 };

TEST(DomainFilter, EntryKinds) {
    struct Case {
        const char* entry;
        Kind kind;
    };
    // Bad ports are not all treated alike. After an IPv4 address, text that is not a number (abc,
    // 80x) drops the port and leaves an address, while 0 or nothing after the colon spoils the
    // entry. A star needs a port from 1 to 65535, and a domain cannot take one at all.
    const Case cases[] = {
        {"192.0.2.1", ADDRESS},
        {"192.0.2.1:443", ADDRESS},
        {"[2001:db8::1]:443", ADDRESS},
        {"2001:db8::1", ADDRESS},
        {"*:443", PORT},
        {"*:0", MALFORMED},
        {"*", MALFORMED},
        {"*:65536", MALFORMED},
        {"192.0.2.1:abc", ADDRESS},
        {"192.0.2.1:80x", ADDRESS},
        {"192.0.2.1:0", MALFORMED},
        {"192.0.2.1:", MALFORMED},
        {"example.org:443", MALFORMED},
        {"10.0.0.0/8", RANGE},
        {"2001:db8::/32", RANGE},
        {"example.org", DOMAIN},
        {"*.example.org", DOMAIN},
        {"www.example.org", DOMAIN},
        {"a", DOMAIN},
        {"under_score-dash.org", DOMAIN},
        {".example.org", MALFORMED},
        {"example..org", MALFORMED},
        {"*.", MALFORMED},
        {"ex\xc3\xa4mple.org", MALFORMED},
        {"exa mple", MALFORMED},
        {"exa/mple", MALFORMED},
    };
    for (const auto& c : cases) {
        // Compares the position of the held alternative, so the numbers in Kind must follow the
        // order of the alternatives in the parsed entry.
        EXPECT_EQ(Filter::parse_entry(c.entry).index(), size_t(c.kind)) << c.entry;
    }
    auto www = Filter::parse_entry("www.Example.org");
    ASSERT_EQ(www.index(), size_t(DOMAIN));
    EXPECT_EQ(std::get<ExclusionDomain>(www).name, "example.org");
    EXPECT_EQ(std::get<ExclusionDomain>(www).flag, DOMAIN_FLAG_EXACT);
    auto sub = Filter::parse_entry("*.example.org.");
    EXPECT_EQ(std::get<ExclusionDomain>(sub).name, "example.org.");  // the trailing dot stays
    EXPECT_EQ(std::get<ExclusionDomain>(sub).flag, DOMAIN_FLAG_SUBDOMAINS);
    // Port 0 stands for any port, which is how an entry with an unreadable port comes to match
    // them all.
    EXPECT_EQ(std::get<ExclusionAddress>(Filter::parse_entry("192.0.2.1:abc")).addr.port(), 0);
    EXPECT_EQ(std::get<ExclusionAddress>(Filter::parse_entry("[2001:db8::1]:443")).addr.port(), 443);
}

TEST(DomainFilter, AddressAndPortMatches) {
    Filter f;
    f.update_exclusions(VPN_MODE_SELECTIVE,
                        "192.0.2.1 192.0.2.2:443 [2001:db8::1]:443 2001:db8::2 *:8443 "
                        "198.51.100.1:abc 198.51.100.2:80x");
    EXPECT_EQ(f.mode(), VPN_MODE_SELECTIVE);
    struct Case {
        const char* addr;
        uint16_t port;
        DomainFilterMatchStatus expected;
    };
    const Case cases[] = {
        {"192.0.2.1", 1, DFMS_MATCH},        {"192.0.2.1", 443, DFMS_MATCH},    {"192.0.2.2", 443, DFMS_MATCH},
        {"192.0.2.2", 80, DFMS_NO_MATCH},    {"2001:db8::1", 443, DFMS_MATCH},  {"2001:db8::1", 80, DFMS_NO_MATCH},
        {"2001:db8::2", 5353, DFMS_MATCH},   {"203.0.113.9", 8443, DFMS_MATCH}, {"2001:db8::9", 8443, DFMS_MATCH},
        {"203.0.113.9", 443, DFMS_NO_MATCH}, {"198.51.100.1", 22, DFMS_MATCH},  {"198.51.100.2", 81, DFMS_MATCH},
        {"192.0.2.3", 443, DFMS_NO_MATCH},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status(f, c.addr, c.port), c.expected) << c.addr << ":" << c.port;
    }
}

TEST(DomainFilter, NestedRangesInBothOrders) {
    for (const char* text :
         {"10.0.0.0/8 10.1.0.0/16", "10.1.0.0/16 10.0.0.0/8", "10.1.0.0/16 10.2.0.0/16 10.0.0.0/8"}) {
        Filter f;
        f.update_exclusions(VPN_MODE_GENERAL, text);
        EXPECT_EQ(status(f, "10.1.2.3", 443), DFMS_MATCH) << text;
        EXPECT_EQ(status(f, "10.200.0.1", 443), DFMS_MATCH) << text;
        EXPECT_EQ(status(f, "11.0.0.1", 443), DFMS_NO_MATCH) << text;
    }
    Filter f;
    f.update_exclusions(VPN_MODE_GENERAL, "10.1.0.0/16 10.3.0.0/16 2001:db8::/32 192.168.0.0/16");
    EXPECT_EQ(status(f, "10.1.255.255", 1), DFMS_MATCH);
    EXPECT_EQ(status(f, "10.2.0.1", 1), DFMS_NO_MATCH);
    EXPECT_EQ(status(f, "10.3.0.1", 1), DFMS_MATCH);
    EXPECT_EQ(status(f, "2001:db8:ffff::1", 1), DFMS_MATCH);
    EXPECT_EQ(status(f, "2001:db9::1", 1), DFMS_NO_MATCH);
    EXPECT_EQ(status(f, "192.168.7.7", 1), DFMS_MATCH);
    EXPECT_EQ(CidrRange("192.168.0.0/16").to_string(), "192.168.0.0/16");
}

TEST(DomainFilter, DomainMatches) {
    Filter f;
    // Newline, tab and blanks all separate entries. both.org is listed plain and with a star, and
    // the two rules have to add up rather than replace each other.
    f.update_exclusions(VPN_MODE_GENERAL, "www.exact.org\n*.sub.org\tboth.org *.both.org Mixed.Case.ORG dot.org.");
    struct Case {
        const char* name;
        bool expected;
    };
    // A plain entry covers the name and its www form but no other subdomain; a star entry covers
    // subdomains at any depth but not the name itself. Matching goes by whole labels, so
    // xexact.org misses, and a trailing dot counts as part of the name.
    const Case cases[] = {
        {"exact.org", true},
        {"www.exact.org", true},
        {"mail.exact.org", false},
        {"sub.org", false},
        {"a.sub.org", true},
        {"a.b.sub.org", true},
        {"www.sub.org", true},
        {"both.org", true},
        {"x.both.org", true},
        {"mixed.case.org", true},
        {"MIXED.case.Org", true},
        {"WWW.EXACT.ORG", true},
        {"dot.org.", true},
        {"dot.org", false},
        {"org", false},
        {"xexact.org", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.match_domain(c.name), c.expected) << c.name;
    }
    // Only exact names are returned; sub.org is listed solely with a star and so is absent. The
    // list is sorted first so that the check does not depend on its order.
    auto resolvable = f.get_resolvable_domains();
    std::sort(resolvable.begin(), resolvable.end());
    EXPECT_EQ(resolvable, (std::vector<std::string_view>{"both.org", "dot.org.", "exact.org", "mixed.case.org"}));
}

TEST(DomainFilter, MalformedEntriesAreLoggedAndSkipped) {
    test::LogCapture logs;
    Filter f;
    f.update_exclusions(VPN_MODE_GENERAL, "  ..bad good.org  *:0  \n\n");
    EXPECT_TRUE(f.match_domain("good.org"));
    auto has = [&](const std::string& text) {
        auto lines = logs.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
            return l.first == LOG_LEVEL_WARN && l.second.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("DOMAIN_FILTER operator(): Malformed entry detected in exceptions list: ..bad"));
    EXPECT_TRUE(has("Malformed entry detected in exceptions list: *:0"));
    // Text with nothing but separators empties the list rather than leaving the old one in place.
    f.update_exclusions(VPN_MODE_GENERAL, " \t\n ");
    EXPECT_FALSE(f.match_domain("good.org"));
    EXPECT_TRUE(f.get_resolvable_domains().empty());
}

TEST(DomainFilter, TagCacheRenewsAndSurvivesUpdates) {
    Filter f;
    f.update_exclusions(VPN_MODE_GENERAL, "listed.org");
    f.add_resolved_tag(tag("203.0.113.5", 443), "listed.org");
    // A domain is remembered even if it is not on the list. The lookup judges it against the list
    // and hands the name back along with DFMS_NO_MATCH.
    f.add_resolved_tag(tag("203.0.113.6", 443), "other.org");
    auto hit = f.match_tag(tag("203.0.113.5", 443));
    EXPECT_EQ(hit.status, DFMS_MATCH);
    EXPECT_EQ(hit.domain, "listed.org");
    auto miss = f.match_tag(tag("203.0.113.6", 443));
    EXPECT_EQ(miss.status, DFMS_NO_MATCH);
    EXPECT_EQ(miss.domain, "other.org");
    EXPECT_EQ(f.match_tag(tag("203.0.113.5", 443, "udp")).status, DFMS_NO_MATCH);  // another tag

    // Each hit renews the 60-s lifetime.
    TestClock::current += 50s;
    EXPECT_EQ(f.match_tag(tag("203.0.113.5", 443)).status, DFMS_MATCH);
    // By now 100 seconds have passed since the entry was added, so this hit depends on the renewal
    // by the one before.
    TestClock::current += 50s;
    EXPECT_EQ(f.match_tag(tag("203.0.113.5", 443)).status, DFMS_MATCH);
    // The list changes: the remembered domain is judged by the new list.
    f.update_exclusions(VPN_MODE_GENERAL, "other.org");
    EXPECT_EQ(f.match_tag(tag("203.0.113.5", 443)).status, DFMS_NO_MATCH);
    EXPECT_EQ(f.match_tag(tag("203.0.113.5", 443)).domain, "listed.org");
    // The lookup above renewed the entry although it did not match; 61 seconds later it is gone,
    // and with it the domain.
    TestClock::current += 61s;
    auto expired = f.match_tag(tag("203.0.113.5", 443));
    EXPECT_EQ(expired.status, DFMS_NO_MATCH);
    EXPECT_FALSE(expired.domain.has_value());
}

TEST(DomainFilter, SuspectsKeepTheLongerLifetimeAndGoWithUpdates) {
    Filter f;
    f.update_exclusions(VPN_MODE_GENERAL, "");
    // Suspects are kept by address alone: the calls with port 53 and port 0 reach the same entry.
    f.add_exclusion_suspect(SocketAddress("198.51.100.7", 53), 600s);
    TestClock::current += 100s;
    f.add_exclusion_suspect(SocketAddress("198.51.100.7", 0), 30s);  // keeps 600 s, counted from now
    // Now 699 seconds after the first call and 599 after the second. A lifetime of 30 seconds
    // would have ended at 130, and 600 counted from the first call at 600, so only the longer time
    // counted from the second call still holds.
    TestClock::current += 599s;
    EXPECT_EQ(status(f, "198.51.100.7", 443), DFMS_SUSPECT);  // any port; the lookup renews it
    TestClock::current += 601s;
    EXPECT_EQ(status(f, "198.51.100.7", 443), DFMS_NO_MATCH);

    f.add_exclusion_suspect(SocketAddress("198.51.100.8", 0), 30s);
    EXPECT_EQ(status(f, "198.51.100.8", 1), DFMS_SUSPECT);
    TestClock::current += 31s;
    EXPECT_EQ(status(f, "198.51.100.8", 1), DFMS_NO_MATCH);

    // Unlike remembered domains, suspects are dropped by a list update, well before their 30
    // seconds are over.
    f.add_exclusion_suspect(SocketAddress("198.51.100.9", 0), 30s);
    f.update_exclusions(VPN_MODE_GENERAL, "x.org");
    EXPECT_EQ(status(f, "198.51.100.9", 1), DFMS_NO_MATCH);
}

TEST(DomainFilter, PortRanges) {
    struct Case {
        const char* text;
        std::optional<std::vector<PortRange>> expected;
    };
    using V = std::vector<PortRange>;
    // Commas and whitespace separate items, and bad items are skipped. Results are sorted, and
    // ranges that overlap or touch are merged: 1000:2000 with 1500:2500 gives 1000 to 2500, and 80
    // with 81 gives one range. When no item is valid the result is nullopt, not an empty vector.
    const Case cases[] = {
        {"443,80,8080,8008,853", V{{80, 80}, {443, 443}, {853, 853}, {8008, 8008}, {8080, 8080}}},
        {"1000:2000, 1500:2500", V{{1000, 2500}}},
        {"80 81", V{{80, 81}}},
        {"\t80\n,,  443 ", V{{80, 80}, {443, 443}}},
        {"2000:1000", std::nullopt},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"", std::nullopt},
        {"abc,12x,0:5,5:0", std::nullopt},
        {"65535,1:1", V{{1, 1}, {65535, 65535}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_port_ranges(c.text), c.expected) << c.text;
    }
    // The reversed {20, 10} is dropped. 1-3, 4-4 and 5-9 touch end to end and become 1-9, while
    // 11-12 stays apart because 10 is missing.
    EXPECT_EQ(normalize_port_ranges({{5, 9}, {1, 3}, {4, 4}, {20, 10}, {11, 12}}), (V{{1, 9}, {11, 12}}));
    V list{{80, 80}, {443, 443}};
    EXPECT_TRUE(port_ranges_contain(list, 443));
    EXPECT_TRUE(port_ranges_contain(list, 80));
    EXPECT_FALSE(port_ranges_contain(list, 444));
    EXPECT_FALSE(port_ranges_contain(list, 79));
    EXPECT_FALSE(port_ranges_contain({}, 80));
    // Both ends of a range belong to it.
    EXPECT_TRUE(port_ranges_contain({{1000, 2500}}, 2500));
}

}  // namespace
}  // namespace hc
