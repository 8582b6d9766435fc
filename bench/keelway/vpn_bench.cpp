// The VPN engine's per-connection work side by side with plain equivalents:
// exclusion lookups (match_tag and match_domain over 10,000 entries) against hash-set
// lookups of the same keys, ClientHello scans of the domain extractor against the raw
// handshake reader, and a TCP relay through the direct upstream against a plain
// loopback socket copy. Ratios are printed after the table.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "keelway/common/tls_reader.h"
#include "keelway/net/network_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/direct_upstream.h"
#include "keelway/vpn/domain_extractor.h"
#include "keelway/vpn/domain_filter.h"
#include "bench_util.h"
#include "loopback_relay.h"
#include "net_test_support.h"
#include "tls_test_peers.h"

namespace {

using namespace std::chrono_literals;
using namespace hc;
using keelway_bench::sink;
using keelway_bench::source;
using keelway_bench::write_all;

// Each pass of the loop in filter_keys adds an address and a domain to the list, so 5,000 passes
// give 10,000 entries. The two key vectors also end up with 10,000 elements each.
constexpr int ENTRIES = 10000;
// 256 MiB, or 268,435,456 bytes. Both relay benchmarks move this amount per iteration, so their
// rates can be divided by each other.
constexpr size_t RELAY_BYTES = size_t(256) << 20;

// The list is the space-separated text given to update_exclusions. The vectors grow in step and
// must stay equally long, because the benchmarks use one index for both. Even indexes come from
// listed entries, odd ones from unlisted.
struct FilterKeys {
    std::string list;
    std::vector<SockAddrTag> tags;
    std::vector<std::string> domains;
};

// Half the entries are addresses, half domains; half the keys are listed.
const FilterKeys& filter_keys() {
    // Built on the first call, which the lookup benchmarks make before their timed loops, then
    // shared by reference.
    static const FilterKeys keys = [] {
        FilterKeys k;
        for (int i = 0; i < ENTRIES / 2; ++i) {
            std::string addr = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 0xff, i & 0xff);
            std::string domain = fmt::format("host{}.example{}.org", i, i % 97);
            k.list += addr + " " + domain + " ";
            k.tags.push_back({SocketAddress(addr, 443), "tcp"});
            // The key is a name below the listed one, so the filter is not asked for the literal
            // entry.
            k.domains.push_back("www." + domain);
            k.tags.push_back({SocketAddress(fmt::format("172.16.{}.{}", (i >> 8) & 0xff, i & 0xff), 443), "tcp"});
            k.domains.push_back(fmt::format("sub.other{}.net", i));
        }
        return k;
    }();
    return keys;
}

void BM_FilterLookups(benchmark::State& state) {
    const FilterKeys& k = filter_keys();
    DomainFilter filter;
    // Loaded ahead of the timed loop, so the cost of parsing 10,000 entries stays out of the
    // lookup rate.
    filter.update_exclusions(VPN_MODE_GENERAL, k.list);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.match_tag(k.tags[i]));
        benchmark::DoNotOptimize(filter.match_domain(k.domains[i]));
        i = (i + 1) % k.tags.size();
    }
    // One iteration makes two lookups. BM_HashSetLookups counts the same way, which keeps the
    // ratio of the two rates meaningful.
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_FilterLookups);

