// Costs of the common runtime's hot paths: a disabled log line, an enabled line
// to a sink that drops it, and socket address parsing and printing. The peers beside
// them (the same line formatted straight into a buffer; inet_pton and inet_ntop) are
// there to read the results as ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"

namespace {

const hc::Logger g_bench_log{"BENCH"};

void BM_DisabledDebugLine(benchmark::State& state) {
    hc::Logger::set_default_level(hc::LOG_LEVEL_INFO);
    int value = 42;
    for (auto _ : state) {
        dbglog(g_bench_log, "[id={}] value={} text={}", value, value * 2, "never formatted");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_DisabledDebugLine);

// 1M INFO lines per iteration through the whole path: level test, formatting, sink lookup.
void BM_MillionInfoLinesToNullSink(benchmark::State& state) {
    hc::Logger::set_default_level(hc::LOG_LEVEL_INFO);
    size_t total = 0;
    hc::Logger::set_callback([&total](hc::LogLevel, std::string_view line) { total += line.size(); });
    for (auto _ : state) {
        for (int i = 0; i < 1'000'000; ++i) {
            infolog(g_bench_log, "[id={}] connection to {} closed after {} bytes", i, "127.0.0.1:443", i * 3);
        }
    }
    benchmark::DoNotOptimize(total);
    hc::Logger::set_callback({});
    state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_MillionInfoLinesToNullSink)->Unit(benchmark::kMillisecond);

void BM_MillionLinesFmtOnly(benchmark::State& state) {
    size_t total = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1'000'000; ++i) {
            fmt::basic_memory_buffer<char, 500> buffer;
            fmt::format_to(fmt::appender(buffer), "BENCH {}: [id={}] connection to {} closed after {} bytes",
                           std::string_view{__func__}, i, "127.0.0.1:443", i * 3);
            total += buffer.size();
        }
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(state.iterations() * 1'000'000);
}
BENCHMARK(BM_MillionLinesFmtOnly)->Unit(benchmark::kMillisecond);

void BM_AddressParsePrint(benchmark::State& state) {
    const std::vector<std::string> texts = {"1.2.3.4:80", "[::1]:443", "10.0.0.1", "[2001:db8::1]:8443",
                                            "192.168.100.200:65535"};
    size_t i = 0;
    for (auto _ : state) {
        hc::SocketAddress addr(std::string_view{texts[i++ % texts.size()]});
        std::string text = addr.str();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddressParsePrint);

// Peer: the numeric conversions alone, on the same texts already split into host and port.
void BM_InetPtonNtop(benchmark::State& state) {
    struct Text {
        const char* host;
        int port;
    };
    const std::vector<Text> texts = {
        {"1.2.3.4", 80}, {"::1", 443}, {"10.0.0.1", 0}, {"2001:db8::1", 8443}, {"192.168.100.200", 65535}};
    size_t i = 0;
    for (auto _ : state) {
        const Text& t = texts[i++ % texts.size()];
        unsigned char bytes[16];
        char host[INET6_ADDRSTRLEN];
        char out[64];
        bool v6 = std::strchr(t.host, ':') != nullptr;
        inet_pton(v6 ? AF_INET6 : AF_INET, t.host, bytes);
        inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, host, sizeof(host));
        std::snprintf(out, sizeof(out), v6 ? "[%s]:%d" : "%s:%d", host, t.port);
        std::string text(out);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InetPtonNtop);

void BM_AddressHash(benchmark::State& state) {
    hc::SocketAddress addr("[2001:db8::1]:8443");
    for (auto _ : state) {
        benchmark::DoNotOptimize(addr.hash());
    }
}
BENCHMARK(BM_AddressHash);

}  // namespace

BENCHMARK_MAIN();
