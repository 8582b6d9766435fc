// HTTP session engines side by side with their peers, printed as ratios:
// - HTTP/1.1 parse rate: the server engine against raw http-parser (counting
//   callbacks) on the same pipelined requests;
// - HTTP/2 server: h2load against the test server on the engine (in its
//   cleartext form) and against nghttpd, both answering the same 14-byte body
//   over h2c;
// - HTTP/2 client: a large download from nghttpd with the engine (consuming
//   on receipt) against nghttp fetching the same file with the same windows.
//   http_bench [download MiB, default 512]
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <http_parser.h>

#include "bench_util.h"
#include "keelway/common/text_utils.h"
#include "keelway/http/http1_session.h"
#include "keelway/http/http2_session.h"
#include "test_h2_server.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace hc::http;

// Builds one string of back-to-back requests, with a POST after every fourth GET starting from the
// first: a count of 2000 gives 2000 GETs and 500 POSTs. The POST body must stay at the announced
// 33 bytes, or the parser would take the next request from the wrong place.
std::string pipelined_requests(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += fmt::format(
            "GET /dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB&n={} HTTP/1.1\r\nHost: dns.example\r\n"
            "Accept: application/dns-message\r\nUser-Agent: bench/1.0\r\nAccept-Encoding: identity\r\n\r\n",
            i);
        if (i % 4 == 0) {
            out +=
                "POST /dns-query HTTP/1.1\r\nHost: dns.example\r\nContent-Type: application/dns-message\r\n"
                "Content-Length: 33\r\n\r\n" +
                std::string(33, 'q');
        }
    }
    return out;
}

using keelway_bench::seconds_since;

// Each round parses the whole input in one call on a new session, so session setup is part of the
// timed work and no parser state carries over. The callbacks do almost nothing, which keeps the
// cost on the engine's side.
double engine_parse_rate(const std::string& input, int rounds) {
    size_t heads = 0;
    Http1ServerCallbacks cbs;
    cbs.arg = &heads;
    cbs.on_request = [](void* arg, uint32_t, Request) { ++*static_cast<size_t*>(arg); };
    cbs.on_body = [](void*, uint32_t, const uint8_t*, size_t) {};
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        Http1Server server(cbs);
        if (server.input(hc::utils::as_bytes(input)).has_error()) {
            std::fprintf(stderr, "engine parse failed\n");
            return 0;
        }
    }
    // Total bytes over seconds, in MiB: 1 MiB of input for 50 rounds in half a second gives 100.
    return static_cast<double>(input.size()) * rounds / seconds_since(start) / (1 << 20);
}

// The baseline for engine_parse_rate: same input, same rounds and a new parser each time, but the
// callbacks only add up lengths and heads.
double raw_parse_rate(const std::string& input, int rounds) {
    struct Counts {
        size_t heads = 0;
        size_t bytes = 0;
    } counts;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    // Captures nothing, so it converts to the C function pointer the settings take; the counters
    // come through the parser's data field. Returning 0 tells the parser to go on.
    auto count = [](http_parser* p, const char*, size_t n) {
        static_cast<Counts*>(p->data)->bytes += n;
        return 0;
    };
    settings.on_url = count;
    settings.on_header_field = count;
    settings.on_header_value = count;
    settings.on_body = count;
    settings.on_headers_complete = [](http_parser* p) {
        ++static_cast<Counts*>(p->data)->heads;
        return 0;
    };
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        http_parser parser;
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = &counts;
        // The call returns how many bytes it parsed, so anything short of the full size means it
        // stopped early.
        if (http_parser_execute(&parser, &settings, input.data(), input.size()) != input.size()) {
            std::fprintf(stderr, "raw parse failed\n");
            return 0;
        }
    }
    return static_cast<double>(input.size()) * rounds / seconds_since(start) / (1 << 20);
}

