// The CONNECT proxy's connection handling over a socket pair with a stand-in dialer: head time limits,
// answers that keep the connection usable, and a dial given up when the client goes away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kovex/cmd/kvx-lab-proxy/proxy.h"
#include "test_support.h"

using namespace std::chrono_literals;
using kovex::labproxy::DialFunc;
using kovex::labproxy::ProxyOptions;
using kovex::labproxy::ServeConn;
namespace ns = kovex::netstack;

namespace {

// What the client side reads until the server closes, or until `wait` passes without a byte.
struct Read {
    std::string data;
    bool closed = false;
};

Read readFor(int fd, std::chrono::milliseconds wait, const std::string& stopAt = "") {
    Read r;
    char buf[4096];
    for (;;) {
        if (!stopAt.empty() && r.data.find(stopAt) != std::string::npos) return r;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return r;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.data.append(buf, static_cast<size_t>(n));
    }
}

void sendStr(int fd, const std::string& s) {
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

struct Served {
    int client = -1;
    std::thread server;
    Served(DialFunc dial, ProxyOptions opt) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        client = sv[0];
        server = std::thread([fd = sv[1], dial = std::move(dial), opt] { ServeConn(fd, dial, opt); });
    }
    ~Served() {
        close(client);
        server.join();
    }
};

DialFunc refusing() {
    return [](const ns::Ctx&, const std::string&, const std::string&, std::unique_ptr<ns::Conn>&) -> ns::Status {
        return ns::Plain("connection refused");
    };
}

ProxyOptions shortHeads() {
    ProxyOptions o;
    o.headTimeout = 200ms;
    return o;
}

}  // namespace

TEST(ProxyConn, HeadTimeLimits) {
    // Each case: what the client sends, what it reads before the server closes.
    struct Case {
        const char* name;
        std::string send;
        std::string answerPrefix;  // empty: no answer at all
    } cases[] = {
        {"nothing sent", "", ""},
        {"head never completed", "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: x", ""},
        {"second head never completed behind a first request", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHos",
         "HTTP/1.1 405 "},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Served s(refusing(), shortHeads());
        if (!k.send.empty()) sendStr(s.client, k.send);
        auto r = readFor(s.client, 10s);
        EXPECT_TRUE(r.closed);
        if (k.answerPrefix.empty())
            EXPECT_EQ(r.data, "");
        else
            EXPECT_EQ(r.data.rfind(k.answerPrefix, 0), 0u) << r.data;
    }
}

