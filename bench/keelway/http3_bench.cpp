// The HTTP/3 engine side by side with ngtcp2's example programs, printed as ratios:
// - client: one large download from the example server with our client against
//   the example client fetching the same file with the same windows;
// - server: the example client fetching the same body from our server (through the
//   test dispatcher) and from the example server;
// - in-process handshakes per second between our client and our server.
//   http3_bench [download MiB, default 256]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_util.h"
#include "keelway/http/http3_session.h"
#include "quic_dispatcher.h"
#include "quic_test_peer.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace hc;
using namespace hc::http;

using keelway_bench::seconds_since;

// Both limits are 16 MiB (16 << 20 is 16777216), the same as the 16M window options passed to the
// example client. Changing one side alone would make the comparison uneven.
Http3Settings wide_windows() {
    Http3Settings s;
    s.max_connection_window = 16 << 20;
    s.max_stream_window = 16 << 20;
    return s;
}

// MiB/s of our client downloading /big from the example server.
double our_client(uint16_t port, size_t bytes) {
    // The handshake finishes before the clock starts, so the rate covers only the request and its
    // body.
    test::ClientDriver d(port, test::client_ssl(tls::CHROME), wide_windows());
    if (!d.run_until([&] { return d.events.handshake; })) {
        return 0;
    }
    auto start = Clock::now();
    uint64_t id = d.get("/big");
    // The wait ends on a closed stream, an error or the five-minute limit. Its result is not
    // looked at, because the byte count below tells a full download from the rest.
    d.run_until([&] { return !d.events.closed.empty() || d.last_error != nullptr; }, std::chrono::minutes(5));
    double t = seconds_since(start);
    // A wrong size gives a rate of 0, which loses against any good round when main takes the
    // maximum.
    if (d.events.body_sizes[id] != bytes) {
        std::fprintf(stderr, "our client: %zu of %zu bytes\n", d.events.body_sizes[id], bytes);
        return 0;
    }
    return static_cast<double>(bytes) / (1 << 20) / t;
}

// MiB/s of the example client downloading `path` from 127.0.0.1:port.
double example_client(uint16_t port, const std::string& path, size_t bytes) {
    // Receives the downloaded file, whose size is the proof that the transfer was complete.
    testsupport::TempDir dir("t24-h3bench-dl");
    // The clock covers the whole run of the program, including its start and handshake.
    auto start = Clock::now();
    auto r = testsupport::run({"gtlsclient", "-q", "--exit-on-all-streams-close", "--max-window=16M",
                               "--max-stream-window=16M", "--download=" + dir.path().string(), "127.0.0.1",
                               std::to_string(port), fmt::format("https://localhost:{}{}", port, path)},
                              {.timeout = std::chrono::minutes(5)});
    double t = seconds_since(start);
    // The file is looked up under the last path segment: "/big" becomes "big".
    std::string name = path.substr(path.rfind('/') + 1);
    // file_size throws for a missing file, so absence is checked first and counted as 0 bytes.
    size_t got = std::filesystem::exists(dir / name) ? std::filesystem::file_size(dir / name) : 0;
    if (r.status != 0 || got != bytes) {
        std::fprintf(stderr, "example client: status %d, %zu of %zu bytes\n%s\n", r.status, got, bytes, r.err.c_str());
        return 0;
    }
    return static_cast<double>(bytes) / (1 << 20) / t;
}

// Counts handshakes until the time is up, with a new client for each and a new dispatcher after
// every 100 clients. Setting up both is inside the timed span. One failure makes the whole result
// 0.
double handshakes_per_second(double seconds) {
    size_t count = 0;
    auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        test::QuicDispatcher dispatcher({});
        // The time is checked here as well, so a batch of 100 can end early.
        for (int i = 0; i < 100 && seconds_since(start) < seconds; ++i) {
            test::ClientDriver client(dispatcher.port(), test::client_ssl(tls::CHROME));
            // Both ends are driven from this one thread until the client reports its handshake.
            bool ok =
                test::pump({test::pumped(dispatcher), test::pumped(client)}, [&] { return client.events.handshake; });
            if (!ok) {
                std::fprintf(stderr, "handshake failed\n");
                return 0;
            }
            ++count;
        }
    }
    // Divides by the time really spent, since the last handshake can run past the limit: 1505 in
    // 3.01 seconds gives 500.
    return static_cast<double>(count) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    std::printf("load: %s\n", testsupport::read_file("/proc/loadavg").c_str());
    // Missing tools are reported as a skip with exit status 0, not as a failure.
    if (!testsupport::have_program("gtlsserver") || !testsupport::have_program("gtlsclient")) {
        std::printf("gtlsserver or gtlsclient missing: skipped\n");
        return 0;
    }
    const size_t bytes = mib << 20;
    {
        test::ExampleServer server({{"big", bytes}});
        double ours = 0;
        double theirs = 0;
        // Each side keeps its better round of two, and the rounds alternate so that a change in
        // machine load is less likely to hit one side only.
        for (int i = 0; i < 2; ++i) {
            ours = std::max(ours, our_client(server.port(), bytes));
            theirs = std::max(theirs, example_client(server.port(), "/big", bytes));
        }
        std::printf(
            "download %zu MiB from the example server: our client %7.1f MiB/s   example client %7.1f MiB/s   ratio "
            "%.2f "
            "(goal >= 0.8)\n",
            mib, ours, theirs, theirs > 0 ? ours / theirs : 0);
    }
    {
        // The test dispatcher builds each body in memory: a quarter of the size.
        const size_t body = bytes / 4;
        // The path is the body size in bytes, so the default 256 MiB gives "/67108864". The
        // example server below offers a file of that name and size, which lets both servers answer
        // the same path.
        const std::string path = fmt::format("/{}", body);
        // The two atomics are all the threads share: port goes from the serving thread to this
        // one, with 0 meaning not ready, and stop goes the other way.
        std::atomic<bool> stop{false};
        std::atomic<uint16_t> port{0};
        // The dispatcher is created and driven on its own thread, because running the example
        // client blocks this one.
        std::thread serve([&] {
            test::QuicDispatcher::Options options;
            options.settings = wide_windows();
            test::QuicDispatcher dispatcher(options);
            port = dispatcher.port();
            while (!stop) {
                // The condition is never true, so each pump lasts until its 200 ms limit and the
                // loop then looks at stop again.
                test::pump(
                    {test::pumped(dispatcher)}, [] { return false; }, std::chrono::milliseconds(200));
            }
        });
        // Without this wait the example client could be started with port 0.
        testsupport::wait_until([&] { return port.load() != 0; });
        test::ExampleServer server({{std::to_string(body), body}});
        double ours = 0;
        double theirs = 0;
        for (int i = 0; i < 2; ++i) {
            ours = std::max(ours, example_client(port, path, body));
            theirs = std::max(theirs, example_client(server.port(), path, body));
        }
        // Must come before the join, which would otherwise wait forever on the serving loop.
        stop = true;
        serve.join();
        std::printf(
            "example client fetching %zu MiB: our server %7.1f MiB/s   example server %7.1f MiB/s   ratio %.2f (goal "
            ">= "
            "0.8)\n",
            body >> 20, ours, theirs, theirs > 0 ? ours / theirs : 0);
    }
    std::printf("in-process handshakes, our client with our server: %.0f per second\n", handshakes_per_second(3.0));
    return 0;
}
