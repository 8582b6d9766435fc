// The SOCKS listener (with the listener test engine relaying to the target) side by
// side with microsocks, printed as ratios:
// - a download with curl from nginx through our listener, through microsocks, and
//   without a proxy (goal: ours >= 0.8x microsocks);
// - 1,000 concurrent greetings and CONNECTs (python3 asyncio client; goal: ours
//   <= 1.2x microsocks's time);
// - heap per idle established connection of our listener (goal <= 32 KiB).
//   socks_bench [download MiB, default 1024]
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keelway/net/socks_listener.h"
#include "listener_test_engine.h"
#include "socks_bench_peers.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using keelway_bench::download;
using keelway_bench::handshakes;

// Heap of n established connections that the engine accepted without a target.
double heap_per_connection(int n) {
    hc::test::ListenerTestEngine engine;
    engine.set_rules([](const hc::test::ConnectRecord&) {
        return hc::test::ConnectRule{hc::CCR_PASS, hc::test::ConnectRule::AT_ONCE, false};
    });
    hc::SocksListener listener({hc::SocketAddress{}, nullptr, nullptr});
    engine.start(listener);
    hc::SocketAddress server = engine.client().listening_address;
    const uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    size_t before = 0;
    engine.loop().run([&] { before = mallinfo2().uordblks; });
    std::vector<int> fds = keelway_bench::open_socks_connections(server, request, n);
    engine.wait_event(hc::CLIENT_EVENT_CONNECTION_ACCEPTED, size_t(n), 30s);
    size_t after = 0;
    engine.loop().run([&] { after = mallinfo2().uordblks; });
    for (int fd : fds) {
        ::close(fd);
    }
    engine.stop();
    return double(after - before) / n;
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    keelway_bench::DownloadPeers peers("t20-socks-bench", mib);
    if (std::optional<int> stop = peers.start()) {
        return *stop;
    }
    uint16_t micro_port = peers.micro_port;

    hc::test::ListenerTestEngine engine;
    hc::SocksListener listener({hc::SocketAddress{}, nullptr, nullptr});
    if (engine.start(listener) != hc::ClientListener::InitResult_SUCCESS) {
        std::printf("listener did not start\n");
        return 1;
    }
    uint16_t ours_port = engine.client().listening_address.port();

    std::string url = peers.url();
    double direct = download({}, url);
    double ours = download({"--socks5", fmt::format("127.0.0.1:{}", ours_port)}, url);
    double theirs = download({"--socks5", fmt::format("127.0.0.1:{}", micro_port)}, url);
    auto rate = [&](double t) { return peers.rate(t); };
    std::printf("download %zu MiB: ours %8.1f MiB/s   microsocks %8.1f MiB/s   direct %8.1f MiB/s\n", mib, rate(ours),
                rate(theirs), rate(direct));
    std::printf("  ours/microsocks %.2f (goal >= 0.8)   ours/direct %.2f\n", rate(ours) / rate(theirs),
                rate(ours) / rate(direct));

    double ours_hs = handshakes(ours_port, 1000);
    double theirs_hs = handshakes(micro_port, 1000);
    std::printf("1000 concurrent handshakes: ours %.3f s   microsocks %.3f s   ratio %.2f (goal <= 1.2)\n", ours_hs,
                theirs_hs, ours_hs / theirs_hs);
    engine.stop();

    double heap = heap_per_connection(1000);
    std::printf("heap per idle connection: %.0f bytes (%.1f KiB, goal <= 32 KiB)\n", heap, heap / 1024);
    return 0;
}
