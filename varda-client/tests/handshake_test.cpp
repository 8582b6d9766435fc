// Local proxy handshakes with engines: the SOCKS5 field codecs, byte-exact
// exchanges with crafted fake engines, and connections through every
// stand-in engine to a loopback echo server.
#include "handshake.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "engine_harness.h"
#include "outside_engines.h"
#include "test_support.h"

namespace vc {
namespace {

using namespace vc::enginetest;

// Takes ints so that values above 127, such as 0xff, can be listed without a narrowing error. The
// result is a std::string, so zero bytes inside a message are kept and counted by size().
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Each expected field is the address type, the address and the port with its high byte first: 443
// is 01 BB and 258 is 01 02. An IPv4-mapped IPv6 address shrinks to the 4-byte IPv4 form. The name
// literals are split after \x0c because the following "e" is a hex digit and would be read as part
// of the escape. The explicit length 16 is 2 + 12 + 2 and keeps the zero byte of port 1.
TEST(SocksCodec, ConnectHeader) {
    struct Case {
        std::string host;
        uint16_t port;
        std::string expect;
    } cases[] = {
        {"192.0.2.1", 80, bytes({1, 192, 0, 2, 1, 0, 80})},
        {"::ffff:192.0.2.1", 80, bytes({1, 192, 0, 2, 1, 0, 80})},
        {"2001:db8::1", 443, bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB})},
        {"example.test", 65535,
         std::string("\x03\x0c"
                     "example.test\xff\xff",
                     16)},
        // A zone makes it no address literal: it goes as a name.
        {"fe80::1%eth0", 1,
         std::string("\x03\x0c"
                     "fe80::1%eth0\x00\x01",
                     16)},
        {std::string(255, 'a'), 258, std::string("\x03\xff", 2) + std::string(255, 'a') + bytes({1, 2})},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_FALSE(connectHeader(c.host, c.port, out)) << c.host;
        EXPECT_EQ(out, c.expect) << c.host;
    }
    // The length of a name travels in one byte, so 255 characters is the longest that fits, as the
    // last table row shows. 256 would not fit and an empty host has nothing to send; both must
    // give bad_host.
    std::string out;
    EXPECT_EQ(connectHeader(std::string(256, 'a'), 80, out), make_error_code(EngineErrc::bad_host));
    EXPECT_EQ(connectHeader("", 80, out), make_error_code(EngineErrc::bad_host));
    EXPECT_EQ(make_error_code(EngineErrc::bad_host).message(), "bad host");
}

// parseTarget returns how many bytes of the field it used, port included: 4 + 2 = 6 for IPv4, 16 +
// 2 = 18 for IPv6, and 1 + length + 2 for a name. Port bytes 12 34 read as 4660. A host containing
// colons comes out in brackets even when it was sent as a name, so the text can be split again.
TEST(SocksCodec, ParseTarget) {
    struct Case {
        uint8_t atyp;
        std::string field;
        std::string expect;
    } cases[] = {
        {1, bytes({192, 0, 2, 1, 0, 80}), "192.0.2.1:80"},
        {4, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}), "[2001:db8::1]:443"},
        {4, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, 0, 9}), "127.0.0.1:9"},
        {3, std::string("\x04host\x12\x34", 7), "host:4660"},
        {3, bytes({0, 0, 80}), ":80"},  // a name of length 0: just the port
        {3, std::string("\x03::1\x00\x35", 6), "[::1]:53"},
    };
    for (const auto& c : cases) {
        std::string target;
        std::error_code ec;
        // "tail" stands for bytes that follow the field in the same read. They must be neither
        // counted nor taken into the target, because a caller skips exactly the returned number of
        // bytes.
        EXPECT_EQ(parseTarget(c.atyp, c.field + "tail", target, ec), c.field.size()) << c.expect;
        EXPECT_FALSE(ec);
        EXPECT_EQ(target, c.expect);
        // One byte short: nothing consumed, no error (more is needed).
        std::string t2;
        EXPECT_EQ(parseTarget(c.atyp, c.field.substr(0, c.field.size() - 1), t2, ec), 0u);
        EXPECT_FALSE(ec);
    }
    std::string target;
    std::error_code ec;
    // Six bytes would be enough for an IPv4 field, so the failure here comes from the type and not
    // from missing input. A return of 0 therefore has two meanings, and ec tells them apart: clear
    // means read more, set means give up.
    EXPECT_EQ(parseTarget(2, bytes({1, 2, 3, 4, 5, 6}), target, ec), 0u);
    EXPECT_EQ(ec, make_error_code(EngineErrc::bad_address_type));
}

