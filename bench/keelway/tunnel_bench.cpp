// The VPN engine's Tunnel behind the SOCKS listener, relaying over the bypass upstream,
// side by side with its peers in one run, printed as ratios:
// - a curl download from nginx through the Tunnel vs curl straight to nginx (goal
//   >= 0.6x) and vs the same listener with the listener test engine relaying (goal
//   >= 0.9x: the Tunnel's bookkeeping costs little); microsocks's download is printed
//   for scale (nginx sends with sendfile, any user-space relay copies twice);
// - connection set-ups per second through the Tunnel vs through microsocks, 1,000
//   concurrent greetings and CONNECTs (goal >= 0.8x);
// - heap per idle tunnelled connection, listener and bypass socket included (goal
//   <= 64 KiB).
//   tunnel_bench [download MiB, default 1024]
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "keelway/net/socks_listener.h"
#include "listener_test_engine.h"
#include "socks_bench_peers.h"
#include "test_support.h"
#include "tunnel_harness.h"

namespace {

using namespace std::chrono_literals;
using keelway_bench::download;
using keelway_bench::handshakes;

// The Tunnel with the bypass upstream and the SOCKS listener on its loop.
struct TunnelSide {
    TunnelSide() {
        rig.loop.run([&] {
            rig.init();
            auto bypass = rig.attach_bypass(std::make_shared<hc::DirectUpstream>(hc::next_upstream_id()));
            bypass->open_session();
            socks = std::make_shared<hc::SocksListener>(hc::VpnSocksListenerConfig{});
            rig.attach_listener(socks);
            port = socks->get_listen_address().port();
        });
    }
    ~TunnelSide() {
        rig.loop.run([&] {
            socks->deinit();
            rig.client.client_listener.reset();
        });
    }
    size_t records() {
        size_t n = 0;
        rig.loop.run([&] { n = rig.tunnel.client_side_count(); });
        return n;
    }
    hc::test::TunnelRig rig;
    std::shared_ptr<hc::SocksListener> socks;
    uint16_t port = 0;
};

// Heap of n idle connections through the Tunnel to a target that accepts and holds them.
double heap_per_connection(int n) {
    uint16_t target_port = 0;
    int target = testsupport::listen_loopback(4096, target_port);
    std::vector<int> accepted;
    std::thread acceptor([&] {
        for (int i = 0; i < n; ++i) {
            int fd = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                break;
            }
            accepted.push_back(fd);
        }
    });
    TunnelSide side;
    hc::SocketAddress server("127.0.0.1", side.port);
    uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, uint8_t(target_port >> 8), uint8_t(target_port)};
    size_t before = 0;
    side.rig.loop.run([&] { before = mallinfo2().uordblks; });
    std::vector<int> fds = keelway_bench::open_socks_connections(server, request, n);
    acceptor.join();
    testsupport::wait_until([&] { return side.records() >= size_t(n); }, 30s);
    size_t after = 0;
    side.rig.loop.run([&] { after = mallinfo2().uordblks; });
    for (int fd : fds) {
        ::close(fd);
    }
    for (int fd : accepted) {
        ::close(fd);
    }
    ::close(target);
    return double(after - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    keelway_bench::DownloadPeers peers("kw-tunnel-bench", mib);
    if (std::optional<int> stop = peers.start()) {
        return *stop;
    }
    uint16_t micro_port = peers.micro_port;

    std::string url = peers.url();
    auto rate = [&](double t) { return peers.rate(t); };
    double direct = download({}, url);
    double tunnel = 0;
    double tunnel_hs = 0;
    {
        TunnelSide side;
        tunnel = download({"--socks5", fmt::format("127.0.0.1:{}", side.port)}, url);
        tunnel_hs = handshakes(side.port, 1000);
    }
    double engine_time = 0;
    {
        hc::test::ListenerTestEngine engine;
        hc::SocksListener listener({hc::SocketAddress{}, nullptr, nullptr});
        if (engine.start(listener) != hc::ClientListener::InitResult_SUCCESS) {
            std::printf("listener did not start\n");
            return 1;
        }
        engine_time =
            download({"--socks5", fmt::format("127.0.0.1:{}", engine.client().listening_address.port())}, url);
        engine.stop();
    }
    double micro_time = download({"--socks5", fmt::format("127.0.0.1:{}", micro_port)}, url);
    double micro_hs = handshakes(micro_port, 1000);

    std::printf("download %zu MiB: tunnel %8.1f MiB/s   test engine %8.1f MiB/s   direct %8.1f MiB/s\n", mib,
                rate(tunnel), rate(engine_time), rate(direct));
    std::printf("  tunnel/direct %.2f (goal >= 0.6)   tunnel/test engine %.2f (goal >= 0.9)\n",
                rate(tunnel) / rate(direct), rate(tunnel) / rate(engine_time));
    std::printf("  for scale: microsocks %8.1f MiB/s, microsocks/direct %.2f\n", rate(micro_time),
                rate(micro_time) / rate(direct));
    std::printf("1000 concurrent set-ups: tunnel %.3f s   microsocks %.3f s   set-ups/s ratio %.2f (goal >= 0.8)\n",
                tunnel_hs, micro_hs, tunnel_hs > 0 ? micro_hs / tunnel_hs : 0.0);
    double heap = heap_per_connection(1000);
    std::printf("heap per idle tunnelled connection: %.0f bytes (%.1f KiB, goal <= 64 KiB)\n", heap, heap / 1024);
    return 0;
}
