// What the settings readers' benchmarks share: the general keys every sample settings
// file starts with, and the measurement of a reader against toml++ parsing the same text
// alone.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "keelway/common/toml.h"

namespace keelway_bench {

inline constexpr const char* kGeneralSettings = R"(loglevel = "info"
vpn_mode = "general"
killswitch_enabled = true
killswitch_allow_ports = [53, 67]
post_quantum_group_enabled = true
exclusions_tcp_early_ack_enabled = false
exclusions_preresolve_enabled = true
exclusions_preresolve_max_queries = 50
exclusions_scannable_ports = "443,80,8080,8008,853"
)";

// Reads of `text` by `read` (which returns how much it read, so that the work is kept)
// against toml++ parsing it alone, best of ten slices each; printed as a ratio.
template <typename Read>
void reader_against_toml(const char* what, const std::string& text, Read read, double goal) {
    size_t sink = 0;
    auto [ours, peer] = best_rates(
        10, 4000, [&] { sink += read(text); },
        [&] {
            toml::table root = toml::parse(text);
            sink += root.size();
        });
    print_ratio(what, ours, peer, "toml++ parsing alone", goal);
    if (sink == 0) {
        std::printf("(nothing read)\n");
    }
}

}  // namespace keelway_bench
