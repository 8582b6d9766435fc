// dnsperf, the peer of the DNS benchmarks: the rate it reports, and the names it asks for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "keelway/dns/tests/support/dns_servers.h"
#include "tests/support/test_support.h"

namespace keelway_bench {

// The queries per second a dnsperf run reports, or 0, with (the start of) its output
// printed, when it reports none.
inline double reported_qps(const testsupport::RunResult& r) {
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) {
        return std::stod(m[1]);
    }
    std::fprintf(stderr, "dnsperf: %s%s\n", r.out.substr(0, 2000).c_str(), r.err.c_str());
    std::fflush(stderr);
    return 0;
}

// `count` names h0.test, h1.test, ... with addresses in 192.0.2.0/24; dnsperf's query
// file asking each of them is written into dir as "queries".
inline std::vector<hc::dns::test::ARecord> numbered_names(int count, const testsupport::TempDir& dir) {
    std::vector<hc::dns::test::ARecord> records;
    std::string queries;
    for (int i = 0; i < count; ++i) {
        records.push_back({"h" + std::to_string(i) + ".test", "192.0.2." + std::to_string(1 + i % 250)});
        queries += "h" + std::to_string(i) + ".test A\n";
    }
    testsupport::write_file(dir.path() / "queries", queries);
    return records;
}

// Runs dnsperf against 127.0.0.1:port with `options` (mode, clients, queries under way,
// how long), its query file (a.test A) written into dir; the queries per second it
// reports, or 0, with its output printed, when it reports none.
inline double dnsperf_rate(uint16_t port, const std::vector<std::string>& options, const testsupport::TempDir& dir) {
    testsupport::write_file(dir / "queries", "a.test A\n");
    std::vector<std::string> argv = {"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-d", (dir / "queries").string()});
    return reported_qps(testsupport::run(argv));
}

}  // namespace keelway_bench
