// The HTTP proxy: curl through CONNECT and absolute-form requests, the local
// callback rules of the application proxy, hop-by-hop stripping seen at a
// logging origin, request framing, head limits and time-outs.
#include "http_proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "data_path_harness.h"
#include "http_server.h"
#include "net_harness.h"

namespace vc {
namespace {

using namespace nettest;
using dptest::Peer;
using testsupport::run;

// Reads one request head from a peer connection ("" when it breaks off);
// bytes read behind it go to `rest`.
std::string readHead(int fd, std::string* rest = nullptr) {
    std::string head = readFor(fd, 5s, "\r\n\r\n");
    auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    if (rest) *rest = head.substr(end + 4);
    return head.substr(0, end + 4);
}

// What follows the head of a response ("" when the head is incomplete).
std::string bodyOf(const std::string& response) {
    auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// A raw upstream: reads each request head, logs it, and answers with the
// bytes that `answer` gives for it.
class RawUpstream {
public:
    explicit RawUpstream(std::function<std::string(const std::string&)> answer)
        : answer_(std::move(answer)), peer_([this](int fd) {
              std::string head = readHead(fd);
              {
                  std::lock_guard lock(mu_);
                  heads_.push_back(head);
              }
              if (!head.empty()) sendAll(fd, answer_(head));
          }) {}
    uint16_t port() const { return peer_.port; }
    int accepted() const { return peer_.accepted.load(); }
    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }

private:
    std::function<std::string(const std::string&)> answer_;
    std::mutex mu_;
    std::vector<std::string> heads_;
    Peer peer_;
};

// Sends `bytes` with socat as the client and returns what came back.
std::string socatExchange(uint16_t port, const std::string& bytes) {
    testsupport::RunOptions o;
    o.input = bytes;
    o.timeout = 20s;
    auto res = run({"socat", "-t", "5", "-", "TCP:127.0.0.1:" + std::to_string(port)}, o);
    EXPECT_EQ(res.status, 0) << res.err;
    return res.out;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::have_program("curl")) GTEST_SKIP() << "needs curl";
        ASSERT_TRUE(origin.ready());
    }
    // Serves a listener with the handler of `label`.
    // The accept loop shares the listener, so whichever of the two ends last
    // destroys it.
    uint16_t serve(const std::string& label, HttpServerSettings s = httpProxyServerSettings(),
                   HttpProxyTimeouts t = {}) {
        auto l = std::make_shared<TestListener>(loop.io);
        RunContext* c = &loop.ctx;
        asio::co_spawn(
            l->strand,
            [l, c, s, h = httpProxyFor(r, loop.ctx, label, t)]() -> asio::awaitable<void> {
                co_await serveHttpListener(*c, l->acceptor, s, h);
            },
            asio::detached);
        listeners.push_back(l);
        return l->port;
    }
    void TearDown() override {
        for (auto& l : listeners) l->close();
    }
    testsupport::RunResult curl(uint16_t proxy, std::vector<std::string> args) {
        std::vector<std::string> argv{"curl", "-sS", "--max-time",
                                      "10",   "-x",  "http://127.0.0.1:" + std::to_string(proxy)};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::RunOptions o;
        o.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy"};
        return run(argv, o);
    }
    std::string originUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
    }
    std::string raw(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit = 3s,
                    bool* closed = nullptr) {
        int fd = dialTcp(port);
        EXPECT_GE(fd, 0);
        sendAll(fd, bytes);
        std::string out = readFor(fd, limit, {}, closed);
        ::close(fd);
        return out;
    }

    testsupport::TempDir dir{"vc-http-proxy"};
    LoggingOrigin origin{dir};
    router r;  // no profiles: loopback destinations of the empty label go direct
    Loop loop;
    std::vector<std::shared_ptr<TestListener>> listeners;
};

