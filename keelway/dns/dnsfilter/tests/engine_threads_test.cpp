// Many threads match one engine while another thread keeps rewriting its list file:
// every request sees either the old or the new list, and reloads never race reads.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/dnsfilter/engine.h"
#include "test_support.h"

namespace hc::dns::dnsfilter {
namespace {

TEST(EngineThreadsTest, EightThreadsMatchWhileTheFileChanges) {
    testsupport::TempDir dir{"engine-threads"};
    std::string path = (dir / "list.txt").string();
    // Each version replaces the file at once, and the rules the readers expect keep
    // their line positions, so a read racing a replacement still finds its rule.
    std::string next = (dir / "next.txt").string();
    auto write_version = [&](int v) {
        testsupport::write_file(dir / "next.txt",
                                "||ads.test^\n*tracker*\n10.0.0.0/8\n||v" + std::to_string(v) + ".test^\n");
        timespec times[2] = {{1700000000 + v, 0}, {1700000000 + v, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
        ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
    };
    write_version(0);
    auto [engine, error] = DnsFilter::create({{{1, path, false, 0}, {2, "||mem.test^\n", true, 0}}, 0});
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(error, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 400; ++i) {
                auto ads = DnsFilter::match(engine, {"x.ads.test", 1});
                auto tracker = DnsFilter::match(engine, {"a-tracker-b.org", 1});
                auto net = DnsFilter::match(engine, {"10.1.2.3", 1});
                auto mem = DnsFilter::match(engine, {"mem.test", 1});
                // A file replaced again right after its reload contributes nothing to
                // that one request; it never gives a wrong rule.
                bool wrong = ads.size() > 1 || tracker.size() > 1 || net.size() > 1 || mem.size() != 1 ||
                             mem[0].filter_id != 2 || (!ads.empty() && ads[0].text != "||ads.test^") ||
                             (!tracker.empty() && tracker[0].text != "*tracker*") ||
                             (!net.empty() && net[0].text != "10.0.0.0/8");
                if (wrong) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    std::atomic<int> last{0};
    std::thread writer([&] {
        for (int v = 1; v <= 40 && !stop.load(); ++v) {
            write_version(v);
            last = v;
            DnsFilter::match(engine, {"ads.test", 1});
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    stop = true;
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    // Once the file stays put every list answers in full again.
    EXPECT_EQ(DnsFilter::match(engine, {"x.ads.test", 1}).size(), 1U);
    EXPECT_EQ(DnsFilter::match(engine, {"v" + std::to_string(last.load()) + ".test", 1}).size(), 1U);
    DnsFilter::destroy(engine);
}

}  // namespace
}  // namespace hc::dns::dnsfilter
