// dnsperf, the peer of the DNS benchmarks: the rate it reports for A queries of a.test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace keelway_bench {

// Runs dnsperf against 127.0.0.1:port with `options` (mode, clients, queries under way,
// how long), its query file (a.test A) written into dir; the queries per second it
// reports, or 0, with its output printed, when it reports none.
inline double dnsperf_rate(uint16_t port, const std::vector<std::string>& options, const testsupport::TempDir& dir) {
    testsupport::write_file(dir / "queries", "a.test A\n");
    std::vector<std::string> argv = {"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-d", (dir / "queries").string()});
    testsupport::RunResult r = testsupport::run(argv);
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"(Queries per second:\s+([0-9.]+))"))) {
        std::fprintf(stderr, "dnsperf: %s%s\n", r.out.c_str(), r.err.c_str());
        return 0;
    }
    return std::stod(m[1]);
}

}  // namespace keelway_bench
