// The device side's sockets against plain peers in the same run: a relay through two
// TcpSockets against a plain socket copy, TLS bulk through our filter against
// SSL_write/SSL_read over memory BIOs, UDP datagrams through UdpSocket against raw
// send/recv, and the idle cost of 1,000 socket timers on one manager. The ratios of
// each pair are printed at the end.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "keelway/common/common_utils.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/udp_socket.h"
#include "bench_util.h"
#include "loopback_relay.h"
#include "net_test_support.h"
#include "tls_filter.h"
#include "tls_test_peers.h"

namespace {

using namespace std::chrono_literals;
using hc::test::LoopThread;
using keelway_bench::sink;
using keelway_bench::source;

constexpr size_t RELAY_BYTES = size_t(256) << 20;

// User plus system time of the calling thread alone, in seconds. The benchmarks call it through
// loop.get so that it runs on the loop thread; called directly it would measure the benchmark's
// own thread.
double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Relay of a TcpSocket from the source to a TcpSocket towards the sink, with the
// back-pressure an owner applies: reading stops while the far side has no room.
struct Relay {
    hc::TcpSocket* in = nullptr;
    hc::TcpSocket* out = nullptr;
    // Set by pump() at the end of the input, and read by out_handler so that a later SENT or
    // WRITE_FLUSH event does not switch reading on again.
    bool in_eof = false;

