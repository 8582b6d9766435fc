/*
 * Drives a FakeUpstream on its own loop thread and checks which events it raises, in what order
 * and in which loop turn. Each test makes its calls inside a task on that loop, the upstream
 * reports through a static callback that appends to one shared list, and the test then compares a
 * copy of the list. Openings, and closes requested as async, are expected only after the calling
 * task has returned, while a plain close is expected inside the call. A session has to be open
 * before a connection can be.
 */
#include "keelway/vpn/fake_upstream.h"

#include <netinet/in.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/net/vpn_client.h"
#include "net_test_support.h"

namespace hc {
namespace {

using Event = std::pair<ServerEvent, uint64_t>;

class FakeUpstreamTest : public testing::Test {
protected:
    void SetUp() override {
        client_.ev_loop = loop_.get();
        loop_.run([&] { upstream_.init(&client_, {&FakeUpstreamTest::on_event, this}); });
    }
    // Runs after every test, including those that never opened a session or already closed it.
    // Closing events raised here still reach events_, since the members outlive this call.
    void TearDown() override {
        loop_.run([&] { upstream_.close_session(); });
    }

    // Reads the start of the event data as a 64-bit connection id, so it fits only events whose
    // data begins with one; null data is recorded as NON_ID. The event is stored before on_opened_
    // runs, so whatever the hook triggers is listed after it.
    static void on_event(void* arg, ServerEvent what, void* data) {
        auto* self = static_cast<FakeUpstreamTest*>(arg);
        uint64_t id = data != nullptr ? *static_cast<uint64_t*>(data) : NON_ID;
        self->events_.push_back({what, id});
        if (self->on_opened_ && what == SERVER_EVENT_CONNECTION_OPENED) {
            self->on_opened_(id);
        }
    }

    // Runs fn on the loop and then lets the turn's posted tasks run.
    void run_turn(std::function<void()> fn) {
        loop_.run(std::move(fn));
        loop_.run([] {});
    }
    // Copies the list on the loop thread, where events_ is written, so the test thread never reads
    // it during an append.
    std::vector<Event> events() {
        std::vector<Event> out;
        loop_.run([&] { out = events_; });
        return out;
    }

    TunnelAddressPair pair_{SocketAddress("10.0.0.1", 1000), SocketAddress("192.0.2.1", 443)};
    test::LoopThread loop_;
    VpnClient client_;
    FakeUpstream upstream_{3};
    std::vector<Event> events_;
    std::function<void(uint64_t)> on_opened_;
};

TEST_F(FakeUpstreamTest, OpenConnectionBeforeSessionFails) {
    uint64_t id = 0;
    run_turn([&] { id = upstream_.open_connection(pair_, IPPROTO_TCP, "app"); });
    EXPECT_EQ(id, NON_ID);
    EXPECT_TRUE(events().empty());
}

TEST_F(FakeUpstreamTest, OpensAnnouncedTogetherAndBeforeCloses) {
    std::vector<uint64_t> ids;
    run_turn([&] {
        ASSERT_TRUE(upstream_.open_session());
        for (int i = 0; i < 3; ++i) {
            ids.push_back(upstream_.open_connection(pair_, IPPROTO_TCP, ""));
        }
        // Ids come from the session's counter.
        EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
        // Read directly rather than through events(), because this lambda is already on the loop
        // thread.
        EXPECT_TRUE(events_.empty());  // nothing inside the call
        upstream_.close_connection(ids[0], true, true);
        EXPECT_TRUE(events_.empty());
        ids.push_back(upstream_.open_connection(pair_, IPPROTO_TCP, ""));
    });
    auto got = events();
    ASSERT_EQ(got.size(), 4u);
    std::vector<uint64_t> opened;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].first, SERVER_EVENT_CONNECTION_OPENED);
        opened.push_back(got[i].second);
    }
    // Sorted because the order among the openings is not part of the check: ids 1 to 4 were handed
    // out, 1 was closed early, so 2, 3 and 4 remain.
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<uint64_t>{2, 3, 4}));
    // The async close comes after every opening; the closed connection was never opened.
    EXPECT_EQ(got[3], (Event{SERVER_EVENT_CONNECTION_CLOSED, 1}));
}

