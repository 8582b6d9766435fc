// The HTTP CONNECT proxy dialling through the userspace network joined to a kernel TUN in a namespace:
// curl downloads by address and by a name only the tunnel's DNS knows, 405, 502, pipelining, 431.
#include "kovex/cmd/kvx-lab-proxy/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "kovex/tun/netstack/tests/tun_bridge.h"
#include "test_support.h"

using namespace kovex::netstack;
using namespace std::chrono_literals;

namespace {

// Runs the CONNECT proxy on a loopback listener in a background thread, with its dials sent into
// the lab's userspace network, and checks what clients get back. Proxy owns the listener and the
// serving thread; the small socket helpers write raw requests where exact bytes, or several
// requests on one connection, matter. The second test needs no network and feeds request heads
// straight to the parser.
struct Proxy {
    int lfd = -1;
    uint16_t port = 0;
    std::thread th;
    explicit Proxy(std::shared_ptr<NetTun> net) {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        listen(lfd, 64);
        socklen_t len = sizeof sin;
        // The port was left zero, so the kernel chose a free one at bind; it must be read back
        // before url() or connectTo can use it.
        getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
        th = std::thread([this, net] {
            kovex::labproxy::Serve(lfd, [net](const Ctx& ctx, const std::string& n, const std::string& a,
                                              std::unique_ptr<Conn>& out) { return net->DialContext(ctx, n, a, out); });
        });
    }
    ~Proxy() {
        // The join waits for Serve to return, and shutting the listener down is its only prompt.
        // Closing comes last, so the descriptor number cannot be reused while the thread still
        // holds it.
        shutdown(lfd, SHUT_RDWR);
        th.join();
        close(lfd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

int connectTo(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // Bounds each recv to ten seconds, so a missing reply fails a check instead of hanging the
    // test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void sendStr(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        // Giving up quietly matters for the oversized head: the proxy may answer and close before
        // taking all of it.
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

// Reads until `marker` has been seen `count` times after the start, or the peer closes.
std::string readUntil(int fd, const std::string& marker, size_t want = 0) {
    std::string s;
    char buf[4096];
    for (;;) {
        // A non-zero `want` replaces the marker with a byte count. The whole text is searched each
        // time, so a marker split over two reads is still found.
        if (want ? s.size() >= want : s.find(marker) != std::string::npos) break;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        s.append(buf, static_cast<size_t>(r));
    }
    return s;
}

std::string fileSha(const std::filesystem::path& p) {
    auto r = testsupport::run({"sha256sum", p.string()});
    // The digest is the first 64 characters; the path after it would differ between files.
    return r.out.substr(0, 64);
}

}  // namespace

TEST(ProxyTun, CurlThroughTheTunnel) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("python3");
    kovex::netstack::testing::TunLab lab({"10.77.0.2"}, {"10.77.0.1"});
    testsupport::TempDir dir;
    testsupport::sh("head -c 16777216 /dev/urandom > " + (dir.path() / "blob").string() + " && echo hello > " +
                    (dir.path() / "small").string());
    testsupport::Child http(lab.ns.wrap(
        {"python3", "-m", "http.server", "--bind", "10.77.0.1", "--directory", dir.path().string(), "8080"}));
    testsupport::TempDir logdir;
    testsupport::Child dns(
        lab.ns.wrap({"python3", (testsupport::source_dir() / "kovex/tun/netstack/tests/dns_responder.py").string(),
                     (logdir.path() / "dns.log").string(), "10.77.0.1"}));
    // Polls for about five seconds (100 times 0.05 s) until both servers are bound, since the
    // requests below are not retried.
    lab.ns.sh(
        "for i in $(seq 100); do ss -ltn | grep -q '10.77.0.1:8080 ' && ss -lun | grep -q '10.77.0.1:53 ' && "
        "exit 0; sleep 0.05; done; exit 1");
    Proxy proxy(lab.net);
    auto want = fileSha(dir.path() / "blob");
    for (const char* host : {"10.77.0.1", "tunnel-only.lab"}) {
        SCOPED_TRACE(host);
        auto out = dir.path() / "got";
        // -p makes curl use CONNECT even for a plain http URL; otherwise it would send a GET,
        // which this proxy refuses. curl leaves the name for the proxy to resolve.
        auto r = testsupport::run({"curl", "-sS", "--max-time", "60", "-p", "-x", proxy.url(), "-o", out.string(),
                                   std::string("http://") + host + ":8080/blob"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fileSha(out), want);
    }

    // A plain request gets 405 and the connection stays usable; a closed port gets 502.
    int fd = connectTo(proxy.port);
    // The three body bytes must be consumed too, or the next request would start with
    // "abcCONNECT".
    sendStr(fd, "GET http://10.77.0.1:8080/ HTTP/1.1\r\nHost: 10.77.0.1\r\nContent-Length: 3\r\n\r\nabc");
    // Reading to the end of the body leaves nothing to precede the next response, which is matched
    // from position 0.
    auto resp = readUntil(fd, "CONNECT required\n");
    EXPECT_EQ(resp.rfind("HTTP/1.1 405 ", 0), 0u) << resp;
    EXPECT_NE(resp.find("\r\n\r\nCONNECT required\n"), std::string::npos);
    sendStr(fd, "CONNECT 10.77.0.1:9 HTTP/1.1\r\nHost: 10.77.0.1:9\r\n\r\n");
    resp = readUntil(fd, "unavailable\n");
    EXPECT_EQ(resp.rfind("HTTP/1.1 502 ", 0), 0u) << resp;
    EXPECT_NE(resp.find("\r\n\r\ntunnel connection unavailable\n"), std::string::npos);
    sendStr(fd, "CONNECT nx.lab:80 HTTP/1.1\r\nHost: nx.lab:80\r\n\r\n");
    EXPECT_EQ(readUntil(fd, "unavailable\n").rfind("HTTP/1.1 502 ", 0), 0u);
    close(fd);

    // Bytes pipelined behind the CONNECT head reach the target first.
    fd = connectTo(proxy.port);
    sendStr(fd, "CONNECT 10.77.0.1:8080 HTTP/1.1\r\nHost: 10.77.0.1:8080\r\n\r\nGET /small HTTP/1.0\r\n\r\n");
    resp = readUntil(fd, "hello\n");
    EXPECT_EQ(resp.rfind("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.0 200 OK", 0), 0u) << resp;
    EXPECT_NE(resp.find("hello\n"), std::string::npos);
    close(fd);

    // A head above 1 MiB gets 431.
    fd = connectTo(proxy.port);
    // 1,100,000 bytes exceed 1,048,576, and no blank line follows, so the answer must come from
    // the size alone.
    sendStr(fd, "CONNECT 10.77.0.1:8080 HTTP/1.1\r\nX: " + std::string(1100000, 'a'));
    resp = readUntil(fd, "\r\n\r\n");
    EXPECT_EQ(resp.rfind("HTTP/1.1 431 ", 0), 0u) << resp.substr(0, 100);
    close(fd);
}

TEST(ProxyHead, Parse) {
    using kovex::labproxy::ParseRequestHead;
    auto h = ParseRequestHead("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->method, "CONNECT");
    EXPECT_EQ(h->target, "example.com:443");
    EXPECT_FALSE(h->close);
    // Lower case shows that header names match in any case; HTTP/1.0 without a Connection header
    // means close.
    h = ParseRequestHead("POST / HTTP/1.0\r\ncontent-length: 12\r\n\r\n");
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->close);
    EXPECT_EQ(h->contentLength, 12u);
    EXPECT_FALSE(ParseRequestHead("GET /\r\n\r\n"));
    EXPECT_FALSE(ParseRequestHead("GET / HTTP/2\r\n\r\n"));
    EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.1\r\nBad header\r\n\r\n"));
    // With two different lengths, the start of the next request would be ambiguous.
    EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"));
}
