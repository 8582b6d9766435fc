// Matching requests with the filter engine beside the floor of a
// std::unordered_set<std::string> of the same names probed with every suffix of the
// requested name, in one run, printed as ratios: matches per second per thread for
// names that match nothing and names that match, with the list in memory and in a
// file, at 1, 4 and 8 threads; and the engine's heap per rule beside the set's per name.
// Goals: non-matching >= 0.1x the floor, matching >= 0.03x in memory and from a file,
// 8 threads >= 5x one thread, heap <= 0.3x.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "keelway/dns/dnsfilter/engine.h"
#include "keelway/dns/dnsfilter/tests/support/list_generator.h"
#include "bench_util.h"

namespace {

// How long each per-thread rate runs its probe.
constexpr std::chrono::milliseconds kProbeTime{700};
using namespace hc::dns::dnsfilter;
using hc::dns::DnsFilter;

size_t heap_in_use() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

bool floor_probe(const std::unordered_set<std::string>& set, const std::string& name) {
    std::string_view rest = name;
    while (true) {
        if (set.find(std::string{rest}) != set.end()) {
            return true;
        }
        size_t dot = rest.find('.');
        if (dot == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(dot + 1);
    }
}

}  // namespace

int main() {
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
    testlists::GeneratedList list = testlists::generate_list(100000);
    std::string path = "/tmp/dnsfilter-match-bench." + std::to_string(::getpid());
    std::ofstream(path, std::ios::binary) << list.text;

    std::vector<std::string> matching(list.names.begin(), list.names.end());
    std::vector<std::string> missing;
    for (size_t i = 0; i < 4096; ++i) {
        missing.push_back("www.nothing-" + std::to_string(i) + ".unlisted-example.org");
    }
    std::unordered_set<std::string> set(list.names.begin(), list.names.end());

    size_t before = heap_in_use();
    auto [file_engine, file_error] = DnsFilter::create({{{1, path, false, 0}}, 0});
    size_t engine_bytes = heap_in_use() - before;
    auto [memory_engine, memory_error] = DnsFilter::create({{{1, list.text, true, 0}}, 0});
    if (file_engine == nullptr || memory_engine == nullptr) {
        std::fprintf(stderr, "engine creation failed\n");
        return 1;
    }
    before = heap_in_use();
    auto copy = std::make_unique<std::unordered_set<std::string>>(list.names.begin(), list.names.end());
    size_t set_bytes = heap_in_use() - before;
    copy.reset();

    std::printf("%-40s %zu rules, %zu names\n", "generated list", list.rules, list.names.size());
    struct Kind {
        const char* what;
        const std::vector<std::string>* names;
        double goal;
    };
    for (const Kind& kind : {Kind{"non-matching", &missing, 0.1}, Kind{"matching", &matching, 0.03}}) {
        const std::vector<std::string>& names = *kind.names;
        double floor_one = 0;
        for (int threads : {1, 4, 8}) {
            double floor = keelway_bench::per_thread_rate(threads, kProbeTime,
                                                          [&](size_t i) { floor_probe(set, names[i % names.size()]); });
            if (threads == 1) {
                floor_one = floor;
            }
            for (auto [engine, where] : {std::pair{memory_engine, "in memory"}, std::pair{file_engine, "file"}}) {
                Engine* e = engine;
                double ours = keelway_bench::per_thread_rate(threads, kProbeTime, [&](size_t i) {
                    DnsFilter::match(e, {names[i % names.size()], 1});
                });
                static double ours_one[2];
                int slot = e == memory_engine ? 0 : 1;
                if (threads == 1) {
                    ours_one[slot] = ours;
                }
                // The floor's own scaling shows what the machine gave the threads in this run.
                std::printf(
                    "%-13s %-9s %d thr  ours %10.0f/s/thr  set floor %10.0f/s/thr  ratio %.3f (goal >= %.2f)"
                    "  scaling x%.1f (floor x%.1f)\n",
                    kind.what, where, threads, ours, floor, ours / floor, kind.goal, ours * threads / ours_one[slot],
                    floor * threads / floor_one);
            }
        }
    }
    {
        // Expressions without a literal long enough for the leftover index are tried
        // on every name (no goal; shows what the scan of such leftovers costs).
        std::string always;
        for (int i = 0; i < 1000; ++i) {
            always += "/a" + std::to_string(i % 10) + "[0-9]?\\.(x|y)" + std::to_string(i) + "/\n";
        }
        auto [engine, error] = DnsFilter::create({{{1, always, true, 0}}, 0});
        Engine* e = engine;
        double ours = keelway_bench::per_thread_rate(1, kProbeTime, [&](size_t i) {
            DnsFilter::match(e, {missing[i % missing.size()], 1});
        });
        std::printf("%-40s ours %10.0f/s/thr\n", "1000 expressions tried on every name", ours);
        DnsFilter::destroy(engine);
    }
    std::printf("%-40s ours %8.1f B/rule  name set %8.1f B/name  ratio %.2f (goal <= 0.3)\n", "heap (file list)",
                double(engine_bytes) / double(list.rules), double(set_bytes) / double(list.names.size()),
                (double(engine_bytes) / double(list.rules)) / (double(set_bytes) / double(list.names.size())));
    DnsFilter::destroy(file_engine);
    DnsFilter::destroy(memory_engine);
    ::unlink(path.c_str());
    return 0;
}