TEST(SocksCodec, SplitAndPort) {
    struct Case {
        std::string target, host, port;
        bool ok;
    } cases[] = {
        {"a.test:80", "a.test", "80", true},
        {"[2001:db8::1]:443", "2001:db8::1", "443", true},
        {"1.2.3.4:0", "1.2.3.4", "0", true},
        {":80", "", "80", true},
        {"a.test", "", "", false},
        {"a:b:80", "", "", false},
        {"[::1]80", "", "", false},
        {"[::1", "", "", false},
        {"[::1]", "", "", false},
        {"a]:80", "", "", false},
    };
    for (const auto& c : cases) {
        std::string h, p;
        // splitTarget returns an error code, which is false on success, hence the negation before
        // it is compared with ok.
        EXPECT_EQ(!splitTarget(c.target, h, p), c.ok) << c.target;
        if (c.ok) {
            EXPECT_EQ(h, c.host);
            EXPECT_EQ(p, c.port);
        }
    }
    // Leading zeros are accepted, while signs, trailing letters and the value 0 are not. The last
    // bad value has 20 digits and is larger than a 64-bit integer can hold, so it must be refused
    // and not wrap round to some valid port.
    for (const char* good : {"1", "443", "65535", "0080"}) EXPECT_TRUE(parsePort(good)) << good;
    for (const char* bad : {"0", "65536", "", "-1", "+80", "8o", "99999999999999999999"})
        EXPECT_FALSE(parsePort(bad)) << bad;
}

