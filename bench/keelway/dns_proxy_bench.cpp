// The DNS proxy's response cache and DNS64 synthesis beside plain floors, in one run,
// printed as ratios:
// - cache hits per second against lookups of the same keys in a
//   std::unordered_map<std::string, std::vector<uint8_t>> of the wire answers (the floor
//   copies the found answer and sets its id, as a hit hands out a re-stamped copy);
//   goal >= 0.25x; the ldns deep copy a hit makes is measured alone beside it;
// - the same with four threads on one cache and one map (contention on the cache's
//   mutex; reported, no goal);
// - AAAA answers synthesised from an A answer through the DNS64 synthesis and the
//   answer skeleton, against building the same answers with ldns calls directly;
//   goal >= 0.8x.
// The whole proxy (DnsProxy with its listeners) under dnsperf on loopback, against peers
// serving or forwarding the same names:
// - cache-hit UDP QPS over 1,000 cached names vs unbound (one thread) answering the same
//   names itself; goal >= 0.5x; p50 and p99 latency at half of our peak rate;
// - cache-miss forwarding (cache_size 0) to nsd vs dnsdist (no packet cache) forwarding
//   to the same nsd, unconfined (its receiving and responding threads then use two cores)
//   and confined to one CPU; goal >= 0.5x;
// - TCP vs unbound over TCP; goal >= 0.5x;
// - forwarding to a DNS-over-TLS backend (unbound's TLS port) vs that backend answering
//   dnsperf over TLS itself (dnsdist's TLS backend answered only tens of queries per second
//   here, which made a ratio against it meaningless); goal >= 0.5x;
// - resident memory after warm-up and after 2 million queries; goal within +-10%.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "keelway/common/logger.h"
#include <regex>

#include "keelway/dns/proxy/dns64.h"
#include "keelway/dns/proxy/dns_proxy.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "tests/support/test_support.h"
#include "keelway/dns/proxy/response_cache.h"
#include "keelway/dns/proxy/synthesized_responses.h"
#include "bench_util.h"
#include "dnsperf.h"

namespace {

// How long each per-thread rate runs its probe.
constexpr std::chrono::milliseconds kProbeTime{800};
using hc::dns::ldns_pkt_ptr;

ldns_pkt_ptr make_request(const std::string& name, ldns_rr_type type) {
    ldns_pkt* pkt = nullptr;
    ldns_pkt_query_new_frm_str(&pkt, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD);
    return ldns_pkt_ptr{pkt};
}

ldns_rr* make_rr(const std::string& text) {
    ldns_rr* rr = nullptr;
    ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
    return rr;
}

ldns_pkt_ptr make_answer(const ldns_pkt* request, const std::string& name, int records) {
    ldns_pkt_ptr pkt{ldns_pkt_clone(request)};
    ldns_pkt_set_qr(pkt.get(), true);
    ldns_pkt_set_ra(pkt.get(), true);
    for (int r = 0; r < records; ++r) {
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, make_rr(name + " 300 IN A 192.0.2." + std::to_string(r + 1)));
    }
    ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
    return pkt;
}

hc::Uint8Vector to_wire(const ldns_pkt* pkt) {
    uint8_t* wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, pkt, &size);
    hc::Uint8Vector out(wire, wire + size);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// The AAAA answer for `request` with one record per A record of `a_answer` and prefix,
// built with ldns calls directly (the address bytes copied by hand for a /96).
ldns_pkt_ptr direct_aaaa(const ldns_pkt* request, const ldns_pkt* a_answer, const hc::Uint8Vector& prefix,
                         uint32_t ttl) {
    ldns_pkt_ptr pkt{ldns_pkt_new()};
    ldns_pkt* p = pkt.get();
    ldns_pkt_set_id(p, ldns_pkt_id(request));
    ldns_pkt_set_qr(p, true);
    ldns_pkt_set_rd(p, true);
    ldns_pkt_set_ra(p, true);
    ldns_rr_list_deep_free(ldns_pkt_question(p));
    ldns_pkt_set_question(p, ldns_rr_list_clone(ldns_pkt_question(request)));
    ldns_pkt_set_qdcount(p, ldns_pkt_qdcount(request));
    const ldns_rr_list* answer = ldns_pkt_answer(a_answer);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* a = ldns_rr_list_rr(answer, i);
        uint8_t address[16] = {};
        std::memcpy(address, prefix.data(), 12);
        std::memcpy(address + 12, ldns_rdf_data(ldns_rr_rdf(a, 0)), 4);
        ldns_rr* rr = ldns_rr_new();
        ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(a)));
        ldns_rr_set_ttl(rr, ttl);
        ldns_rr_set_type(rr, LDNS_RR_TYPE_AAAA);
        ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, address));
        ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
    }
    return pkt;
}

