// keelway_client as a process against the same engine in this process (the client
// object over the vpn_ API), on one path: curl -> SOCKS5 listener -> engine -> test
// endpoint on loopback (HTTP/2, and HTTP/3 with its UDP port forwarded to the TCP
// port's number) -> nginx. Printed as ratios: throughput of a large download, exec to
// first byte against the in-process start plus a bare `keelway_client -v`, and idle RSS
// and CPU over 10 s against an idle microsocks.
//
//   keelway_client_bench [MiB]      (default 1024)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <openssl/pem.h>

#include "keelway/client/client.h"
#include "keelway/client/client_run.h"
#include "keelway/client/config_reader.h"
#include "keelway/common/toml.h"
#include "socks_bench_peers.h"
#include "test_endpoint.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The memory BIO owns the bytes that data points to, so the returned string copies them before the
// BIO is freed on return.
std::string pem_of(X509* cert) {
    bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    const uint8_t* data = nullptr;
    size_t len = 0;
    BIO_mem_contents(bio.get(), &data, &len);
    return {reinterpret_cast<const char*>(data), len};
}

// Quotes text as a one-line TOML basic string. Only line feeds, quotes and backslashes are escaped
// and other control characters pass unchanged, which is enough for PEM: each of its line ends
// becomes a backslash and an n.
std::string toml_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Both sides get their settings from here, so within one protocol they differ only in the SOCKS
// port. The certificate goes through toml_string, while protocol is put between quotes as it is
// and must not need escaping.
std::string settings_text(uint16_t endpoint_port, const std::string& ca, const char* protocol, uint16_t socks_port) {
    return fmt::format(
        "loglevel = \"error\"\nvpn_mode = \"general\"\n[endpoint]\nhostname = \"endpoint.test\"\n"
        "addresses = [\"127.0.0.1:{}\"]\nusername = \"bench\"\npassword = \"bench\"\ncertificate = {}\n"
        "upstream_protocol = \"{}\"\n[listener.socks]\naddress = \"127.0.0.1:{}\"\n",
        endpoint_port, toml_string(ca), protocol, socks_port);
}

