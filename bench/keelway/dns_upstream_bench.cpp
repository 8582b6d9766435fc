// The DNS upstreams beside dnsperf against the same unbound, in one run, printed as
// ratios (Release build):
//  - 50 concurrent exchanges through our plain upstream (UDP) vs dnsperf -c 50 -q 50,
//    and vs a bare epoll loop that, like the upstream, sends each query from a socket
//    of its own (the kernel's cost of a fresh source port; dnsperf keeps its sockets);
//  - the same over "tcp://" vs dnsperf -m tcp -c 10 -q 50 (our pool opens at most 10
//    connections: counted with ss while it runs);
//  - the same over DNS-over-TLS vs dnsperf -m dot -c 10 -q 50;
//    (`--udp-only` measures just this one, for profiling);
//  - our DNSCrypt upstream vs our plain upstream through one dnsdist to the same
//    dnsmasq backend (DNSCrypt port and plain port), 50 concurrent each, with one and
//    with four dnsdist threads on the DNSCrypt port (`--dnscrypt-only` measures just
//    these).
// unbound answers from its local data, so every answer is cache-warm.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/dnscrypt_fixtures.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"
#include "dnsperf.h"
#include "tls_unbound.h"
#include "upstream_exchange_load.h"

namespace {

using namespace std::chrono_literals;
using hc::dns::EventLoop;
using hc::dns::Upstream;

constexpr int kConcurrent = keelway_bench::kConcurrentExchanges;

double ours(EventLoop& loop, const std::shared_ptr<Upstream>& upstream, int total, uint16_t port, int* most) {
    return keelway_bench::exchange_rate_counting(loop, upstream, total, port, most, 100ms);
}

double dnsperf(const std::string& mode, int clients, uint16_t port, const testsupport::TempDir& dir) {
    return keelway_bench::dnsperf_rate(
        port, {"-m", mode, "-c", std::to_string(clients), "-q", std::to_string(kConcurrent), "-l", "4"}, dir);
}

void print_ratio(const char* what, double ours_rate, double peer, const char* peer_name, double goal) {
    std::printf("%-37s ours %10.0f/s  %-30s %10.0f/s  ratio %.2f (goal >= %.1f)\n", what, ours_rate, peer_name, peer,
                peer > 0 ? ours_rate / peer : 0.0, goal);
}

void print_floor(const char* what, double ours_rate, double floor, const char* floor_name) {
    std::printf("%-37s ours %10.0f/s  %-30s %10.0f/s  ratio %.2f\n", what, ours_rate, floor_name, floor,
                floor > 0 ? ours_rate / floor : 0.0);
}

// Queries per second of a bare epoll loop keeping 50 A queries under way, each on a new
// connected UDP socket (socket, connect, send, epoll_ctl, recv, close): what a fresh
// source port per query costs in the kernel, with nothing of ours in between.
double fresh_socket_rate(uint16_t port, int total) {
    const hc::Uint8Vector query = hc::dns::test::make_a_query("a.test", 1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    auto start_one = [&] {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            send(fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
            std::abort();
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event);
    };
    const auto start = std::chrono::steady_clock::now();
    int started = 0;
    for (; started < kConcurrent; ++started) {
        start_one();
    }
    int done = 0;
    uint8_t buffer[512];
    epoll_event events[kConcurrent];
    while (done < total) {
        const int n = epoll_wait(ep, events, kConcurrent, 2000);
        if (n <= 0) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            (void)recv(events[i].data.fd, buffer, sizeof buffer, 0);
            close(events[i].data.fd);
            ++done;
            if (started < total) {
                start_one();
                ++started;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(ep);
    return done / seconds;
}

// DNSCrypt and plain DNS through one dnsdist, in front of one dnsmasq. dnsdist works
// out the shared key of every DNSCrypt query anew (an X25519 operation, though the
// client keeps its key pair), so with one thread on its DNSCrypt port dnsdist is what
// the DNSCrypt arm measures; `listeners` threads share that port to see our side.
void bench_dnscrypt(const std::function<hc::dns::UpstreamPtr(const std::string&)>& make, EventLoop& loop,
                    int listeners) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    hc::dns::test::DnsdistOptions dnsdist_options;
    dnsdist_options.records = {{"a.test", "192.0.2.1"}};
    dnsdist_options.certs = {{1, 2, now - 60, now + 3600}};
    dnsdist_options.dnscrypt_listeners = listeners;
    hc::dns::test::Dnsdist dnsdist(dnsdist_options);
    if (!dnsdist.ready()) {
        std::fprintf(stderr, "dnsdist did not start:\n%s\n", dnsdist.log().c_str());
        return;
    }
    hc::dns::UpstreamPtr dnscrypt = make(hc::dns::test::dnscrypt_stamp(
        "127.0.0.1:" + std::to_string(dnsdist.dnscrypt_port()), dnsdist.provider_key(), dnsdist_options.provider_name));
    hc::dns::UpstreamPtr plain = make(dnsdist.address().str());
    ours(loop, dnscrypt, 5000, 0, nullptr);
    ours(loop, plain, 5000, 0, nullptr);
    double ours_dnscrypt = 0, ours_plain = 0;
    for (int round = 0; round < 2; ++round) {
        ours_dnscrypt += ours(loop, dnscrypt, 50'000, 0, nullptr) / 2;
        ours_plain += ours(loop, plain, 50'000, 0, nullptr) / 2;
    }
    const std::string what = "DNSCrypt via dnsdist (" + std::to_string(listeners) + " thr.), 50 conc.";
    print_ratio(what.c_str(), ours_dnscrypt, ours_plain, "plain DNS via dnsdist (ours)", 0.5);
    loop.async<void>(std::function<void()>([&] {
            dnscrypt.reset();
            plain.reset();
        }))
        .get();
}

}  // namespace

int main(int argc, char** argv) {
    const bool udp_only = argc > 1 && std::string{argv[1]} == "--udp-only";
    const bool dnscrypt_only = argc > 1 && std::string{argv[1]} == "--dnscrypt-only";
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                testsupport::read_file("/proc/loadavg").substr(0, 14).c_str());
    testsupport::TempDir dir("keelway-upstream-bench");
    std::unique_ptr<hc::dns::test::Unbound> started = keelway_bench::start_tls_unbound(dir);
    if (started == nullptr) {
        return 1;
    }
    const hc::dns::test::Unbound& unbound = *started;
    hc::dns::EventLoopPtr loop = EventLoop::create();
    loop->start();
    auto sockets = keelway_bench::pki_socket_factory(*loop, dir);
    hc::dns::UpstreamFactoryConfig config{.loop = *loop, .socket_factory = sockets.get(), .timeout = 10000ms};
    auto make = [&](const std::string& address) {
        return keelway_bench::make_upstream(config, address, {hc::IpAddress{hc::Ipv4Address{127, 0, 0, 1}}});
    };
    hc::dns::UpstreamPtr udp = make(unbound.address().str());
    hc::dns::UpstreamPtr tcp = make("tcp://" + unbound.address().str());
    hc::dns::UpstreamPtr dot = make("tls://dot.test:" + std::to_string(unbound.tls_port()));
    auto release = [&] {
        udp.reset();
        tcp.reset();
        dot.reset();
        sockets.reset();
    };

    if (dnscrypt_only) {
        bench_dnscrypt(make, *loop, 1);
        bench_dnscrypt(make, *loop, 4);
        keelway_bench::release_and_stop(*loop, release);
        return 0;
    }
    // Warm-up: sockets, connections and TLS sessions.
    ours(*loop, udp, 5000, 0, nullptr);
    if (udp_only) {
        const double ours_rate = ours(*loop, udp, 200'000, 0, nullptr);
        print_ratio("plain UDP, 50 concurrent", ours_rate, dnsperf("udp", kConcurrent, unbound.port(), dir),
                    "dnsperf -c 50 -q 50", 0.6);
        print_floor("plain UDP, 50 concurrent", ours_rate, fresh_socket_rate(unbound.port(), 200'000),
                    "bare epoll, a socket per query");
        keelway_bench::release_and_stop(*loop, release);
        return 0;
    }
    ours(*loop, tcp, 5000, 0, nullptr);
    ours(*loop, dot, 5000, 0, nullptr);

    double ours_udp = 0, peer_udp = 0, floor_udp = 0, ours_tcp = 0, peer_tcp = 0, ours_dot = 0, peer_dot = 0;
    int tcp_connections = 0;
    int dot_connections = 0;
    for (int round = 0; round < 2; ++round) {
        ours_udp += ours(*loop, udp, 100'000, 0, nullptr) / 2;
        peer_udp += dnsperf("udp", kConcurrent, unbound.port(), dir) / 2;
        floor_udp += fresh_socket_rate(unbound.port(), 100'000) / 2;
        ours_tcp += ours(*loop, tcp, 100'000, unbound.port(), &tcp_connections) / 2;
        peer_tcp += dnsperf("tcp", 10, unbound.port(), dir) / 2;
        ours_dot += ours(*loop, dot, 100'000, unbound.tls_port(), &dot_connections) / 2;
        peer_dot += dnsperf("dot", 10, unbound.tls_port(), dir) / 2;
    }
    print_ratio("plain UDP, 50 concurrent", ours_udp, peer_udp, "dnsperf -c 50 -q 50", 0.6);
    print_floor("plain UDP, 50 concurrent", ours_udp, floor_udp, "bare epoll, a socket per query");
    print_ratio("tcp://, 50 concurrent", ours_tcp, peer_tcp, "dnsperf -m tcp -c 10 -q 50", 0.6);
    print_ratio("DoT, 50 concurrent", ours_dot, peer_dot, "dnsperf -m dot -c 10 -q 50", 0.5);
    std::printf("connections seen by ss: tcp:// at most %d, DoT at most %d (limit 10)\n", tcp_connections,
                dot_connections);

    bench_dnscrypt(make, *loop, 1);
    bench_dnscrypt(make, *loop, 4);

    keelway_bench::release_and_stop(*loop, release);
    return 0;
}