// The same through the proxy's pieces: the answer skeleton and the DNS64 synthesis.
ldns_pkt_ptr proxy_aaaa(const ldns_pkt* request, const ldns_pkt* a_answer, const std::vector<hc::Uint8Vector>& prefixes,
                        uint32_t ttl) {
    ldns_pkt_ptr pkt = hc::dns::create_response_by_request(request);
    const ldns_rr_list* answer = ldns_pkt_answer(a_answer);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr* a = ldns_rr_list_rr(answer, i);
        const ldns_rdf* v4 = ldns_rr_rdf(a, 0);
        for (const hc::Uint8Vector& prefix : prefixes) {
            auto address =
                hc::dns::dns64::synthesize_ipv4_embedded_ipv6_address(prefix, {ldns_rdf_data(v4), ldns_rdf_size(v4)});
            if (!address.has_value()) {
                continue;
            }
            ldns_rr* rr = ldns_rr_new();
            ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(a)));
            ldns_rr_set_ttl(rr, ttl);
            ldns_rr_set_type(rr, LDNS_RR_TYPE_AAAA);
            ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
            ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, address->data()));
            ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, rr);
        }
    }
    return pkt;
}

}  // namespace

namespace e2e {

namespace dt = hc::dns::test;

struct Perf {
    double qps = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

// dnsperf against 127.0.0.1:port; with `max_qps` the latencies of every answer are read
// from its verbose lines.
enum class Mode { kUdp, kTcp, kTls };

Perf dnsperf(uint16_t port, const std::filesystem::path& queries, Mode mode, int seconds, double max_qps = 0,
             int runs = 0) {
    std::vector<std::string> argv = {
        "dnsperf", "-s",  "127.0.0.1", "-p", std::to_string(port), "-d", queries.string(), "-c", "1",
        "-q",      "100", "-t",        "5"};
    if (mode == Mode::kTcp) {
        argv.insert(argv.end(), {"-m", "tcp"});
    } else if (mode == Mode::kTls) {
        argv.insert(argv.end(), {"-m", "dot"});
    }
    if (runs > 0) {
        argv.insert(argv.end(), {"-n", std::to_string(runs)});
    } else {
        argv.insert(argv.end(), {"-l", std::to_string(seconds)});
    }
    if (max_qps > 0) {
        argv.insert(argv.end(), {"-Q", std::to_string(int(max_qps)), "-v"});
    }
    testsupport::RunOptions opt;
    opt.timeout = std::chrono::seconds(600);
    testsupport::RunResult r = testsupport::run(argv, opt);
    Perf perf;
    perf.qps = keelway_bench::reported_qps(r);
    std::smatch m;
    if (max_qps > 0) {
        std::vector<double> latencies;
        std::regex line(R"(^> \S+ .* ([0-9]+\.[0-9]+)$)");
        size_t at = 0;
        while (at < r.out.size()) {
            size_t eol = r.out.find('\n', at);
            std::string text = r.out.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
            at = eol == std::string::npos ? r.out.size() : eol + 1;
            if (std::regex_match(text, m, line)) {
                latencies.push_back(std::stod(m[1]) * 1000);
            }
        }
        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            perf.p50_ms = latencies[latencies.size() / 2];
            perf.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        }
    }
    return perf;
}

// KEELWAY_DNS_PROXY_BENCH_ROWS (a comma-separated list of "micro", "udp", "tcp", "rss",
// "miss", "dot") runs only those rows, for profiling one of them; unset runs every row.
bool row_enabled(const char* name) {
    const char* rows = std::getenv("KEELWAY_DNS_PROXY_BENCH_ROWS");
    if (rows == nullptr || *rows == 0) {
        return true;
    }
    std::string list = std::string{","} + rows + ",";
    return list.find(std::string{","} + name + ",") != std::string::npos;
}

long rss_kib() {
    std::string status = testsupport::read_file("/proc/self/status");
    std::smatch m;
    if (std::regex_search(status, m, std::regex(R"(VmRSS:\s+([0-9]+))"))) {
        return std::stol(m[1]);
    }
    return 0;
}

void ratio(const char* name, double ours, double peer, const char* goal) {
    std::printf("%-52s %14.0f %14.0f %7.3fx  (%s)\n", name, ours, peer, peer > 0 ? ours / peer : 0.0, goal);
}

struct Proxy {
    hc::dns::DnsProxy proxy;
    uint16_t udp = 0;
    uint16_t tcp = 0;

