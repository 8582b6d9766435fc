// The HTTP/3 endpoint upstream side by side with the HTTP/2 upstream and with raw
// loopback TCP, printed as ratios (higher is better for us):
// - one upload through a CONNECT stream (client, upstream, test endpoint, loopback
//   sink) over HTTP/3, against the same relay over the HTTP/2 upstream (goal >= 0.5)
//   and against the upload over a raw loopback TCP connection to the same sink;
// - 1,000 concurrent CONNECT streams on one QUIC connection, each sending 1 KiB and
//   ending its side: all must complete;
// - process CPU seconds per GiB relayed, HTTP/3 against HTTP/2 (both ends in this
//   process, so the figures cover client and endpoint alike).
// Each upload runs in three alternating slices; the best of each side counts.
//   h3_upstream_bench [upload MiB per slice, default 128] [concurrent streams, default 1000]
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench_util.h"
#include "endpoint_client.h"
#include "keelway/common/logger.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/http2_upstream.h"
#include "keelway/vpn/http3_upstream.h"
#include "keelway/vpn/vpn_records.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using keelway_bench::seconds_since;
using Sink = keelway_bench::LoopbackSink;
constexpr size_t CHUNK = 16 * 1024;
constexpr int SLICES = 3;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double raw_upload(size_t bytes) {
    Sink sink(1);
    int fd = keelway_bench::connect_loopback(sink.port());
    auto start = Clock::now();
    keelway_bench::source(fd, bytes).join();
    ::close(fd);
    sink.wait(1);
    return double(bytes) / seconds_since(start);
}

hc::vpn::test::TestEndpointOptions options() {
    hc::vpn::test::TestEndpointOptions o;
    o.username = "bench-" + std::to_string(::getpid());
    o.password = std::to_string(Clock::now().time_since_epoch().count());
    o.http3 = true;
    o.http3_max_streams_bidi = 4096;
    return o;
}

// An upstream of either protocol on its own loop with a client session around it;
// uploads keep the stream's window full and end their side after the last byte.
template <typename Upstream>
struct Client {
    static constexpr bool H3 = std::is_same_v<Upstream, hc::Http3Upstream>;

    hc::test::LoopThread loop;
    hc::VpnNetworkManager* network = nullptr;
    hc::VpnClient vpn;
    std::unique_ptr<Upstream> up;
    std::atomic<bool> opened{false};
    struct Upload {
        size_t left = 0;
    };
    std::map<uint64_t, Upload> uploads;
    std::string chunk = std::string(CHUNK, 'x');
    uint64_t next_child_id = 1;

