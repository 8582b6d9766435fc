// The DNS library's loop and sockets beside peers, in one run, printed as ratios:
//  - cross-thread submit drained per second vs a bare uv_async_t with a mutex-protected queue;
//  - UDP queries per second through AioSocket vs a blocking sendto/recv client (same unbound);
//  - TCP queries per second over one TcpStream with 100 in flight vs dnsperf -m tcp -c 1 (same unbound).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "bench_util.h"
#include "dnsperf.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/aio_socket.h"
#include "keelway/dns/net/dns_framing.h"
#include "keelway/dns/net/tcp_stream.h"
#include "keelway/dns/net/udp_socket.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hc::dns::EventLoop;

using keelway_bench::seconds_since;

using keelway_bench::print_ratio;

// ---- cross-thread submit -------------------------------------------------------------

double ours_submit(int count) {
    // The loop is already started when the clock starts, so the time covers submitting and
    // draining, not creating the loop.
    hc::dns::EventLoopPtr loop = EventLoop::create();
    loop->start();
    std::atomic<int> ran{0};
    std::promise<void> done;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        loop->submit([&] {
            // Just one callback sees ran reach count, so the promise is set once. count must be
            // positive, or nothing would ever set it.
            if (++ran == count) {
                done.set_value();
            }
        });
    }
    done.get_future().wait();
    // Taken before stop and join, which keeps shutdown out of the result.
    double rate = count / seconds_since(start);
    loop->stop();
    loop->join();
    return rate;
}

// The peer: a libuv loop whose async callback drains a mutex-protected queue.
struct BareAsyncLoop {
    uv_loop_t loop{};
    uv_async_t async{};
    // Guards queue and stop, which the submitting thread and the loop thread share.
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    std::thread thread;

    // The handle is initialised before the thread starts, because uv_async_send is the only libuv
    // call here that may be made from another thread while the loop runs.
    BareAsyncLoop() {
        uv_loop_init(&loop);
        async.data = this;
        uv_async_init(&loop, &async, [](uv_async_t* a) {
            auto* self = static_cast<BareAsyncLoop*>(a->data);
            std::deque<std::function<void()>> batch;
            bool stopping;
            {
                std::scoped_lock lock(self->mutex);
                // libuv may merge several sends into one callback, so each callback takes the
                // whole queue. Swapping it out lets the functions run without the lock, and
                // submit() is not held up by them.
                batch.swap(self->queue);
                stopping = self->stop;
            }
            for (auto& f : batch) {
                f();
            }
            // Checked after the batch, so work queued before the stop still runs. Closing the only
            // handle leaves uv_run nothing to wait for, and the thread ends.
            if (stopping) {
                uv_close(reinterpret_cast<uv_handle_t*>(a), nullptr);
            }
        });
        thread = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
    }
    ~BareAsyncLoop() {
        {
            std::scoped_lock lock(mutex);
            stop = true;
        }
        // Wakes the loop so that it sees stop. The join must come before uv_loop_close, which
        // fails with UV_EBUSY while a handle is open.
        uv_async_send(&async);
        thread.join();
        uv_loop_close(&loop);
    }
    void submit(std::function<void()> f) {
        std::scoped_lock lock(mutex);
        queue.push_back(std::move(f));
        uv_async_send(&async);
    }
};

double peer_submit(int count) {
    BareAsyncLoop loop;
    std::atomic<int> ran{0};
    std::promise<void> done;
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        loop.submit([&] {
            if (++ran == count) {
                done.set_value();
            }
        });
    }
    done.get_future().wait();
    // The return value is computed before the loop's destructor runs, so joining the thread is not
    // timed here either.
    return count / seconds_since(start);
}

// ---- UDP queries ---------------------------------------------------------------------

