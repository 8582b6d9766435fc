// The whole VPN engine behind the TUN listener, side by side with a raw veth in one run
// (needs root: network namespaces of its own): one TCP download of N MiB from a target
// namespace read by socat through the TUN device, the engine, the HTTP/2 upstream and
// the test endpoint, against the same download straight over the veth (goal >= 0.25x);
// 512-byte UDP datagrams through the TUN and "_udp2" against the veth, with the loss.
//   vpn_engine_tun_bench [MiB, default 512]
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <cstdio>
#include <string>

#include "namespace_report.h"
#include "test_support.h"
#include "tun_namespace_rig.h"
#include "vpn_engine_e2e.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sends N MiB to every connection, then closes it (a reader that leaves early, as the
// readiness probe does, only ends its own connection).
constexpr const char* kBlastServer = R"PY(
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
chunk = b'\0' * (1 << 20)
def serve(c):
    try:
        for _ in range(int(sys.argv[3])):
            c.sendall(chunk)
    except OSError:
        pass
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Counts the datagrams that arrive until none came for a second; prints the count and the
// seconds between the first and the last, once per round (a round ends at silence).
constexpr const char* kUdpCounter = R"PY(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
s.bind((sys.argv[1], int(sys.argv[2])))
out = open(sys.argv[3], 'a', buffering=1)
while True:
    s.settimeout(None)
    s.recv(2048)
    n, first, last = 1, time.monotonic(), time.monotonic()
    s.settimeout(1.0)
    try:
        while True:
            s.recv(2048)
            n += 1
            last = time.monotonic()
    except socket.timeout:
        pass
    out.write('%d %f\n' % (n, last - first))
)PY";

// Sends N datagrams of 512 bytes, a burst of 32 per millisecond at most.
constexpr const char* kUdpSender = R"PY(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data = b'u' * 512
n = int(sys.argv[3])
start = time.monotonic()
for i in range(n):
    s.sendto(data, (sys.argv[1], int(sys.argv[2])))
    if i % 32 == 31:
        ahead = (i + 1) / 32 / 1000 - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
)PY";

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
    if (!testsupport::is_root()) {
        std::printf("skipped: needs root (network namespaces, TUN)\n");
        return 0;
    }
    std::printf("load: %s\n", testsupport::read_file("/proc/loadavg").c_str());
    std::string report = hc::test::in_network_namespace([&](hc::test::Report& r) {
        hc::test::TargetNamespace ns(r);
        testsupport::Child blast(
            ns.in({"python3", "-c", kBlastServer, hc::test::kTarget, "8080", std::to_string(mib)}));
        r.check(testsupport::wait_for_port(8080, std::chrono::seconds(10), hc::test::kTarget), "target up");
        auto options = hc::test::e2e_endpoint_options();
        options.allowed_targets.push_back(hc::SocketAddress(hc::test::kTarget, 0));
        hc::vpn::test::TestEndpoint endpoint(options);
        r.check(endpoint.start(), "endpoint");
        std::vector<std::string> download{"socat", "-u", std::string("TCP:") + hc::test::kTarget + ":8080",
                                          "OPEN:/dev/null"};
        auto timed = [&](const std::vector<std::string>& command) {
            auto start = Clock::now();
            auto res = testsupport::run(command);
            double t = std::chrono::duration<double>(Clock::now() - start).count();
            r.equal(res.status, 0, "socat: " + res.err);
            return t;
        };
        double raw = timed(download);
        double tun = 0;
        // UDP: 512-byte datagrams to a counter in the target namespace.
        constexpr int kDatagrams = 60000;
        testsupport::TempDir dir("kw-engine-tun-bench");
        ::chmod(dir.path().c_str(), 0777);
        auto counts = dir / "counts";
        testsupport::write_file(counts, "", 0666);
        testsupport::Child counter(ns.in({"python3", "-c", kUdpCounter, hc::test::kTarget, "9000", counts.string()}));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<std::string> udp{"/usr/bin/python3", "-c",   kUdpSender,
                                     hc::test::kTarget,  "9000", std::to_string(kDatagrams)};
        auto udp_round = [&](const std::vector<std::string>& command, size_t round) {
            r.equal(testsupport::run(command).status, 0, "udp sender");
            std::pair<long, double> got{0, 0};
            testsupport::wait_until(
                [&] {
                    std::istringstream lines(testsupport::read_file(counts));
                    std::string line;
                    size_t n = 0;
                    while (std::getline(lines, line)) {
                        if (++n == round) {
                            std::istringstream(line) >> got.first >> got.second;
                            return true;
                        }
                    }
                    return false;
                },
                std::chrono::seconds(30));
            return got;
        };
        auto raw_udp = udp_round(udp, 1);
        std::pair<long, double> tun_udp{0, 0};
        // The default device (with offloads, as the OS tunnel opens it), then a plain one.
        double plain_tun = 0;
        for (bool offloads : {true, false}) {
            int fd = hc::test::open_tun(r, offloads);
            {
                hc::test::EngineApp app(endpoint, {});
                r.equal(app.connect().code, hc::VPN_EC_NOERROR, "connect");
                r.equal(app.listen_tun(fd).code, hc::VPN_EC_NOERROR, "listen");
                r.check(app.wait_state(hc::VPN_SS_CONNECTED), "connected");
                (offloads ? tun : plain_tun) = timed(hc::test::as_nobody(download));
                if (offloads) {
                    tun_udp = udp_round(hc::test::as_nobody(udp), 2);
                }
            }
            ::close(fd);
        }
        std::printf(
            "download %zu MiB: raw veth %8.1f MiB/s   through the TUN listener and HTTP/2 %8.1f MiB/s"
            " (TUN without offloads %8.1f MiB/s)\n",
            mib, double(mib) / raw, double(mib) / tun, double(mib) / plain_tun);
        std::printf("  TUN / raw veth %.3f (goal >= 0.25)   without offloads %.3f\n", raw / tun, raw / plain_tun);
        auto udp_line = [&](const char* name, std::pair<long, double> got) {
            double loss = 100.0 * double(kDatagrams - got.first) / kDatagrams;
            std::printf("  %s: %ld of %d datagrams of 512 bytes, %.0f datagrams/s, loss %.3f%%\n", name, got.first,
                        kDatagrams, got.second > 0 ? double(got.first) / got.second : 0.0, loss);
        };
        std::printf("UDP, paced at 32,000 datagrams/s:\n");
        udp_line("raw veth", raw_udp);
        udp_line("through the TUN listener and \"_udp2\"", tun_udp);
        std::printf("  loss goal < 0.1%% (reported)\n");
        std::fflush(stdout);
    });
    if (!report.empty()) {
        std::printf("failed: %s\n", report.c_str());
        return 1;
    }
    return 0;
}
