// The parser and the pattern helpers share only read-only expressions: many threads
// may parse at once, the first of them building the shared cleaning expressions.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "keelway/common/text_utils.h"
#include "keelway/dns/dnsfilter/rule_parser.h"
#include "keelway/dns/dnsfilter/tests/support/list_generator.h"

namespace hc::dns::dnsfilter {
namespace {

// The views point into `list.text`, so the list has to stay unchanged until the threads are
// joined.
TEST(ParseRuleThreads, ManyThreadsParseTheSameList) {
    testlists::GeneratedList list = testlists::generate_list(2000, 7);
    std::vector<std::string_view> lines;
    // The callback is a plain lambda without captures, so the vector travels through the `void*`
    // argument.
    utils::for_each_line(
        std::string_view{list.text},
        [](uint32_t, std::string_view line, void* arg) {
            static_cast<std::vector<std::string_view>*>(arg)->push_back(line);
            return true;
        },
        &lines);
    std::atomic<size_t> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&lines, &total, t] {
            size_t rules = 0;
            for (size_t i = 0; i < lines.size(); ++i) {
                // Each thread starts 97 lines further on, so the threads work on different lines
                // at the same time. The modulo wraps around, so each still parses the full list
                // once.
                std::string_view line = lines[(i + size_t(t) * 97) % lines.size()];
                if (std::optional<ParsedRule> rule = parse_rule(line, nullptr)) {
                    ++rules;
                    (void)pattern_shortcuts(rule->rule.text);
                }
            }
            total += rules;
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Any rule lost or gained in one thread shifts the sum away from eight times the generator's
    // own count.
    EXPECT_EQ(total.load(), 8 * list.rules);
}

}  // namespace
}  // namespace hc::dns::dnsfilter
