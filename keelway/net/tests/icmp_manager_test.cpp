/*
 * Checks how ICMP echo replies are matched to registered requests, and the report made when no
 * answer comes in time. The fixture runs the manager's calls on the loop thread and brings their
 * results back to the test. Registration gives 0 for success and 1 for a duplicate request or an
 * unmatched reply, and matching may rewrite the sequence number in the reply. Reports arrive on
 * the loop thread, so they are collected under a mutex.
 */
#include "keelway/net/icmp_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "keelway/common/common_utils.h"
#include "log_capture.h"
#include "test_support.h"
#include "net_test_support.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

struct Reports {
    std::mutex mutex;
    std::vector<std::pair<int64_t, IcmpEchoReply>> got;
    static void handler(void* arg, const IcmpEchoReply& reply) {
        auto* self = static_cast<Reports*>(arg);
        std::scoped_lock lock(self->mutex);
        // Stamped on arrival, so the timing test measures when the report was made and not when
        // its polling noticed it.
        self->got.emplace_back(monotonic_time_ns(), reply);
    }
    size_t size() {
        std::scoped_lock lock(mutex);
        return got.size();
    }
};

class IcmpManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The optional second setting is left unset; the timing test below relies on the resulting
        // timeout being three seconds.
        loop_.run([this] { manager_.init({loop_.get(), std::nullopt}, {Reports::handler, &reports_}); });
    }
    void TearDown() override {
        // Also runs after a test that has called deinit itself, so a second deinit must do no
        // harm.
        loop_.run([this] { manager_.deinit(); });
    }
    int request(const char* peer, uint16_t id, uint16_t seqno) {
        return loop_.get<int>([&] { return manager_.register_request({SocketAddress{peer, 0}, id, seqno, 64, 84}); });
    }
    std::pair<int, IcmpEchoReply> reply(const char* peer, uint16_t id, uint16_t seqno, uint8_t type) {
        // The reply is returned along with the result because register_reply may change its
        // sequence number in place.
        return loop_.get<std::pair<int, IcmpEchoReply>>([&] {
            IcmpEchoReply r{SocketAddress{peer, 0}, id, seqno, type, 0};
            int result = manager_.register_reply(r);
            return std::make_pair(result, r);
        });
    }

    // Members are destroyed in reverse order, reports_ first, while the loop still exists. The
    // deinit in TearDown comes earlier and ends the use of the pointer to reports_.
    test::LoopThread loop_;
    IcmpManager manager_;
    Reports reports_;
};