hc::coro::Task<int> udp_queries(EventLoop* loop, hc::SocketAddress server, int count) {
    auto aio = std::make_unique<hc::dns::AioSocket>(std::make_unique<hc::dns::UdpSocket>(
        hc::dns::SocketFactory::SocketParameters{}, hc::dns::Socket::PrepareFdCallback{}));
    hc::dns::AddressVariant peer = server;
    auto connect = aio->connect<hc::Error<hc::dns::SocketError>>({loop, peer, 2s});
    // A set error means the connection failed; the caller then gets 0 answers and so a rate of 0.
    if (co_await connect) {
        co_return 0;
    }
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        hc::Uint8Vector query = hc::dns::test::make_a_query("a.test", static_cast<uint16_t>(i));
        hc::dns::send_dns_packet(aio.get(), query);
        // The next query waits for this reply or for the 2 s timeout, so at most one is awaited at
        // a time. An error or an empty reply is not counted.
        hc::Result<hc::Uint8Vector, hc::dns::SocketError> reply = co_await hc::dns::receive_dns_packet(aio.get(), 2s);
        answered += reply.has_value() && !reply.value().empty();
    }
    co_return answered;
}

double ours_udp(EventLoop& loop, const hc::SocketAddress& server, int count) {
    auto start = Clock::now();
    // Blocks the calling thread until the coroutine ends, so it must not be called on the loop's
    // own thread. The time includes making and connecting the socket.
    int answered = hc::coro::to_future(loop, udp_queries(&loop, server, count)).get();
    return answered / seconds_since(start);
}

// The peer: one unconnected UDP socket, sendto then a blocking recv per query.
double peer_udp(uint16_t port, int count) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The same 2 s limit as in udp_queries, so a lost reply costs both sides about the same.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> reply(65535);
    auto start = Clock::now();
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        hc::Uint8Vector query = hc::dns::test::make_a_query("a.test", static_cast<uint16_t>(i));
        sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        // Adds 1 for a reply and 0 when recv times out with -1, so lost queries lower the rate.
        answered += recv(fd, reply.data(), reply.size(), 0) > 0;
    }
    double rate = answered / seconds_since(start);
    close(fd);
    return rate;
}

// ---- TCP queries, 100 in flight over one stream --------------------------------------

struct TcpPipeline {
    EventLoop* loop;
    std::unique_ptr<hc::dns::TcpStream> stream;
    hc::dns::TcpDnsBuffer buffer;
    // One packet with a fixed id serves for all sends: replies are counted, not matched to
    // queries.
    hc::Uint8Vector query = hc::dns::test::make_a_query("a.test", 1);
    // answered <= sent <= total should hold, and sent - answered is the number in flight, at most
    // 100. After the connect these change in the stream's callbacks.
    int sent = 0;
    int answered = 0;
    int total = 0;
    std::promise<void> done;

    void send_one() {
        ++sent;
        hc::dns::send_dns_packet(stream.get(), query);
    }
    static void on_connected(void* arg) {
        auto* self = static_cast<TcpPipeline*>(arg);
        // Fills the window: 100 queries for a total of 200000, but only 40 for a total of 40.
        for (int i = 0; i < 100 && self->sent < self->total; ++i) {
            self->send_one();
        }
    }
    static void on_read(void* arg, hc::Uint8View data) {
        auto* self = static_cast<TcpPipeline*>(arg);
        do {
            // TCP keeps no message borders, so one read may hold several replies or part of one.
            // store() hands back the bytes it did not take, and the loop goes on until none are
            // left.
            data = self->buffer.store(data);
            if (self->buffer.extract_packet().has_value()) {
                if (++self->answered == self->total) {
                    self->done.set_value();
                    return;
                }
                // Each reply releases one new query, which keeps 100 in flight until all are sent;
                // then the window drains.
                if (self->sent < self->total) {
                    self->send_one();
                }
            }
        } while (!data.empty());
    }
    static void on_close(void* arg, hc::Error<hc::dns::SocketError> error) {
        std::fprintf(stderr, "TCP pipeline closed: %s\n", error ? error->str().c_str() : "end of stream");
        // Wakes ours_tcp even though replies are missing; its rate then covers the answers
        // received so far.
        static_cast<TcpPipeline*>(arg)->done.set_value();
    }
};

