// The whole VPN engine behind the TUN listener, side by side with a raw veth in one run
// (needs root: network namespaces of its own): one TCP download of N MiB from a target
// namespace read by socat through the TUN device, the engine, the HTTP/2 upstream and
// the test endpoint, against the same download straight over the veth (goal >= 0.25x).
//   vpn_engine_tun_bench [MiB, default 512]
#include <chrono>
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
        int fd = hc::test::open_tun(r);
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
        {
            hc::test::EngineApp app(endpoint, {});
            r.equal(app.connect().code, hc::VPN_EC_NOERROR, "connect");
            r.equal(app.listen_tun(fd).code, hc::VPN_EC_NOERROR, "listen");
            r.check(app.wait_state(hc::VPN_SS_CONNECTED), "connected");
            tun = timed(hc::test::as_nobody(download));
        }
        ::close(fd);
        std::printf("download %zu MiB: raw veth %8.1f MiB/s   through the TUN listener and HTTP/2 %8.1f MiB/s\n", mib,
                    double(mib) / raw, double(mib) / tun);
        std::printf("  TUN / raw veth %.3f (goal >= 0.25)\n", raw / tun);
        std::fflush(stdout);
    });
    if (!report.empty()) {
        std::printf("failed: %s\n", report.c_str());
        return 1;
    }
    return 0;
}
