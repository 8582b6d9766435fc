// keelway_client's TUN device (utunN) as a process against the same engine in this
// process, on one path (needs root): client namespace -> utunN -> engine -> HTTP/2 ->
// the test endpoint program in its own namespace -> nginx in an origin namespace. One
// curl download of N MiB through the device each, printed as a ratio.
//   keelway_client_tun_bench [MiB, default 1024]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "keelway/client/client.h"
#include "keelway/client/client_run.h"
#include "keelway/client/config_reader.h"
#include "keelway/common/toml.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kEndpoint = "10.91.0.1";
constexpr const char* kClient = "10.91.0.2";
constexpr const char* kOrigin = "10.92.0.2";

bool sh(const std::string& cmd) {
    return std::system(cmd.c_str()) == 0;
}

// Makes a TOML basic string, which may not span lines, so each newline becomes the two characters
// \n. Nothing else is escaped: the text must hold no quote or backslash, which PEM satisfies.
std::string toml_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct Lab {
    std::string c, e, o;
    testsupport::TempDir dir{"kw-tun-bench"};
    std::unique_ptr<testsupport::Child> nginx, endpoint, forward;
    std::string ca;

    // Only picks names; start() creates the namespaces. The pid in each name keeps runs at the
    // same time apart.
    Lab() {
        int id = getpid();
        c = fmt::format("kwtb{}c", id);
        e = fmt::format("kwtb{}e", id);
        o = fmt::format("kwtb{}o", id);
    }
    // Child processes go first, then whatever still runs in each namespace, then the namespace. It
    // also works after a start() that stopped half way, since a missing namespace only makes the
    // shell commands fail.
    ~Lab() {
        nginx.reset();
        endpoint.reset();
        forward.reset();
        for (const auto& ns : {c, e, o}) {
            // This process may have entered one of them itself.
            sh(fmt::format(
                "ip netns pids {0} 2>/dev/null | grep -vx {1} | xargs -r kill -9; ip netns del {0} 2>/dev/null", ns,
                getpid()));
        }
    }
    std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        return argv;
    }
    bool start(size_t mib) {
        // Linux allows 15 characters in an interface name. Five digits at most keep these short:
        // pid 1234567 gives 34567 and the name tb34567a.
        int id = getpid() % 100000;
        // The && chain stops at the first command that fails. Each veth end must be moved into its
        // namespace before it gets an address there, and the client's default route needs its own
        // address and link up first.
        if (!sh(fmt::format("ip netns add {0} && ip netns add {1} && ip netns add {2} && "
                            "ip link add tb{3}a type veth peer name tb{3}b && ip link set tb{3}a netns {0} && "
                            "ip link set tb{3}b netns {1} && ip link add tb{3}c type veth peer name tb{3}d && "
                            "ip link set tb{3}c netns {1} && ip link set tb{3}d netns {2} && "
                            "ip -n {0} link set lo up && ip -n {1} link set lo up && ip -n {2} link set lo up && "
                            "ip -n {0} addr add {4}/24 dev tb{3}a && ip -n {0} link set tb{3}a up && "
                            "ip -n {1} addr add {5}/24 dev tb{3}b && ip -n {1} link set tb{3}b up && "
                            "ip -n {1} addr add 10.92.0.1/24 dev tb{3}c && ip -n {1} link set tb{3}c up && "
                            "ip -n {2} addr add {6}/24 dev tb{3}d && ip -n {2} link set tb{3}d up && "
                            "ip -n {0} route add default via {5}",
                            c, e, o, id, kClient, kEndpoint, kOrigin))) {
            return false;
        }
        testsupport::write_file(dir / "big", "", 0644);
        // Extends the empty file without writing data: 1024 MiB is 1024 << 20 = 1073741824 bytes
        // that read as zeros.
        std::filesystem::resize_file(dir / "big", mib << 20);
        testsupport::write_file(dir / "nginx.conf",
                                fmt::format("user root;\nworker_processes 1;\ndaemon off;\npid {0}/nginx.pid;\n"
                                            "error_log {0}/error.log;\nevents {{ worker_connections 64; }}\n"
                                            "http {{ access_log off; sendfile on;\n"
                                            "  server {{ listen {1}:80; root {0}; }} }}\n",
                                            dir.path().string(), kOrigin));
        nginx = std::make_unique<testsupport::Child>(
            in(o, {"nginx", "-p", dir.path().string(), "-c", (dir / "nginx.conf").string()}));
        endpoint = std::make_unique<testsupport::Child>(
            in(e, {testsupport::built_program("keelway_client_test_endpoint").string(), "--user", "bench", "--password",
                   "bench", "--allow", kOrigin, "--ca-file", (dir / "ca.pem").string(), "--ready-file",
                   (dir / "ready").string()}));
        // The ready file carries the port as well as the signal, so it has to exist before the
        // port is read below.
        if (!testsupport::wait_until([&] { return std::filesystem::exists(dir / "ready"); })) {
            return false;
        }
        int port = 0;
        std::ifstream(dir / "ready") >> port;
        // The settings name port 443 on kEndpoint; socat accepts there and passes each connection
        // to the endpoint's loopback port in the same namespace.
        forward = std::make_unique<testsupport::Child>(
            in(e, {"socat", fmt::format("TCP4-LISTEN:443,bind={},fork,reuseaddr", kEndpoint),
                   fmt::format("TCP4:127.0.0.1:{}", port)}));
        // settings() embeds this text as the certificate, so it may be called only after start()
        // has succeeded.
        ca = testsupport::read_file(dir / "ca.pem");
        // nginx and socat give start() no ready signal; this pause is its only wait for them.
        std::this_thread::sleep_for(300ms);
        // Only now a way out for the origin (nginx looks no name up, but the order keeps it so).
        return sh(fmt::format("ip -n {} route add default via 10.92.0.1", o));
    }
    std::string settings() const {
        return fmt::format(
            "loglevel = \"error\"\nvpn_mode = \"general\"\n[endpoint]\nhostname = \"endpoint.test\"\n"
            "addresses = [\"{}:443\"]\nusername = \"bench\"\npassword = \"bench\"\ncertificate = {}\n"
            "upstream_protocol = \"http2\"\n[listener.tun]\nincluded_routes = [\"10.92.0.0/24\"]\n"
            "excluded_routes = []\nmtu_size = 1500\nchange_system_dns = false\n",
            kEndpoint, toml_string(ca));
    }
    // Seconds of the download through the device (best of two), or -1.
    double download() const {
        // Negative means no time yet. Runs of 4.2 s and 3.9 s give 3.9; a failed run returns -1
        // even if the other one succeeded.
        double best = -1;
        for (int i = 0; i < 2; ++i) {
            // curl's own limit of 300 s lies below the 320 s given to run(), so a stalled download
            // normally ends with curl's error status.
            auto r = testsupport::run(in(c, {"curl", "-s", "-o", "/dev/null", "--max-time", "300", "-w",
                                             "%{time_total}", fmt::format("http://{}/big", kOrigin)}),
                                      {.timeout = 320s});
            if (r.status != 0) {
                return -1;
            }
            double t = std::stod(r.out);
            best = best < 0 ? t : std::min(best, t);
        }
        return best;
    }
    bool reachable() const {
        return testsupport::wait_until(
            [&] {
                // Range 0-0 asks for a single byte, so a probe does not fetch the whole file, and
                // the 3 s limit stops one probe from hanging while the tunnel is still coming up.
                return testsupport::run(in(c, {"curl", "-s", "-o", "/dev/null", "--max-time", "3", "-r", "0-0",
                                               fmt::format("http://{}/big", kOrigin)}))
                           .status == 0;
            },
            30s, 100ms);
    }
};

}  // namespace

