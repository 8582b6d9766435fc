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
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

std::string script() {
    return (testsupport::source_dir() / "keelway/net/tests/socks5_clients.py").string();
}

// Seconds of one curl download (best of two), or -1.
double download(const std::vector<std::string>& proxy, const std::string& url) {
    double best = -1;
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{time_total}"};
        argv.insert(argv.end(), proxy.begin(), proxy.end());
        argv.push_back(url);
        testsupport::RunResult r = testsupport::run(argv, {.timeout = 300s});
        if (r.status != 0) {
            std::printf("curl failed: %s\n", r.err.c_str());
            return -1;
        }
        double t = std::stod(r.out);
        best = best < 0 ? t : std::min(best, t);
    }
    return best;
}

double handshakes(uint16_t port, int n) {
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        testsupport::RunResult r = testsupport::run(
            {"python3", script(), "handshakes", std::to_string(port), std::to_string(n)}, {.timeout = 120s});
        if (r.status != 0) {
            std::printf("handshakes failed: %s %s\n", r.out.c_str(), r.err.c_str());
            return -1;
        }
        double t = std::stod(r.out);
        best = best < 0 ? t : std::min(best, t);
    }
    return best;
}

// Heap of n established connections that the engine accepted without a target.
double heap_per_connection(int n) {
    hc::test::ListenerTestEngine engine;
    engine.set_rules([](const hc::test::ConnectRecord&) {
        return hc::test::ConnectRule{hc::CCR_PASS, hc::test::ConnectRule::AT_ONCE, false};
    });
    hc::SocksListener listener({hc::SocketAddress{}, nullptr, nullptr});
    engine.start(listener);
    hc::SocketAddress server = engine.client().listening_address;
    std::vector<int> fds;
    const uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    size_t before = 0;
    engine.loop().run([&] { before = mallinfo2().uordblks; });
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(fd, server.c_sockaddr(), server.c_socklen());
        ::write(fd, request, sizeof(request));
        uint8_t reply[12];
        size_t got = 0;
        while (got < sizeof(reply)) {
            ssize_t r = ::read(fd, reply + got, sizeof(reply) - got);
            if (r <= 0) {
                break;
            }
            got += size_t(r);
        }
        fds.push_back(fd);
    }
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
    std::printf("load: %s\n", testsupport::read_file("/proc/loadavg").c_str());
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    ::setrlimit(RLIMIT_NOFILE, &limit);

    for (const char* program : {"curl", "nginx", "microsocks", "python3"}) {
        if (!testsupport::have_program(program)) {
            std::printf("%s missing: benchmark skipped\n", program);
            return 0;
        }
    }
    testsupport::TempDir dir("t20-socks-bench");
    testsupport::write_file(dir / "big", "", 0644);
    std::filesystem::resize_file(dir / "big", mib << 20);
    uint16_t http_port = testsupport::free_port();
    std::filesystem::create_directories(dir / "logs");
    testsupport::write_file(dir / "nginx.conf",
                            fmt::format("user root;\nworker_processes 1;\ndaemon off;\npid {0}/nginx.pid;\n"
                                        "error_log {0}/error.log;\nevents {{ worker_connections 4096; }}\n"
                                        "http {{ access_log off; sendfile on;\n"
                                        "  server {{ listen 127.0.0.1:{1}; root {0}; }} }}\n",
                                        dir.path().string(), http_port));
    testsupport::Child nginx({"nginx", "-p", dir.path().string(), "-c", (dir / "nginx.conf").string()});
    if (!testsupport::wait_for_port(http_port)) {
        std::printf("nginx did not start\n");
        return 1;
    }
    uint16_t micro_port = testsupport::free_port();
    testsupport::Child micro({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(micro_port)});
    testsupport::wait_for_port(micro_port);

    hc::test::ListenerTestEngine engine;
    hc::SocksListener listener({hc::SocketAddress{}, nullptr, nullptr});
    if (engine.start(listener) != hc::ClientListener::InitResult_SUCCESS) {
        std::printf("listener did not start\n");
        return 1;
    }
    uint16_t ours_port = engine.client().listening_address.port();

    std::string url = fmt::format("http://127.0.0.1:{}/big", http_port);
    double direct = download({}, url);
    double ours = download({"--socks5", fmt::format("127.0.0.1:{}", ours_port)}, url);
    double theirs = download({"--socks5", fmt::format("127.0.0.1:{}", micro_port)}, url);
    auto rate = [&](double t) { return t > 0 ? double(mib) / t : 0.0; };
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