// A fake engine: accepts one connection, then for each step reads exactly
// `expect.size()` bytes (recorded) and writes `reply`; afterwards records
// everything until the client closes. `replyOnConnect` is written before
// any read.
class FakeEngine {
public:
    // One exchange of the script. A step with an empty reply reads its bytes and stays silent,
    // which is how the deadline and cancellation tests get an engine that never answers.
    struct Step {
        size_t read = 0;
        std::string reply;
        // When set, `read` is not used. The end is found by looking at the last four bytes
        // recorded, so the head must end in CRLF CRLF.
        bool untilBlankLine = false;  // read up to the end of an HTTP head instead
    };
    explicit FakeEngine(std::vector<Step> steps, bool closeAfterSteps = false)
        : steps_(std::move(steps)), closeAfter_(closeAfterSteps) {
        // The socket is listening before the thread starts, so a client may connect as soon as the
        // constructor returns. The thread is started in the body, and not in the initialiser list,
        // because serve() uses members declared after thread_.
        fd_ = testsupport::listen_loopback(4, port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket wakes a thread still blocked in accept, so the join also
    // ends when no client ever came.
    ~FakeEngine() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // Everything received, once the client has closed.
    std::string received() {
        // Joining first makes got_ readable without a lock. It also means a client must have
        // connected and closed before this is called, or the join waits on it.
        thread_.join();
        // The destructor joins thread_ without a check, and joining a thread twice throws. An
        // empty thread takes the place of the finished one so that the later join is valid.
        thread_ = std::thread([] {});
        return got_;
    }
    void sendLater(std::string data) {
        std::lock_guard lock(mu_);
        later_ = std::move(data);
    }

private:
    // Reads one byte at a time so that a step never takes more than its share; bytes the client
    // sent ahead stay in the socket for the next step. False means the client closed, the read
    // failed or the timeout passed.
    bool readByte(int c) {
        char ch;
        if (::recv(c, &ch, 1, 0) != 1) return false;
        got_.push_back(ch);
        return true;
    }
    void serve() {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Limits each single read to 10 seconds, so a client that neither sends nor closes makes
        // the test fail and not hang.
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (const auto& s : steps_) {
            bool ok = true;
            if (s.untilBlankLine) {
                while (ok && (got_.size() < 4 || got_.compare(got_.size() - 4, 4, "\r\n\r\n") != 0)) ok = readByte(c);
            } else {
                // Counts bytes and does not look at them. What they were is compared at the end
                // through got_, so a client that sends the right number of wrong bytes still gets
                // its reply.
                for (size_t i = 0; ok && i < s.read; ++i) ok = readByte(c);
            }
            // A client that gave up early ends the script. The rest of the steps would only wait
            // for input that cannot come.
            if (!ok) break;
            // The client may already have closed its end. Without MSG_NOSIGNAL such a send could
            // raise SIGPIPE and end the whole test program.
            if (!s.reply.empty()) ::send(c, s.reply.data(), s.reply.size(), MSG_NOSIGNAL);
        }
        if (closeAfter_) {
            ::close(c);
            return;
        }
        char buf[4096];
        // Keeps recording until the client closes. Anything the client sends beyond the scripted
        // exchange thus ends up in got_ and breaks the byte-exact comparison.
        for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got_.append(buf, static_cast<size_t>(n));
            std::lock_guard lock(mu_);
            if (!later_.empty()) {
                ::send(c, later_.data(), later_.size(), MSG_NOSIGNAL);
                later_.clear();
            }
        }
        ::close(c);
    }

    std::vector<Step> steps_;
    bool closeAfter_ = false;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    // Written only by the serving thread and read by received() after the join, which is why it
    // needs no lock.
    std::string got_;
    std::mutex mu_;
    std::string later_;
};

struct DialOutcome {
    std::error_code error;
    std::string firstRead;  // what a read right after the handshake delivered
};

// Dials through the fake engine and, on success, reads `readAfter` bytes.
DialOutcome dial(const profile& p, const std::string& target, const std::string& secret, size_t readAfter = 0,
                 std::chrono::milliseconds timeout = 5s, Cancellation* cancel = nullptr) {
    // Every dial has its own loop, run on the calling thread. run() returns once the coroutine is
    // done, so the coroutine can safely hold references to the parameters and to `out`.
    asio::io_context io;
    DialOutcome out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            DialContext dc;
            // The deadline is a point in time and not a limit per step, so all reads and writes of
            // one handshake share the same allowance.
            dc.deadline = std::chrono::steady_clock::now() + timeout;
            dc.cancel = cancel;
            DialResult r = co_await dialAuthenticated(p, target, secret, dc);
            out.error = r.error;
            // The result is destroyed when the coroutine ends. The tests count on this to close
            // the connection, because FakeEngine::received() waits for the close.
            if (r.error || readAfter == 0) co_return;
            // The buffer starts as NUL bytes and is returned whole. If fewer bytes arrive than
            // asked for, the remaining NULs make the comparison with the expected text fail.
            std::string buf(readAfter, '\0');
            std::error_code ec;
            co_await asio::async_read(*r.conn, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            out.firstRead = buf;
        },
        [](std::exception_ptr e) {
            // Rethrowing here lets the exception leave io.run() and reach the test framework,
            // which reports it as a failure of the running test.
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return out;
}

// 64 characters long, which is the \x40 length byte in the authentication message below.
const std::string kSecret(64, 'f');

TEST(SocksHandshake, ByteExactExchangesWithCraftedEngines) {
    const std::string v6target = bytes({4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB});
    // Version 1, length 5, the name, length 64, then the secret: 8 + 64 = 72 bytes. The count 8
    // covers only the part written in the literal.
    const std::string authMsg = std::string("\x01\x05varda\x40", 8) + kSecret;
    // The read size of a step must match what the client sends at that point: 3 bytes for the
    // greeting, then 3 bytes of request plus the address field. That is 3 + 7 for IPv4, 3 + 16 for
    // example.test and 3 + 19 for the IPv6 target. If it were larger, the engine would wait for
    // bytes that never come and the dial would end at its deadline.
    struct Case {
        std::string name;
        std::string target;
        std::string secret;
        std::vector<FakeEngine::Step> steps;
        std::error_code expect;
        std::string expectReceived;
        // In the steps these bytes are glued to the last reply, so they can arrive in the same
        // read as it. The handshake must stop exactly at the end of the bound address and leave
        // them for the first read of the connection.
        std::string afterBytes;  // sent by the engine right after its reply
        // Used with a reply cut after 5 bytes, where address type 1 needs 4 + 4 + 2 = 10. The
        // close then has to surface as eof and not as a refused connect.
        bool engineCloses = false;
    } cases[] = {
        {"no auth, IPv6 target",
         "[2001:db8::1]:443",
         "",
         {{3, bytes({5, 0})}, {3 + v6target.size(), bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x10, 0x00}) + "hi"}},
         {},
         bytes({5, 1, 0}) + bytes({5, 1, 0}) + v6target,
         "hi"},
        {"user and secret",
         "example.test:80",
         kSecret,
         {{3, bytes({5, 2})}, {authMsg.size(), bytes({1, 0})}, {3 + 16, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}},
         {},
         bytes({5, 1, 2}) + authMsg + bytes({5, 1, 0}) +
             std::string("\x03\x0c"
                         "example.test\x00\x50",
                         16),
         ""},
        {"engine skips the offered authentication",
         "example.test:80",
         kSecret,
         {{3, bytes({5, 0})}},
         make_error_code(EngineErrc::auth_unavailable),
         bytes({5, 1, 2}),
         ""},
        {"engine refuses every method",
         "example.test:80",
         "",
         {{3, bytes({5, 0xff})}},
         make_error_code(EngineErrc::auth_unavailable),
         bytes({5, 1, 0}),
         ""},
        {"wrong version in the method reply",
         "example.test:80",
         "",
         {{3, bytes({4, 0})}},
         make_error_code(EngineErrc::auth_unavailable),
         bytes({5, 1, 0}),
         ""},
        {"authentication reply 05 00",
         "example.test:80",
         kSecret,
         {{3, bytes({5, 2})}, {authMsg.size(), bytes({5, 0})}},
         make_error_code(EngineErrc::auth_refused),
         bytes({5, 1, 2}) + authMsg,
         ""},
        {"authentication reply 01 01",
         "example.test:80",
         kSecret,
         {{3, bytes({5, 2})}, {authMsg.size(), bytes({1, 1})}},
         make_error_code(EngineErrc::auth_refused),
         bytes({5, 1, 2}) + authMsg,
         ""},
        {"connect refused by the engine",
         "192.0.2.1:80",
         "",
         {{3, bytes({5, 0})}, {3 + 7, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         make_error_code(EngineErrc::socks_connect_failed),
         bytes({5, 1, 0}) + bytes({5, 1, 0}) + bytes({1, 192, 0, 2, 1, 0, 80}),
         ""},
        {"version and reserved bytes of the reply are ignored",
         "192.0.2.1:80",
         "",
         {{3, bytes({5, 0})}, {3 + 7, bytes({9, 0, 7, 1, 0, 0, 0, 0, 0, 0}) + "x"}},
         {},
         bytes({5, 1, 0}) + bytes({5, 1, 0}) + bytes({1, 192, 0, 2, 1, 0, 80}),
         "x"},
        {"bound address type 3 with length 0",
         "192.0.2.1:80",
         "",
         {{3, bytes({5, 0})}, {3 + 7, bytes({5, 0, 0, 3, 0, 0x12, 0x34}) + "data"}},
         {},
         bytes({5, 1, 0}) + bytes({5, 1, 0}) + bytes({1, 192, 0, 2, 1, 0, 80}),
         "data"},
        {"bound address of an unknown type",
         "192.0.2.1:80",
         "",
         {{3, bytes({5, 0})}, {3 + 7, bytes({5, 0, 0, 7, 0, 0})}},
         make_error_code(EngineErrc::bad_address_type),
         bytes({5, 1, 0}) + bytes({5, 1, 0}) + bytes({1, 192, 0, 2, 1, 0, 80}),
         ""},
        {"engine closes after the request",
         "192.0.2.1:80",
         "",
         {{3, bytes({5, 0})}, {3 + 7, bytes({5, 0, 0, 1, 0})}},
         make_error_code(asio::error::eof),
         bytes({5, 1, 0}) + bytes({5, 1, 0}) + bytes({1, 192, 0, 2, 1, 0, 80}),
         "",
         true},
        // Checked before anything is written.
        {"port 0", "192.0.2.1:0", "", {}, make_error_code(EngineErrc::bad_port), "", ""},
        {"port 65536", "192.0.2.1:65536", "", {}, make_error_code(EngineErrc::bad_port), "", ""},
        {"256-byte host", std::string(256, 'h') + ":80", "", {}, make_error_code(EngineErrc::bad_host), "", ""},
        {"no port", "192.0.2.1", "", {}, make_error_code(EngineErrc::missing_port), "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine(c.steps, c.engineCloses);
        profile p = makeProfile("e1", "vless", engine.port());
        DialOutcome r = dial(p, c.target, c.secret, c.afterBytes.size());
        EXPECT_EQ(r.error, c.expect) << r.error.message();
        EXPECT_EQ(r.firstRead, c.afterBytes);
        // For the targets refused up front the expected text is empty, yet received() still
        // returns only after a client has connected. Those rows therefore show that the connection
        // was opened and closed without a single byte sent.
        EXPECT_EQ(engine.received(), c.expectReceived);
    }
}

TEST(KovexHandshake, ConnectExchanges) {
    // The target appears in both the request line and the Host header, and no other header
    // follows. The dial below passes a secret, so a match also shows that the secret is not sent
    // to this kind of engine.
    const std::string request = "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n";
    struct Case {
        std::string name;
        std::string target;
        std::string response;
        std::error_code expect;
        std::string received;
        std::string early;  // bytes sent in the same segment as the head
    } cases[] = {
        {"200 with payload in the same segment",
         "example.test:443",
         "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\nEARLY",
         {},
         request,
         "EARLY"},
        {"HTTP/1.0 200 without reason, bare line ends", "example.test:443", "HTTP/1.0 200\n\nzz", {}, request, "zz"},
        {"403", "example.test:443", "HTTP/1.1 403 Forbidden\r\n\r\n", make_error_code(EngineErrc::connect_failed),
         request, ""},
        {"not HTTP", "example.test:443", "SSH-2.0-x\r\n\r\n", make_error_code(EngineErrc::connect_failed), request, ""},
        {"HTTP/2 status line", "example.test:443", "HTTP/2 200\r\n\r\n", make_error_code(EngineErrc::connect_failed),
         request, ""},
        {"broken header line", "example.test:443", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n",
         make_error_code(EngineErrc::connect_failed), request, ""},
        {"IPv6 target",
         "[2001:db8::1]:443",
         "HTTP/1.1 200 OK\r\n\r\n",
         {},
         "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n",
         ""},
        // A target that would add a header line never reaches the engine.
        {"CRLF in the target", "a.test:80\r\nX-Injected: 1", "", make_error_code(EngineErrc::bad_target), "", ""},
        {"blank in the target", "a b.test:80", "", make_error_code(EngineErrc::bad_target), "", ""},
        {"NUL in the target", std::string("a\0b:80", 6), "", make_error_code(EngineErrc::bad_target), "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FakeEngine::Step> steps;
        // Rows with an empty `received` get no step at all. The engine then goes straight to
        // recording until the close, so even one byte of a refused target would show up.
        if (!c.received.empty()) steps.push_back({0, c.response, true});
        FakeEngine engine(steps);
        profile p = makeProfile("k1", "kovex", engine.port());
        // Reads exactly the bytes that came behind the head. With "EARLY" that is 5 bytes, which
        // are lost if the handshake drops what it read past the blank line.
        DialOutcome r = dial(p, c.target, "ignored-secret", c.early.size());
        EXPECT_EQ(r.error, c.expect) << r.error.message();
        EXPECT_EQ(r.firstRead, c.early);
        EXPECT_EQ(engine.received(), c.received);
    }
}

TEST(KovexHandshake, EngineClosingBeforeTheHeadFails) {
    // The reply has a good status line but no blank line after it, so the head never completes. A
    // 200 alone must not count as success, and the close is reported as connect_failed, unlike the
    // eof of the SOCKS case.
    FakeEngine engine({{0, "HTTP/1.1 200 OK\r\n", true}}, true);
    DialOutcome r = dial(makeProfile("k1", "kovex", engine.port()), "a.test:80", "");
    // The fake closes after its partial head (the client closed too).
    EXPECT_EQ(r.error, make_error_code(EngineErrc::connect_failed));
}

TEST(Dial, DeadlineCancellationAndRefusedConnect) {
    {
        // An engine that never answers: the deadline ends the handshake.
        FakeEngine engine({{3, ""}});
        auto t0 = std::chrono::steady_clock::now();
        DialOutcome r = dial(makeProfile("e1", "vless", engine.port()), "a.test:80", "", 0, 300ms);
        EXPECT_EQ(r.error, std::make_error_code(std::errc::timed_out));
        // A loose limit that leaves room for a slow machine but is far below the 10 second read
        // timeout of the fake engine, so it was the 300 ms deadline that ended the dial.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
    {
        FakeEngine engine({{3, ""}});
        Cancellation cancel;
        // Cancels from another thread while this one is inside io.run(). The 10 second deadline is
        // far away, so the error must come from the cancellation.
        std::thread t([&] {
            std::this_thread::sleep_for(200ms);
            cancel.cancel();
        });
        DialOutcome r = dial(makeProfile("e1", "vless", engine.port()), "a.test:80", "", 0, 10s, &cancel);
        t.join();
        EXPECT_EQ(r.error, std::make_error_code(std::errc::operation_canceled));
    }
    {
        // Nothing listens on this port, so the system's own refusal must come back unchanged and
        // not be turned into an engine error.
        uint16_t port = testsupport::free_port();
        DialOutcome r = dial(makeProfile("e1", "vless", port), "a.test:80", "");
        EXPECT_EQ(r.error, make_error_code(asio::error::connection_refused));
    }
}

// Real engines: each stand-in serves a real proxy (microsocks, danted,
// tinyproxy); bytes go both ways through it to an echo server.
TEST(StandInEngines, ConnectionsReachAnEchoServerByteExact) {
    for (const char* prog : {"microsocks", "tinyproxy", "danted"}) {
        if (!testsupport::have_program(prog)) GTEST_SKIP() << "needs " << prog;
    }
    testsupport::TempDir store("vc-store");
    testsupport::TempDir logs("vc-logs");
    ::setenv("STANDIN_LOG", logs.path().c_str(), 1);
    EchoServer echo;
    const std::string target = "127.0.0.1:" + std::to_string(echo.port());
    const std::string secret = std::string(32, 'a') + std::string(32, '7');

    struct Engine {
        profile p;
        std::string file;
        std::string doc;
        std::string secret;
    };
    auto port = [] { return static_cast<int64_t>(testsupport::free_port()); };
    // The order matters: the checks at the end pick engines[1] (xa, the one with a password) and
    // engines[2] (xu, the one with UDP enabled) by position. New engines belong at the end.
    std::vector<Engine> engines;
    // One port number goes into both the profile and the generated document, since the client
    // dials the first and the engine listens on the second. The file is named after the id plus
    // the extension.
    auto add = [&](std::string id, std::string kind, std::string ext, auto makeDoc, std::string sec = "") {
        int64_t pt = port();
        engines.push_back({makeProfile(id, kind, pt), id + ext, makeDoc(std::to_string(pt)), sec});
    };
    add("xr", "vless", ".json", [](const std::string& pt) {
        return R"({"inbounds":[{"listen":"127.0.0.1","port":)" + pt + R"(,"protocol":"socks"}]})";
    });
    add(
        "xa", "vmess", ".json",
        [&](const std::string& pt) {
            return R"({"inbounds":[{"listen":"127.0.0.1","port":)" + pt +
                   R"(,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":"varda","pass":")" +
                   secret + R"("}]}}]})";
        },
        secret);
    add("xu", "shadowsocks", ".json", [](const std::string& pt) {
        return R"({"inbounds":[{"listen":"127.0.0.1","port":)" + pt +
               R"(,"protocol":"socks","settings":{"udp":true}}]})";
    });
    add("mi", "mieru", ".json", [](const std::string& pt) { return R"({"socks5Port":)" + pt + "}"; });
    add("na", "naive", ".json", [](const std::string& pt) {
        return R"({"inbounds":[{"type":"socks","listen":"127.0.0.1","listen_port":)" + pt +
               R"(}],"outbounds":[{"type":"naive","tag":"n","quic":false}]})";
    });
    // Same kind as "na"; the two documents differ only in the quic flag, so the profile kind alone
    // does not describe what is being started.
    add("sb", "naive", ".json", [](const std::string& pt) {
        return R"({"inbounds":[{"type":"socks","listen":"127.0.0.1","listen_port":)" + pt +
               R"(}],"outbounds":[{"type":"naive","tag":"n","quic":true}]})";
    });
    add("kw", "keelway", ".toml", [](const std::string& pt) {
        return "vpn_mode = \"general\"\n[listener.socks]\naddress = \"127.0.0.1:" + pt + "\"\n";
    });
    // This document carries no port, so the generator ignores its argument and the number is only
    // in the profile.
    add("kv", "kovex", ".conf", [](const std::string&) { return std::string("[Interface]\n[Peer]\n"); });

    Harness h;
    for (const auto& e : engines) {
        testsupport::write_file(store / e.file, e.doc);
        h.start(e.p, store.path(), kFixtureEngines);
    }
    // Waits in a second loop, after all engines have been started, so that their start-up times
    // overlap and do not add up.
    for (const auto& e : engines) ASSERT_TRUE(testsupport::wait_for_port(static_cast<uint16_t>(e.p.Port))) << e.p.ID;

    // A fixed seed gives the same payload on each run, so a failure can be repeated. Taking the
    // low byte of each number yields NULs and bytes above 127 too, which a path that treats data
    // as text would damage.
    std::mt19937 rng(7);
    std::string payload(200000, '\0');
    for (auto& ch : payload) ch = static_cast<char>(rng());
    for (const auto& e : engines) {
        SCOPED_TRACE(e.p.ID);
        asio::io_context io;
        std::error_code dialError, ioError;
        std::string back;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                DialContext dc;
                dc.deadline = std::chrono::steady_clock::now() + 5s;
                DialResult r = co_await dialAuthenticated(e.p, target, e.secret, dc);
                dialError = r.error;
                if (r.error) co_return;
                bufferedConn& conn = *r.conn;
                // The writer runs on the same executor as the reader, and one thread runs the
                // loop, so both can use conn without a lock.
                auto self = co_await asio::this_coro::executor;
                // Write and read at once, so neither side's buffers fill up.
                asio::co_spawn(
                    self,
                    [&]() -> asio::awaitable<void> {
                        co_await asio::async_write(conn, asio::buffer(payload), asio::use_awaitable);
                    },
                    asio::detached);
                back.resize(payload.size());
                // Completes only when all 200000 bytes have come back or an error occurs. The last
                // byte can be echoed only after it was sent, so a full read also shows that the
                // writer got everything out.
                co_await asio::async_read(conn, asio::buffer(back), asio::redirect_error(asio::use_awaitable, ioError));
                conn.close();
            },
            [](std::exception_ptr ex) {
                if (ex) std::rethrow_exception(ex);
            });
        io.run();
        ASSERT_FALSE(dialError) << dialError.message();
        EXPECT_FALSE(ioError) << ioError.message();
        // Compares inside EXPECT_TRUE so that a mismatch does not print two strings of 200000
        // bytes.
        EXPECT_TRUE(back == payload);
    }
    // The dante stand-in answers UDP ASSOCIATE with a relay the client can use.
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(engines[2].p.Port));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req = bytes({5, 1, 0}) + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
        ASSERT_EQ(::send(fd, req.data(), 3, 0), 3);
        char buf[512];
        ASSERT_EQ(::recv(fd, buf, 2, MSG_WAITALL), 2);
        EXPECT_EQ(std::string(buf, 2), bytes({5, 0}));
        ASSERT_EQ(::send(fd, req.data() + 3, req.size() - 3, 0), static_cast<ssize_t>(req.size() - 3));
        // Four header bytes, four address bytes and two port bytes make the 10 of a reply with an
        // IPv4 address. MSG_WAITALL keeps a reply split over several segments from looking short.
        ssize_t n = ::recv(fd, buf, 4 + 4 + 2, MSG_WAITALL);
        ASSERT_EQ(n, 10);
        EXPECT_EQ(buf[1], 0);
        std::string relay;
        std::error_code ec;
        // Byte 3 is the address type and the field starts at byte 4. Demanding that all 6 bytes
        // are used also rules out another address type, whose field would have a different length.
        ASSERT_EQ(parseTarget(static_cast<uint8_t>(buf[3]), std::string_view(buf + 4, 6), relay, ec), 6u);
        std::string host, portText;
        ASSERT_FALSE(splitTarget(relay, host, portText));
        auto ep = usableUdpRelay(common::IpAddress::parse(host).value(), parsePort(portText).value_or(0));
        EXPECT_TRUE(ep) << relay;
        ::close(fd);
    }
    // A wrong secret is refused by the engine that demands one.
    profile xa = engines[1].p;
    asio::io_context io;
    std::error_code wrong;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            DialContext dc;
            dc.deadline = std::chrono::steady_clock::now() + 5s;
            // As long as the right secret, so only its content can be the reason for the refusal.
            wrong = (co_await dialAuthenticated(xa, target, std::string(64, '0'), dc)).error;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(wrong, make_error_code(EngineErrc::auth_refused));
    // Stops the engines while their store and log directories still exist; those are removed only
    // when the test returns.
    ASSERT_TRUE(h.stop());
    ::unsetenv("STANDIN_LOG");
}

}  // namespace
}  // namespace vc