bool logged(const test::LogCapture& log, std::string_view text) {
    for (const auto& [level, line] : log.lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(IcmpManagerTest, DuplicateRequestIsRefused) {
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    test::LogCapture log;
    EXPECT_EQ(request("192.0.2.1", 5, 1), 0);
    // The first request is still unanswered, so the same identifier and sequence number are
    // refused.
    EXPECT_EQ(request("192.0.2.1", 5, 1), 1);
    EXPECT_TRUE(logged(log, "ICMP register_request: [") && logged(log, "Such request is already in progress"));
    EXPECT_EQ(request("192.0.2.1", 5, 2), 0);  // another sequence number
    EXPECT_EQ(request("192.0.2.9", 6, 1), 0);  // another identifier
}

TEST_F(IcmpManagerTest, MatchingTable) {
    struct Case {
        const char* peer;
        uint16_t seqno;
        uint8_t type;
        int result;
        // Expected in the reply afterwards. A match by age puts the request's own number here (99
        // becomes 1), while a miss leaves the reply as it was (77 stays 77).
        uint16_t seqno_after;
    };
    // Requests 1, 2, 3 of identifier 7 to each family's peer.
    const Case cases[] = {
        {"192.0.2.1", 99, 11, 0, 1},       // time exceeded: the oldest request, rewritten
        {"192.0.2.1", 3, 0, 0, 3},         // echo reply: exactly its request
        {"192.0.2.1", 3, 0, 1, 3},         // answered already
        {"2001:db8::1", 2, 129, 0, 2},     // IPv6 echo reply
        {"2001:db8::1", 77, 129, 1, 77},   // unknown sequence number
        {"2001:db8::1", 50, 1, 0, 3},      // IPv6 error answer: oldest left (1 and 2 gone)
        {"::ffff:192.0.2.1", 2, 0, 0, 2},  // a mapped peer: even type 0 is an error answer
    };
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    test::LogCapture log;
    for (uint16_t s : {1, 2, 3}) {
        ASSERT_EQ(request("192.0.2.1", 7, s), 0);
    }
    // The IPv6 cases share identifier 8, with requests 1, 2, 3; the mapped one identifier 9 with 2.
    for (uint16_t s : {1, 2, 3}) {
        ASSERT_EQ(request("2001:db8::1", 8, s), 0);
    }
    ASSERT_EQ(request("::ffff:192.0.2.1", 9, 2), 0);
    // Uses up IPv6 request 1. Row four then takes 2, so the later error answer finds 3 as the
    // oldest.
    ASSERT_EQ(reply("2001:db8::1", 8, 1, 129).first, 0);
    for (const Case& c : cases) {
        std::string_view peer{c.peer};
        // The mapped prefix is tested first because such an address contains a colon too and would
        // otherwise get identifier 8.
        uint16_t id = peer.find("::ffff") == 0 ? 9 : peer.find(':') != std::string_view::npos ? 8 : 7;
        auto [result, r] = reply(c.peer, id, c.seqno, c.type);
        EXPECT_EQ(result, c.result) << c.peer << " " << c.seqno;
        EXPECT_EQ(r.seqno, c.seqno_after) << c.peer << " " << c.seqno;
    }
    EXPECT_TRUE(logged(log, "There's no request with such sequence number"));
    // Identifier 1234 was never registered, which is logged differently from a known identifier
    // with an unknown sequence number.
    EXPECT_EQ(reply("192.0.2.1", 1234, 1, 0).first, 1);
    EXPECT_TRUE(logged(log, "There's no request with such ID"));
}

TEST_F(IcmpManagerTest, TimeoutReportComesWithinOneTickAfterTheTimeout) {
    // The time is taken on the loop thread right after registration, so the delay in returning to
    // the test thread is not counted.
    int64_t registered = loop_.get<int64_t>([this] {
        manager_.register_request({SocketAddress{"192.0.2.1", 0}, 3, 4, 64, 84});
        return monotonic_time_ns();
    });
    // Waiting up to 5 s exceeds the 3450 ms limit below, so a slightly late report fails there
    // with its measured time.
    ASSERT_TRUE(testsupport::wait_until([this] { return reports_.size() == 1; }, 5s, 10ms));
    std::scoped_lock lock(reports_.mutex);
    auto [at, report] = reports_.got[0];
    auto waited = std::chrono::nanoseconds(at - registered);
    EXPECT_GE(waited, 3000ms);
    EXPECT_LE(waited, 3300ms + 150ms);  // one 300 ms tick, and room for a busy machine
    EXPECT_EQ(report.type, ICMP_MANAGER_TIMEOUT_TYPE);
    EXPECT_EQ(report.code, 0);
    EXPECT_EQ(report.id, 3);
    EXPECT_EQ(report.seqno, 4);
    EXPECT_EQ(report.peer, SocketAddress("192.0.2.1", 0));
}

TEST_F(IcmpManagerTest, DeinitMakesNoReports) {
    EXPECT_EQ(request("192.0.2.1", 1, 1), 0);
    loop_.run([this] { manager_.deinit(); });
    // Longer than the 3000 ms timeout plus one 300 ms tick, so a request that survived deinit
    // would have been reported by now.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(reports_.size(), 0u);
}

}  // namespace
}  // namespace hc
