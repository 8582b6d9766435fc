// Eight threads match one engine whose lists are mostly expression leftovers, each
// thread with its own candidate buffers: every answer equals the one-thread answer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/dnsfilter/engine.h"

namespace hc::dns::dnsfilter {
namespace {

// The list id is joined to the text, so equal rules from different lists stay distinct. Order is
// kept, and the comparisons below therefore check it too.
std::vector<std::string> texts(const std::vector<DnsFilter::Rule>& rules) {
    std::vector<std::string> out;
    for (const DnsFilter::Rule& r : rules) {
        out.push_back(r.text + "@" + std::to_string(r.filter_id));
    }
    return out;
}

TEST(LeftoverIndexThreadsTest, ConcurrentMatchesAgreeWithOneThread) {
    std::string first;
    std::string second;
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) {
        std::string n = std::to_string(i);
        first += "/^ad" + n + "[0-9]?\\.track/\n";
        first += "/(cdn|img)" + n + "\\.example$/\n";
        second += "ab*x" + n + "*\n";
        second += "/^[a-z]+" + n + "?\\.net/\n";
        // For i = 15 this is ad157.tracker.test, which the rules for 15 and for 157 both match.
        // The fourth name of each round matches none.
        names.push_back("ad" + n + "7.tracker.test");
        names.push_back("cdn" + n + ".example");
        names.push_back("abc.x" + n + ".net");
        names.push_back("www" + n + ".nothing.org");
    }
    Engine* engine = Engine::create({{{1, first, true, 0}, {2, second, true, 0}}, 0}).first;
    ASSERT_NE(engine, nullptr);
    std::vector<std::vector<std::string>> expected;
    size_t matched = 0;
    for (const std::string& name : names) {
        expected.push_back(texts(Engine::match(engine, {name, 1})));
        matched += expected.back().empty() ? 0 : 1;
    }
    EXPECT_GT(matched, names.size() / 2);

    std::vector<std::thread> threads;
    // Each thread writes only its own slot and the vector is not resized, so no lock is needed.
    std::vector<size_t> wrong(8, 0);
    for (size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < 4 * names.size(); ++k) {
                // 7 shares no factor with the 800 names, so 3200 steps visit each name four times,
                // and t * 131 gives every thread a different start.
                size_t i = (k * 7 + t * 131) % names.size();
                if (texts(Engine::match(engine, {names[i], 1})) != expected[i]) {
                    ++wrong[t];
                }
            }
        });
    }
    // Joining must come before the counters are read and the engine is destroyed, because the
    // threads use both by reference.
    for (std::thread& th : threads) {
        th.join();
    }
    for (size_t t = 0; t < 8; ++t) {
        EXPECT_EQ(wrong[t], 0U) << "thread " << t;
    }
    Engine::destroy(engine);
}

}  // namespace
}  // namespace hc::dns::dnsfilter
