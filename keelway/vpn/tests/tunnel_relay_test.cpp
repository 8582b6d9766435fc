// Real traffic through the SOCKS listener and the Tunnel: curl downloads over the bypass
// upstream and over the HTTP/2 endpoint upstream and the test endpoint, and half-closed
// clients whose target answers only after the end of their data.
#include <gtest/gtest.h>

#include <string>

#include "keelway/common/logger.h"
#include "tunnel_e2e_rig.h"

namespace hc::test {
namespace {

const bool g_verbose = [] {
    if (std::getenv("KEELWAY_TEST_TRACE") != nullptr) {
        Logger::set_default_level(LOG_LEVEL_TRACE);
    }
    return true;
}();

struct HttpServer {
    explicit HttpServer(const testsupport::TempDir& dir)
        : port(testsupport::free_port()),
          child({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path().string(),
                 std::to_string(port)}) {
        EXPECT_TRUE(testsupport::wait_for_port(port));
    }
    uint16_t port;
    testsupport::Child child;
};

TEST(TunnelRelay, CurlDownloadsThroughBypassAndEndpoint) {
    VARDA_REQUIRE_PROGRAM("curl");
    testsupport::TempDir dir("kw-tunnel");
    write_random_blob(dir / "blob", 6 << 20, 11);
    std::string expected = testsupport::file_sha256(dir / "blob");
    HttpServer http(dir);
    auto options = e2e_endpoint_options();
    options.hosts["target.test"] = SocketAddress("127.0.0.1", http.port);
    E2eRig e(options);

    struct Case {
        const char* name;
        std::string url;
        bool remote_names;
        bool through_endpoint;
    } cases[] = {
        {"loopback address: bypass", "http://127.0.0.1:" + std::to_string(http.port) + "/blob", false, false},
        {"host name: endpoint", "http://target.test:" + std::to_string(http.port) + "/blob", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t streams = e.endpoint.streams();
        auto out = dir / "got";
        auto curl = testsupport::run(
            {"curl", "-sS", "--max-time", "60", "-x", e.socks_url(c.remote_names), "-o", out.string(), c.url});
        ASSERT_EQ(curl.status, 0) << curl.err;
        EXPECT_EQ(testsupport::file_sha256(out), expected);
        if (c.through_endpoint) {
            EXPECT_GT(e.endpoint.streams(), streams);
            // Tunnelled connections of the client listener are counted: 6 MiB pass the
            // threshold, and the last count goes out when the record goes unless one of
            // its two figures is zero.
            EXPECT_TRUE(testsupport::wait_until([&] { return e.records() == 0; }));
            uint64_t counted = 0;
            e.rig.loop.run([&] {
                for (const auto& s : e.rig.events.stats) {
                    counted += s.download;
                }
            });
            EXPECT_GT(counted, 0u);
            EXPECT_LE(counted, 7u << 20);
        } else {
            EXPECT_EQ(e.endpoint.streams(), streams);
        }
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return e.records() == 0; })) << "every record went with its connection";
}

TEST(TunnelRelay, HalfClosedClientGetsTheWholeAnswerOverBypassAndEndpoint) {
    uint16_t port = testsupport::free_port();
    testsupport::Child server({"python3", "-c", kHalfCloseServer, "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(testsupport::wait_until([&] { return server.out() == "ready\n"; }));
    auto options = e2e_endpoint_options();
    options.hosts["half.test"] = SocketAddress("127.0.0.1", port);
    E2eRig e(options);
    for (const char* host : {"127.0.0.1", "half.test"}) {
        SCOPED_TRACE(host);
        auto client = testsupport::run({"python3", "-c", kHalfCloseClient, e.proxy.host_str(),
                                        std::to_string(e.proxy.port()), host, std::to_string(port)},
                                       {.input = std::string(8 << 20, 'q')});
        EXPECT_EQ(client.status, 0) << client.err;
        EXPECT_TRUE(client.out == half_close_answer(8 << 20)) << client.out.size() << " bytes back";
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return e.records() == 0; }));
}

// Opens N connections through a SOCKS5 proxy to its own listener on host:port (the proxy's
// name for ADDRESS:port), prints "ready" and waits for a line on its standard input; then
// each connection carries one byte both ways, and it prints "alive N".
const std::string kIdleConnections = with_socks_connect(R"PY(
proxy_host, proxy_port, host, address, port, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((address, port))
srv.listen(n)
pairs = []
for _ in range(n):
    s = socks_connect(proxy_host, proxy_port, host, port)
    c, _ = srv.accept()
    c.settimeout(30)
    pairs.append((s, c))
print('ready', flush=True)
sys.stdin.readline()
for s, c in pairs:
    s.sendall(b'p')
    assert need(c, 1) == b'p'
    c.sendall(b'q')
    assert need(s, 1) == b'q'
print('alive %d' % len(pairs), flush=True)
)PY");

// K clients at once, each sending SIZE bytes through a SOCKS5 proxy to host:port (the proxy's
// name for ADDRESS:port, where this script's own server counts what arrives and answers like
// the half-close server), ending its sending and checking the answer; prints "uploaded K" when
// all got it.
const std::string kParallelUploads = with_socks_connect(R"PY(
import threading
proxy_host, proxy_port, host, address, port, k, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((address, port))
srv.listen(k)
def answer(c):
    n = 0
    while True:
        d = c.recv(65536)
        if not d:
            break
        n += len(d)
    c.sendall(('received %d\n' % n).encode() * 2000)
    c.close()
def serve():
    for _ in range(k):
        c, _ = srv.accept()
        threading.Thread(target=answer, args=(c,), daemon=True).start()
threading.Thread(target=serve, daemon=True).start()
done = []
def upload():
    s = socks_connect(proxy_host, proxy_port, host, port)
    s.sendall(b'u' * size)
    s.shutdown(socket.SHUT_WR)
    if read_to_end(s) == ('received %d\n' % size).encode() * 2000:
        done.append(1)
threads = [threading.Thread(target=upload) for _ in range(k)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print('uploaded %d' % len(done), flush=True)
)PY");

// Parallel uploads keep filling the one session socket: a connection that runs out of room
// there gets its client reads back when the socket drains, although hundreds of idle
// connections share the session and are left alone.
TEST(TunnelRelay, UploadsPausedForRoomResumeBesideManyIdleConnections) {
    constexpr int kIdle = 300;
    constexpr int kUploads = 16;
    constexpr size_t kUpload = 4u << 20;
    uint16_t port = testsupport::free_port();
    uint16_t idle_port = testsupport::free_port();
    auto options = e2e_endpoint_options();
    options.hosts["sink.test"] = SocketAddress("127.0.0.1", port);
    options.hosts["idle.test"] = SocketAddress("127.0.0.1", idle_port);
    E2eRig e(options);
    testsupport::Child idle({"python3", "-c", kIdleConnections, e.proxy.host_str(), std::to_string(e.proxy.port()),
                             "idle.test", "127.0.0.1", std::to_string(idle_port), std::to_string(kIdle)});
    ASSERT_TRUE(
        testsupport::wait_until([&] { return idle.out() == "ready\n" || !idle.running(); }, std::chrono::seconds(60)))
        << idle.err();
    ASSERT_EQ(idle.out(), "ready\n") << idle.err();

    auto uploads = testsupport::run(
        {"python3", "-c", kParallelUploads, e.proxy.host_str(), std::to_string(e.proxy.port()), "sink.test",
         "127.0.0.1", std::to_string(port), std::to_string(kUploads), std::to_string(kUpload)},
        {.timeout = std::chrono::seconds(120)});
    EXPECT_EQ(uploads.out, "uploaded " + std::to_string(kUploads) + "\n") << uploads.err;

    idle.write_stdin("go\n");
    EXPECT_TRUE(testsupport::wait_until([&] { return !idle.running(); }, std::chrono::seconds(60)));
    EXPECT_EQ(idle.out(), "ready\nalive " + std::to_string(kIdle) + "\n") << idle.err();
    EXPECT_TRUE(testsupport::wait_until([&] { return e.records() == 0; }));
}

TEST(TunnelRelay, NoEndpointUpstreamRefusesTheDefaultRoute) {
    VARDA_REQUIRE_PROGRAM("curl");
    E2eRig e(e2e_endpoint_options(), false);
    // With no endpoint upstream at all the default route has no upstream: refused.
    auto curl =
        testsupport::run({"curl", "-sS", "--max-time", "20", "-x", e.socks_url(true), "http://nowhere.test:1/"});
    EXPECT_NE(curl.status, 0);
    EXPECT_TRUE(testsupport::wait_until([&] { return e.records() == 0; }));
}

}  // namespace
}  // namespace hc::test
