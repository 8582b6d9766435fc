// What the SOCKS listener and Tunnel benchmarks share: curl downloads and python3
// handshake bursts through a SOCKS5 port, nginx serving one large file beside
// microsocks, and idle established connections opened through a SOCKS5 port.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keelway/common/socket_address.h"
#include "test_support.h"

namespace keelway_bench {

using namespace std::chrono_literals;

inline std::string socks_clients_script() {
    return (testsupport::source_dir() / "keelway/net/tests/socks5_clients.py").string();
}

// Seconds of one curl download (best of two), or -1.
inline double download(const std::vector<std::string>& proxy, const std::string& url) {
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

// Seconds for n concurrent greetings and CONNECTs (best of three), or -1.
inline double handshakes(uint16_t port, int n) {
    double best = -1;
    for (int i = 0; i < 3; ++i) {
        testsupport::RunResult r =
            testsupport::run({"python3", socks_clients_script(), "handshakes", std::to_string(port), std::to_string(n)},
                             {.timeout = 120s});
        if (r.status != 0) {
            std::printf("handshakes failed: %s %s\n", r.out.c_str(), r.err.c_str());
            return -1;
        }
        double t = std::stod(r.out);
        best = best < 0 ? t : std::min(best, t);
    }
    return best;
}

// n connections through a SOCKS5 server, each after its greeting and CONNECT `request`
// (13 bytes, IPv4 target) and the reply read; the caller closes them.
inline std::vector<int> open_socks_connections(const hc::SocketAddress& server, const uint8_t (&request)[13], int n) {
    std::vector<int> fds;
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
    return fds;
}

// nginx serving one file of `mib` MiB and microsocks, each on a free loopback port;
// start() prints why and returns the benchmark's exit code when it cannot go on: 0 when a
// program is missing (skipped), 1 when nginx did not start.
struct DownloadPeers {
    DownloadPeers(const std::string& dir_prefix, size_t mib) : dir(dir_prefix), mib(mib) {}

    std::optional<int> start() {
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
        testsupport::write_file(dir / "big", "", 0644);
        std::filesystem::resize_file(dir / "big", mib << 20);
        http_port = testsupport::free_port();
        std::filesystem::create_directories(dir / "logs");
        testsupport::write_file(dir / "nginx.conf",
                                fmt::format("user root;\nworker_processes 1;\ndaemon off;\npid {0}/nginx.pid;\n"
                                            "error_log {0}/error.log;\nevents {{ worker_connections 4096; }}\n"
                                            "http {{ access_log off; sendfile on;\n"
                                            "  server {{ listen 127.0.0.1:{1}; root {0}; }} }}\n",
                                            dir.path().string(), http_port));
        nginx = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"nginx", "-p", dir.path().string(), "-c", (dir / "nginx.conf").string()});
        if (!testsupport::wait_for_port(http_port)) {
            std::printf("nginx did not start\n");
            return 1;
        }
        micro_port = testsupport::free_port();
        micro = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(micro_port)});
        testsupport::wait_for_port(micro_port);
        return std::nullopt;
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/big", http_port); }
    // MiB per second of a download that took t seconds; 0 for a failed one.
    double rate(double t) const { return t > 0 ? double(mib) / t : 0.0; }

    testsupport::TempDir dir;
    size_t mib;
    uint16_t http_port = 0;
    uint16_t micro_port = 0;
    std::unique_ptr<testsupport::Child> nginx;
    std::unique_ptr<testsupport::Child> micro;
};

}  // namespace keelway_bench
