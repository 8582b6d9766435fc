// The plain peer of the relay benchmarks: a thread copying between two kernel loopback
// connections with read and write, fed by a source and drained by a sink.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_util.h"
#include "net_test_support.h"
#include "tls_test_peers.h"

namespace keelway_bench {

// Each iteration relays `total` bytes from a source to a sink through the copying thread.
inline void relay_plain_copy(benchmark::State& state, size_t total) {
    for (auto _ : state) {
        hc::test::RawListener front;
        hc::test::RawListener back;
        int src = hc::test::connect_loopback(front.port());
        int relay_in = front.accept();
        int relay_out = hc::test::connect_loopback(back.port());
        int dst = back.accept();
        // The relay's own sockets send at once, as a TcpSocket's do.
        for (int fd : {relay_in, relay_out}) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        std::thread copier([&] { copy_stream(relay_in, relay_out); });
        std::thread writer = source(src, total);
        size_t got = sink(dst);
        writer.join();
        copier.join();
        if (got != total) {
            state.SkipWithError("copy lost bytes");
        }
        for (int fd : {src, relay_in, relay_out, dst}) {
            ::close(fd);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * total));
}

}  // namespace keelway_bench