TEST(ProxyConn, AnswersKeepTheConnectionAndIdleIsUnlimited) {
    Served s(refusing(), shortHeads());
    sendStr(s.client, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    auto r = readFor(s.client, 10s, "CONNECT required\n");
    EXPECT_EQ(r.data.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << r.data;
    EXPECT_NE(r.data.find("\r\n\r\nCONNECT required\n"), std::string::npos);
    // Longer than the head limit between requests: the connection stays open.
    r = readFor(s.client, 600ms);
    EXPECT_FALSE(r.closed);
    sendStr(s.client, "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n");
    r = readFor(s.client, 10s, "unavailable\n");
    EXPECT_EQ(r.data.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << r.data;
    EXPECT_NE(r.data.find("\r\n\r\ntunnel connection unavailable\n"), std::string::npos);
    EXPECT_FALSE(r.closed);
    // An HTTP/1.0 request ends the connection after its answer.
    sendStr(s.client, "GET / HTTP/1.0\r\n\r\n");
    r = readFor(s.client, 10s);
    EXPECT_EQ(r.data.rfind("HTTP/1.1 405 ", 0), 0u) << r.data;
    EXPECT_TRUE(r.closed);
}

// A refusing answer reaches a client that is still sending its request, followed by an orderly end: over the
// kernel's TCP a close with unread bytes queued sends a reset instead, which fails the client's sending and
// can take the answer with it.
TEST(ProxyConn, RefusalsReachAClientStillSending) {
    struct Case {
        const char* name;
        std::string head;  // sent first, then 1 MiB of filler
        std::string answerPrefix;
    } cases[] = {
        {"head over the cap",
         "CONNECT 10.0.0.1:80 HTTP/1.1\r\nX-Fill: ", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"malformed head", "CONNECT 10.0.0.1:80 HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        ASSERT_EQ(listen(ls, 1), 0);
        socklen_t len = sizeof sin;
        getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &len);
        ProxyOptions opt;
        opt.maxHeadBytes = 4096;
        std::thread server([ls, opt] {
            int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) ServeConn(fd, refusing(), opt);
        });
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        int sendErr = 0;
        std::thread sender([&] {
            std::string fill(16 * 1024, 'a');
            if (send(c, k.head.data(), k.head.size(), MSG_NOSIGNAL) < 0) sendErr = errno;
            for (int i = 0; i < 64 && sendErr == 0; i++)
                if (send(c, fill.data(), fill.size(), MSG_NOSIGNAL) < 0) sendErr = errno;
        });
        std::string got;
        int readErr = -1;  // 0: orderly end
        char buf[4096];
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                readErr = n == 0 ? 0 : errno;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        sender.join();
        close(c);
        server.join();
        close(ls);
        EXPECT_EQ(got.rfind(k.answerPrefix, 0), 0u) << got;
        EXPECT_EQ(readErr, 0) << std::strerror(readErr);
        EXPECT_EQ(sendErr, 0) << std::strerror(sendErr);
    }
}

TEST(ProxyConn, ClientGoneCancelsTheDial) {
    std::atomic<bool> cancelled{false}, started{false};
    DialFunc waiting = [&](const ns::Ctx& ctx, const std::string& network, const std::string& address,
                           std::unique_ptr<ns::Conn>&) -> ns::Status {
        EXPECT_EQ(network, "tcp");
        EXPECT_EQ(address, "slow.lab:443");
        started = true;
        for (int i = 0; i < 1000 && !ctx->Done(); i++) std::this_thread::sleep_for(10ms);
        cancelled = ctx->Done();
        return ns::Plain("operation was canceled");
    };
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread server([fd = sv[1], waiting] { ServeConn(fd, waiting, {}); });
    sendStr(sv[0], "CONNECT slow.lab:443 HTTP/1.1\r\nHost: slow.lab:443\r\n\r\n");
    for (int i = 0; i < 1000 && !started; i++) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(started);
    shutdown(sv[0], SHUT_RDWR);
    server.join();
    close(sv[0]);
    EXPECT_TRUE(cancelled);
}

TEST(ProxyServe, ConnectionWithoutAThreadIsRefusedAndServingGoesOn) {
    // In a child that runs as a user of its own with no room for one more thread, the connection that
    // would need one is closed without an answer and the proxy goes on; once threads can be had
    // again, the next connection is served as usual.
    VARDA_REQUIRE_ROOT();
    const uid_t uid = 2000000000u + static_cast<uid_t>(getpid());
    std::string out = testsupport::in_new_namespaces(0, [uid]() -> std::string {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return "setresuid failed";
        uint16_t port = 0;
        int lfd = testsupport::listen_loopback(16, port);
        std::thread([lfd] { kovex::labproxy::Serve(lfd, refusing()); }).detach();
        const rlim_t tasks = testsupport::thread_count();
        rlimit lim{tasks, tasks + 16};  // no thread more, until the soft limit is raised
        if (setrlimit(RLIMIT_NPROC, &lim) != 0) return "setrlimit failed";
        auto connectTo = [port] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        };
        const std::string request = "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n";
        std::string report;
        int first = connectTo();
        if (first < 0) return "first connect failed";
        (void)send(first, request.data(), request.size(), MSG_NOSIGNAL);
        Read r1 = readFor(first, 20s);
        close(first);
        report += r1.closed && r1.data.empty() ? "refused; " : "first got \"" + r1.data + "\"; ";
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NPROC, &lim) != 0) return "setrlimit failed";
        int second = connectTo();
        if (second < 0) return report + "second connect failed";
        (void)send(second, request.data(), request.size(), MSG_NOSIGNAL);
        Read r2 = readFor(second, 20s, "\r\n\r\n");
        close(second);
        return report + r2.data.substr(0, r2.data.find("\r\n"));
    });
    EXPECT_EQ(out, "refused; HTTP/1.1 502 Bad Gateway");
}