TEST_F(FakeUpstreamTest, CloseWithoutAsyncIsAnnouncedAtOnce) {
    run_turn([&] {
        upstream_.open_session();
        uint64_t id = upstream_.open_connection(pair_, IPPROTO_TCP, "");
        upstream_.close_connection(id, true, false);
        EXPECT_EQ(events_, (std::vector<Event>{{SERVER_EVENT_CONNECTION_CLOSED, id}}));
    });
    // Still one event after a further turn: the close also dropped the opening that was pending.
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(FakeUpstreamTest, NoDataIsEverCarried) {
    run_turn([&] {
        upstream_.open_session();
        uint64_t id = upstream_.open_connection(pair_, IPPROTO_TCP, "");
        const uint8_t byte = 1;
        EXPECT_EQ(upstream_.send(id, &byte, 1), -1);
        EXPECT_EQ(upstream_.send(77, &byte, 1), -1);
        EXPECT_EQ(upstream_.available_to_send(id), 0u);
        upstream_.consume(id, 1);
        upstream_.update_flow_control(id, {1, 1});
        upstream_.do_health_check();
        upstream_.cancel_health_check();
        IcmpEchoRequestEvent icmp;
        // A preset value that shows whether the call writes a result.
        icmp.result = 5;
        upstream_.on_icmp_request(icmp);
        EXPECT_EQ(icmp.result, 5);
        EXPECT_EQ(upstream_.get_connection_stats().rtt_us, 0u);
    });
    EXPECT_EQ(events().size(), 1u);  // the opening only
}

TEST_F(FakeUpstreamTest, CloseSessionAnnouncesUnannouncedConnectionsAndCancelsTheFlush) {
    // Uses loop_.run instead of run_turn so that the session closes in the same task as the opens,
    // before any flush can announce them.
    loop_.run([&] {
        upstream_.open_session();
        uint64_t a = upstream_.open_connection(pair_, IPPROTO_TCP, "");
        uint64_t b = upstream_.open_connection(pair_, IPPROTO_TCP, "");
        upstream_.close_connection(b, true, true);
        upstream_.close_session();
        std::vector<Event> got = events_;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<Event>{{SERVER_EVENT_CONNECTION_CLOSED, a}, {SERVER_EVENT_CONNECTION_CLOSED, b}}));
    });
    loop_.run([] {});
    EXPECT_EQ(events().size(), 2u);  // the flush never ran
    uint64_t id = 0;
    run_turn([&] { id = upstream_.open_connection(pair_, IPPROTO_TCP, ""); });
    EXPECT_EQ(id, NON_ID);
    // It can be opened again.
    run_turn([&] {
        upstream_.open_session();
        id = upstream_.open_connection(pair_, IPPROTO_TCP, "");
    });
    EXPECT_EQ(events().back(), (Event{SERVER_EVENT_CONNECTION_OPENED, id}));
}

TEST_F(FakeUpstreamTest, AsyncCloseFromTheOpenedHandlerRunsInALaterTask) {
    on_opened_ = [this](uint64_t id) { upstream_.close_connection(id, false, true); };
    uint64_t id = 0;
    run_turn([&] {
        upstream_.open_session();
        id = upstream_.open_connection(pair_, IPPROTO_TCP, "");
    });
    // run_turn's own extra turn delivers the opening, whose handler requests the close; this
    // further turn lets that close run.
    loop_.run([] {});
    EXPECT_EQ(events(),
              (std::vector<Event>{{SERVER_EVENT_CONNECTION_OPENED, id}, {SERVER_EVENT_CONNECTION_CLOSED, id}}));
}

}  // namespace
}  // namespace hc
