// The HTTP/2 endpoint upstream side by side with its bare counterpart, printed as
// ratios (higher is better for us), the upload ones as the median of three rounds:
// - one upload through a CONNECT stream (client, upstream, test endpoint, loopback
//   sink) against the same upload over a raw loopback TCP connection to the same sink;
// - the same upload through nghttpx in front of tinyproxy (reported, no goal);
// - with a client side that does not read, the largest unread buffer per stream (bound:
//   the stream window plus one 16 KiB frame);
// - heap per idle CONNECT stream of the upstream (goal at most 32 KiB).
//   h2_upstream_bench [upload MiB, default 256] [idle streams, default 500] [relay | nghttpx: only that relay]
#include <malloc.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "endpoint_client.h"
#include "keelway/common/logger.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/http2_upstream.h"
#include "keelway/vpn/upstream_multiplexer.h"
#include "keelway/vpn/vpn_records.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"
#include "tls_test_peers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t CHUNK = 16 * 1024;

using keelway_bench::seconds_since;
using Sink = keelway_bench::LoopbackSink;

double raw_upload(size_t bytes) {
    Sink sink(1);
    int fd = keelway_bench::connect_loopback(sink.port());
    std::string chunk(CHUNK, 'x');
    auto start = Clock::now();
    for (size_t left = bytes; left > 0;) {
        ssize_t n = ::write(fd, chunk.data(), std::min(left, CHUNK));
        if (n <= 0) {
            break;
        }
        left -= size_t(n);
    }
    ::close(fd);
    while (sink.finished.load() == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return double(bytes) / seconds_since(start);
}

// An upstream on its own loop with a client session around it.
struct Client {
    hc::test::LoopThread loop;
    hc::VpnClient vpn;
    std::unique_ptr<hc::Http2Upstream> up;
    std::atomic<bool> opened{false};
    std::atomic<size_t> connections_opened{0};
    uint64_t upload_id = hc::NON_ID;
    size_t left = 0;
    std::string chunk = std::string(CHUNK, 'x');

    explicit Client(const hc::vpn::test::TestEndpoint& endpoint)
        : Client(endpoint.options().host, endpoint.address(), endpoint.options().username,
                 endpoint.options().password) {}
    Client(const std::string& host, const hc::SocketAddress& address, const std::string& username,
           const std::string& password) {
        loop.run([&] {
            vpn.ev_loop = loop.get();
            keelway_bench::aim_at_endpoint(vpn, host, address, username, password);
            up = std::make_unique<hc::Http2Upstream>(hc::VpnUpstreamProtocolConfig{}, 1, &vpn,
                                                     hc::ServerHandler{&Client::on_event, this});
            up->open_session();
        });
        while (!opened.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Client() {
        loop.run([&] {
            up->close_session();
            up.reset();
        });
    }

    // Sending may report DATA_SENT at once: the nested call returns at once.
    bool pumping = false;
    void pump() {
        if (pumping) {
            return;
        }
        pumping = true;
        pump_once();
        pumping = false;
    }
    void pump_once() {
        while (left > 0 && upload_id != hc::NON_ID) {
            size_t room = up->available_to_send(upload_id);
            if (room == 0) {
                return;
            }
            size_t n = std::min({room, CHUNK, left});
            ssize_t sent = up->send(upload_id, reinterpret_cast<const uint8_t*>(chunk.data()), n);
            if (sent <= 0) {
                return;
            }
            left -= size_t(sent);
            if (left == 0) {
                up->shutdown_send(upload_id);
            }
        }
    }

    static void on_event(void* arg, hc::ServerEvent what, void* data) {
        auto* self = static_cast<Client*>(arg);
        switch (what) {
            case hc::SERVER_EVENT_SESSION_OPENED:
                self->opened = true;
                break;
            case hc::SERVER_EVENT_CONNECTION_OPENED:
                ++self->connections_opened;
                self->pump();
                break;
            case hc::SERVER_EVENT_DATA_SENT:
                self->pump();
                break;
            case hc::SERVER_EVENT_READ:
                static_cast<hc::ServerReadEvent*>(data)->result = int(static_cast<hc::ServerReadEvent*>(data)->length);
                break;
            default:
                break;
        }
    }
};

hc::vpn::test::TestEndpointOptions options() {
    hc::vpn::test::TestEndpointOptions o;
    o.username = "bench-" + std::to_string(::getpid());
    o.password = std::to_string(Clock::now().time_since_epoch().count());
    return o;
}

// One upload through a CONNECT stream of `c` to the sink.
double upload_through(Client& c, Sink& sink, size_t bytes) {
    auto start = Clock::now();
    c.loop.run([&] {
        c.left = bytes;
        c.upload_id = 1;
        c.up->open_child_connection(1, {hc::SocketAddress("127.0.0.1", 1), hc::SocketAddress("127.0.0.1", sink.port())},
                                    IPPROTO_TCP, "bench");
        c.up->update_flow_control(1, {65536, 131072});
    });
    auto deadline = start + std::chrono::minutes(5);
    // Until every byte arrived: a proxy in the path may hold the end of the stream back.
    while (sink.received.load() < bytes && sink.finished.load() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return sink.received.load() == bytes ? double(bytes) / seconds_since(start) : 0;
}

double relay_upload(size_t bytes) {
    hc::vpn::test::TestEndpoint endpoint(options());
    endpoint.start();
    Sink sink(1);
    Client c(endpoint);
    return upload_through(c, sink, bytes);
}

// The same upload through a general HTTP/2 proxy (nghttpx, given the test endpoint's
// windows) in front of an HTTP/1 proxy (tinyproxy); 0 when either cannot be started.
double nghttpx_relay_upload(size_t bytes) {
    namespace ts = ::testsupport;
    ts::TempDir dir("h2-bench-nghttpx");
    hc::test::TestCert ca = hc::test::make_cert("Bench CA");
    hc::test::TestCert leaf = hc::test::make_cert("endpoint.test", &ca, "DNS:endpoint.test");
    hc::test::write_pem(leaf, dir.path());
    uint16_t tiny_port = ts::free_port();
    ts::write_file(dir / "tinyproxy.conf",
                   "Port " + std::to_string(tiny_port) + "\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 16\n");
    ts::Child tinyproxy({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
    if (!ts::wait_for_port(tiny_port)) {
        return 0;
    }
    uint16_t port = ts::free_port();
    ts::Child nghttpx({"nghttpx", "--conf=/dev/null", "--http2-proxy", "--frontend=127.0.0.1," + std::to_string(port),
                       "--backend=127.0.0.1," + std::to_string(tiny_port), "--workers=1", "--no-ocsp",
                       "--frontend-http2-window-size=1M", "--frontend-http2-connection-window-size=8M",
                       "--errorlog-file=/dev/null", "--accesslog-file=/dev/null", (dir / "key.pem").string(),
                       (dir / "cert.pem").string()});
    if (!ts::wait_for_port(port)) {
        return 0;
    }
    Sink sink(1);
    Client c("endpoint.test", hc::SocketAddress("127.0.0.1", port), "bench", "bench");
    return upload_through(c, sink, bytes);
}

double heap_per_idle_stream(int streams) {
    hc::vpn::test::TestEndpoint endpoint(options());
    endpoint.start();
    Sink sink(streams);
    Client c(endpoint);
    size_t before = 0;
    size_t after = 0;
    c.loop.run([&] { before = mallinfo2().uordblks; });
    c.loop.run([&] {
        for (int i = 0; i < streams; ++i) {
            c.up->open_child_connection(
                uint64_t(100 + i), {hc::SocketAddress("127.0.0.1", 1), hc::SocketAddress("127.0.0.1", sink.port())},
                IPPROTO_TCP, "bench");
        }
    });
    while (c.connections_opened.load() < size_t(streams)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c.loop.run([&] { after = mallinfo2().uordblks; });
    c.loop.run([&] { c.up->close_session(); });
    // The endpoint's side runs in this process too: the figure covers both ends.
    return double(after > before ? after - before : 0) / streams;
}

// Downloads the client side does not read: the largest unread buffer of `streams`
// streams once the endpoint has sent all it may.
uint64_t stalled_reader_unread(int streams) {
    hc::vpn::test::TestEndpoint endpoint(options());
    endpoint.start();
    keelway_bench::LoopbackListener listener;
    std::vector<std::thread> writers;
    std::thread acceptor([&] {
        for (int i = 0; i < streams; ++i) {
            int fd = listener.accept(std::chrono::seconds(30));
            if (fd < 0) {
                return;
            }
            writers.emplace_back([fd] {
                timeval limit{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
                std::string block(65536, 's');
                for (int k = 0; k < 64; ++k) {
                    if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) {
                        break;
                    }
                }
                ::close(fd);
            });
        }
    });
    uint64_t largest = 0;
    {
        Client c(endpoint);
        c.loop.run([&] {
            for (int i = 0; i < streams; ++i) {
                c.up->open_child_connection(
                    uint64_t(100 + i),
                    {hc::SocketAddress("127.0.0.1", 1), hc::SocketAddress("127.0.0.1", listener.port())}, IPPROTO_TCP,
                    "bench");
            }
        });
        auto unread = [&] {
            uint64_t total = 0;
            uint64_t most = 0;
            c.loop.run([&] {
                for (int i = 0; i < streams; ++i) {
                    uint64_t n = c.up->unread_size(uint64_t(100 + i));
                    total += n;
                    most = std::max(most, n);
                }
            });
            return std::make_pair(total, most);
        };
        // Settled: nothing more arrived for half a second.
        auto deadline = Clock::now() + std::chrono::seconds(30);
        auto last = unread();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            auto now = unread();
            if ((now == last && now.first > 0) || Clock::now() > deadline) {
                largest = now.second;
                break;
            }
            last = now;
        }
    }
    acceptor.join();
    for (std::thread& t : writers) {
        t.join();
    }
    return largest;
}

// Many short uploads at once through the multiplexer: every connection sends 1 KiB
// and ends its side; done when the sink has read every connection to its end.
struct MuxClient {
    hc::test::LoopThread loop;
    hc::VpnClient vpn;
    std::unique_ptr<hc::UpstreamMultiplexer> mux;
    std::atomic<bool> opened{false};
    std::string payload = std::string(1024, 'y');

    static void on_event(void* arg, hc::ServerEvent what, void* data) {
        auto* self = static_cast<MuxClient*>(arg);
        if (what == hc::SERVER_EVENT_SESSION_OPENED) {
            self->opened = true;
        } else if (what == hc::SERVER_EVENT_CONNECTION_OPENED) {
            uint64_t id = *static_cast<uint64_t*>(data);
            self->mux->send(id, reinterpret_cast<const uint8_t*>(self->payload.data()), self->payload.size());
            self->mux->shutdown_send(id);
        } else if (what == hc::SERVER_EVENT_READ) {
            static_cast<hc::ServerReadEvent*>(data)->result = int(static_cast<hc::ServerReadEvent*>(data)->length);
        }
    }
};

void concurrent_streams(int count) {
    hc::vpn::test::TestEndpoint endpoint(options());
    endpoint.start();
    Sink sink(count);
    MuxClient c;
    c.loop.run([&] {
        c.vpn.ev_loop = c.loop.get();
        keelway_bench::aim_at_endpoint(c.vpn, endpoint.options().host, endpoint.address(), endpoint.options().username,
                                       endpoint.options().password);
        c.mux = std::make_unique<hc::UpstreamMultiplexer>(
            1, hc::VpnUpstreamProtocolConfig{},
            [](const hc::VpnUpstreamProtocolConfig& p, int id, hc::VpnClient* vpn, hc::ServerHandler handler) {
                return std::make_unique<hc::Http2Upstream>(p, id, vpn, handler);
            });
        c.mux->init(&c.vpn, {&MuxClient::on_event, &c});
        c.mux->open_session();
    });
    while (!c.opened.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto start = Clock::now();
    size_t children = 0;
    c.loop.run([&] {
        for (int i = 0; i < count; ++i) {
            uint64_t id = c.mux->open_connection(
                {hc::SocketAddress("127.0.0.1", 1), hc::SocketAddress("127.0.0.1", sink.port())}, IPPROTO_TCP, "bench");
            c.mux->update_flow_control(id, {65536, 131072});
        }
        children = c.mux->child_count();
    });
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (sink.finished.load() < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("%d concurrent streams over %zu children: %d of %d completed in %.3f s\n", count, children,
                sink.finished.load(), count, seconds_since(start));
    c.loop.run([&] {
        c.mux->close_session();
        c.mux.reset();
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("KEELWAY_BENCH_TRACE") != nullptr) {
        hc::Logger::set_default_level(hc::LOG_LEVEL_TRACE);
    }
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    int idle = argc > 2 ? std::atoi(argv[2]) : 500;
    size_t bytes = mib << 20;
    if (argc > 3 && std::string_view(argv[3]) == "relay") {
        // Only the relay, for profiling.
        std::printf("CONNECT relay %.1f MiB/s\n", relay_upload(bytes) / (1 << 20));
        return 0;
    }
    if (argc > 3 && std::string_view(argv[3]) == "nghttpx") {
        std::printf("CONNECT relay through nghttpx %.1f MiB/s\n", nghttpx_relay_upload(bytes) / (1 << 20));
        return 0;
    }
    // The machine is shared: each round measures the three side by side, and the median
    // round is the figure.
    constexpr int ROUNDS = 3;
    // tinyproxy is the slow part there: a smaller upload gives its figure in a few seconds.
    size_t proxied_mib = std::min<size_t>(mib, 128);
    std::vector<double> relay_ratios;
    std::vector<double> proxied_ratios;
    for (int round = 1; round <= ROUNDS; ++round) {
        double raw = raw_upload(bytes);
        double relay = relay_upload(bytes);
        double proxied = nghttpx_relay_upload(proxied_mib << 20);
        relay_ratios.push_back(relay / raw);
        proxied_ratios.push_back(proxied / raw);
        std::printf(
            "round %d: raw loopback %.1f MiB/s, CONNECT relay %.1f MiB/s (%.3f), %zu MiB through nghttpx and "
            "tinyproxy %.1f MiB/s (%.3f)\n",
            round, raw / (1 << 20), relay / (1 << 20), relay / raw, proxied_mib, proxied / (1 << 20), proxied / raw);
    }
    std::sort(relay_ratios.begin(), relay_ratios.end());
    std::sort(proxied_ratios.begin(), proxied_ratios.end());
    std::printf(
        "upload %zu MiB, median of %d rounds: CONNECT relay / raw loopback ratio %.3f (goal >= 0.25); "
        "through nghttpx and tinyproxy %.3f (reported)\n",
        mib, ROUNDS, relay_ratios[ROUNDS / 2], proxied_ratios[ROUNDS / 2]);
    concurrent_streams(1000);
    std::printf(
        "stalled reader, 8 streams of 4 MiB each: largest unread buffer %.1f KiB (bound: stream window %u + "
        "16 KiB)\n",
        double(stalled_reader_unread(8)) / 1024, hc::Http2Upstream::INITIAL_STREAM_WINDOW);
    double heap = heap_per_idle_stream(idle);
    std::printf("heap per idle stream (client and endpoint in one process, %d streams): %.1f KiB (goal <= 32 KiB)\n",
                idle, heap / 1024);
    return 0;
}
