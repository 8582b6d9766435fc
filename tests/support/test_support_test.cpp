#include "test_support.h"

#include <sys/stat.h>

using namespace testsupport;

TEST(TestSupport, RunCapturesOutputStatusAndInput) {
    auto r = run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.input = "hello"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "err\n");
}

TEST(TestSupport, RunTimesOut) {
    auto r = run({"sleep", "10"}, {.timeout = std::chrono::milliseconds(100)});
    EXPECT_EQ(r.status, -1);
}

TEST(TestSupport, ChildAndPortWaiting) {
    VARDA_REQUIRE_PROGRAM("socat");
    uint16_t port = free_port();
    Child c({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "EXEC:cat"});
    EXPECT_TRUE(wait_for_port(port));
    c.signal(SIGTERM);
    EXPECT_NE(c.wait(), -1);
}

TEST(TestSupport, TempDirIsRemoved) {
    std::filesystem::path p;
    {
        TempDir d;
        p = d.path();
        write_file(d / "f", "x");
        EXPECT_EQ(read_file(d / "f"), "x");
    }
    EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(TestSupport, NetNsRunsInsideNamespace) {
    VARDA_REQUIRE_ROOT();
    NetNs ns("sup");
    auto r = ns.sh("ip -o link show | wc -l");
    EXPECT_EQ(r.out, "1\n");  // only lo
}

TEST(TestSupport, PathsPointIntoThisTree) {
    EXPECT_TRUE(std::filesystem::exists(source_dir() / "tests" / "support" / "test_support.h"));
    EXPECT_TRUE(std::filesystem::exists(built_program("test_support_test").parent_path()));
    EXPECT_TRUE(std::filesystem::exists(build_dir() / "CMakeCache.txt"));
}
