#include "keelway/dns/upstream/upstream_utils.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/upstream/upstream_factory.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

size_t thread_count() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(dir);
    return n;
}

std::atomic<std::thread::id> g_body_thread;
std::atomic<bool> g_body_done{false};

coro::Task<Error<UpstreamUtilsError>> waiting_body(EventLoop& loop, UpstreamOptions options, Millis timeout,
                                                   bool ipv6_available, OnCertificateVerificationFn callback,
                                                   bool offline) {
    (void)callback;
    g_body_thread = std::this_thread::get_id();
    co_await test::sleep_for(loop, std::chrono::duration_cast<Micros>(timeout));
    g_body_done = true;
    co_return make_error(UUE_WRONG_ANSWER_COUNT,
                         options.address + (ipv6_available ? " v6" : " v4") + (offline ? " offline" : " online"));
}

class UpstreamTest : public ::testing::Test {
protected:
    void TearDown() override { set_upstream_test_body({}); }
};

TEST_F(UpstreamTest, BlocksOnAPrivateLoopAndReturnsTheBodysResult) {
    set_upstream_test_body(&waiting_body);
    // A first call lets the runtime start whatever threads of its own it keeps (a
    // sanitizer's, for one); after that every call must leave the count as it found it.
    UpstreamOptions warm_up;
    (void)test_upstream(warm_up, 1ms, true, {}, true);
    const size_t before = thread_count();
    for (int i = 0; i < 2; ++i) {
        g_body_done = false;
        UpstreamOptions options;
        options.address = "tls://dns.example";
        Error<UpstreamUtilsError> error = test_upstream(options, 200ms, i == 0, {}, i == 1);
        // The caller was blocked until the body ended, on another thread.
        EXPECT_TRUE(g_body_done.load());
        EXPECT_NE(g_body_thread.load(), std::this_thread::get_id());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), UUE_WRONG_ANSWER_COUNT);
        EXPECT_EQ(error->message(), i == 0 ? "tls://dns.example v6 online" : "tls://dns.example v4 offline");
        EXPECT_EQ(thread_count(), before);
    }
}

TEST_F(UpstreamTest, WithoutUpstreamKindsTheTestReportsAFactoryError) {
    UpstreamOptions options;
    options.address = "8.8.8.8";
    Error<UpstreamUtilsError> error = test_upstream(options, 0ms, true, {}, true);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), UUE_FACTORY_ERROR);
    EXPECT_EQ(code_text(error->code()), "Upstream factory error");
    EXPECT_EQ(error->message(), "upstream test not available yet");
}

TEST(UpstreamErrors, Texts) {
    EXPECT_EQ(code_text(UUE_EXCHANGE_ERROR), "Upstream exchange error");
    EXPECT_EQ(code_text(UUE_WRONG_ANSWER_COUNT), "DNS upstream returned reply with wrong number of answers");
}

}  // namespace
}  // namespace hc::dns