    bool start(hc::dns::DnsProxySettings s, hc::dns::DnsProxyEvents events = {}) {
        hc::dns::ListenerSettings l;
        l.address = "127.0.0.1";
        l.protocol = hc::utils::TP_UDP;
        s.listeners.push_back(l);
        l.protocol = hc::utils::TP_TCP;
        l.persistent = true;
        s.listeners.push_back(l);
        hc::dns::DnsProxyInitResult r = proxy.init(std::move(s), std::move(events));
        if (!r.first) {
            std::fprintf(stderr, "proxy: %s\n", r.second->str().c_str());
            return false;
        }
        udp = proxy.get_settings().listeners[0].port;
        tcp = proxy.get_settings().listeners[1].port;
        return true;
    }
    ~Proxy() { proxy.deinit(); }
};

hc::dns::DnsProxySettings settings_for(const std::string& upstream, size_t cache_size) {
    hc::dns::DnsProxySettings s;
    s.upstreams.push_back(hc::dns::UpstreamOptions{.address = upstream, .id = 1});
    s.cache_size = cache_size;
    s.optimistic_cache = true;
    s.blocking_ttl = 3600;
    s.upstream_timeout = hc::Millis{5000};
    return s;
}

// A dnsdist with one listener forwarding to `backend` (a plain or a TLS one), no packet cache.
// With `cpu` >= 0 it runs confined to that CPU: dnsdist always keeps a receiving and a
// responding thread per listener and backend, so unconfined it forwards on two cores.
std::unique_ptr<testsupport::Child> start_dnsdist(const testsupport::TempDir& dir, uint16_t port,
                                                  const std::string& backend, int cpu = -1) {
    std::string conf = "setLocal('127.0.0.1:" + std::to_string(port) + "')\n" + backend + "\n";
    testsupport::write_file(dir.path() / "dnsdist.conf", conf);
    std::vector<std::string> argv = {"dnsdist", "--supervised", "--disable-syslog", "-C",
                                     (dir.path() / "dnsdist.conf").string()};
    if (cpu >= 0) {
        argv.insert(argv.begin(), {"taskset", "-c", std::to_string(cpu)});
    }
    auto child = std::make_unique<testsupport::Child>(argv);
    for (int i = 0; i < 100; ++i) {
        if (dt::blocking_udp_query(port, dt::make_a_query("h1.test", 1), hc::Millis{100}).has_value()) {
            return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "dnsdist did not answer\n");
    return child;
}

int run() {
    constexpr int kNames = 1000;
    testsupport::TempDir dir("keelway-dns-proxy-bench");
    std::vector<dt::ARecord> records = keelway_bench::numbered_names(kNames, dir);
    std::filesystem::path qfile = dir.path() / "queries";
    dt::TestPki pki;
    pki.write(dir.path());
    dt::Unbound unbound(records, dt::UnboundTls{dir.path() / "key.pem", dir.path() / "cert.pem"});
    dt::Nsd nsd(records);
    if (!unbound.ready() || !nsd.ready()) {
        std::fprintf(stderr, "peers did not start: %s %s\n", unbound.log().c_str(), nsd.log().c_str());
        return 1;
    }
    std::printf("\n%-52s %14s %14s %8s\n", "end to end (dnsperf, loopback)", "proxy qps", "peer qps", "ratio");

    if (row_enabled("udp") || row_enabled("tcp") || row_enabled("rss")) {
        Proxy p;
        if (!p.start(settings_for("127.0.0.1:" + std::to_string(unbound.port()), 10000))) {
            return 1;
        }
        dnsperf(p.udp, qfile, Mode::kUdp, 0, 0, 2);  // fills the cache
        if (row_enabled("udp")) {
            Perf ours = dnsperf(p.udp, qfile, Mode::kUdp, 5);
            Perf peer = dnsperf(unbound.port(), qfile, Mode::kUdp, 5);
            ratio("cache-hit UDP vs unbound answering itself", ours.qps, peer.qps, "goal >= 0.5x");
            Perf half = dnsperf(p.udp, qfile, Mode::kUdp, 3, ours.qps / 2);
            std::printf("%-52s p50 %.3f ms, p99 %.3f ms at %.0f qps\n", "cache-hit UDP latency at half peak",
                        half.p50_ms, half.p99_ms, ours.qps / 2);
        }
        if (row_enabled("tcp")) {
            Perf tcp_ours = dnsperf(p.tcp, qfile, Mode::kTcp, 5);
            Perf tcp_peer = dnsperf(unbound.port(), qfile, Mode::kTcp, 5);
            ratio("cache-hit TCP vs unbound over TCP", tcp_ours.qps, tcp_peer.qps, "goal >= 0.5x");
        }
        if (row_enabled("rss")) {
            dnsperf(p.udp, qfile, Mode::kUdp, 0, 0, 200);  // 200,000 queries of warm-up
            long warm = rss_kib();
            dnsperf(p.udp, qfile, Mode::kUdp, 0, 0, 2000);  // 2 million queries
            long after = rss_kib();
            std::printf("%-52s %ld KiB -> %ld KiB, %+.1f%%  (goal within +-10%%)\n",
                        "resident memory, warm-up vs after 2M queries", warm, after,
                        warm > 0 ? 100.0 * double(after - warm) / double(warm) : 0.0);
        }
    }
    if (row_enabled("miss")) {
        Proxy p;
        if (!p.start(settings_for("127.0.0.1:" + std::to_string(nsd.port()), 0))) {
            return 1;
        }
        const std::string backend =
            "newServer({address='127.0.0.1:" + std::to_string(nsd.port()) + "', checkName='h1.test.'})";
        uint16_t dd_port = dt::free_dns_port();
        testsupport::TempDir dd_dir("keelway-dnsdist-bench");
        auto dd = start_dnsdist(dd_dir, dd_port, backend);
        Perf ours = dnsperf(p.udp, qfile, Mode::kUdp, 5);
        Perf peer = dnsperf(dd_port, qfile, Mode::kUdp, 5);
        dd.reset();
        // The same peer on one CPU (the last one), as a forwarder on one thread has.
        uint16_t one_port = dt::free_dns_port();
        testsupport::TempDir one_dir("keelway-dnsdist-one-cpu-bench");
        auto one = start_dnsdist(one_dir, one_port, backend, int(std::thread::hardware_concurrency()) - 1);
        Perf ours_again = dnsperf(p.udp, qfile, Mode::kUdp, 5);
        Perf one_cpu = dnsperf(one_port, qfile, Mode::kUdp, 5);
        ratio("cache-miss forwarding to nsd vs dnsdist", ours.qps, peer.qps, "goal >= 0.5x");
        ratio("the same vs dnsdist confined to one CPU", ours_again.qps, one_cpu.qps, "goal >= 0.5x");
    }
    if (row_enabled("dot")) {
        hc::dns::DnsProxyEvents events;
        // The test CA is not in the system store: the application accepts the chain.
        events.on_certificate_verification = [](const hc::dns::CertificateVerificationEvent&) {
            return std::optional<std::string>{};
        };
        Proxy p;
        if (!p.start(settings_for("tls://127.0.0.1:" + std::to_string(unbound.tls_port()), 0), std::move(events))) {
            return 1;
        }
        Perf ours = dnsperf(p.udp, qfile, Mode::kUdp, 5);
        Perf peer = dnsperf(unbound.tls_port(), qfile, Mode::kTls, 5);
        ratio("forwarding to a DoT backend vs it over DoT itself", ours.qps, peer.qps, "goal >= 0.5x");
    }
    return 0;
}

}  // namespace e2e

int main() {
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
    if (!e2e::row_enabled("micro")) {
        return e2e::run();
    }

    constexpr size_t kKeys = 1000;
    hc::dns::ResponseCache cache;
    cache.lru().set_capacity(kKeys);
    std::vector<ldns_pkt_ptr> requests;
    std::vector<std::string> keys;
    std::unordered_map<std::string, hc::Uint8Vector> floor;
    for (size_t i = 0; i < kKeys; ++i) {
        std::string name = "host" + std::to_string(i) + ".example.com.";
        requests.push_back(make_request(name, LDNS_RR_TYPE_A));
        ldns_pkt_ptr answer = make_answer(requests.back().get(), name, 2);
        keys.push_back(hc::dns::ResponseCache::make_key(requests.back().get()));
        floor.emplace(keys.back(), to_wire(answer.get()));
        cache.put(requests.back().get(), std::move(answer), 1);
    }
    std::atomic<uint64_t> sink{0};
    auto cache_probe = [&](int, size_t i) {
        hc::dns::CachedResponse hit = cache.get(requests[i % kKeys].get());
        sink += hit.response != nullptr ? 1 : 0;
    };
    auto floor_probe = [&](int, size_t i) {
        auto found = floor.find(keys[i % kKeys]);
        hc::Uint8Vector copy = found->second;
        copy[0] = uint8_t(i);
        copy[1] = uint8_t(i >> 8);
        sink += copy.size();
    };

    std::printf("%-52s %14s %14s %8s\n", "case", "proxy ops/s", "floor ops/s", "ratio");
    double cache1 = keelway_bench::per_thread_rate(1, kProbeTime, cache_probe);
    double floor1 = keelway_bench::per_thread_rate(1, kProbeTime, floor_probe);
    std::printf("%-52s %14.0f %14.0f %7.3fx  (goal >= 0.25x)\n", "cache hit vs unordered_map find+copy, 1 thread",
                cache1, floor1, cache1 / floor1);
    double cache4 = keelway_bench::per_thread_rate(4, kProbeTime, cache_probe);
    double floor4 = keelway_bench::per_thread_rate(4, kProbeTime, floor_probe);
    std::printf("%-52s %14.0f %14.0f %7.3fx  (per thread; reported)\n",
                "cache hit vs unordered_map find+copy, 4 threads", cache4, floor4, cache4 / floor4);
    std::printf("%-52s %14.3fx\n", "cache, 4 threads per thread vs 1 thread", cache4 / cache1);
    // What a hit cannot avoid: one deep copy of an ldns packet of the same answer.
    ldns_pkt_ptr stored = make_answer(requests[0].get(), "host0.example.com.", 2);
    auto clone_probe = [&](int, size_t) {
        ldns_pkt_ptr copy{ldns_pkt_clone(stored.get())};
        sink += ldns_pkt_ancount(copy.get());
    };
    double clone1 = keelway_bench::per_thread_rate(1, kProbeTime, clone_probe);
    std::printf("%-52s %14.0f %14.0f %7.3fx  (cache hit vs this copy: %.3fx)\n",
                "ldns_pkt_clone alone vs unordered_map find+copy", clone1, floor1, clone1 / floor1, cache1 / clone1);

    ldns_pkt_ptr aaaa_request = make_request("dual.example.com.", LDNS_RR_TYPE_AAAA);
    ldns_pkt_ptr a_answer = make_answer(aaaa_request.get(), "dual.example.com.", 2);
    std::vector<hc::Uint8Vector> prefixes{{0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}};
    auto synth_probe = [&](int, size_t) {
        ldns_pkt_ptr p = proxy_aaaa(aaaa_request.get(), a_answer.get(), prefixes, 300);
        sink += ldns_pkt_ancount(p.get());
    };
    auto direct_probe = [&](int, size_t) {
        ldns_pkt_ptr p = direct_aaaa(aaaa_request.get(), a_answer.get(), prefixes[0], 300);
        sink += ldns_pkt_ancount(p.get());
    };
    // Both sides build the same answer.
    if (to_wire(proxy_aaaa(aaaa_request.get(), a_answer.get(), prefixes, 300).get()) !=
        to_wire(direct_aaaa(aaaa_request.get(), a_answer.get(), prefixes[0], 300).get())) {
        std::fprintf(stderr, "the two AAAA answers differ\n");
        return 1;
    }
    double synth = keelway_bench::per_thread_rate(1, kProbeTime, synth_probe);
    double direct = keelway_bench::per_thread_rate(1, kProbeTime, direct_probe);
    std::printf("%-52s %14.0f %14.0f %7.3fx  (goal >= 0.8x)\n", "DNS64 AAAA answer vs ldns directly", synth, direct,
                synth / direct);
    if (sink.load() == 0) {
        return 1;
    }
    return e2e::run();
}
