// The VPN DNS client against dnsperf, both asking the same DNS proxy started by the
// accessor (cache-hit answers from an unbound upstream), one after the other, each with
// 100 queries outstanding: queries per second over UDP and over TCP; goal >= 0.7x.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dnsperf.h"
#include "keelway/common/logger.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/net/socket_manager.h"
#include "keelway/vpn/dns/dns_client.h"
#include "keelway/vpn/dns/dns_proxy_accessor.h"
#include "net_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace dt = hc::dns::test;
using Clock = std::chrono::steady_clock;

// The client cycles through h0.test to h999.test; the same count sizes the set of records given to
// unbound.
constexpr int kNames = 1000;
// Shared by dnsperf's -q option and the client's opening burst, so both sides work at the same
// depth.
constexpr int kOutstanding = 100;
constexpr int kSeconds = 5;

// Runs one dnsperf client for the given number of seconds and returns the rate parsed from its
// output. Its 5-second query timeout equals the timeout_ms of ClientLoad.
double dnsperf(uint16_t port, const std::filesystem::path& queries, bool tcp, int seconds) {
    std::vector<std::string> argv = {"dnsperf",
                                     "-s",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-d",
                                     queries.string(),
                                     "-c",
                                     "1",
                                     "-q",
                                     std::to_string(kOutstanding),
                                     "-t",
                                     "5",
                                     "-l",
                                     std::to_string(seconds)};
    if (tcp) {
        argv.insert(argv.end(), {"-m", "tcp"});
    }
    testsupport::RunOptions opt;
    // A limit on the whole process, far above the 2 or 5 seconds it is asked to run.
    opt.timeout = std::chrono::seconds(120);
    return keelway_bench::reported_qps(testsupport::run(argv, opt));
}

// Keeps kOutstanding queries in flight through one DnsClient for `seconds`; answers per second.
class ClientLoad {
public:
    // Queries are encoded up front so that a run spends no time building messages. The client
    // itself is created and initialised on the loop thread; a failed init is kept in ok_ and makes
    // run() return 0.
    ClientLoad(hc::test::LoopThread& loop, const hc::SocketAddress& tcp, const hc::SocketAddress& udp, bool use_tcp)
        : loop_(loop), manager_(hc::socket_manager_create()), use_tcp_(use_tcp) {
        for (int i = 0; i < kNames; ++i) {
            queries_.push_back(dt::make_a_query("h" + std::to_string(i) + ".test", uint16_t(i)));
        }
        loop_.run([&] {
            hc::DnsClient::Parameters p;
            p.ev_loop = loop_.get();
            p.socket_manager = manager_;
            p.handler = {&ClientLoad::on_event, this};
            p.tcp_server = tcp;
            p.udp_server = udp;
            p.timeout_ms = 5000;
            p.name = "bench";
            client_ = std::make_unique<hc::DnsClient>(std::move(p));
            ok_ = client_->init();
        });
    }
    // Teardown order matters: the client goes first, on its loop thread, then the loop gets one
    // more pass, and the socket manager the client was given is destroyed last.
    ~ClientLoad() {
        loop_.run([&] { client_.reset(); });
        loop_.run([] {});
        hc::socket_manager_destroy(manager_);
    }