TEST_F(ProxyTest, CurlAbsoluteFormAndConnect) {
    uint16_t p = serve("");
    auto get = curl(p, {originUrl("/plain?x=1")});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "origin /plain?x=1");
    auto tunnel = curl(p, {"-p", originUrl("/through-connect")});
    EXPECT_EQ(tunnel.status, 0) << tunnel.err;
    EXPECT_EQ(tunnel.out, "origin /through-connect");
    // Request bodies of both framings reach the origin; chunked responses
    // are passed on.
    auto post = curl(p, {"--data-binary", "hello body", originUrl("/post")});
    EXPECT_EQ(post.out, "hello body");
    auto chunkedPost = curl(p, {"-H", "Transfer-Encoding: chunked", "--data-binary", "chunky", originUrl("/post")});
    EXPECT_EQ(chunkedPost.out, "chunky");
    auto chunkedGet = curl(p, {originUrl("/chunked")});
    EXPECT_EQ(chunkedGet.out, "one,two");
}

TEST_F(ProxyTest, HopByHopFieldsStripped) {
    uint16_t p = serve("");
    auto res = curl(p, {"-U", "user:pw", "-H", "Connection: X-Drop-Me, Keep-Alive", "-H", "X-Drop-Me: 1", "-H",
                        "Keep-Alive: timeout=5", "-H", "Proxy-Connection: keep-alive", "-H", "X-Kept: yes", "-D", "-",
                        originUrl("/hop")});
    ASSERT_EQ(res.status, 0) << res.err;
    std::string log = origin.log();
    ASSERT_NE(log.find("=== GET /hop"), std::string::npos) << log;
    EXPECT_EQ(log.find("Proxy-Authorization"), std::string::npos) << log;
    EXPECT_EQ(log.find("X-Drop-Me"), std::string::npos) << log;
    EXPECT_EQ(log.find("Keep-Alive"), std::string::npos) << log;
    EXPECT_EQ(log.find("Proxy-Connection"), std::string::npos) << log;
    EXPECT_NE(log.find("X-Kept: yes"), std::string::npos) << log;
    EXPECT_NE(log.find("Host: 127.0.0.1:" + std::to_string(origin.port())), std::string::npos) << log;
    // The origin's own Connection-named field does not reach the client.
    EXPECT_EQ(res.out.find("X-Origin-Hop"), std::string::npos) << res.out;
}

TEST_F(ProxyTest, StripHopHeadersTable) {
    HttpHeaders h{{"connection", " a ,B,, "},
                  {"A", "1"},
                  {"b", "2"},
                  {"TE", "x"},
                  {"Trailer", "y"},
                  {"Upgrade", "z"},
                  {"Proxy-Authenticate", "q"},
                  {"Transfer-Encoding", "chunked"},
                  {"C", "3"}};
    stripHopHeaders(h);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].name, "C");
}

TEST_F(ProxyTest, ErrorTexts) {
    uint16_t p = serve("");
    struct Case {
        std::string request;
        std::string status;
        std::string body;
    } cases[] = {
        {"CONNECT example.test HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400 Bad Request",
         "Expected host:port\n"},
        {"GET https://127.0.0.1/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400 Bad Request",
         "Expected HTTP proxy request\n"},
        {"GET /only-a-path HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "400 Bad Request",
         "Expected HTTP proxy request\n"},
        {"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "502 Bad Gateway",
         "Upstream unavailable\n"},
        {"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "502 Bad Gateway",
         "Upstream unavailable\n"},
    };
    for (const auto& c : cases) {
        std::string out = raw(p, c.request);
        EXPECT_EQ(out.rfind("HTTP/1.1 " + c.status + "\r\n", 0), 0u) << c.request << out;
        EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), c.body) << c.request;
    }
}