// Sends 200000 requests over 10 connections with up to 10 streams each, so at most 100 are in
// flight, all from one client thread.
double h2load_rate(uint16_t port) {
    auto r = testsupport::run({"h2load", "-n", "200000", "-c", "10", "-m", "10", "-t", "1",
                               fmt::format("http://127.0.0.1:{}/index.html", port)},
                              {.timeout = std::chrono::seconds(120)});
    std::smatch m;
    // Captures the rate from the summary line: "finished in 2.00s, 100000.00 req/s" yields
    // 100000.00.
    std::regex re(R"(finished in [^,]+, ([0-9.]+) req/s)");
    // A clean exit is not enough. The summary must also say that every request succeeded, or
    // failed ones would count towards the rate. The number there has to match the -n value above.
    if (r.status != 0 || !std::regex_search(r.out, m, re) ||
        r.out.find("200000 succeeded, 0 failed, 0 errored") == std::string::npos) {
        std::fprintf(stderr, "h2load failed:\n%s%s\n", r.out.c_str(), r.err.c_str());
        return 0;
    }
    return std::stod(m[1]);
}

// MiB/s of one GET of /big over the engine, consuming every chunk on receipt.
// The transport is a plain blocking socket read in 64 KiB pieces, as a
// command-line client would drive it.
double engine_download(uint16_t port, size_t expected) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Turns off Nagle's algorithm, so small writes such as window updates are not held back and do
    // not slow the download.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        ::close(fd);
        return 0;
    }
    // The callbacks capture nothing and get all they need through this struct. It holds the client
    // as well, because on_body has to call back into it.
    struct State {
        int fd = -1;
        size_t received = 0;
        bool closed = false;
        std::unique_ptr<Http2Client> client;
    } st;
    st.fd = fd;
    Http2ClientCallbacks cbs;
    cbs.arg = &st;
    // Consuming each piece reopens the flow-control windows. Without it the server would stop
    // sending once they were full, long before the end of a large file.
    cbs.on_body = [](void* arg, uint32_t id, const uint8_t*, size_t length) {
        auto* s = static_cast<State*>(arg);
        s->received += length;
        (void)s->client->consume_stream(id, length);
    };
    cbs.on_stream_closed = [](void* arg, uint32_t, uint32_t) { static_cast<State*>(arg)->closed = true; };
    cbs.on_output = [](void* arg, const uint8_t* data, size_t length) {
        // send may take only part of the data, so the rest is retried. MSG_NOSIGNAL makes a closed
        // connection an error return instead of a signal. The callback cannot report a failure; it
        // shows up later as a short byte count.
        while (length > 0) {
            ssize_t n = ::send(static_cast<State*>(arg)->fd, data, length, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            data += n;
            length -= static_cast<size_t>(n);
        }
    };
    st.client = std::move(Http2Client::make(Http2Settings{}, cbs).value());
    // Starts after the TCP connection is up, so connecting is not timed.
    auto start = Clock::now();
    Request get(HTTP_2_0, "GET", "/big");
    get.set_scheme("http");
    get.set_authority(fmt::format("127.0.0.1:{}", port));
    (void)st.client->submit_request(get, true);
    (void)st.client->flush();
    std::vector<uint8_t> buf(64 * 1024);
    // Runs until the stream closes, the connection ends or the session fails. The flush after each
    // input sends the window updates that on_body gave rise to.
    while (!st.closed) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0 || st.client->input({buf.data(), static_cast<size_t>(n)}).has_error() ||
            st.client->flush() != nullptr) {
            break;
        }
    }
    double secs = seconds_since(start);
    // The client is destroyed while the socket is still open, because its output callback writes
    // to that descriptor.
    st.client.reset();
    ::close(fd);
    // The one place where a broken transfer is noticed, whichever way the loop ended.
    if (st.received != expected) {
        std::fprintf(stderr, "engine download failed: %zu of %zu bytes\n", st.received, expected);
        return 0;
    }
    return static_cast<double>(expected) / secs / (1 << 20);
}

