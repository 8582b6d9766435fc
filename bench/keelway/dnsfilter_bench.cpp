// Loading filter lists beside the floor of reading the same file line by line into a
// std::unordered_set<std::string> of its names, in one run, printed as ratios: the
// parser's line rate, the full load (both passes, expressions compiled) and the heap
// the tables keep per rule. Goals: load time at most 4x the floor's, table memory at
// most 0.3x the set's heap bytes per name, and the same for 20- and 200-byte names.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>

#include "bench_util.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/dnsfilter/filter.h"
#include "keelway/dns/dnsfilter/rule_parser.h"
#include "keelway/dns/dnsfilter/tests/support/list_generator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace hc::dns::dnsfilter;

using keelway_bench::seconds_since;

size_t heap_in_use() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::string write_list(const std::string& name, const std::string& text) {
    std::string path = std::string{"/tmp/"} + name + "." + std::to_string(::getpid());
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path;
}

// The name a line stands for, cut out cheaply: what a plain set of names would hold.
std::string_view name_of(std::string_view line) {
    if (line.starts_with("@@")) {
        line.remove_prefix(2);
    }
    if (line.starts_with("||")) {
        line.remove_prefix(2);
    }
    if (size_t blank = line.find(' '); blank != std::string_view::npos) {
        line.remove_prefix(blank + 1);
    }
    return line.substr(0, line.find_first_of("^$"));
}

double floor_load(const std::string& path, size_t& names) {
    Clock::time_point start = Clock::now();
    std::ifstream in(path);
    std::unordered_set<std::string> set;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = hc::utils::trim(line);
        if (l.empty() || l.front() == '!' || l.front() == '#') {
            continue;
        }
        set.emplace(name_of(l));
    }
    names = set.size();
    return seconds_since(start);
}

double our_load(const std::string& path, uint64_t& used) {
    Clock::time_point start = Clock::now();
    Filter filter;
    LoadResult r = filter.load({1, path, false, 0}, 0);
    used = r.used;
    return seconds_since(start);
}

double parse_rate(const std::string& text, size_t& rules) {
    struct Count {
        size_t lines = 0;
        size_t rules = 0;
    } count;
    Clock::time_point start = Clock::now();
    hc::utils::for_each_line(
        std::string_view{text},
        [](uint32_t, std::string_view line, void* arg) {
            auto& c = *static_cast<Count*>(arg);
            ++c.lines;
            c.rules += parse_rule(line, nullptr).has_value() ? 1 : 0;
            return true;
        },
        &count);
    rules = count.rules;
    return double(count.lines) / seconds_since(start);
}

// Heap kept by a loaded filter per rule, and by a set of the same names per name.
std::pair<double, double> memory_per_rule(const testlists::GeneratedList& list) {
    size_t before = heap_in_use();
    auto filter = std::make_unique<Filter>();
    filter->load({1, list.text, true, 0}, 0);
    size_t with_text = heap_in_use();
    // the in-memory list keeps its text in `data`; only the tables count
    size_t tables = with_text - before - filter->data.capacity() - 1;
    filter.reset();
    before = heap_in_use();
    auto set = std::make_unique<std::unordered_set<std::string>>();
    for (const std::string& name : list.names) {
        set->insert(name);
    }
    size_t set_bytes = heap_in_use() - before;
    return {double(tables) / double(list.rules), double(set_bytes) / double(list.names.size())};
}

}  // namespace

int main() {
    hc::Logger::set_default_level(hc::LOG_LEVEL_WARN);
    std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
    testlists::GeneratedList list = testlists::generate_list(100000);
    std::string path = write_list("dnsfilter-bench", list.text);

    double rate = 0;
    size_t rules = 0;
    for (int round = 0; round < 3; ++round) {
        rate += parse_rate(list.text, rules) / 3;
    }
    std::printf("%-44s %12.0f lines/s (%zu rules)\n", "parse_rule, generated 100k-rule list", rate, rules);

    size_t names = 0;
    uint64_t used = 0;
    floor_load(path, names);
    our_load(path, used);
    double ours = 0;
    double peer = 0;
    for (int round = 0; round < 5; ++round) {  // alternating, so load changes hit both
        ours += our_load(path, used) / 5;
        peer += floor_load(path, names) / 5;
    }
    std::printf("%-44s ours %8.1f ms  %-24s %8.1f ms  ratio %.2f (goal <= 4)\n", "load 100k rules from a file",
                ours * 1e3, "getline into a name set", peer * 1e3, ours / peer);
    std::printf("%-44s %8.1f bytes/rule (cost model)\n", "", double(used) / double(list.rules));

    auto [mixed_tables, mixed_set] = memory_per_rule(list);
    std::printf("%-44s ours %8.1f B/rule  %-24s %8.1f B/name  ratio %.2f\n", "heap, generated mixed list", mixed_tables,
                "name set", mixed_set, mixed_tables / mixed_set);
    for (size_t length : {size_t(20), size_t(200)}) {
        testlists::GeneratedList domains = testlists::generate_domain_list(100000, length);
        auto [tables, set] = memory_per_rule(domains);
        char what[64];
        std::snprintf(what, sizeof(what), "heap, 100k domain rules of %zu bytes", length);
        std::printf("%-44s ours %8.1f B/rule  %-24s %8.1f B/name  ratio %.2f (goal <= 0.3)\n", what, tables, "name set",
                    set, tables / set);
    }
    ::unlink(path.c_str());
    return 0;
}
