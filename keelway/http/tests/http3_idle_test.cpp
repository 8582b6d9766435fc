// An idle HTTP/3 client connection on the VPN event loop: its only timer comes
// from on_expiry_update, fires no earlier than asked and never spins.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <event2/event.h>

#include <thread>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/http/http3_session.h"
#include "quic_test_peer.h"

namespace hc::http {
namespace {

// Connects one client session to an example server, leaves it idle for ten seconds, and measures
// how often its timer fires and how much CPU time the loop thread uses. LoopClient joins the
// session to libevent: datagrams and timer expiries go into the session and are followed by a
// flush, while the session's callbacks send its output and re-arm the timer. The test thread
// dispatches start, polling, counter reset and stop to the loop and waits for them, reading the
// client's fields directly only once that thread is joined. CPU time is counted for the calling
// thread, so both readings must be taken on the loop.
uint64_t thread_cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
           static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// One client session driven by libevent events on the loop's base.
struct LoopClient {
    VpnEventLoop* loop = nullptr;
    uint16_t port = 0;
    std::unique_ptr<test::UdpSocket> socket;
    std::unique_ptr<Http3Client> client;
    event* read_event = nullptr;
    event* timer = nullptr;
    // Absolute time on quic_timestamp's clock; a timer callback that runs before it counts as
    // early.
    uint64_t deadline_ns = 0;
    bool handshake = false;
    size_t timer_fires = 0;
    size_t early_fires = 0;
    uint64_t cpu_start_us = 0;
    uint64_t cpu_us = 0;
    bool failed = false;

    void arm(uint64_t ns) {
        deadline_ns = quic_timestamp() + ns;
        // Plain division would turn 1 ns into 0 us and fire ahead of deadline_ns; rounding up
        // gives 1 us.
        uint64_t us = (ns + 999) / 1000;  // never earlier than asked
        timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
        evtimer_add(timer, &tv);
    }
    void flush() {
        if (client->flush() != nullptr) {
            failed = true;
            return;
        }
        // Keeps a timer pending even when the session has asked for none. The 1 ms floor stops
        // this fallback from firing again at once if the probe timeout is 0.
        if (!evtimer_pending(timer, nullptr)) {
            arm(std::max<uint64_t>(client->probe_timeout(), 1'000'000));
        }
    }
    static void on_timer(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
        auto* self = static_cast<LoopClient*>(arg);
        ++self->timer_fires;
        // Checked before handle_expiry, because a new expiry update would move deadline_ns.
        if (quic_timestamp() < self->deadline_ns) {
            ++self->early_fires;
        }
        if (self->client->handle_expiry() != nullptr) {
            self->failed = true;
        }
        self->flush();
    }
    static void on_read(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
        auto* self = static_cast<LoopClient*>(arg);
        std::vector<uint8_t> data;
        sockaddr_storage from{};
        socklen_t from_len = 0;
        // Empties the socket first, so that one flush answers the whole batch.
        while (self->socket->receive(data, from, from_len)) {
            QuicNetworkPath path{self->socket->local(), self->socket->local_len(),
                                 reinterpret_cast<const sockaddr*>(&from), from_len};
            if (self->client->input(path, data) != nullptr) {
                self->failed = true;
            }
        }
        self->flush();
    }

    // The socket and timer must exist before connect, whose callbacks may use them. The callbacks
    // leave client alone, as it stays null until connect has returned.
    void start() {
        socket = std::make_unique<test::UdpSocket>();
        event_base* base = vpn_event_loop_get_base(loop);
        timer = evtimer_new(base, on_timer, this);
        read_event = event_new(base, socket->fd(), EV_READ | EV_PERSIST, on_read, this);
        event_add(read_event, nullptr);
        Http3ClientCallbacks cbs;
        cbs.arg = this;
        cbs.on_handshake_completed = [](void* arg) { static_cast<LoopClient*>(arg)->handshake = true; };
        cbs.on_output = [](void* arg, const QuicNetworkPath& path, const uint8_t* data, size_t length) {
            static_cast<LoopClient*>(arg)->socket->send_to(path.remote, path.remote_len, data, length);
        };
        cbs.on_expiry_update = [](void* arg, uint64_t ns) {
            auto* self = static_cast<LoopClient*>(arg);
            evtimer_del(self->timer);
            self->arm(ns);
        };
        sockaddr_in server = test::loopback(port);
        QuicNetworkPath path{socket->local(), socket->local_len(), reinterpret_cast<const sockaddr*>(&server),
                             sizeof(server)};
        auto r = Http3Client::connect({}, cbs, path, test::client_ssl(tls::CHROME));
        if (r.has_error()) {
            failed = true;
            return;
        }
        client = std::move(r.value());
        flush();
    }
    // The session goes first, since its teardown can still send through the socket or touch the
    // timer. The read event is freed before the socket it watches.
    void stop() {
        client.reset();
        event_free(read_event);
        event_free(timer);
        socket.reset();
    }
};

TEST(Http3Idle, IdleConnectionCostsAlmostNoCpu) {
    VARDA_REQUIRE_PROGRAM("gtlsserver");
    test::ExampleServer server;
    VpnEventLoop* loop = vpn_event_loop_create();
    ASSERT_NE(loop, nullptr);
    std::thread runner([loop] { vpn_event_loop_run(loop); });
    LoopClient c;
    c.loop = loop;
    c.port = server.port();
    auto on_loop = [&](void (*fn)(void*)) { ASSERT_TRUE(vpn_event_loop_dispatch_sync(loop, fn, &c)); };
    on_loop([](void* arg) { static_cast<LoopClient*>(arg)->start(); });
    // A failure ends the wait too; the expectations at the end tell it from a finished handshake.
    ASSERT_TRUE(testsupport::wait_until([&] {
        bool done = false;
        struct Probe {
            LoopClient* c;
            bool* done;
        } probe{&c, &done};
        vpn_event_loop_dispatch_sync(
            loop,
            [](void* arg) {
                auto* p = static_cast<Probe*>(arg);
                *p->done = p->c->handshake || p->c->failed;
            },
            &probe);
        return done;
    }));
    // Let the handshake's last acknowledgements settle, then measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Restarts timer_fires for the idle period, while early_fires keeps counting from the start of
    // the connection.
    on_loop([](void* arg) {
        auto* self = static_cast<LoopClient*>(arg);
        self->timer_fires = 0;
        self->cpu_start_us = thread_cpu_us();
    });
    std::this_thread::sleep_for(std::chrono::seconds(10));
    on_loop([](void* arg) {
        auto* self = static_cast<LoopClient*>(arg);
        // Read before stop(), so the teardown is not measured.
        self->cpu_us = thread_cpu_us() - self->cpu_start_us;
        self->stop();
    });
    vpn_event_loop_stop(loop);
    runner.join();
    vpn_event_loop_destroy(loop);
    RecordProperty("timer_fires", static_cast<int>(c.timer_fires));
    RecordProperty("cpu_us", static_cast<int>(c.cpu_us));
    EXPECT_TRUE(c.handshake);
    EXPECT_FALSE(c.failed);
    EXPECT_EQ(c.early_fires, 0U);
    // A spinning timer would fire thousands of times and burn seconds.
    EXPECT_LE(c.timer_fires, 20U);
    // 200 ms over ten seconds is 2% of one core.
    EXPECT_LT(c.cpu_us, 200'000U);
}

}  // namespace
}  // namespace hc::http