double nghttp_download(uint16_t port, size_t expected) {
    // The engine's windows: 2^17-1 per stream, 2^23-1 for the connection.
    auto start = Clock::now();
    // The -n option discards the body, so no disk writes are timed, and -w and -W take the windows
    // as powers of two. The time covers the whole program run. Success is judged by the exit
    // status, and the rate uses the expected size.
    auto r = testsupport::run({"nghttp", "-n", "-w", "17", "-W", "23", fmt::format("http://127.0.0.1:{}/big", port)},
                              {.timeout = std::chrono::seconds(120)});
    double secs = seconds_since(start);
    if (r.status != 0) {
        std::fprintf(stderr, "nghttp failed: %s\n", r.err.c_str());
        return 0;
    }
    return static_cast<double>(expected) / secs / (1 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
    std::printf("load: %s\n", testsupport::read_file("/proc/loadavg").c_str());

    std::string input = pipelined_requests(2000);
    double engine = 0;
    double raw = 0;
    // Takes the best of three alternating rounds, 50 passes each, to lessen the effect of other
    // load on the ratio.
    for (int i = 0; i < 3; ++i) {
        engine = std::max(engine, engine_parse_rate(input, 50));
        raw = std::max(raw, raw_parse_rate(input, 50));
    }
    std::printf("HTTP/1.1 parse: engine %8.1f MiB/s   raw http-parser %8.1f MiB/s   ratio %.2f (goal >= 0.7)\n", engine,
                raw, engine / raw);

    // The HTTP/1.1 result is already printed by now, so missing tools skip only the rest, with
    // exit status 0.
    if (!testsupport::have_program("h2load") || !testsupport::have_program("nghttpd")) {
        std::printf("h2load or nghttpd missing: HTTP/2 parts skipped\n");
        return 0;
    }
    testsupport::TempDir dir("t23-h2bench");
    testsupport::write_file(dir / "index.html", "hello from h2\n", 0644);
    // Created empty and then extended, so the large file reads as zeros and does not have to be
    // written out. On file systems with sparse files it takes almost no disk space.
    testsupport::write_file(dir / "big", "", 0644);
    std::filesystem::resize_file(dir / "big", mib << 20);

    test::TestH2Server server({false, {{"/index.html", "hello from h2\n"}}, {}});
    if (!server.start()) {
        std::printf("the test server cannot listen\n");
        return 1;
    }
    // The port is chosen here and given to nghttpd on its command line. The wait below keeps the
    // first client from connecting before it listens. The process serves both the h2load
    // comparison and the downloads.
    uint16_t nghttpd_port = testsupport::free_port();
    testsupport::Child nghttpd(
        {"nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir.path().string(), std::to_string(nghttpd_port)});
    testsupport::wait_for_port(nghttpd_port);

    double ours = h2load_rate(server.port());
    double theirs = h2load_rate(nghttpd_port);
    std::printf("h2load -c 10 -m 10: engine server %9.0f req/s   nghttpd %9.0f req/s   ratio %.2f (goal >= 0.8)\n",
                ours, theirs, theirs > 0 ? ours / theirs : 0);
    // The downloads use only nghttpd, so the test server is stopped before they are timed.
    server.stop();

    double client = 0;
    double peer = 0;
    // Both clients fetch the same file from the same nghttpd in turn, and each keeps its better
    // round. A failed round counts as 0.
    for (int i = 0; i < 2; ++i) {
        client = std::max(client, engine_download(nghttpd_port, mib << 20));
        peer = std::max(peer, nghttp_download(nghttpd_port, mib << 20));
    }
    std::printf(
        "download %zu MiB from nghttpd: engine client %7.1f MiB/s   nghttp %7.1f MiB/s   ratio %.2f (goal >= 0.8)\n",
        mib, client, peer, peer > 0 ? client / peer : 0);
    return 0;
}