// Missing root rights or programs count as a skip with status 0; a failed setup or download gives
// 1.
int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    if (!testsupport::is_root()) {
        std::printf("skipped: needs root (network namespaces, TUN)\n");
        return 0;
    }
    for (const char* program : {"curl", "nginx", "socat"}) {
        if (!testsupport::have_program(program)) {
            std::printf("%s missing: benchmark skipped\n", program);
            return 0;
        }
    }
    std::printf("load: %s\n", testsupport::read_file("/proc/loadavg").c_str());
    // Declared here so that its destructor cleans up on every later return from main.
    Lab lab;
    if (!lab.start(mib)) {
        std::printf("the namespaces did not come up\n");
        return 1;
    }
    testsupport::write_file(lab.dir / "tun.toml", lab.settings());

    // The program in the client namespace.
    double program_t = -1;
    {
        testsupport::Child proc(lab.in(
            lab.c, {testsupport::built_program("keelway_client").string(), "-c", (lab.dir / "tun.toml").string()}));
        if (lab.reachable()) {
            program_t = lab.download();
        }
        // The program is stopped and waited for before the second half, so both clients do not run
        // in the client namespace together.
        proc.signal(SIGTERM);
        proc.wait();
    }

    // The same engine in this process: its threads are made by this thread after it has
    // entered the client namespace. It comes back before the lab is torn down, whose clean-up
    // shell would otherwise run in the client namespace, kill itself with the namespace's
    // processes and leave the namespace behind.
    double in_t = -1;
    // Must be opened before setns: /proc/self/ns/net refers to the namespace the process is in at
    // that moment, and this descriptor is the way back.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = open(fmt::format("/var/run/netns/{}", lab.c).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
        std::printf("cannot enter the client namespace\n");
        return 1;
    }
    // Membership of a namespace does not depend on the descriptor, so it can be closed once
    // entered.
    close(ns);
    {
        toml::table root = toml::parse(lab.settings());
        std::optional<hc::KeelwayConfig> config = hc::build_config(root);
        hc::ClientCallbacks cb;
        // Both callbacks are obtained before config is moved into the client below.
        cb.protect_socket = hc::get_protect_socket_callback(*config);
        cb.verify_certificate = hc::get_verify_certificate_callback();
        cb.state_changed = [](hc::VpnStateChangedEvent*) {};
        hc::KeelwayClient client(std::move(*config), std::move(cb));
        // A null result from connect means no error. curl still enters the namespace by name
        // through ip netns exec, as in the first half, so both downloads are made the same way.
        if (client.connect(hc::AutoSetup{}) == nullptr && lab.reachable()) {
            in_t = lab.download();
        }
        client.disconnect();
    }
    if (setns(home, CLONE_NEWNET) != 0) {
        std::printf("cannot return to this process's namespace\n");
    }
    close(home);
    // Turns the -1 of a failed download into a rate of 0. For example, 1024 MiB in 4 s is 256
    // MiB/s; against 320 MiB/s in process the ratio is 0.80.
    auto rate = [&](double t) { return t > 0 ? double(mib) / t : 0.0; };
    std::printf(
        "download %zu MiB through utunN (HTTP/2): program %8.1f MiB/s   in-process %8.1f MiB/s   ratio %.2f "
        "(goal >= 0.95)\n",
        mib, rate(program_t), rate(in_t), in_t > 0 ? rate(program_t) / rate(in_t) : 0.0);
    std::fflush(stdout);
    // The status says only whether both downloads worked; the ratio does not affect it.
    return program_t > 0 && in_t > 0 ? 0 : 1;
}