void BM_HashSetLookups(benchmark::State& state) {
    const FilterKeys& k = filter_keys();
    std::unordered_set<SocketAddress> addresses;
    std::unordered_set<std::string> domains;
    for (size_t j = 0; j < k.tags.size(); j += 2) {
        addresses.insert(k.tags[j].addr);
        domains.insert(k.domains[j].substr(4));
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(addresses.find(k.tags[i].addr));
        benchmark::DoNotOptimize(domains.find(k.domains[i]));
        i = (i + 1) % k.tags.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_HashSetLookups);

const test::Bytes& client_hello() {
    static const test::Bytes hello = [] {
        bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
        bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
        SSL_set_connect_state(ssl.get());
        // The name has to be set before the hello is produced, since the server_name extension is
        // written into that message.
        SSL_set_tlsext_host_name(ssl.get(), "bench.scan.example");
        return test::client_hello_of(ssl.get());
    }();
    return hello;
}

void BM_ExtractorClientHello(benchmark::State& state) {
    const test::Bytes& hello = client_hello();
    for (auto _ : state) {
        // A new empty slot per iteration keeps state from one scan out of the next.
        std::unique_ptr<DomainExtractor> slot;
        auto r = DomainExtractor::proceed(slot, DOMAIN_EXTRACTOR_OUTGOING, IPPROTO_TCP, {hello.data(), hello.size()});
        if (r.status != DES_FOUND) {
            // SkipWithError marks the run as failed but does not leave the loop, hence the break.
            state.SkipWithError("no name");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ExtractorClientHello);

void BM_RawReaderClientHello(benchmark::State& state) {
    const test::Bytes& hello = client_hello();
    for (auto _ : state) {
        TlsReader reader;
        reader.in = {hello.data(), hello.size()};
        TlsParseResult r = TLS_READ_CONTINUE;
        // The parser hands back one result per call, so it is called again until it reports the
        // server name or an error. The cap of 16 calls bounds the loop if neither turns up.
        for (int i = 0; i < 16 && r != TLS_READ_SERVER_NAME && r != TLS_READ_ERROR; ++i) {
            r = tls_parse_client_hello(&reader);
        }
        // Copying the name out is part of the measured work.
        std::string name(reader.server_name, reader.server_name_len);
        benchmark::DoNotOptimize(name);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RawReaderClientHello);

// The target's bytes come in through the direct upstream and go out on a plain socket.
struct UpstreamRelay {
    int out = -1;
    // Static because the upstream takes a plain function pointer; arg carries the relay object,
    // which must outlive the upstream.
    static void handler(void* arg, ServerEvent what, void* data) {
        auto* r = static_cast<UpstreamRelay*>(arg);
        if (what == SERVER_EVENT_READ) {
            auto* read = static_cast<ServerReadEvent*>(data);
            // The result reports the whole block as consumed once it has been written to the
            // outgoing socket, or -1 when that write fails.
            read->result = write_all(r->out, read->data, read->length) ? int(read->length) : -1;
        } else if (what == SERVER_EVENT_CONNECTION_CLOSED || what == SERVER_EVENT_ERROR) {
            ::shutdown(r->out, SHUT_WR);
        }
    }
};

// Bytes travel from the writer thread into src, through the upstream on the loop thread, out of
// the handler into relay.out, and from dst into sink on this thread. Connection set-up and
// close-down are inside the timed loop too.
void BM_RelayDirectUpstream(benchmark::State& state) {
    test::LoopThread loop;
    VpnNetworkManager* network = vpn_network_manager_create();
    VpnClient client;
    client.ev_loop = loop.get();
    client.network_manager = network;
    for (auto _ : state) {
        test::RawListener target;
        test::RawListener far;
        // Declared before the upstream, so it is destroyed after it and the handler's pointer
        // stays valid.
        UpstreamRelay relay;
        relay.out = test::connect_loopback(far.port());
        int dst = far.accept();
        DirectUpstream upstream(1);
        uint64_t id = NON_ID;
        // The upstream is driven on the loop's thread. The call waits for the lambda, which is why
        // locals can be captured by reference.
        loop.run([&] {
            upstream.init(&client, {&UpstreamRelay::handler, &relay});
            id = upstream.open_connection({SocketAddress("127.0.0.1", 1), SocketAddress("127.0.0.1", target.port())},
                                          IPPROTO_TCP, "");
            upstream.update_flow_control(id, {1 << 20, 1 << 20});
        });
        int src = target.accept();
        // Writing needs its own thread: 256 MiB does not fit in the socket buffers, so the far end
        // has to be drained at the same time.
        std::thread writer = source(src, RELAY_BYTES);
        size_t got = sink(dst);
        writer.join();
        if (got != RELAY_BYTES) {
            state.SkipWithError("relay lost bytes");
        }
        // The session is closed before the descriptors, so the handler does not write to or shut
        // down a number that has already been released.
        loop.run([&] { upstream.close_session(); });
        for (int fd : {src, relay.out, dst}) {
            ::close(fd);
        }
    }
    // One more pass through the loop thread between the last session's close and the destruction
    // of the manager the client points to.
    loop.run([] {});
    vpn_network_manager_destroy(network);
    state.SetBytesProcessed(int64_t(state.iterations() * RELAY_BYTES));
}
// Much of the relay runs on other threads, so wall-clock time is used rather than this thread's
// CPU time. UseRealTime also appends "/real_time" to the reported name.
BENCHMARK(BM_RelayDirectUpstream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayPlainCopy(benchmark::State& state) {
    keelway_bench::relay_plain_copy(state, RELAY_BYTES);
}
BENCHMARK(BM_RelayPlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects each run's rate and prints the pairs as ratios after the table.
class RatioReporter : public keelway_bench::RatioReporter {
public:
    // The names must match the reported ones exactly, including the "/real_time" suffix of the
    // relay pair. The goals are just label text here.
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("match_tag + match_domain / hash-set lookups, 10,000 entries (goal >= 0.3)", "BM_FilterLookups",
              "BM_HashSetLookups");
        ratio("ClientHello scans through the extractor / raw handshake reader (goal >= 0.8)", "BM_ExtractorClientHello",
              "BM_RawReaderClientHello");
        ratio("TCP relay through the direct upstream / plain loopback socket copy (goal >= 0.8)",
              "BM_RelayDirectUpstream/real_time", "BM_RelayPlainCopy/real_time");
    }
};

}  // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return keelway_bench::run_benchmarks(argc, argv, reporter);
}