// Seconds until curl first gets the page through the SOCKS port, polling from `start`.
double until_first_byte(Clock::time_point start, uint16_t socks_port, const std::string& url) {
    // The limit is checked only between tries, so a try begun just before 60 s can end after it.
    // The result includes the successful curl's own run time and the pauses before it, for both
    // sides alike; -1 means no try succeeded.
    while (Clock::now() - start < 60s) {
        auto r = testsupport::run({"curl", "-s", "-o", "/dev/null", "--max-time", "5", "--socks5-hostname",
                                   fmt::format("127.0.0.1:{}", socks_port), url},
                                  {.timeout = 10s});
        if (r.status == 0) {
            return std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(2ms);
    }
    return -1;
}

// An engine that can be started and stopped repeatedly in this process. The state callback keeps a
// pointer to this object, so the object must stay in place for as long as its client exists.
struct InProcess {
    std::unique_ptr<hc::KeelwayClient> client;
    std::mutex m;
    std::condition_variable cv;
    bool connected = false;

    bool start(const std::string& text) {
        toml::table root = toml::parse(text);
        std::optional<hc::KeelwayConfig> config = hc::build_config(root);
        if (!config) {
            return false;
        }
        hc::ClientCallbacks cb;
        // Taken from the config here because the config is moved into the client below.
        cb.protect_socket = hc::get_protect_socket_callback(*config);
        cb.verify_certificate = hc::get_verify_certificate_callback();
        cb.state_changed = [this](hc::VpnStateChangedEvent* e) {
            if (e->state == hc::VPN_SS_CONNECTED) {
                std::scoped_lock lock(m);
                connected = true;
                cv.notify_all();
            }
        };
        client = std::make_unique<hc::KeelwayClient>(std::move(*config), std::move(cb));
        // A null result from connect counts as success; anything else makes start return false.
        return client->connect(hc::AutoSetup{}) == nullptr;
    }
    // Does nothing when no client exists, so it can be called before the first start and more than
    // once.
    void stop() {
        if (client) {
            client->disconnect();
            client.reset();
        }
    }
};

// Resident set in KiB and CPU ticks (user + system) of a process.
std::pair<long, long> usage(int pid) {
    // Stays -1 when the status text has no VmRSS line.
    long rss = -1;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of the label; stol then passes over the blanks and stops at
            // the unit, so "VmRSS:   5120 kB" gives 5120.
            rss = std::stol(line.substr(6));
        }
    }
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the command name in parentheses, which may itself hold spaces or
    // parentheses. Reading starts two characters after the last ')', so the first word taken is
    // field 3. The process must still exist, as the text must not be empty.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks; the earlier ones are read only
    // to reach them.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stol(f);
        }
    }
    return {rss, ticks};
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    for (const char* program : {"socat"}) {
        if (!testsupport::have_program(program)) {
            std::printf("%s missing: benchmark skipped\n", program);
            return 0;
        }
    }
    keelway_bench::DownloadPeers peers("kw-client-bench", mib);
    // A value here is the exit code to end with, as the peers could not be set up.
    if (std::optional<int> stop = peers.start()) {
        return *stop;
    }
    // One byte, so that the time to fetch this page is nearly all start and connection time.
    testsupport::write_file(peers.dir / "small", "x", 0644);
    hc::vpn::test::TestEndpointOptions options;
    options.username = "bench";
    options.password = "bench";
    options.http3 = true;
    hc::vpn::test::TestEndpoint endpoint(options);
    if (!endpoint.start()) {
        std::printf("the test endpoint did not start\n");
        return 1;
    }
    // QUIC reaches the endpoint on the TCP port's number.
    testsupport::Child udp_forward({"socat",
                                    fmt::format("UDP4-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", endpoint.port()),
                                    fmt::format("UDP4:127.0.0.1:{}", endpoint.http3_port())});
    // Gives socat time to bind its UDP port; HTTP/3 packets sent earlier would find nobody
    // listening.
    std::this_thread::sleep_for(200ms);
    std::string ca = pem_of(endpoint.ca_cert());
    std::string program = testsupport::built_program("keelway_client").string();
    std::string big = peers.url();
    std::string small = fmt::format("http://127.0.0.1:{}/small", peers.http_port);

    for (const char* protocol : {"http2", "http3"}) {
        // The engine and the program listen at the same time, so each needs a SOCKS port of its
        // own.
        uint16_t socks_in = testsupport::free_port();
        uint16_t socks_out = testsupport::free_port();
        std::string in_text = settings_text(endpoint.port(), ca, protocol, socks_in);
        std::string out_text = settings_text(endpoint.port(), ca, protocol, socks_out);
        std::filesystem::path path = peers.dir / fmt::format("{}.toml", protocol);
        testsupport::write_file(path, out_text);

        // Start to first byte, best of three each; the last engine and program stay for the rest.
        double in_first = -1;
        double out_first = -1;
        double bare = -1;
        InProcess in;
        std::unique_ptr<testsupport::Child> proc;
        // A negative first value means nothing measured yet: best(-1, 0.40) gives 0.40, and
        // best(0.40, 0.35) then gives 0.35.
        auto best = [](double a, double b) { return a < 0 ? b : std::min(a, b); };
        for (int round = 0; round < 3; ++round) {
            // Every round uses the same port, so the previous engine has to release it before the
            // next one starts. It also makes each round a fresh start, not a reuse of a live
            // connection.
            in.stop();
            auto t0 = Clock::now();
            if (!in.start(in_text)) {
                std::printf("%s: the in-process engine did not connect\n", protocol);
                return 1;
            }
            in_first = best(in_first, until_first_byte(t0, socks_in, small));
            // The in-process start has no process launch in it. Timing a bare -v run gives that
            // cost separately, and it is added to the in-process time before the two sides are
            // compared.
            auto v0 = Clock::now();
            testsupport::run({program, "-v"});
            bare = best(bare, std::chrono::duration<double>(Clock::now() - v0).count());
            // The old program must have exited, not merely been signalled, before its successor
            // listens on the same port; the wait also comes before the clock starts.
            if (proc) {
                proc->signal(SIGTERM);
                proc->wait();
            }
            auto p0 = Clock::now();
            proc = std::make_unique<testsupport::Child>(std::vector<std::string>{program, "-c", path.string()});
            out_first = best(out_first, until_first_byte(p0, socks_out, small));
        }
        // With the program at 0.30 s, the engine at 0.20 s and the bare run at 0.05 s, the ratio
        // is 0.30 / 0.25 = 1.20, just at the goal.
        std::printf(
            "%s start to first byte: program %.3f s   in-process %.3f s + bare -v %.3f s   ratio %.2f "
            "(goal <= 1.2)\n",
            protocol, out_first, in_first, bare, out_first / (in_first + bare));

        // The downloads run one after the other through engines that are already connected, so
        // they do not compete for the path and startup is not counted.
        double t_in = keelway_bench::download({"--socks5-hostname", fmt::format("127.0.0.1:{}", socks_in)}, big);
        double t_out = keelway_bench::download({"--socks5-hostname", fmt::format("127.0.0.1:{}", socks_out)}, big);
        std::printf(
            "%s %zu MiB through SOCKS: program %8.1f MiB/s   in-process %8.1f MiB/s   ratio %.2f "
            "(goal >= 0.95)\n",
            protocol, mib, peers.rate(t_out), peers.rate(t_in), peers.rate(t_out) / peers.rate(t_in));
        // Ends the in-process engine before the idle window, so its background work cannot disturb
        // it.
        in.stop();

        // Compared as a string_view because == on two char pointers would compare addresses. The
        // idle figures are taken for this protocol alone.
        if (std::string_view{protocol} == "http2") {
            // Idle: the connected program and an idle microsocks, side by side over 10 s.
            auto [rss0, ticks0] = usage(proc->pid());
            auto [mrss0, mticks0] = usage(peers.micro->pid());
            std::this_thread::sleep_for(10s);
            auto [rss1, ticks1] = usage(proc->pid());
            auto [mrss1, mticks1] = usage(peers.micro->pid());
            // CPU use is the growth in ticks over the window divided by ticks per second: 5 more
            // ticks at 100 per second are 0.05 s. Memory is the reading at the end of the window.
            long hz = sysconf(_SC_CLK_TCK);
            std::printf(
                "idle 10 s: program RSS %ld KiB (%.1f MiB, goal <= 32 MiB) CPU %.2f s   microsocks RSS %ld KiB "
                "CPU %.2f s   RSS ratio %.1f\n",
                rss1, double(rss1) / 1024, double(ticks1 - ticks0) / double(hz), mrss1,
                double(mticks1 - mticks0) / double(hz), double(rss1) / double(mrss1));
            (void)rss0;
            (void)mrss0;
        }
        proc->signal(SIGTERM);
        proc->wait();
    }
    endpoint.stop();
    return 0;
}