    static void in_handler(void* arg, int what, void*) {
        auto* r = static_cast<Relay*>(arg);
        if (what == hc::TCP_SOCKET_EVENT_READABLE) {
            r->pump();
        }
    }
    static void out_handler(void* arg, int what, void*) {
        auto* r = static_cast<Relay*>(arg);
        // Resumed once half the room is back, so that reading is not switched per write.
        if ((what == hc::TCP_SOCKET_EVENT_SENT || what == hc::TCP_SOCKET_EVENT_WRITE_FLUSH) && !r->in_eof &&
            hc::tcp_socket_available_to_write(r->out) >= hc::TCP_SOCKET_MAX_PENDING_OUTPUT / 2 &&
            !hc::tcp_socket_is_read_enabled(r->in)) {
            // pump() is not called from here: copying goes on with the next READABLE event of
            // `in`. The test above skips the call when reading is already on.
            hc::tcp_socket_set_read_enabled(r->in, true);
        }
    }
    // Moves data until one side stops it. With nothing left to peek it returns and leaves reading
    // on, so the next READABLE event continues; with no room in `out` it falls out of the loop and
    // switches reading off, and out_handler undoes that once enough has been sent.
    void pump() {
        while (hc::tcp_socket_available_to_write(out) > 0) {
            hc::TcpSocketPeekResult p = hc::tcp_socket_peek(in);
            if (p.status == hc::TCP_SOCKET_PEEK_DATA) {
                // The bytes are handed over before they are drained, and the drain takes exactly
                // the size written, so the next peek starts at the first byte not yet relayed.
                hc::tcp_socket_write(out, p.data, p.size);
                hc::tcp_socket_drain(in, p.size);
                continue;
            }
            if (p.status == hc::TCP_SOCKET_PEEK_EOF) {
                in_eof = true;
                // Passes the end of the stream on as a half-close, after everything peeked before
                // it has been written, so that the sink can see its input end.
                hc::tcp_socket_shutdown_write(out);
            }
            return;
        }
        hc::tcp_socket_set_read_enabled(in, false);
    }
};

// Each iteration builds a fresh path: source thread to `src`, across loopback to relay.in, through
// pump() to relay.out, across loopback to `dst`, where this thread drains it. Setup and teardown
// fall inside the timed loop, as they do for the plain copy, and 256 MiB per iteration keeps their
// share small.
void BM_RelayTcpSocketPair(benchmark::State& state) {
    LoopThread loop;
    for (auto _ : state) {
        // Both relay sockets are connected ones, as an upstream's are.
        hc::test::RawListener front;
        hc::test::RawListener back;
        Relay relay;
        // The sockets belong to the loop, so they are created, connected, switched and destroyed
        // on its thread; this thread handles just the raw descriptors at the far ends.
        loop.run([&] {
            relay.in = hc::tcp_socket_create({loop.get(), {Relay::in_handler, &relay}, 0ms, nullptr, 0, "in"});
            relay.out = hc::tcp_socket_create({loop.get(), {Relay::out_handler, &relay}, 0ms, nullptr, 0, "out"});
            hc::SocketAddress source_side{"127.0.0.1", front.port()};
            hc::tcp_socket_connect(relay.in, {&source_side, nullptr, false, false});
            hc::SocketAddress sink_side{"127.0.0.1", back.port()};
            hc::tcp_socket_connect(relay.out, {&sink_side, nullptr, false, false});
        });
        int src = front.accept();
        int dst = back.accept();
        // Reading starts once both far ends have been accepted, and before the source begins to
        // write.
        loop.run([&] { hc::tcp_socket_set_read_enabled(relay.in, true); });
        std::thread writer = source(src, RELAY_BYTES);
        size_t got = sink(dst);
        writer.join();
        if (got != RELAY_BYTES) {
            state.SkipWithError("relay lost bytes");
        }
        // Both handlers hold the address of `relay`, so the sockets have to go before it leaves
        // scope at the end of the iteration.
        loop.run([&] {
            hc::tcp_socket_destroy(relay.in);
            hc::tcp_socket_destroy(relay.out);
        });
        ::close(src);
        ::close(dst);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * RELAY_BYTES));
}
BENCHMARK(BM_RelayTcpSocketPair)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayPlainCopy(benchmark::State& state) {
    keelway_bench::relay_plain_copy(state, RELAY_BYTES);
}
BENCHMARK(BM_RelayPlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// A client and a server TLS object with a completed handshake over memory BIOs.
struct TlsPair {
    hc::test::TestCert cert = hc::test::make_cert("localhost");
    bssl::UniquePtr<SSL_CTX> server_ctx{SSL_CTX_new(TLS_method())};
    bssl::UniquePtr<SSL_CTX> client_ctx{SSL_CTX_new(TLS_method())};
    // Plain pointers, because ownership can move: the destructor frees them unless the user has
    // taken them and set them to null, as BM_TlsBulkFilter does, and SSL_free does nothing with
    // null.
    SSL* client = nullptr;
    SSL* server = nullptr;

    TlsPair() {
        SSL_CTX_use_certificate(server_ctx.get(), cert.cert.get());
        SSL_CTX_use_PrivateKey(server_ctx.get(), cert.key.get());
        for (SSL_CTX* ctx : {server_ctx.get(), client_ctx.get()}) {
            SSL_CTX_set_strict_cipher_list(ctx, "TLS_AES_128_GCM_SHA256:ECDHE-ECDSA-AES128-GCM-SHA256");
        }
        client = SSL_new(client_ctx.get());
        server = SSL_new(server_ctx.get());
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        // The first BIO is the one the object reads from, the second the one it writes to.
        // SSL_set_bio takes ownership of both, so SSL_free releases them too.
        SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_bio(server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        // Each round lets the client go as far as it can, carries its output over, then does the
        // same for the server. A handshake call that stops for want of input is expected, so its
        // result is not looked at. The cap of 16 rounds ends the loop even if the handshake cannot
        // complete.
        for (int i = 0; i < 16 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
            SSL_do_handshake(client);
            move(client, server);
            SSL_do_handshake(server);
            move(server, client);
        }
    }
    ~TlsPair() {
        SSL_free(client);
        SSL_free(server);
    }
    // What `from` wrote, into the read BIO of `to`.
    static void move(SSL* from, SSL* to) {
        const uint8_t* data = nullptr;
        size_t len = 0;
        BIO* w = SSL_get_wbio(from);
        // BIO_mem_contents lends a pointer into the write BIO without consuming anything, so the
        // bytes are copied first and the BIO is emptied afterwards; resetting it earlier would
        // invalidate them.
        if (BIO_mem_contents(w, &data, &len) && len > 0) {
            BIO_write(SSL_get_rbio(to), data, int(len));
            BIO_reset(w);
        }
    }
};

constexpr size_t TLS_BYTES = size_t(64) << 20;

// Our filter on both ends of a libevent in-memory bufferevent pair.
struct FilterRun {
    bufferevent* client = nullptr;
    bufferevent* server = nullptr;
    // Bytes not yet given to the client filter. With `got` it yields the amount in flight,
    // (TLS_BYTES - left) - got. Both are touched on the loop thread alone and need no lock.
    size_t left = TLS_BYTES;
    size_t got = 0;
    // Set on the loop thread and polled by the benchmark thread, hence atomic.
    std::atomic_bool done{false};
    std::vector<char> chunk = std::vector<char>(1 << 16, 't');  // as the memory-BIO peer writes

    // At most 4 MiB in flight, whatever layer holds it.
    void more() {
        // With nothing received yet, 64 chunks of 64 KiB go out and the loop stops at exactly 4
        // MiB; each 64 KiB that on_read then counts makes room for one more chunk. The limit is
        // tested before a chunk is added, so the amount in flight can pass it by less than one
        // chunk.
        while (left > 0 && (TLS_BYTES - left) - got < (1 << 22)) {
            size_t n = std::min(left, chunk.size());
            left -= n;  // first: the write may call back into more()
            // The way tcp_socket_write hands its bytes to the filter.
            hc::bulk_add(bufferevent_get_output(client), chunk.data(), n);
        }
    }
    static void on_write(bufferevent*, void* arg) { static_cast<FilterRun*>(arg)->more(); }
    static void on_read(bufferevent* bev, void* arg) {
        auto* r = static_cast<FilterRun*>(arg);
        evbuffer* in = bufferevent_get_input(bev);
        r->got += evbuffer_get_length(in);
        evbuffer_drain(in, evbuffer_get_length(in));
        // By now `left` is 0, so the call to more() below adds nothing. The benchmark thread frees
        // the filters through loop.run, which gets its turn on this thread after this callback has
        // returned.
        if (r->got >= TLS_BYTES) {
            r->done = true;
        }
        r->more();
    }
};

// Pushes 64 MiB per iteration through the client filter, the bufferevent pair and the server
// filter, all on one loop thread. The first more() fills the window; after that on_read and
// on_write keep it full until `done` is set.
void BM_TlsBulkFilter(benchmark::State& state) {
    LoopThread loop;
    double loop_cpu = 0;
    for (auto _ : state) {
        // The handshake in TlsPair runs on the benchmark thread, so it adds to the wall time but
        // not to this CPU figure. Creating the filters is part of it, since that happens on the
        // loop.
        double cpu_before = loop.get<double>([] { return thread_cpu_seconds(); });
        TlsPair pair;
        FilterRun run;
        loop.run([&] {
            bufferevent* ends[2];
            // Deferred callbacks are run from the event loop and not from inside the call that
            // caused them, which keeps two ends living on one thread from nesting ever deeper into
            // each other.
            bufferevent_pair_new(hc::vpn_event_loop_get_base(loop.get()),
                                 BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS, ends);
            hc::TlsFilter* cf = nullptr;
            hc::TlsFilter* sf = nullptr;
            run.client = hc::tls_filter_new(ends[0], pair.client, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS, &cf);
            run.server = hc::tls_filter_new(ends[1], pair.server, BEV_OPT_CLOSE_ON_FREE | BEV_OPT_DEFER_CALLBACKS, &sf);
            pair.client = nullptr;  // the filters own them now
            pair.server = nullptr;
            bufferevent_setcb(run.server, FilterRun::on_read, nullptr, nullptr, &run);
            bufferevent_setcb(run.client, nullptr, FilterRun::on_write, nullptr, &run);
            bufferevent_enable(run.server, EV_READ);
            bufferevent_enable(run.client, EV_WRITE);
            // Nothing has been sent at this point, so the first window has to be started by hand.
            run.more();
        });
        while (!run.done) {
            // Sleeping keeps this thread from competing with the loop for a processor. It can
            // lengthen an iteration by roughly the sleep time.
            std::this_thread::sleep_for(100us);
        }
        loop_cpu += loop.get<double>([] { return thread_cpu_seconds(); }) - cpu_before;
        // Freed on the loop thread, while `run`, which the callbacks point to, is still in scope.
        loop.run([&] {
            bufferevent_free(run.client);
            bufferevent_free(run.server);
        });
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TLS_BYTES));
    // Bytes per second of the loop thread's own CPU: steadier than wall time on a busy machine.
    state.counters["bytes_per_cpu_second"] = double(state.iterations() * TLS_BYTES) / loop_cpu;
}
BENCHMARK(BM_TlsBulkFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes with SSL_write and SSL_read over the memory BIOs, no libevent.
void BM_TlsBulkMemoryBios(benchmark::State& state) {
    // The same 64 KiB writes as FilterRun's chunks, so both sides encrypt equal pieces: 1,024 of
    // them make up the 64 MiB.
    std::vector<char> chunk(1 << 16, 't');
    std::vector<char> out(1 << 16);
    for (auto _ : state) {
        TlsPair pair;
        size_t got = 0;
        for (size_t sent = 0; sent < TLS_BYTES; sent += chunk.size()) {
            SSL_write(pair.client, chunk.data(), int(chunk.size()));
            TlsPair::move(pair.client, pair.server);
            // One 64 KiB write is split into several TLS records and SSL_read returns no more than
            // one record's data at a time, so it is called until it reports nothing more. That
            // empties the BIO before the next write, and no more than one chunk is ever buffered.
            for (int n; (n = SSL_read(pair.server, out.data(), int(out.size()))) > 0;) {
                got += size_t(n);
            }
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * TLS_BYTES));
    state.counters["bytes_per_cpu_second"] =
        benchmark::Counter(double(TLS_BYTES), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TlsBulkMemoryBios)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int UDP_BATCH = 64;
// Has to stay a multiple of UDP_BATCH, because the sender checks the total between batches only:
// 200,000 / 64 is 3,125 full batches. With a remainder the last batch would send more than the
// items reported.
constexpr int UDP_DATAGRAMS = 200'000;
constexpr size_t UDP_SIZE = 512;

// A sender that waits for each batch to be taken, so that nothing is lost in the kernel.
// It sends from fd (bound already, so that a connected receiver can name it).
std::thread udp_sender(int fd, const hc::SocketAddress& to, std::atomic<int>& received) {
    // `to` is copied into the thread, while `received` is shared by reference and must outlive it;
    // both callers join the thread before their counter goes away.
    return std::thread([fd, to, &received] {
        ::connect(fd, to.c_sockaddr(), to.c_socklen());
        std::vector<char> payload(UDP_SIZE, 'u');
        for (int sent = 0; sent < UDP_DATAGRAMS;) {
            for (int i = 0; i < UDP_BATCH; ++i, ++sent) {
                ::send(fd, payload.data(), payload.size(), 0);
            }
            // No more than 64 datagrams, 32 KiB of payload, are outstanding at once. The wait has
            // no time limit, so the receiver has to count each datagram. When the last wait ends
            // all of them are counted, and joining the sender therefore means that receiving is
            // finished too.
            while (received.load() < sent) {
                std::this_thread::yield();
            }
        }
    });
}

// Port 0 lets the kernel pick a free port; callers read it back with local_sockaddr. The
// descriptor is the caller's to close.
int bound_udp_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    hc::SocketAddress any{"127.0.0.1", 0};
    ::bind(fd, any.c_sockaddr(), any.c_socklen());
    return fd;
}

struct UdpCounter {
    hc::UdpSocket* socket = nullptr;
    std::atomic<int> received{0};
    static void handler(void* arg, int what, void*) {
        auto* c = static_cast<UdpCounter*>(arg);
        if (what != hc::UDP_SOCKET_EVENT_READABLE) {
            return;
        }
        uint8_t buf[2048];
        // One READABLE event may stand for many datagrams, so the socket is read until it has none
        // left. The buffer is larger than UDP_SIZE, so no payload is cut.
        while (hc::udp_socket_recv(c->socket, buf, sizeof(buf)) > 0) {
            c->received.fetch_add(1, std::memory_order_release);
        }
    }
};

// Each side needs the other's address, which fixes the order: the sender's socket is bound first
// so that it can be named as the peer, then the UdpSocket is created and its own address read
// back, and then the sender starts.
void BM_UdpReceiveUdpSocket(benchmark::State& state) {
    LoopThread loop;
    for (auto _ : state) {
        int sender_fd = bound_udp_socket();
        UdpCounter counter;
        hc::SocketAddress ours;
        loop.run([&] {
            hc::UdpSocketParameters p;
            p.ev_loop = loop.get();
            p.handler = {UdpCounter::handler, &counter};
            p.peer = hc::local_sockaddr(sender_fd);
            p.tag = "bench";
            counter.socket = hc::udp_socket_create(p);
            ours = hc::local_sockaddr(hc::udp_socket_get_fd(counter.socket));
        });
        std::thread sender = udp_sender(sender_fd, ours, counter.received);
        sender.join();
        // Destroyed on its loop's thread and before `counter`, whose address the handler holds.
        loop.run([&] { hc::udp_socket_destroy(counter.socket); });
        ::close(sender_fd);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * UDP_DATAGRAMS);
}
BENCHMARK(BM_UdpReceiveUdpSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UdpReceiveRawLoop(benchmark::State& state) {
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        hc::SocketAddress any{"127.0.0.1", 0};
        ::bind(fd, any.c_sockaddr(), any.c_socklen());
        hc::SocketAddress ours = hc::local_sockaddr(fd);
        std::atomic<int> received{0};
        std::atomic_bool stop{false};
        std::thread receiver([&] {
            uint8_t buf[2048];
            pollfd p{fd, POLLIN, 0};
            while (!stop) {
                // The 10 ms limit makes the thread look at `stop` again when no more datagrams
                // come; without it the join below could wait forever. A timeout or an error goes
                // back to that check.
                if (::poll(&p, 1, 10) != 1) {
                    continue;
                }
                // MSG_DONTWAIT because the descriptor itself is blocking: the inner loop has to
                // end when the queue is empty, not sleep in recv.
                while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                    received.fetch_add(1, std::memory_order_release);
                }
            }
        });
        int sender_fd = bound_udp_socket();
        std::thread sender = udp_sender(sender_fd, ours, received);
        sender.join();
        // Set after the sender has been joined, when all its datagrams are counted, so stopping
        // loses none.
        stop = true;
        receiver.join();
        ::close(fd);
        ::close(sender_fd);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * UDP_DATAGRAMS);
}
BENCHMARK(BM_UdpReceiveRawLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU of the loop thread over one idle second with `range(0)` sockets whose 1 s idle
// timers share one manager's timer (ticks every 250 ms), beside a loop with none.
void BM_IdleSocketTimers(benchmark::State& state) {
    const int n = int(state.range(0));
    LoopThread loop;
    // Shared by all the sockets and destroyed after them in the same loop task, since they are
    // registered with it.
    hc::SocketManager* manager = hc::socket_manager_create();
    std::vector<hc::UdpSocket*> sockets;
    std::vector<int> peers;
    loop.run([&] {
        for (int i = 0; i < n; ++i) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            hc::SocketAddress any{"127.0.0.1", 0};
            ::bind(fd, any.c_sockaddr(), any.c_socklen());
            // Each socket gets a bound peer of its own that never sends, so no traffic wakes the
            // loop. With the peer's descriptor a socket costs two, about 2,000 for the run with
            // 1,000 sockets.
            peers.push_back(fd);
            hc::UdpSocketParameters p;
            p.ev_loop = loop.get();
            p.timeout = 1000ms;
            p.peer = hc::local_sockaddr(fd);
            p.socket_manager = manager;
            p.tag = "idle";
            sockets.push_back(hc::udp_socket_create(p));
        }
    });
    double cpu = 0;
    for (auto _ : state) {
        // Both readings are taken on the loop thread while this thread sleeps in between, so the
        // difference is what the loop used by itself, plus the small cost of asking.
        double before = loop.get<double>([] { return thread_cpu_seconds(); });
        std::this_thread::sleep_for(1s);
        cpu += loop.get<double>([] { return thread_cpu_seconds(); }) - before;
    }
    // Each iteration lasts about a second, so the mean per iteration is the use per second: 0.006
    // s of CPU over 3 iterations gives 2 ms/s.
    state.counters["loop_cpu_ms_per_s"] = 1000 * cpu / double(state.iterations());
    loop.run([&] {
        for (hc::UdpSocket* s : sockets) {
            hc::udp_socket_destroy(s);
        }
        hc::socket_manager_destroy(manager);
    });
    for (int fd : peers) {
        ::close(fd);
    }
}
// The fixed iteration count becomes part of the benchmark's name, which Finalize looks up as
// "/1000/iterations:3/real_time"; change one and the other has to follow. Arg(0) is the baseline
// without sockets.
BENCHMARK(BM_IdleSocketTimers)->Arg(1000)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects each run's rate and prints the pairs as ratios after the table.
class RatioReporter : public keelway_bench::RatioReporter {
public:
    // Prints after the base class has finished its table. The names must match the registered
    // ones, with the "/real_time" that UseRealTime adds. When a filter on the command line leaves
    // a benchmark out, the two lookups made here find nothing and their lines are skipped.
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("relay through a TcpSocket pair / plain socket copy (goal >= 0.8)", "BM_RelayTcpSocketPair/real_time",
              "BM_RelayPlainCopy/real_time");
        ratio("TLS bulk through our filter / SSL_write+SSL_read over memory BIOs (goal >= 0.7)",
              "BM_TlsBulkFilter/real_time", "BM_TlsBulkMemoryBios/real_time");
        auto ours = cpu_rates_.find("BM_TlsBulkFilter/real_time");
        auto peer = cpu_rates_.find("BM_TlsBulkMemoryBios/real_time");
        if (ours != cpu_rates_.end() && peer != cpu_rates_.end() && peer->second > 0) {
            std::printf("  the same per CPU second of the working thread: %.2fx\n", ours->second / peer->second);
        }
        ratio("UDP datagrams through UdpSocket / raw recv loop (goal >= 0.8)", "BM_UdpReceiveUdpSocket/real_time",
              "BM_UdpReceiveRawLoop/real_time");
        auto busy = cpu_.find("BM_IdleSocketTimers/1000/iterations:3/real_time");
        auto idle = cpu_.find("BM_IdleSocketTimers/0/iterations:3/real_time");
        if (busy != cpu_.end() && idle != cpu_.end()) {
            std::printf("idle loop CPU with 1000 socket timers: %.3f ms/s (no sockets: %.3f ms/s)\n", busy->second,
                        idle->second);
        }
    }

private:
    // Picks out the two counters the summary needs. Presence is tested first because `at` throws
    // for a missing counter. If a name is reported more than once, the last value stays.
    void keep(const Run& run) override {
        if (run.counters.count("bytes_per_cpu_second") != 0) {
            cpu_rates_[run.benchmark_name()] = double(run.counters.at("bytes_per_cpu_second"));
        }
        if (run.counters.count("loop_cpu_ms_per_s") != 0) {
            cpu_[run.benchmark_name()] = double(run.counters.at("loop_cpu_ms_per_s"));
        }
    }
    // Loop CPU in ms per second, by benchmark name; the map below holds the bytes_per_cpu_second
    // counter in the same way.
    std::map<std::string, double> cpu_;
    std::map<std::string, double> cpu_rates_;
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return keelway_bench::run_benchmarks(argc, argv, reporter);
}