double ours_tcp(EventLoop& loop, const hc::SocketAddress& server, int count) {
    TcpPipeline p;
    p.loop = &loop;
    p.total = count;
    hc::dns::AddressVariant peer = server;
    auto start = Clock::now();
    // The stream is made and connected on the loop's thread, where its callbacks also use it;
    // get() waits for that step to finish.
    loop.async<bool>(std::function<bool()>([&] {
            p.stream = std::make_unique<hc::dns::TcpStream>(hc::dns::SocketFactory::SocketParameters{},
                                                            hc::dns::Socket::PrepareFdCallback{});
            return p.stream->connect({&loop,
                                      peer,
                                      {&TcpPipeline::on_connected, &TcpPipeline::on_read, &TcpPipeline::on_close, &p},
                                      {}}) == nullptr;
        }))
        .get();
    p.done.get_future().wait();
    // Uses answered rather than count, so a connection that closes early does not count unanswered
    // queries.
    double rate = p.answered / seconds_since(start);
    // The callbacks hold a pointer to p, a local, so the stream is destroyed on the loop thread
    // before this function returns.
    loop.async<bool>(std::function<bool()>([&] {
            p.stream.reset();
            return true;
        }))
        .get();
    return rate;
}

double peer_dnsperf(uint16_t port, const testsupport::TempDir& dir) {
    // One connection with 100 outstanding queries mirrors TcpPipeline. This run is bounded by 5
    // seconds instead of a count, which is comparable because both sides report a rate.
    return keelway_bench::dnsperf_rate(port, {"-m", "tcp", "-c", "1", "-q", "100", "-l", "5"}, dir);
}

}  // namespace

int main() {
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                testsupport::read_file("/proc/loadavg").substr(0, 14).c_str());
    // Warm up both once, then measure.
    ours_submit(10'000);
    peer_submit(10'000);
    // Rounds alternate between ours and the peer, so a change in machine load hits both.
    double ours_rate = 0;
    double peer_rate = 0;
    for (int round = 0; round < 4; ++round) {
        // Adding a quarter of each round gives the mean of the four rates: 1.0, 1.2, 1.1 and 1.3
        // million give 1.15 million per second.
        ours_rate += ours_submit(200'000) / 4;
        peer_rate += peer_submit(200'000) / 4;
    }
    print_ratio("cross-thread submit, drained", ours_rate, peer_rate, "bare uv_async + queue");

    hc::dns::test::Unbound unbound(std::vector<hc::dns::test::ARecord>{{"a.test", "192.0.2.1"}});
    if (!unbound.ready()) {
        std::fprintf(stderr, "unbound did not start:\n%s\n", unbound.log().c_str());
        return 1;
    }
    hc::dns::EventLoopPtr loop = EventLoop::create();
    loop->start();
    // An unmeasured pass for each side, so the first measured round does not pay for a cold
    // server.
    ours_udp(*loop, unbound.address(), 1000);
    peer_udp(unbound.port(), 1000);
    ours_rate = 0;
    peer_rate = 0;
    for (int round = 0; round < 4; ++round) {
        ours_rate += ours_udp(*loop, unbound.address(), 5000) / 4;
        peer_rate += peer_udp(unbound.port(), 5000) / 4;
    }
    print_ratio("UDP queries, one at a time (unbound)", ours_rate, peer_rate, "blocking sendto/recv");

    testsupport::TempDir dir("keelway-dns-bench");
    double ours = ours_tcp(*loop, unbound.address(), 200'000);
    double peer = peer_dnsperf(unbound.port(), dir);
    print_ratio("TCP queries, 100 in flight (unbound)", ours, peer, "dnsperf -m tcp -c 1 -q 100");
    // Comes after ours_tcp, which needs the running loop to destroy its stream.
    loop->stop();
    loop->join();
    return 0;
}
