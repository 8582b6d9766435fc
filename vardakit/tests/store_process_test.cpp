// The store under several processes: concurrent writers, the directory lock
// held from outside, and writers killed at random points.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store.h"
#include "test_support.h"

using namespace vardakit;
using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

std::string helper() {
    return testsupport::built_program("vardakit_store_helper").string();
}

std::string idFor(int proc, int k) {
    char buf[32];
    snprintf(buf, sizeof buf, "own-%016x%04x", proc, k);
    return buf;
}

// Every listed profile has its engine file, ports are unique, ids are unique.
void expectConsistent(const fs::path& store, size_t expected = 0) {
    std::vector<Entry> entries;
    ASSERT_NO_THROW(entries = load(store));
    // Exactly a text that a whole manifest write produces.
    EXPECT_EQ(manifestText(entries), testsupport::read_file(store / "profiles.json"));
    if (expected) {
        EXPECT_EQ(entries.size(), expected);
    }
    std::set<long long> ports;
    std::set<std::string> ids;
    for (const auto& e : entries) {
        const std::string id = common::fieldString(e, "id");
        EXPECT_TRUE(ids.insert(id).second) << id;
        EXPECT_TRUE(ports.insert(common::fieldInt(e, "port")).second) << id;
        EXPECT_TRUE(fs::exists(store / (id + ".json"))) << id;
    }
}

}  // namespace

TEST(StoreProcesses, EightConcurrentWriters) {
    TempDir dir;
    const fs::path store = dir / "store";
    std::vector<std::unique_ptr<testsupport::Child>> children;
    for (int p = 0; p < 8; ++p) {
        std::vector<std::string> argv{helper(), "insert", store.string()};
        for (int k = 0; k < 4; ++k) argv.push_back(idFor(p, k));
        children.push_back(std::make_unique<testsupport::Child>(argv));
    }
    for (auto& c : children) {
        EXPECT_EQ(c->wait(), 0) << c->err();
        EXPECT_EQ(c->out(), "4\n");
    }
    expectConsistent(store, 32);
    std::set<long long> ports;
    for (const auto& e : load(store)) ports.insert(common::fieldInt(e, "port"));
    EXPECT_EQ(*ports.begin(), 23400);
    EXPECT_EQ(*ports.rbegin(), 23431);
}

TEST(StoreProcesses, WritersWaitForTheLockReadersDoNot) {
    VARDA_REQUIRE_PROGRAM("flock");
    TempDir dir;
    const fs::path store = dir / "store";
    ASSERT_EQ(testsupport::run({helper(), "insert", store.string(), idFor(1, 1)}).status, 0);
    const std::string before = testsupport::read_file(store / "profiles.json");

    // flock(1) on a descriptor that `sleep` alone keeps, so killing it frees the lock.
    testsupport::Child holder({"bash", "-c", "exec 9<\"$0\" && flock 9 && exec sleep 30", store.string()});
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        held = testsupport::run({"flock", "-n", store.string(), "true"}).status != 0;
        if (!held) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(held);

    testsupport::Child writer({helper(), "insert", store.string(), idFor(1, 2)});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(writer.running());
    EXPECT_EQ(testsupport::read_file(store / "profiles.json"), before);

    // A reader goes through while the lock is held.
    auto reader =
        testsupport::run({testsupport::built_program("vardakit").string(), "copy-json", store.string(), idFor(1, 1)},
                         testsupport::RunOptions{.timeout = 5s});
    EXPECT_EQ(reader.status, 0) << reader.err;
    EXPECT_EQ(reader.out, testsupport::read_file(store / (idFor(1, 1) + ".json")));

    holder.signal(SIGKILL);
    EXPECT_EQ(writer.wait(10s), 0) << writer.err();
    EXPECT_EQ(writer.out(), "1\n");
    expectConsistent(store, 2);
}

TEST(StoreProcesses, KilledWritersLeaveAnOldOrNewManifest) {
    TempDir dir;
    const fs::path store = dir / "store";
    ASSERT_EQ(testsupport::run({helper(), "churn", store.string(), "1"}).status, 0);
    std::mt19937 rng(20261219);
    std::uniform_int_distribution<int> delayUs(0, 6000);
    for (int round = 0; round < 200; ++round) {
        pid_t pid = fork();
        if (pid == 0) {
            execl(helper().c_str(), helper().c_str(), "churn", store.c_str(), "1000000", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        expectConsistent(store);
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round;
            break;
        }
    }
}