    explicit Client(const hc::vpn::test::TestEndpoint& endpoint) {
        loop.run([&] {
            network = hc::vpn_network_manager_create();
            vpn.ev_loop = loop.get();
            vpn.network_manager = network;
            keelway_bench::aim_at_endpoint(vpn, endpoint.options().host,
                                           H3 ? endpoint.http3_address() : endpoint.address(),
                                           endpoint.options().username, endpoint.options().password);
            up = std::make_unique<Upstream>(hc::VpnUpstreamProtocolConfig{H3 ? 1u : 0u, 0}, 1, &vpn,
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
            hc::vpn_network_manager_destroy(network);
        });
    }

    // On the loop: a CONNECT to the sink that uploads `bytes`.
    void start_upload(uint16_t port, size_t bytes) {
        hc::TunnelAddressPair pair{hc::SocketAddress("127.0.0.1", 1), hc::SocketAddress("127.0.0.1", port)};
        uint64_t id = hc::NON_ID;
        if constexpr (H3) {
            id = up->open_connection(pair, IPPROTO_TCP, "bench");
        } else {
            id = next_child_id++;
            if (!up->open_child_connection(id, pair, IPPROTO_TCP, "bench")) {
                id = hc::NON_ID;
            }
        }
        if (id == hc::NON_ID) {
            return;
        }
        uploads[id] = {bytes};
        up->update_flow_control(id, {65536, 131072});
    }

    // Sending may report DATA_SENT at once: the nested call returns at once.
    bool pumping = false;
    void pump(uint64_t id) {
        if (pumping) {
            return;
        }
        pumping = true;
        auto it = uploads.find(id);
        while (it != uploads.end() && it->second.left > 0) {
            size_t room = up->available_to_send(id);
            if (room == 0) {
                break;
            }
            size_t n = std::min({room, CHUNK, it->second.left});
            ssize_t sent = up->send(id, reinterpret_cast<const uint8_t*>(chunk.data()), n);
            if (sent <= 0) {
                break;
            }
            it->second.left -= size_t(sent);
            if (it->second.left == 0) {
                up->shutdown_send(id);
            }
        }
        pumping = false;
    }

    static void on_event(void* arg, hc::ServerEvent what, void* data) {
        auto* self = static_cast<Client*>(arg);
        switch (what) {
            case hc::SERVER_EVENT_SESSION_OPENED:
                self->opened = true;
                break;
            case hc::SERVER_EVENT_CONNECTION_OPENED:
                self->pump(*static_cast<uint64_t*>(data));
                break;
            case hc::SERVER_EVENT_DATA_SENT:
                self->pump(static_cast<hc::ServerDataSentEvent*>(data)->id);
                break;
            case hc::SERVER_EVENT_READ:
                static_cast<hc::ServerReadEvent*>(data)->result = int(static_cast<hc::ServerReadEvent*>(data)->length);
                break;
            default:
                break;
        }
    }
};

struct RelayFigures {
    double rate = 0;         // bytes per second
    double cpu_per_gib = 0;  // process CPU seconds per GiB relayed
    bool complete = false;
};

template <typename Upstream>
RelayFigures relay_upload(size_t bytes) {
    hc::vpn::test::TestEndpoint endpoint(options());
    endpoint.start();
    Sink sink(1);
    Client<Upstream> c(endpoint);
    double cpu = cpu_seconds();
    auto start = Clock::now();
    c.loop.run([&] { c.start_upload(sink.port(), bytes); });
    RelayFigures f;
    f.complete = sink.wait(1) && sink.received.load() == bytes;
    double elapsed = seconds_since(start);
    f.rate = double(sink.received.load()) / elapsed;
    f.cpu_per_gib = (cpu_seconds() - cpu) / (double(sink.received.load()) / double(1u << 30));
    return f;
}

void concurrent_streams(int count) {
    hc::vpn::test::TestEndpoint endpoint(options());
    endpoint.start();
    Sink sink(count);
    Client<hc::Http3Upstream> c(endpoint);
    auto start = Clock::now();
    c.loop.run([&] {
        for (int i = 0; i < count; ++i) {
            c.start_upload(sink.port(), 1024);
        }
    });
    bool done = sink.wait(count, std::chrono::seconds(60));
    std::printf("%d concurrent streams on one QUIC connection: %d of %d completed in %.3f s%s\n", count,
                sink.finished.load(), count, seconds_since(start), done ? "" : " (INCOMPLETE)");
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("KEELWAY_BENCH_TRACE") != nullptr) {
        hc::Logger::set_default_level(hc::LOG_LEVEL_TRACE);
    } else {
        hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    }
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    int streams = argc > 2 ? std::atoi(argv[2]) : 1000;
    size_t bytes = mib << 20;
    // The best of alternating slices, so that a slice another process interrupts does
    // not decide the ratio.
    double raw = 0;
    RelayFigures h2;
    RelayFigures h3;
    h2.complete = h3.complete = true;
    h2.cpu_per_gib = h3.cpu_per_gib = 1e9;
    for (int slice = 0; slice < SLICES; ++slice) {
        raw = std::max(raw, raw_upload(bytes));
        for (RelayFigures* best : {&h2, &h3}) {
            RelayFigures f =
                best == &h2 ? relay_upload<hc::Http2Upstream>(bytes) : relay_upload<hc::Http3Upstream>(bytes);
            best->rate = std::max(best->rate, f.rate);
            best->cpu_per_gib = std::min(best->cpu_per_gib, f.cpu_per_gib);
            best->complete = best->complete && f.complete;
        }
    }
    std::printf(
        "upload %zu MiB (best of %d): raw loopback %.1f MiB/s, HTTP/2 relay %.1f MiB/s%s, HTTP/3 relay %.1f MiB/s%s\n",
        mib, SLICES, raw / (1 << 20), h2.rate / (1 << 20), h2.complete ? "" : " (INCOMPLETE)", h3.rate / (1 << 20),
        h3.complete ? "" : " (INCOMPLETE)");
    keelway_bench::print_ratio("one CONNECT stream, HTTP/3 vs HTTP/2 upstream", h3.rate, h2.rate, "HTTP/2 upstream",
                               0.5);
    keelway_bench::print_ratio("one CONNECT stream, HTTP/3 vs raw loopback", h3.rate, raw, "raw loopback TCP");
    std::printf("CPU seconds per GiB relayed: HTTP/3 %.2f, HTTP/2 %.2f, ratio %.2f (reported; lower is better)\n",
                h3.cpu_per_gib, h2.cpu_per_gib, h3.cpu_per_gib / h2.cpu_per_gib);
    concurrent_streams(streams);
    return 0;
}