    // Sends an opening burst of 100, after which each response event triggers the next query, so
    // the number in flight holds steady without a pacing timer. For example, 500,000 answers in
    // 5.0 seconds give 100,000 per second.
    double run(int seconds) {
        if (!ok_) {
            return 0;
        }
        answered_ = 0;
        failed_ = 0;
        // Set before the burst, because an answer arriving while it is false is not followed by a
        // new query.
        running_ = true;
        Clock::time_point start = Clock::now();
        loop_.run([&] {
            for (int i = 0; i < kOutstanding; ++i) {
                send_next();
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        // Stops the refilling. The rate is worked out before the drain pause, so answers that
        // arrive during the pause do not raise it.
        running_ = false;
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double qps = double(answered_.load()) / elapsed;
        // Let the last answers drain before the next run.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Read after the pause, so failures reported late are included.
        if (failed_ > 0) {
            std::fprintf(stderr, "DNS client: %lu requests failed\n", (unsigned long)failed_.load());
        }
        return qps;
    }

private:
    void send_next() {
        // The index wraps over the 1,000 queries and carries on from one run to the next. It needs
        // no atomic, as sends come from the loop thread or from the client's event callback.
        const hc::Uint8Vector& q = queries_[next_++ % queries_.size()];
        client_->send(q.data(), q.size(), use_tcp_);
    }
    static void on_event(void* arg, hc::DnsClientEvent what, void* data) {
        auto* self = static_cast<ClientLoad*>(arg);
        if (what != hc::DNS_CLIENT_EVENT_RESPONSE) {
            return;
        }
        const auto* r = static_cast<const hc::DnsClientResponse*>(data);
        // An empty response counts as a failed request. It is still replaced below, so failures do
        // not shrink the load.
        if (r->length != 0) {
            ++self->answered_;
        } else {
            ++self->failed_;
        }
        if (self->running_) {
            self->send_next();
        }
    }

    hc::test::LoopThread& loop_;
    hc::SocketManager* manager_;
    bool use_tcp_;
    std::vector<hc::Uint8Vector> queries_;
    std::unique_ptr<hc::DnsClient> client_;
    bool ok_ = false;
    size_t next_ = 0;
    // Atomic because the event callback uses these three while run() sets and reads them from the
    // calling thread.
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> answered_{0};
    std::atomic<uint64_t> failed_{0};
};

void ratio(const char* name, double ours, double peer) {
    // A peer rate of 0 prints 0.000x instead of dividing by it; 70,000 against 100,000 prints
    // 0.700x.
    std::printf("%-44s %12.0f %12.0f %7.3fx  (goal >= 0.7x)\n", name, ours, peer, peer > 0 ? ours / peer : 0.0);
}

}  // namespace

int main() {
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
    if (!testsupport::have_program("dnsperf") || !testsupport::have_program("unbound")) {
        std::fprintf(stderr, "needs dnsperf and unbound\n");
        return 1;
    }
    testsupport::TempDir dir("keelway-vpn-dns-client-bench");
    std::vector<dt::ARecord> records = keelway_bench::numbered_names(kNames, dir);
    std::filesystem::path qfile = dir.path() / "queries";
    // Declared before the loop and the accessor, so unbound is still running while both are torn
    // down.
    dt::Unbound unbound(records);
    if (!unbound.ready()) {
        std::fprintf(stderr, "unbound did not start: %s\n", unbound.log().c_str());
        return 1;
    }

    hc::test::LoopThread loop;
    hc::DnsProxyAccessor::Parameters p;
    p.upstreams.push_back({unbound.address().str(), std::nullopt});
    hc::DnsProxyAccessor accessor(std::move(p));
    bool started = false;
    // The accessor is started on the loop thread, and run() waits, so the flag can be read
    // straight afterwards.
    loop.run([&] { started = accessor.start(); });
    if (!started) {
        std::fprintf(stderr, "the DNS proxy did not start\n");
        return 1;
    }
    // Taken after the start, when the listeners exist. The client and dnsperf are both pointed at
    // these addresses.
    const hc::SocketAddress udp = accessor.get_listen_address(hc::utils::TP_UDP);
    const hc::SocketAddress tcp = accessor.get_listen_address(hc::utils::TP_TCP);
    dnsperf(udp.port(), qfile, false, 2);  // fills the proxy's cache

    std::printf("\n%-44s %12s %12s %8s\n", "same proxy listeners, 100 outstanding", "client qps", "dnsperf qps",
                "ratio");
    for (bool use_tcp : {false, true}) {
        double ours = 0;
        double peer = 0;
        // One client per transport, destroyed at the end of the pass and therefore before the
        // proxy is stopped.
        ClientLoad load(loop, tcp, udp, use_tcp);
        // Alternating runs; the best of each side counts.
        for (int round = 0; round < 2; ++round) {
            ours = std::max(ours, load.run(kSeconds));
            peer = std::max(peer, dnsperf(use_tcp ? tcp.port() : udp.port(), qfile, use_tcp, kSeconds));
        }
        ratio(use_tcp ? "TCP: DNS client vs dnsperf" : "UDP: DNS client vs dnsperf", ours, peer);
    }
    // Stopped on the loop thread, as it was started. The exit status is 0 whatever the ratios are;
    // the goal is printed, not enforced.
    loop.run([&] { accessor.stop(); });
    return 0;
}
