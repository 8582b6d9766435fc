// The UDP listener with a handler that answers at once beside dnsmasq answering its
// own address records, both driven by dnsperf for the same fixed number of queries in
// one run, printed as a ratio. Goal: >= 0.8x dnsmasq's queries per second.
#include <cstdio>
#include <string>
#include <thread>

#include "dnsperf.h"
#include "keelway/dns/proxy/dns_proxy_listener.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "tests/support/test_support.h"

namespace {

// The request turned into a reply with one A record, written by hand: the cost is the
// listener's, not a DNS library's.
hc::coro::Task<hc::Uint8Vector> answer(hc::Uint8Vector request) {
    if (request.size() < 12) {
        co_return hc::Uint8Vector{};
    }
    request[2] |= 0x80;  // QR
    request[3] |= 0x80;  // RA
    request[6] = 0;
    request[7] = 1;  // one answer
    request[10] = request[11] = 0;
    const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    request.insert(request.end(), std::begin(record), std::end(record));
    co_return request;
}

double dnsperf(uint16_t port, const testsupport::TempDir& dir, int count) {
    return keelway_bench::dnsperf_rate(port, {"-c", "1", "-q", "200", "-n", std::to_string(count)}, dir);
}

}  // namespace

int main() {
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                testsupport::read_file("/proc/loadavg").substr(0, 14).c_str());
    hc::dns::test::Dnsmasq dnsmasq(std::vector<hc::dns::test::ARecord>{{"a.test", "192.0.2.1"}});
    if (!dnsmasq.ready()) {
        std::fprintf(stderr, "dnsmasq did not start:\n%s\n", dnsmasq.log().c_str());
        return 1;
    }
    hc::dns::EventLoopPtr loop = hc::dns::EventLoop::create();
    hc::dns::ListenerSettings settings;
    settings.address = "127.0.0.1";
    settings.protocol = hc::utils::TP_UDP;
    auto created = hc::dns::DnsProxyListener::create_and_listen(
        settings,
        [](hc::Uint8View request, const hc::dns::DnsMessageInfo*) {
            return answer(hc::Uint8Vector(request.begin(), request.end()));
        },
        loop.get());
    if (!created.has_value()) {
        std::fprintf(stderr, "listener: %s\n", created.error()->str().c_str());
        return 1;
    }
    hc::dns::DnsProxyListener::Ptr listener = std::move(created.value());
    loop->start();
    uint16_t port = listener->get_listen_address().second.port();

    testsupport::TempDir dir("keelway-listener-bench");
    constexpr int kCount = 200000;
    dnsperf(port, dir, 20000);  // warm-up of both
    dnsperf(dnsmasq.port(), dir, 20000);
    double ours = 0;
    double peer = 0;
    for (int round = 0; round < 3; ++round) {  // alternating, so load changes hit both
        ours += dnsperf(port, dir, kCount) / 3;
        peer += dnsperf(dnsmasq.port(), dir, kCount) / 3;
    }
    std::printf("%-44s ours %10.0f q/s  dnsmasq %10.0f q/s  ratio %.2f (goal >= 0.8)\n",
                "UDP listener, immediate handler, dnsperf", ours, peer, ours / peer);
    loop->submit([&listener] { listener.reset(); });
    loop->stop();
    loop->join();
    return 0;
}
