// SOCKS5 sessions: the bytes of every answer, authentication with a policy
// and with the bridge token, the handshake deadline, half-close through the
// relay, and curl through the sessions to loopback servers.
#include <gtest/gtest.h>

#include "address_list.h"
#include "data_path_harness.h"
#include "policy.h"
#include "ru_ip.h"
#include "socks_server.h"

namespace vc {
namespace {

using namespace dptest;
using testsupport::run;

// ruSet is built from ranges, so ranges has to be filled first. Call this before a SessionServer
// is created on the router.
void prepare(router& r) {
    r.ranges = parseAddressList(embeddedAddressList());
    r.ruSet = std::make_shared<const RuAddressSet>(r.ranges);
}

// The explicit lengths are needed because these strings contain zero bytes, at which a plain
// literal would end. A reply has ten bytes: version, result code, reserved byte, address type 1,
// four address bytes and two port bytes. Code 4 is host unreachable and 7 is command not
// supported.
const std::string kMethodOk("\x05\x00", 2);
const std::string kReplyOk("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kReplyUnreachable("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kReplyUnsupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// Sends `bytes`, then returns everything the server sent until it closed
// (with `closed` set) or until it went quiet.
std::string exchange(uint16_t port, const std::string& bytes, bool& closed, std::chrono::milliseconds quiet = 1500ms) {
    // All bytes go out without waiting for the answers in between, so the server has to keep
    // whatever follows the greeting for its later steps.
    int fd = connectTo(port);
    EXPECT_GE(fd, 0);
    sendAll(fd, bytes);
    std::string got = recvAll(fd, closed, quiet);
    ::close(fd);
    return got;
}

// Version, method count, then the methods: greeting({0x00, 0x02}) gives 05 02 00 02. Method 0 is
// no authentication and 2 is user/password.
std::string greeting(std::initializer_list<uint8_t> methods) {
    std::string g("\x05", 1);
    g.push_back(static_cast<char>(methods.size()));
    for (uint8_t m : methods) g.push_back(static_cast<char>(m));
    return g;
}

// The user/password message of RFC 1929, whose version is 1, not 5. Each length takes one byte, so
// neither string may exceed 255 characters. "u501" with a 64-character secret makes 1 + 1 + 4 + 1
// + 64 = 71 bytes.
std::string auth(const std::string& user, const std::string& pass) {
    std::string a("\x01", 1);
    a.push_back(static_cast<char>(user.size()));
    a += user;
    a.push_back(static_cast<char>(pass.size()));
    a += pass;
    return a;
}

TEST(SocksServer, AnswerBytesWithoutPolicy) {
    Peer web(echo);
    // No server is started on this port, so a direct dial to it is refused.
    uint16_t dead = testsupport::free_port();
    Loop loop;
    router r;
    prepare(r);
    SessionServer srv(loop, r);
    const std::string noAuth = greeting({0x00});
    // The rows edit a finished CONNECT request: replace(1, 1, ...) overwrites the command byte and
    // replace(0, 1, ...) the version. A wanted answer of just 05 00 means that the greeting was
    // accepted and the request then dropped without a reply, while 05 FF refuses all offered
    // methods. BIND to an empty name gets code 7 and not 4, so the command is judged before the
    // name.
    struct Case {
        const char* name;
        std::string send;
        std::string want;
        bool closed;
    } cases[] = {
        {"version 4 closed without reply", std::string("\x04\x01\x00", 3), "", true},
        {"no method at all", greeting({}), "\x05\xFF", true},
        {"only user/password offered", greeting({0x02}), "\x05\xFF", true},
        {"BIND unsupported", noAuth + connectRequestV4(0x7F000001, web.port).replace(1, 1, "\x02"),
         kMethodOk + kReplyUnsupported, true},
        {"UDP without token unsupported", noAuth + connectRequestV4(0x7F000001, web.port).replace(1, 1, "\x03"),
         kMethodOk + kReplyUnsupported, true},
        {"unknown command unsupported", noAuth + connectRequestV4(0x7F000001, web.port).replace(1, 1, "\x09"),
         kMethodOk + kReplyUnsupported, true},
        {"request version 4 closed", noAuth + connectRequestV4(0x7F000001, web.port).replace(0, 1, "\x04"),
         std::string("\x05\x00", 2), true},
        {"bad address type closed", noAuth + std::string("\x05\x01\x00\x05\x01\x02\x03\x04\x00\x50", 10),
         std::string("\x05\x00", 2), true},
        {"NUL inside a name closed", noAuth + connectRequestName(std::string("x.example\0.ru", 13), 80),
         std::string("\x05\x00", 2), true},
        {"blank inside a name closed", noAuth + connectRequestName("x example.ru", 80), std::string("\x05\x00", 2),
         true},
        {"refused direct dial", noAuth + connectRequestV4(0x7F000001, dead), kMethodOk + kReplyUnreachable, true},
        {"empty name unreachable", noAuth + connectRequestName("", 80), kMethodOk + kReplyUnreachable, true},
        {"BIND to an empty name unsupported", noAuth + connectRequestName("", 80).replace(1, 1, "\x02"),
         kMethodOk + kReplyUnsupported, true},
    };
    for (const auto& c : cases) {
        bool closed = false;
        std::string got = exchange(srv.port, c.send, closed);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(closed, c.closed) << c.name;
    }

    // A non-zero reserved byte is served like any other request.
    int fd = connectTo(srv.port);
    std::string req = connectRequestV4(0x7F000001, web.port);
    req[2] = 0x7E;
    sendAll(fd, noAuth + req);
    // Twelve bytes are the two of the method choice and the ten of the reply. Reading exactly that
    // many leaves the echoed data for the next read.
    EXPECT_EQ(recvN(fd, 12), kMethodOk + kReplyOk);
    sendAll(fd, "ping");
    EXPECT_EQ(recvN(fd, 4), "ping");
    ::close(fd);
}

TEST(SocksServer, PolicyUsersAndLabels) {
    Peer web(echo);
    Loop loop;
    router r;
    prepare(r);
    auto pol = std::make_shared<androidPolicy>();
    pol->Secret = std::string(64, 'a');
    // Only 501 has an entry. u502 logs in with the same secret and gets the empty label, which is
    // what lets its loopback request go direct in the table below.
    pol->Apps = {{"501", "any"}};
    r.policy = pol;
    SessionServer srv(loop, r);
    const std::string req = connectRequestV4(0x7F000001, web.port);
    // With a policy set, method 2 is required, and an offer of method 0 alone gets 05 FF. The
    // expected bytes are 05 02 for the method, then 01 00 for an accepted or 01 01 for a refused
    // login, then the reply to the request. A wrong sub-negotiation version gets no login status
    // at all.
    struct Case {
        const char* name;
        std::string send;
        std::string want;
    } cases[] = {
        {"no user/password offered", greeting({0x00}), "\x05\xFF"},
        {"u501: label any, loopback target has no profile", greeting({0x02}) + auth("u501", pol->Secret) + req,
         std::string("\x05\x02\x01\x00", 4) + kReplyUnreachable},
        {"u502: no entry, empty label, loopback goes direct", greeting({0x00, 0x02}) + auth("u502", pol->Secret) + req,
         std::string("\x05\x02\x01\x00", 4) + kReplyOk},
        {"user without u", greeting({0x02}) + auth("501", pol->Secret), "\x05\x02\x01\x01"},
        {"u0", greeting({0x02}) + auth("u0", pol->Secret), "\x05\x02\x01\x01"},
        {"u with sign", greeting({0x02}) + auth("u+5", pol->Secret), "\x05\x02\x01\x01"},
        {"wrong secret", greeting({0x02}) + auth("u501", std::string(64, 'b')), "\x05\x02\x01\x01"},
        {"short secret", greeting({0x02}) + auth("u501", std::string(63, 'a')), "\x05\x02\x01\x01"},
        {"bad sub-negotiation version", greeting({0x02}) + std::string("\x05\x04u501", 6), "\x05\x02"},
    };
    for (const auto& c : cases) {
        // The flag is not compared here, because the u502 row ends in a working relay that stays
        // open until exchange gives up after the quiet time.
        bool closed = false;
        std::string got = exchange(srv.port, c.send, closed);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(SocksServer, BridgeTokenAndLanLabel) {
    Peer web(echo);
    Loop loop;
    router r;
    prepare(r);
    const std::string token(36, 't');
    // Both servers share one router and differ only in their arguments: the bridge demands the
    // user "varda" with this token, while the LAN session accepts a client without a login.
    SessionServer bridge(loop, r, false, token);
    SessionServer lan(loop, r, true);
    const std::string req = connectRequestV4(0x7F000001, web.port);
    bool closed = false;
    // Success leaves the session relaying, so this exchange ends only by its quiet time, which is
    // shortened to 800 ms for that reason.
    EXPECT_EQ(exchange(bridge.port, greeting({0x02}) + auth("varda", token) + req, closed, 800ms),
              std::string("\x05\x02\x01\x00", 4) + kReplyOk);
    EXPECT_EQ(exchange(bridge.port, greeting({0x02}) + auth("varda", std::string(36, 'x')), closed),
              "\x05\x02\x01\x01");
    EXPECT_EQ(exchange(bridge.port, greeting({0x02}) + auth("other", token), closed), "\x05\x02\x01\x01");
    EXPECT_EQ(exchange(bridge.port, greeting({0x00}), closed), "\x05\xFF");
    // A LAN session never goes direct: without profiles even loopback is unreachable.
    EXPECT_EQ(exchange(lan.port, greeting({0x00}) + req, closed), kMethodOk + kReplyUnreachable);
}

TEST(SocksServer, DataAfterTheClientsEndOfStreamStillArrives) {
    // The upstream reads to the end, then answers with what it got.
    Peer counter([](int fd) {
        // This loop ends only when the client's end of stream has been passed on to the upstream.
        // A relay that kept the half-close to itself would leave both sides waiting.
        std::string all;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        // The pause puts the answer clearly after the client's end of stream, so a relay that
        // closes both directions at the first end would lose it.
        std::this_thread::sleep_for(200ms);
        sendAll(fd, "got " + std::to_string(all.size()) + " bytes");
    });
    Loop loop;
    router r;
    prepare(r);
    SessionServer srv(loop, r);
    int fd = connectTo(srv.port);
    sendAll(fd, greeting({0x00}) + connectRequestV4(0x7F000001, counter.port));
    ASSERT_EQ(recvN(fd, 12), kMethodOk + kReplyOk);
    std::string payload(300000, 'z');
    sendAll(fd, payload);
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    // The quiet time has to outlast the 200 ms pause of the upstream.
    EXPECT_EQ(recvAll(fd, closed, 5s), "got 300000 bytes");
    EXPECT_TRUE(closed);
    ::close(fd);
}

// Sessions of every outcome - relayed echo, relay after the client's
// half-close, a refused dial, a refused greeting - leave the process with
// as many descriptors as before (the relay's pooled pipes aside).
TEST(SocksServer, SessionsLeaveNoDescriptors) {
    Peer web(echo);
    uint16_t dead = testsupport::free_port();
    Loop loop(4);
    router r;
    prepare(r);
    SessionServer srv(loop, r);
    // Runs one complete session of the given kind and returns whether its bytes were as expected.
    // It reports by result and not by assertion, so that the client threads can simply count
    // failures. Once connected, the descriptor is closed on every path; otherwise the test itself
    // would leak what it measures.
    auto once = [&](int kind) {
        int fd = connectTo(srv.port);
        if (fd < 0) return false;
        bool ok = false, closed = false;
        if (kind == 0) {
            const std::string payload(20000, 'e');
            ok = sendAll(fd, greeting({0x00}) + connectRequestV4(0x7F000001, web.port)) &&
                 recvN(fd, 12) == kMethodOk + kReplyOk && sendAll(fd, payload) && recvN(fd, payload.size()) == payload;
        } else if (kind == 1) {
            // The payload travels together with the handshake and the sending side closes right
            // after it, so the server has to deliver "tail" although the end of stream may already
            // be waiting.
            ok = sendAll(fd, greeting({0x00}) + connectRequestV4(0x7F000001, web.port) + "tail") &&
                 ::shutdown(fd, SHUT_WR) == 0 && recvAll(fd, closed) == kMethodOk + kReplyOk + "tail" && closed;
        } else if (kind == 2) {
            ok = sendAll(fd, greeting({0x00}) + connectRequestV4(0x7F000001, dead)) &&
                 recvAll(fd, closed) == kMethodOk + kReplyUnreachable && closed;
        } else {
            ok = sendAll(fd, greeting({0x02})) && recvAll(fd, closed) == "\x05\xFF" && closed;
        }
        ::close(fd);
        return ok;
    };
    // One session of each kind runs before the baseline is taken, so that descriptors opened once
    // and then kept do not count as leaks.
    for (int kind = 0; kind < 4; ++kind) EXPECT_TRUE(once(kind)) << "warm-up " << kind;
    const std::size_t before = openDescriptorsBesidesPooledPipes();
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    // Eight clients with 50 sessions each make 400 sessions. Adding c shifts the sequence, so
    // client 0 starts with kind 0 and client 3 with kind 3, and different outcomes overlap.
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 50; ++i)
                if (!once((c + i) % 4)) ++failed;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(failed.load(), 0);
    // The server may close its descriptors a little after the client has seen the end, so the
    // count is polled. It may also fall below the baseline, hence the less-or-equal.
    EXPECT_TRUE(eventually([&] { return openDescriptorsBesidesPooledPipes() <= before; }))
        << "before " << before << ", after " << openDescriptorsBesidesPooledPipes();
    // Pooled pipes are left out of the count above, so this checks separately that no session
    // still holds one.
    EXPECT_TRUE(eventually([] { return relayPipesInUse() == 0; }));
}

TEST(SocksServer, SilentClientClosedAfterTheHandshakeTime) {
    Loop loop;
    router r;
    prepare(r);
    SessionServer srv(loop, r);
    int fd = connectTo(srv.port);
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // The 25 s wait lies above the upper bound of 21 s, so a server that closes late is still seen
    // closing and fails on the time, not on a read that gave up early.
    recvAll(fd, closed, 25s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 17s);
    EXPECT_LT(took, 21s);
    ::close(fd);
}

// A stand-in engine that never answers: its listener takes connections
// (the kernel completes them) and nothing is ever read or written.
class SilentEngine {
public:
    // The port member already has its initial 0 when the constructor body runs, so the number that
    // listen_loopback stores there is kept and can go into a profile.
    SilentEngine() { fd_ = testsupport::listen_loopback(64, port); }
    ~SilentEngine() { ::close(fd_); }
    // The object owns the listening descriptor; a copy would close it a second time.
    SilentEngine(const SilentEngine&) = delete;
    SilentEngine& operator=(const SilentEngine&) = delete;
    uint16_t port = 0;

private:
    int fd_ = -1;
};

// The handshake limit (shortened here) bounds everything before the relay:
// a bridge session whose engines stay silent past it ends without the
// "command not supported" answer, one whose only answering engine comes
// after it starts no association, and a CONNECT whose routing is still busy
// at the limit ends then without a reply.
TEST(SocksServer, HandshakeLimitBoundsEverythingBeforeTheRelay) {
    // With the times given below, 2.5 s ends the UDP request while the third engine is being asked
    // (1 s each) and the CONNECT during its first try (3 s).
    constexpr auto kLimit = 2500ms;
    // More silent engines than the limit lets the UDP relay ask (1 s each)
    // and the routing try (3 s each).
    std::vector<std::unique_ptr<SilentEngine>> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<SilentEngine>());
    // An engine that grants a UDP association at once.
    Peer answering([](int fd) {
        if (recvN(fd, 3) != std::string("\x05\x01\x00", 3)) return;
        sendAll(fd, std::string("\x05\x00", 2));
        if (recvN(fd, 10).size() != 10) return;
        sendAll(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x9c\x40", 10));
        bool closed = false;
        // A UDP association lasts only as long as its TCP connection, so the engine keeps the
        // connection open instead of returning after the grant.
        recvAll(fd, closed, 10s);
    });
    const std::string token(36, 't');
    // The wanted answer stops after the accepted login: no reply to the request may follow, not
    // even a refusal.
    const std::string authOk("\x05\x02\x01\x00", 4);
    const std::string udpRequest("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    struct Case {
        const char* name;
        bool withAnsweringEngine;
        bool lan;
        std::string send;
        std::string want;
    } cases[] = {
        {"UDP ASSOCIATE, silent engines only", false, false, greeting({0x02}) + auth("varda", token) + udpRequest,
         authOk},
        {"UDP ASSOCIATE, the answering engine comes too late", true, false,
         greeting({0x02}) + auth("varda", token) + udpRequest, authOk},
        {"CONNECT through silent engines", false, true, greeting({0x00}) + connectRequestV4(0x7F000001, 80), kMethodOk},
    };
    for (const auto& c : cases) {
        Loop loop;
        router r;
        prepare(r);
        // The silent engines go in first and the answering one last, so it would have its turn
        // only after four waits of 1 s, well past the limit.
        for (std::size_t i = 0; i < silent.size(); ++i)
            r.profiles.push_back(makeProfile("silent" + std::to_string(i), "xray", silent[i]->port));
        if (c.withAnsweringEngine) r.profiles.push_back(makeProfile("answers", "xray", answering.port));
        // The LAN row sends no login, so its session gets an empty token.
        SessionServer srv(loop, r, c.lan, c.lan ? "" : token, defaultLookup, kLimit);
        // The answering engine serves all rows and its counter keeps growing, so only the
        // difference within a row means anything.
        const int contactsBefore = answering.accepted.load();
        int fd = connectTo(srv.port);
        const auto start = std::chrono::steady_clock::now();
        sendAll(fd, c.send);
        bool closed = false;
        // Without the limit each of these would answer (or still be busy)
        // only after all silent engines had had their time.
        std::string got = recvAll(fd, closed, 8s);
        const auto took = std::chrono::steady_clock::now() - start;
        ::close(fd);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_TRUE(closed) << c.name;
        // The accepted window runs from 2.4 s to 4.0 s. Four silent engines at 1 s each need at
        // least 4 s, so a session that ended only because it ran out of engines would miss it.
        EXPECT_GE(took, kLimit - 100ms) << c.name;
        EXPECT_LT(took, kLimit + 1500ms) << c.name;
        EXPECT_EQ(answering.accepted.load(), contactsBefore) << c.name;
    }
}

// An HTTP server answering every request with "hello from <name>".
void httpHello(int fd, const std::string& name) {
    std::string head;
    char buf[4096];
    // The head may arrive in pieces, and the blank line can be split between two reads, so the
    // search covers everything received so far and not just the last buffer.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    std::string body = "hello from " + name;
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                    body);
}

TEST(SocksServer, CurlDirectAndThroughEngines) {
    VARDA_REQUIRE_PROGRAM("curl");
    VARDA_REQUIRE_PROGRAM("microsocks");
    VARDA_REQUIRE_PROGRAM("danted");
    Peer web([](int fd) { httpHello(fd, "web"); });
    Loop loop;
    auto curl = [](uint16_t socks, const std::string& url) {
        // --socks5-hostname makes curl pass the name on unresolved, so "localhost" is handled by
        // the session and not by curl.
        return run({"curl", "-s", "--max-time", "10", "--socks5-hostname", "127.0.0.1:" + std::to_string(socks), url});
    };
    const std::string port = std::to_string(web.port);
    {
        router r;
        prepare(r);
        SessionServer main(loop, r);
        // The last name has capitals and a trailing dot and must be treated as the same local
        // host.
        for (const std::string host : {"127.0.0.1", "localhost", "LocalHost."}) {
            // The counter shows that the page came over exactly one new connection to the web
            // peer.
            int before = web.accepted.load();
            auto res = curl(main.port, "http://" + host + ":" + port + "/");
            EXPECT_EQ(res.status, 0) << host << res.err;
            EXPECT_EQ(res.out, "hello from web") << host;
            EXPECT_EQ(web.accepted.load(), before + 1) << host;
        }
    }
    // A LAN session never goes direct: through each stand-in engine, and
    // answered 0x04 (curl exit 97) once that engine is gone.
    auto throughEngine = [&](const char* name, auto& engine) {
        router r;
        prepare(r);
        r.profiles = {makeProfile(name, "socks", engine.port)};
        SessionServer lan(loop, r, true);
        int before = web.accepted.load();
        auto res = curl(lan.port, "http://127.0.0.1:" + port + "/x");
        EXPECT_EQ(res.status, 0) << name << res.err;
        EXPECT_EQ(res.out, "hello from web") << name;
        EXPECT_EQ(web.accepted.load(), before + 1) << name;
        // The web peer still runs and could be reached directly, so the failure that follows shows
        // that the session does not fall back to a direct dial.
        engine.kill();
        auto down = curl(lan.port, "http://127.0.0.1:" + port + "/x");
        EXPECT_EQ(down.status, 97) << name << down.err;
    };
    Microsocks ms;
    throughEngine("microsocks", ms);
    Dante dante;
    throughEngine("dante", dante);
}

// A policy user is a lower-case "u" and a positive decimal number. Leading zeros are accepted; a
// sign, zero itself, a missing number and a number too large to hold are refused.
TEST(SocksServer, Helpers) {
    EXPECT_TRUE(equalSecret("abc", "abc"));
    EXPECT_FALSE(equalSecret("abc", "abd"));
    EXPECT_FALSE(equalSecret("abc", "abcd"));
    EXPECT_TRUE(policyUser("u1"));
    EXPECT_TRUE(policyUser("u01"));
    EXPECT_FALSE(policyUser("u"));
    EXPECT_FALSE(policyUser("u0"));
    EXPECT_FALSE(policyUser("U5"));
    EXPECT_FALSE(policyUser("u-5"));
    EXPECT_FALSE(policyUser("u99999999999999999999999"));
    EXPECT_EQ(socksReply(0x04), kReplyUnreachable);
}

}  // namespace
}  // namespace vc