// Requests whose body framing could be read two ways are refused before
// anything is forwarded.
TEST_F(ProxyTest, AmbiguousFramingRefused) {
    uint16_t p = serve("");
    std::string url = originUrl("/smuggle");
    const std::string heads[] = {
        "POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST " + url + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n",
        "POST " + url + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
        "POST " + url + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
    };
    for (const auto& h : heads) {
        std::string out = raw(p, h + "0\r\n\r\nGET /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << h << out;
    }
    EXPECT_EQ(origin.log().find("/smuggle"), std::string::npos);

    std::optional<uint64_t> cl;
    bool chunked = false;
    EXPECT_EQ(checkFraming({{"Content-Length", "7"}}, cl, chunked), "");
    EXPECT_EQ(cl, 7u);
    EXPECT_NE(checkFraming({{"content-length", "7"}, {"Content-Length", "8"}}, cl, chunked), "");
    EXPECT_NE(checkFraming({{"Content-Length", "7"}, {"transfer-encoding", "chunked"}}, cl, chunked), "");
    EXPECT_NE(checkFraming({{"Content-Length", "-1"}}, cl, chunked), "");
    EXPECT_EQ(checkFraming({{"Transfer-Encoding", "Chunked"}}, cl, chunked), "");
    EXPECT_TRUE(chunked);
}

// A field name that is not a token (a blank before the colon, inside the
// name, a tab, a separator) is refused in a request before anything goes
// out, and in an answer before anything of it reaches the client.
TEST_F(ProxyTest, FieldNamesMustBeTokens) {
    if (!testsupport::have_program("socat")) GTEST_SKIP() << "needs socat";
    RawUpstream up([](const std::string& head) {
        auto pathEnd = head.find(' ', 4);
        std::string path = head.substr(4, pathEnd - 4);
        if (path == "/answer-blank-te")
            return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\nhello");
        if (path == "/answer-blank-inside")
            return std::string("HTTP/1.1 200 OK\r\nX-Bad Name: 1\r\nContent-Length: 5\r\n\r\nhello");
        if (path == "/answer-tab")
            return std::string("HTTP/1.1 200 OK\r\nX-Bad\tName: 1\r\nContent-Length: 5\r\n\r\nhello");
        return std::string("HTTP/1.1 200 OK\r\nX-Good!#$%&'*+-.^_`|~: 1\r\nContent-Length: 5\r\n\r\nhello");
    });
    uint16_t p = serve("");
    const std::string url = "http://127.0.0.1:" + std::to_string(up.port());

    struct Request {
        const char* name;
        std::string fields;  // between Host and the end of the head
        std::string body;
    } refused[] = {
        {"blank before the colon of Transfer-Encoding", "Transfer-Encoding : chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"blank before the colon of Content-Length", "Content-Length : 5\r\n", "hello"},
        {"blank inside a name", "X-Bad Name: 1\r\n", ""},
        {"tab inside a name", "X-Bad\tName: 1\r\n", ""},
        {"separator in a name", "X-Bad@Name: 1\r\n", ""},
    };
    for (const auto& c : refused) {
        std::string out = socatExchange(
            p, "POST " + url + "/refused HTTP/1.1\r\nHost: x\r\n" + c.fields + "Connection: close\r\n\r\n" + c.body);
        EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.name << ": " << out;
    }
    EXPECT_EQ(up.accepted(), 0) << "nothing forwarded";

    // Every token character is fine in a name, and such a field is passed on.
    std::string good = socatExchange(p, "GET " + url +
                                            "/good HTTP/1.1\r\nHost: x\r\nX-Good!#$%&'*+-.^_`|~: 1\r\n"
                                            "Connection: close\r\n\r\n");
    EXPECT_EQ(good.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << good;
    EXPECT_NE(good.find("X-Good!#$%&'*+-.^_`|~: 1\r\n"), std::string::npos) << good;
    EXPECT_EQ(bodyOf(good), "hello");
    ASSERT_EQ(up.heads().size(), 1u);
    EXPECT_NE(up.heads()[0].find("X-Good!#$%&'*+-.^_`|~: 1\r\n"), std::string::npos) << up.heads()[0];

    for (const char* path : {"/answer-blank-te", "/answer-blank-inside", "/answer-tab"}) {
        std::string out = socatExchange(p, "GET " + url + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << path << ": " << out;
        EXPECT_EQ(bodyOf(out), "Upstream unavailable\n") << path;
        EXPECT_EQ(out.find("Name"), std::string::npos) << path << ": " << out;
        EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << path << ": " << out;
    }
}

// A request line without a version is answered at once, not left to run
// into the head time limit.
TEST_F(ProxyTest, RequestLineWithoutVersionRefusedAtOnce) {
    uint16_t p = serve("");
    for (const std::string& line :
         std::vector<std::string>{"GET /\r\n", "GET /\n", "GET " + originUrl("/no-version") + "\r\n"}) {
        int fd = dialTcp(p);
        sendAll(fd, line);
        // Well within the 10 s head limit; the connection stays open on our side.
        bool closed = false;
        std::string out = readFor(fd, 5s, {}, &closed);
        ::close(fd);
        EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << line << out;
        EXPECT_TRUE(closed) << line;
    }
    EXPECT_EQ(origin.log().find("/no-version"), std::string::npos);
}

// The answer travels while the body is still being sent: an upstream that
// answers before the body is complete is heard at once, even when the
// client's body stalls, and one that streams its answer as the body arrives
// is relayed piece by piece, with either request framing.
TEST_F(ProxyTest, AnswerRelayedWhileTheBodyIsStillSent) {
    // Answers at once and then only reads what still comes.
    Peer early([](int fd) {
        if (readHead(fd).empty()) return;
        sendAll(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 5\r\n\r\nearly");
        readFor(fd, 10s);
    });
    // Echoes every piece of the body as one chunk of its answer and ends
    // the answer once the body is complete (it reads chunked bodies raw:
    // the ending chunk ends it).
    Peer echo([](int fd) {
        std::string piece;
        std::string head = readHead(fd, &piece);
        if (head.empty()) return;
        sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        const bool chunked = head.find("Transfer-Encoding: chunked") != std::string::npos;
        std::size_t got = 0;
        std::string all;
        char buf[4096];
        for (;;) {
            if (piece.empty()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0) return;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                piece.assign(buf, static_cast<std::size_t>(n));
            }
            char len[16];
            std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
            sendAll(fd, len + piece + "\r\n");
            got += piece.size();
            all += piece;
            piece.clear();
            if (chunked ? all.find("0\r\n\r\n") != std::string::npos : got >= 10) break;
        }
        sendAll(fd, "0\r\n\r\n");
    });

    uint16_t p = serve("");
    {
        int fd = dialTcp(p);
        sendAll(fd, "POST http://127.0.0.1:" + std::to_string(early.port) +
                        "/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nfirst part");
        bool closed = false;
        // The body stalls here; the answer still comes, and the connection
        // ends with it (the body is incomplete).
        std::string out = readFor(fd, 8s, {}, &closed);
        ::close(fd);
        EXPECT_EQ(out.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << out;
        EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
        EXPECT_EQ(bodyOf(out), "early");
        EXPECT_TRUE(closed);
    }

    struct Framing {
        const char* name;
        std::string field;
        std::string first, second, end;
    } framings[] = {
        {"Content-Length", "Content-Length: 10", "ping1", "ping2", ""},
        {"chunked", "Transfer-Encoding: chunked", "5\r\nping1\r\n", "5\r\nping2\r\n", "0\r\n\r\n"},
    };
    for (const auto& f : framings) {
        int fd = dialTcp(p);
        sendAll(fd, "POST http://127.0.0.1:" + std::to_string(echo.port) + "/stream HTTP/1.1\r\nHost: x\r\n" + f.field +
                        "\r\n\r\n" + f.first);
        // The first echo arrives before the rest of the body is sent.
        std::string out = readFor(fd, 5s, "ping1");
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << f.name << ": " << out;
        EXPECT_NE(out.find("ping1"), std::string::npos) << f.name << ": " << out;
        sendAll(fd, f.second + f.end);
        bool closed = false;
        out += readFor(fd, 5s, {}, &closed);
        ::close(fd);
        EXPECT_NE(out.find("ping2"), std::string::npos) << f.name << ": " << out;
        EXPECT_TRUE(out.ends_with("0\r\n\r\n")) << f.name << ": " << out;
        EXPECT_TRUE(closed) << f.name;
    }
}

// The answer's head limit (shortened here) counts from the end of the
// request: a body slower than the limit is still answered, and an upstream
// that stays silent after the whole request gets 502 at the limit.
TEST_F(ProxyTest, AnswerHeadLimitCountsFromTheEndOfTheRequest) {
    Peer upstream([](int fd) {
        std::string body;
        std::string head = readHead(fd, &body);
        if (head.empty()) return;
        if (body.find("end") == std::string::npos) body += readFor(fd, 5s, "end");
        if (head.find("/silent") != std::string::npos) {
            readFor(fd, 5s);
            return;
        }
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    HttpProxyTimeouts t;
    t.upstreamResponse = 700ms;
    uint16_t p = serve("", httpProxyServerSettings(), t);
    const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port);

    int fd = dialTcp(p);
    sendAll(fd,
            "POST " + url + "/slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\nConnection: close\r\n\r\nslow ");
    std::this_thread::sleep_for(1200ms);
    sendAll(fd, "-end");
    std::string out = readFor(fd, 5s);
    ::close(fd);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_EQ(bodyOf(out), "slow -end");

    std::string silent =
        raw(p, "POST " + url + "/silent HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nend", 4s);
    EXPECT_EQ(silent.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << silent;
}

TEST_F(ProxyTest, BytesBehindConnectHeadAreForwarded) {
    uint16_t p = serve("");
    std::string out =
        raw(p,
            "CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                " HTTP/1.1\r\nHost: x\r\n\r\nGET /behind HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n",
            5s);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.", 0), 0u) << out;
    EXPECT_NE(out.find("origin /behind"), std::string::npos) << out;
}

TEST_F(ProxyTest, ExpectContinueAnsweredByTheProxy) {
    uint16_t p = serve("");
    int fd = dialTcp(p);
    sendAll(fd, "POST " + originUrl("/post") +
                    " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(readFor(fd, 3s, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(fd, "abcde");
    std::string out = readFor(fd, 3s);
    ::close(fd);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "abcde");
    EXPECT_EQ(origin.log().find("Expect"), std::string::npos) << origin.log();
    std::string other = raw(p, "POST " + originUrl("/post") +
                                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: something\r\n\r\nabcde");
    EXPECT_EQ(other.rfind("HTTP/1.1 417 Expectation Failed\r\n", 0), 0u) << other;
}

TEST_F(ProxyTest, KeepAliveServesPipelinedRequests) {
    uint16_t p = serve("");
    std::string out = raw(p, "GET " + originUrl("/one") + " HTTP/1.1\r\nHost: x\r\n\r\nGET " + originUrl("/two") +
                                 " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find("origin /one"), std::string::npos) << out;
    EXPECT_NE(out.find("origin /two"), std::string::npos) << out;
}

TEST_F(ProxyTest, HeadLimits) {
    EXPECT_EQ(httpProxyServerSettings().maxHeaderBytes, 32768u);
    EXPECT_EQ(httpProxyServerSettings().headTimeout, std::chrono::seconds(10));
    EXPECT_EQ(httpProxyServerSettings().idleTimeout, std::chrono::seconds(60));

    uint16_t p = serve("");
    std::string start = "GET " + originUrl("/big") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    auto withFiller = [&](std::size_t total) {
        std::string filler = "X-Fill: ";
        std::size_t pad = total - start.size() - filler.size() - 4;
        return start + filler + std::string(pad, 'a') + "\r\n\r\n";
    };
    std::string atLimit = withFiller(32768);
    ASSERT_EQ(atLimit.size(), 32768u);
    EXPECT_NE(raw(p, atLimit).find("origin /big"), std::string::npos);
    std::string over = raw(p, withFiller(32769));
    EXPECT_EQ(over.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << over.substr(0, 80);

    // Time limits, shortened: a head that does not complete in time and an
    // idle kept-alive connection are closed without an answer.
    HttpServerSettings quick;
    quick.headTimeout = 300ms;
    quick.idleTimeout = 600ms;
    uint16_t q = serve("", quick);
    bool closed = false;
    std::string slow = raw(q, "GET " + originUrl("/slow") + " HTTP/1.1\r\n", 5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(slow, "");

    int fd = dialTcp(q);
    sendAll(fd, "GET " + originUrl("/idle") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string first = readFor(fd, 3s, "origin /idle");
    EXPECT_NE(first.find("origin /idle"), std::string::npos);
    // Idle for longer than the head time-out but within the idle time-out:
    // still served.
    std::this_thread::sleep_for(400ms);
    sendAll(fd, "GET " + originUrl("/again") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(readFor(fd, 3s, "origin /again").find("origin /again"), std::string::npos);
    std::string rest = readFor(fd, 3s, {}, &closed);
    EXPECT_TRUE(closed) << "idle connection closed";
    ::close(fd);
}

// Interim answers of the origin (103, an unasked 100) are not the response:
// the client gets the final one only; an origin that never sends one is a
// failed upstream.
TEST_F(ProxyTest, InterimResponsesSkipped) {
    uint16_t p = serve("");
    std::string out = raw(p, "GET " + originUrl("/interim") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_EQ(out.find("Early Hints"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "origin /interim");
    auto viaCurl = curl(p, {originUrl("/interim-curl")});
    EXPECT_EQ(viaCurl.out, "origin /interim-curl") << viaCurl.err;
    std::string endless =
        raw(p, "GET " + originUrl("/endless-interim") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(endless.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << endless;
}

// Where each proxy's label sends a request, seen at the origin by the peer
// address: the engine (microsocks) binds its outgoing connections to
// 127.0.0.7, direct connections come from 127.0.0.1. The engine is the one
// app engine and asks for the application secret.
TEST_F(ProxyTest, LabelsPlaceRequests) {
    if (!testsupport::have_program("microsocks")) GTEST_SKIP() << "needs microsocks";
    uint16_t enginePort = testsupport::free_port();
    const std::string secret(64, 'a');
    testsupport::Child engine({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(enginePort), "-u", "varda", "-P",
                               secret, "-b", "127.0.0.7"});
    ASSERT_TRUE(testsupport::wait_for_port(enginePort));
    profile app;
    app.ID = "app1";
    app.Kind = "socks";
    app.Port = enginePort;
    r.profiles = {app};
    r.appEngines = {{"app1", "198.51.100.9"}};
    r.appSecret = secret;

    struct Case {
        std::string label;
        std::vector<std::string> args;  // curl arguments before the URL
        std::string host;               // the URL's host
        std::string path;
        std::string peer;  // at the origin
    } cases[] = {
        // The loopback proxy sends private and loopback destinations direct.
        {"", {}, "127.0.0.1", "/loopback-direct", "127.0.0.1"},
        {"", {"-p"}, "127.0.0.1", "/loopback-connect-direct", "127.0.0.1"},
        // The LAN proxy never goes direct.
        {"any", {}, "127.0.0.1", "/lan-engine", "127.0.0.7"},
        {"any", {"-p"}, "127.0.0.1", "/lan-connect-engine", "127.0.0.7"},
        // The application proxy: localhost is no callback and goes through
        // the app engine; so does a CONNECT to 127.0.0.1.
        {"mac-app", {}, "localhost", "/cb?state=s&code=c", "127.0.0.7"},
        {"mac-app", {"-p"}, "127.0.0.1", "/app-connect", "127.0.0.7"},
    };
    std::map<std::string, uint16_t> proxies;
    for (const auto& c : cases) {
        if (!proxies.count(c.label)) proxies[c.label] = serve(c.label);
        std::vector<std::string> args = c.args;
        args.push_back("http://" + c.host + ":" + std::to_string(origin.port()) + c.path);
        auto res = curl(proxies[c.label], args);
        ASSERT_EQ(res.out, "origin " + c.path) << c.label << " " << c.path << ": " << res.err;
        std::string log = origin.log();
        auto at = log.rfind("=== GET " + c.path + "\n");
        ASSERT_NE(at, std::string::npos) << log;
        auto peer = log.find("--- peer ", at);
        ASSERT_NE(peer, std::string::npos);
        EXPECT_EQ(log.substr(peer + 9, log.find('\n', peer) - peer - 9), c.peer) << c.label << " " << c.path;
    }
    // Without the engine, the engine-bound requests fail and the direct ones
    // still pass.
    engine.signal(SIGKILL);
    engine.wait(5s);
    EXPECT_EQ(curl(proxies["any"], {originUrl("/lan-no-engine")}).out, "Upstream unavailable\n");
    EXPECT_EQ(curl(proxies[""], {originUrl("/still-direct")}).out, "origin /still-direct");
}

// The application proxy's local callback exception: only a GET of /cb on
// 127.0.0.1 at a port from 49152 with state and code (or error) goes out
// directly; everything else for 127.0.0.1 is refused, and other hosts go to
// app engines (none here).
TEST_F(ProxyTest, LocalCallbackRules) {
    // An origin on a port of the callback range.
    std::unique_ptr<LoggingOrigin> cb;
    uint16_t cbPort = 0;
    for (uint16_t candidate = 49200; candidate < 60000 && !cb; candidate += 97) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(candidate);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool freePort = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(s);
        if (!freePort) continue;
        cb = std::make_unique<LoggingOrigin>(dir, "127.0.0.1", candidate);
        if (cb->ready())
            cbPort = candidate;
        else
            cb.reset();
    }
    ASSERT_NE(cbPort, 0);
    uint16_t p = serve("mac-app");
    std::string base = "http://127.0.0.1:" + std::to_string(cbPort);
    struct Case {
        std::vector<std::string> args;
        std::string expect;
    } cases[] = {
        {{base + "/cb?state=s1&code=c1"}, "origin /cb?state=s1&code=c1"},
        {{base + "/cb?error=denied&state=s2"}, "origin /cb?error=denied&state=s2"},
        {{"http://127.0.0.1:8080/cb?state=s&code=c"}, "Local callback unavailable\n"},
        {{"-X", "POST", base + "/cb?state=s&code=c"}, "Local callback unavailable\n"},
        {{base + "/other?state=s&code=c"}, "Local callback unavailable\n"},
        {{base + "/cb?code=c"}, "Local callback unavailable\n"},
        {{base + "/cb?state=&code=c"}, "Local callback unavailable\n"},
        {{base + "/cb?state=s"}, "Local callback unavailable\n"},
        // Not the literal 127.0.0.1: not a callback; no app engine carries it.
        {{"http://localhost:" + std::to_string(cbPort) + "/cb?state=s&code=c"}, "Upstream unavailable\n"},
    };
    for (const auto& c : cases) {
        auto res = curl(p, c.args);
        EXPECT_EQ(res.out, c.expect) << c.args.back();
    }
    EXPECT_EQ(curl(p, {"-o", "/dev/null", "-w", "%{http_code}", base + "/cb?state=s"}).out, "403");
    // User information in the URL (curl would move it into a header).
    std::string withUser = raw(p, "GET http://u:p@127.0.0.1:" + std::to_string(cbPort) +
                                      "/cb?state=s&code=c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(withUser.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << withUser;

    ProxyUrl u;
    ASSERT_TRUE(parseProxyUrl("HTTP://[::1]:8080/a%2Fb?x=1#frag", u));
    EXPECT_EQ(u.scheme, "http");
    EXPECT_EQ(u.hostname, "::1");
    EXPECT_EQ(u.port, "8080");
    EXPECT_EQ(u.rawPath, "/a%2Fb");
    EXPECT_EQ(u.rawQuery, "x=1");
    EXPECT_EQ(queryGet("a=1&state=%41+b&state=2", "state"), "A b");
}

}  // namespace
}  // namespace vc
