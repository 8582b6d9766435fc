// The default DNS proxy settings, deep copies and moves of every field, and the order
// of the event records' fields.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "keelway/dns/proxy/dns_proxy_settings.h"

namespace hc::dns {
namespace {

// Pins literal expectations on plain records, so that an edit to a default, a copy operation or a
// member's position shows up as a failure. The first test reads a copy of the shared default
// record. The second takes records from filled(), puts them through construction and assignment,
// and compares them through a table of functions that turn one field into a string. The third
// fills the event records by position, reads them back by name, then fires each callback through a
// copied set and checks the tags they leave in a shared vector.
TEST(DnsProxySettingsTest, DefaultRecord) {
    const DnsProxySettings& d = DnsProxySettings::get_default();
    // Comparing addresses, not contents, shows that repeated calls hand out one and the same
    // object.
    EXPECT_EQ(&d, &DnsProxySettings::get_default());
    DnsProxySettings s = d;
    // ASSERT stops the test here on a wrong size, since the fixed indexes below run up to 43 and
    // would read past the end of a shorter list. The groups add up as 2 + 2 + 1 + 12 + 27 = 44.
    ASSERT_EQ(s.fallback_domains.size(), 44U);
    // The groups: two local suffixes, two DNS-SD browsing names, the registration zone,
    // 12 carrier names (two 3GPP patterns), 27 router names (one leading wildcard).
    EXPECT_EQ(s.fallback_domains[0], "*.local");
    // With a start position of 0, rfind can match only at index 0, so this is a starts-with check
    // that does not scan the rest of the string.
    EXPECT_EQ(s.fallback_domains[1].rfind("*.", 0), 0U);
    EXPECT_EQ(s.fallback_domains[2], "b._dns-sd._udp.*.in-addr.arpa");
    EXPECT_EQ(s.fallback_domains[3], "lb._dns-sd._udp.*.in-addr.arpa");
    EXPECT_EQ(s.fallback_domains[4], "*.service.arpa");
    int three_gpp = 0;
    // Five entries come before the carrier names, so these take indexes 5 to 16 and the router
    // names 17 to 43. Adding an entry to an earlier group shifts both ranges.
    for (size_t i = 5; i < 17; ++i) {
        three_gpp += s.fallback_domains[i].find("*.pub.3gppnetwork.org") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(three_gpp, 2);
    int leading = 0;
    for (size_t i = 17; i < 44; ++i) {
        const std::string& p = s.fallback_domains[i];
        leading += p.rfind("*.", 0) == 0 ? 1 : 0;
        // The search starts at index 1, so a leading star is allowed and a star anywhere later
        // fails. A pattern such as "b._dns-sd._udp.*.in-addr.arpa" could therefore not stand in
        // this group.
        EXPECT_EQ(p.find('*', 1), std::string::npos) << p;
    }
    EXPECT_EQ(leading, 1);
    for (const std::string& p : s.fallback_domains) {
        // Finds the first character outside the allowed set; npos means there is none. A stray
        // space, slash or colon in a pattern would fail here, and the pattern is printed.
        EXPECT_EQ(p.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.*"),
                  std::string::npos)
            << p;
    }
    EXPECT_EQ(s.blocking_ttl, 3600U);
    EXPECT_EQ(s.cache_size, 1000U);
    EXPECT_EQ(s.upstream_timeout, Millis{0});
    EXPECT_EQ(s.rule_blocking_mode, UNSPECIFIED_ADDRESS);
    EXPECT_EQ(s.hosts_blocking_mode, ADDRESS);
    // The comparisons by name would still pass if the enumerators were renumbered, so the numeric
    // values are pinned separately.
    EXPECT_EQ(uint32_t(s.rule_blocking_mode), 3U);
    EXPECT_EQ(uint32_t(s.hosts_blocking_mode), 2U);
    EXPECT_TRUE(s.upstreams.empty());
    EXPECT_TRUE(s.fallbacks.empty());
    EXPECT_FALSE(s.dns64.has_value());
    EXPECT_TRUE(s.filter_params.filters.empty());
    EXPECT_EQ(s.filter_params.mem_limit, 0U);
    EXPECT_TRUE(s.listeners.empty());
    EXPECT_FALSE(s.outbound_proxy.has_value());
    EXPECT_TRUE(s.custom_blocking_ipv4.empty());
    EXPECT_TRUE(s.custom_blocking_ipv6.empty());

    // Pairs a label with a pointer to a bool member, so one loop can check all the switches and
    // still say which one failed.
    struct Switch {
        const char* name;
        bool DnsProxySettings::*field;
        bool set;
    };
    const Switch switches[] = {
        {"block_ipv6", &DnsProxySettings::block_ipv6, false},
        {"ipv6_available", &DnsProxySettings::ipv6_available, true},
        {"optimistic_cache", &DnsProxySettings::optimistic_cache, true},
        {"dnssec_ok", &DnsProxySettings::dnssec_ok, false},
        {"detect_retransmissions", &DnsProxySettings::detect_retransmissions, false},
        {"remove_ech", &DnsProxySettings::remove_ech, false},
        {"remove_h3_alpn", &DnsProxySettings::remove_h3_alpn, false},
        {"use_route_resolver", &DnsProxySettings::use_route_resolver, false},
        {"parallel_upstreams", &DnsProxySettings::parallel_upstreams, false},
        {"fallback_on_failure", &DnsProxySettings::fallback_on_failure, true},
        {"servfail_on_failure", &DnsProxySettings::servfail_on_failure, false},
        {"enable_http3", &DnsProxySettings::enable_http3, false},
        {"post_quantum_tls", &DnsProxySettings::post_quantum_tls, true},
    };
    for (const Switch& sw : switches) {
        EXPECT_EQ(s.*(sw.field), sw.set) << sw.name;
    }
}

// A record with every field away from its default.
DnsProxySettings filled() {
    DnsProxySettings s;
    UpstreamOptions u;
    u.address = "tls://dns.example";
    u.bootstrap_servers = {"192.0.2.1"};
    u.id = 7;
    u.fingerprints = {"abc="};
    // The list takes its own copy of u, so the changes to u below do not reach this entry.
    s.upstreams = {u};
    // Only the address and id are replaced; the bootstrap server and fingerprint set above carry
    // over into the fallback and the DNS64 upstream.
    u.address = "192.0.2.53";
    u.id = 8;
    s.fallbacks = {u};
    s.fallback_domains = {"*.corp", "printer.lan"};
    s.dns64 = Dns64Settings{.upstreams = {u}, .max_tries = 3, .wait_time = Millis{10}, .upstream_timeout = Millis{20}};
    s.blocking_ttl = 17;
    s.filter_params.filters = {DnsFilter::FilterParams{.id = 4, .data = "||ads.example^", .in_memory = true}};
    s.filter_params.mem_limit = 1 << 20;
    s.listeners = {ListenerSettings{.address = "127.0.0.1", .port = 5353, .protocol = utils::TP_TCP}};
    s.outbound_proxy = OutboundProxySettings{
        .protocol = OPP_SOCKS5, .address = "proxy.example", .port = 1080, .bootstrap = {"1.1.1.1"}};
    s.block_ipv6 = true;
    // This matches get_default(), but a value-initialised record holds false here, so true still
    // tells a kept field from a blank one.
    s.ipv6_available = true;
    s.rule_blocking_mode = NXDOMAIN;
    s.hosts_blocking_mode = UNSPECIFIED_ADDRESS;
    s.custom_blocking_ipv4 = "192.0.2.9";
    s.custom_blocking_ipv6 = "2001:db8::9";
    s.cache_size = 55;
    s.upstream_timeout = Millis{1234};
    s.optimistic_cache = true;
    s.dnssec_ok = true;
    s.detect_retransmissions = true;
    s.remove_ech = true;
    s.remove_h3_alpn = true;
    s.use_route_resolver = true;
    s.parallel_upstreams = true;
    s.fallback_on_failure = true;
    s.servfail_on_failure = true;
    s.enable_http3 = true;
    s.post_quantum_tls = true;
    return s;
}

// One readable summary per field, compared across copies and moves.
using Probe = std::function<std::string(const DnsProxySettings&)>;

// Runs each field's probe on four records made by copy construction, copy assignment, move
// construction and move assignment, and expects the original's string each time. A new settings
// field needs both a value in filled() and an entry in this table to be covered.
TEST(DnsProxySettingsTest, CopyAndMoveKeepEveryField) {
    // The probes call at(0) and dereference the optional fields without checking, so they suit
    // only records that came from filled(), not the empty one below.
    const std::vector<std::pair<const char*, Probe>> fields = {
        {"upstreams",
         [](auto& s) {
             return s.upstreams.at(0).address + s.upstreams.at(0).bootstrap_servers.at(0) +
                    s.upstreams.at(0).fingerprints.at(0) + std::to_string(s.upstreams.at(0).id);
         }},
        {"fallbacks", [](auto& s) { return s.fallbacks.at(0).address + std::to_string(s.fallbacks.at(0).id); }},
        {"fallback_domains", [](auto& s) { return s.fallback_domains.at(0) + s.fallback_domains.at(1); }},
        {"dns64",
         [](auto& s) {
             return s.dns64->upstreams.at(0).address + std::to_string(s.dns64->max_tries) +
                    std::to_string(s.dns64->wait_time.count()) + std::to_string(s.dns64->upstream_timeout.count());
         }},
        {"blocking_ttl", [](auto& s) { return std::to_string(s.blocking_ttl); }},
        {"filter_params",
         [](auto& s) {
             // The limit 1 << 20 prints as 1048576, which makes the whole string
             // "||ads.example^41048576".
             return s.filter_params.filters.at(0).data + std::to_string(s.filter_params.filters.at(0).id) +
                    std::to_string(s.filter_params.mem_limit);
         }},
        {"listeners",
         [](auto& s) {
             return s.listeners.at(0).address + std::to_string(s.listeners.at(0).port) +
                    std::to_string(int(s.listeners.at(0).protocol));
         }},
        {"outbound_proxy",
         [](auto& s) {
             return s.outbound_proxy->address + std::to_string(s.outbound_proxy->port) +
                    s.outbound_proxy->bootstrap.at(0);
         }},
        {"block_ipv6", [](auto& s) { return std::to_string(s.block_ipv6); }},
        {"ipv6_available", [](auto& s) { return std::to_string(s.ipv6_available); }},
        {"rule_blocking_mode", [](auto& s) { return std::to_string(s.rule_blocking_mode); }},
        {"hosts_blocking_mode", [](auto& s) { return std::to_string(s.hosts_blocking_mode); }},
        {"custom_blocking_ipv4", [](auto& s) { return s.custom_blocking_ipv4; }},
        {"custom_blocking_ipv6", [](auto& s) { return s.custom_blocking_ipv6; }},
        {"cache_size", [](auto& s) { return std::to_string(s.cache_size); }},
        {"upstream_timeout", [](auto& s) { return std::to_string(s.upstream_timeout.count()); }},
        {"optimistic_cache", [](auto& s) { return std::to_string(s.optimistic_cache); }},
        {"dnssec_ok", [](auto& s) { return std::to_string(s.dnssec_ok); }},
        {"detect_retransmissions", [](auto& s) { return std::to_string(s.detect_retransmissions); }},
        {"remove_ech", [](auto& s) { return std::to_string(s.remove_ech); }},
        {"remove_h3_alpn", [](auto& s) { return std::to_string(s.remove_h3_alpn); }},
        {"use_route_resolver", [](auto& s) { return std::to_string(s.use_route_resolver); }},
        {"parallel_upstreams", [](auto& s) { return std::to_string(s.parallel_upstreams); }},
        {"fallback_on_failure", [](auto& s) { return std::to_string(s.fallback_on_failure); }},
        {"servfail_on_failure", [](auto& s) { return std::to_string(s.servfail_on_failure); }},
        {"enable_http3", [](auto& s) { return std::to_string(s.enable_http3); }},
        {"post_quantum_tls", [](auto& s) { return std::to_string(s.post_quantum_tls); }},
    };
    const DnsProxySettings original = filled();
    DnsProxySettings copied{original};
    // Declared first and assigned on the next line so that the assignment operator runs; writing
    // it as one declaration would call the copy constructor again.
    DnsProxySettings assigned;
    assigned = original;
    // Each move gets its own source, because a moved-from record has no contents to rely on;
    // neither source is read afterwards.
    DnsProxySettings source = filled();
    DnsProxySettings moved{std::move(source)};
    DnsProxySettings source2 = filled();
    DnsProxySettings move_assigned;
    move_assigned = std::move(source2);
    const DnsProxySettings empty{};
    for (const auto& [name, probe] : fields) {
        std::string want = probe(original);
        EXPECT_EQ(probe(copied), want) << name;
        EXPECT_EQ(probe(assigned), want) << name;
        EXPECT_EQ(probe(moved), want) << name;
        EXPECT_EQ(probe(move_assigned), want) << name;
    }
    // A copy is deep: changing it leaves the original alone.
    copied.upstreams[0].address = "changed";
    copied.dns64->upstreams[0].address = "changed";
    copied.outbound_proxy->address = "changed";
    // Checked against the literals from filled(), reaching a list, a list inside an optional and a
    // plain string inside an optional.
    EXPECT_EQ(original.upstreams[0].address, "tls://dns.example");
    EXPECT_EQ(original.dns64->upstreams[0].address, "192.0.2.53");
    EXPECT_EQ(original.outbound_proxy->address, "proxy.example");
    // The all-empty record the proxy keeps after shutting down.
    EXPECT_TRUE(empty.fallback_domains.empty());
    // Value initialisation differs from get_default(): the lifetime is 0 instead of 3600 and the
    // cache size 0 instead of 1000.
    EXPECT_EQ(empty.blocking_ttl, 0U);
    EXPECT_EQ(empty.cache_size, 0U);
    EXPECT_FALSE(empty.ipv6_available);
    EXPECT_FALSE(empty.post_quantum_tls);
}

// The braces fill members by position and the checks read them by name. If the two byte counts
// traded places, for example, the code would still compile but bytes_sent would read 45 instead of
// 29.
TEST(DnsProxySettingsTest, EventRecordsInOrder) {
    RequestProcessedEvent e{"example.org.",
                            "A",
                            1700000000000,
                            12,
                            "NOERROR",
                            "A, 192.0.2.1",
                            "A, 192.0.2.2",
                            3,
                            29,
                            45,
                            {"||example.org^"},
                            {4},
                            true,
                            "err",
                            true,
                            true,
                            4};
    EXPECT_EQ(e.domain, "example.org.");
    EXPECT_EQ(e.type, "A");
    // The value is beyond the 32-bit range, so the member has to be wider than that to hold it.
    EXPECT_EQ(e.start_time, 1700000000000);
    EXPECT_EQ(e.elapsed, 12);
    EXPECT_EQ(e.status, "NOERROR");
    EXPECT_EQ(e.answer, "A, 192.0.2.1");
    EXPECT_EQ(e.unfiltered_answer, "A, 192.0.2.2");
    EXPECT_EQ(e.upstream_id, 3);
    EXPECT_EQ(e.bytes_sent, 29);
    EXPECT_EQ(e.bytes_received, 45);
    EXPECT_EQ(e.rules, std::vector<std::string>{"||example.org^"});
    EXPECT_EQ(e.filter_list_ids, std::vector<int32_t>{4});
    EXPECT_TRUE(e.whitelist);
    EXPECT_EQ(e.error, "err");
    EXPECT_TRUE(e.cache_hit);
    EXPECT_TRUE(e.dnssec);
    EXPECT_EQ(e.response_kind, 4);

    CheckLocalNetworkPermissionEvent l{9, true};
    EXPECT_EQ(l.upstream_id, 9);
    EXPECT_TRUE(l.bootstrap_failed);

    // The lambdas capture this vector by reference, so it must outlive both the event set and its
    // copy.
    std::vector<std::string> calls;
    DnsProxyEvents events{
        [&](const RequestProcessedEvent&) { calls.emplace_back("request"); },
        [&](CertificateVerificationEvent) -> std::optional<std::string> {
            calls.emplace_back("certificate");
            return std::nullopt;
        },
        [&](int, const SocketAddress&, const IfIdVariant&) -> Error<SocketError> {
            calls.emplace_back("socket");
            return nullptr;
        },
        [&](const std::vector<Uint8Vector>&) { calls.emplace_back("dns64"); },
        [&](const std::string&) { calls.emplace_back("cache"); },
        [&](const CheckLocalNetworkPermissionEvent&) { calls.emplace_back("local"); },
    };
    // Copying the set copies the callables, yet their captured reference still names the same
    // vector, so calls made through the copy are recorded there.
    DnsProxyEvents copy = events;
    copy.on_request_processed(e);
    // The callbacks ignore their arguments, so empty values and a descriptor of -1 are enough here
    // and below.
    copy.on_certificate_verification({});
    copy.on_prepare_socket(-1, SocketAddress{}, IfIdVariant{});
    copy.on_dns64_prefixes({});
    copy.on_cache_refreshed("a.");
    copy.on_local_network_problem(l);
    // One comparison covers which callback sits behind each member name and that each ran exactly
    // once.
    EXPECT_EQ(calls, (std::vector<std::string>{"request", "certificate", "socket", "dns64", "cache", "local"}));
}

}  // namespace
}  // namespace hc::dns
