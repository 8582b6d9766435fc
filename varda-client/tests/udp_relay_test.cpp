// UDP relay of packet-bridge sessions: the association asked of dante (as an
// engine's local proxy) carries datagrams to a socat UDP echo; relay address
// rules, candidate order and the coupling of the two control connections
// against scripted engines; no descriptor is left behind.
#include "udp_relay.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net_harness.h"

namespace vc {
namespace {

using namespace nettest;

using harness::makeProfile;

// A scripted engine: answers one greeting (after a delay) and one UDP
// ASSOCIATE with fixed bytes, then holds the connection until the client
// ends it, or ends it itself after `closeAfter`.
class ScriptedEngine {
public:
    // Binding with port 0 lets the kernel choose a free port, and getsockname reads it back. The
    // thread starts last, when the socket listens and every member it uses is set.
    explicit ScriptedEngine(std::string reply, std::chrono::milliseconds delay = 0ms,
                            std::chrono::milliseconds closeAfter = 0ms)
        : reply_(std::move(reply)), delay_(delay), closeAfter_(closeAfter) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        ::listen(lfd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is looked at between connections only, so joining may first have to wait for the
    // one being served. The listening socket is closed after the join, so the thread never polls a
    // closed descriptor.
    ~ScriptedEngine() {
        stop_ = true;
        thread_.join();
        ::close(lfd_);
    }
    uint16_t port = 0;
    // These are written by the engine's thread and read by the test's, hence atomic. contacts
    // counts accepted connections, whatever becomes of them afterwards.
    std::atomic<int> contacts{0};
    std::atomic<bool> peerClosed{false};
    std::atomic<long long> peerClosedAt{0};

private:
    // Connections are served one after another; a second client waits in the backlog until the
    // first has been closed.
    void serve() {
        while (!stop_) {
            // The short poll bounds the time until stop_ is noticed to about 50 ms when no client
            // comes.
            pollfd p{lfd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(lfd_, nullptr, nullptr);
            if (fd < 0) continue;
            ++contacts;
            // SOCKS5 greeting: version 5, one method, no authentication. The explicit length is
            // needed because the text contains a zero byte, at which a plain literal would end.
            std::string greeting = readFor(fd, 2s, std::string("\x05\x01\x00", 3));
            std::this_thread::sleep_for(delay_);
            sendAll(fd, std::string("\x05\x00", 2));
            readFor(fd, 2s, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
            sendAll(fd, reply_);
            bool closed = false;
            // Without closeAfter_ the connection is held for up to five seconds. If the time runs
            // out first, closed stays false and the engine ends the connection without setting
            // peerClosed.
            readFor(fd, closeAfter_.count() ? closeAfter_ : 5000ms, {}, &closed);
            if (closed) {
                peerClosed = true;
                peerClosedAt = std::chrono::steady_clock::now().time_since_epoch().count();
            }
            ::close(fd);
        }
    }
    std::string reply_;
    std::chrono::milliseconds delay_, closeAfter_;
    int lfd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string relayReply(const std::string& addrField) {
    return std::string("\x05\x00\x00", 3) + addrField;
}

// Each test plays the client on a plain socket, while the association under test runs as a
// coroutine on the loop.
class UdpRelayTest : public ::testing::Test {
protected:
    // Accepts one client connection and runs the association on it.
    struct Session {
        int client = -1;
        // The flags are shared pointers because the coroutine holds them as well and may still set
        // them after the Session object is gone.
        std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
        // How often the success callback ran.
        std::shared_ptr<std::atomic<int>> replied = std::make_shared<std::atomic<int>>(0);
    };
    // The coroutine gets plain pointers to the router and the run context, so both must outlive
    // it. The listener is kept alive by the lambda's capture, and co_spawn keeps the lambda until
    // the coroutine ends.
    Session open() {
        auto l = std::make_shared<TestListener>(loop.io);
        Session s;
        auto done = s.done;
        auto replied = s.replied;
        router* rp = &r;
        RunContext* c = &loop.ctx;
        asio::co_spawn(
            l->strand,
            [l, rp, c, done, replied]() -> asio::awaitable<void> {
                auto [ec, sock] = co_await l->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
                if (!ec) {
                    bufferedConn conn(std::move(sock));
                    const std::function<void()> onReply = [replied] { ++*replied; };
                    // The latest possible time point means no deadline, so the tunnel ends through
                    // its connections and not by the clock.
                    co_await udpTunnel(*rp, *c, conn, std::chrono::steady_clock::time_point::max(), onReply);
                    conn.close();
                }
                std::error_code ignored;
                // One listener serves one session. Errors from closing are dropped, as nothing
                // depends on them.
                l->acceptor.close(ignored);
                *done = true;
            },
            asio::detached);
        s.client = dialTcp(l->port);
        return s;
    }
    static bool waitTrue(const std::function<bool()>& f, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // A last look after the limit, so a condition that came true during the final sleep still
        // counts.
        return f();
    }
    // Declared before loop and therefore destroyed after it, as the coroutines refer to it. There
    // is no lock here: a test changes the router only after the previous session has reported
    // done.
    router r;
    Loop loop;
};

// The refusal sent to the client: reply code 7, "command not supported" in SOCKS5, with an
// all-zero IPv4 address and port.
const std::string kNoRelay("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);

TEST_F(UdpRelayTest, RelayAddressRules) {
    struct Case {
        std::string engineField;
        std::string clientReply;  // "" for skipped
    } cases[] = {
        {std::string("\x01\x00\x00\x00\x00\x9c\x40", 7), relayReply(std::string("\x01\x7f\x00\x00\x01\x9c\x40", 7))},
        {std::string("\x01\x7f\x00\x00\x05\x9c\x41", 7), relayReply(std::string("\x01\x7f\x00\x00\x05\x9c\x41", 7))},
        {std::string("\x04", 1) + std::string(15, '\0') + "\x01" + "\x9c\x42",
         relayReply(std::string("\x04", 1) + std::string(15, '\0') + "\x01" + "\x9c\x42")},
        {std::string("\x01\xc0\xa8\x01\x05\x9c\x40", 7), ""},  // 192.168.1.5: not loopback
        {std::string("\x01\x7f\x00\x00\x01\x00\x00", 7), ""},  // port 0
        {std::string("\x03\x09localhost\x9c\x40", 12), ""},    // a name
    };
    for (const auto& c : cases) {
        ScriptedEngine engine(relayReply(c.engineField));
        r.profiles = {makeProfile("x1", "socks", engine.port)};
        Session s = open();
        std::string got = readFor(s.client, 3s, c.clientReply.empty() ? kNoRelay : c.clientReply);
        EXPECT_EQ(got, c.clientReply.empty() ? kNoRelay : c.clientReply);
        ::close(s.client);
        // The callback count is read only after the coroutine has finished, so a late call would
        // be noticed too.
        EXPECT_TRUE(waitTrue([&] { return s.done->load(); }));
        EXPECT_EQ(s.replied->load(), c.clientReply.empty() ? 0 : 1) << "the callback runs on success only";
    }
    // A reply code other than 0, and a greeting answered after more than a
    // second, skip the engine.
    ScriptedEngine refusing(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x9c\x40", 10));
    ScriptedEngine slow(relayReply(std::string("\x01\x7f\x00\x00\x01\x9c\x40", 7)), 1300ms);
    for (auto* e : {&refusing, &slow}) {
        r.profiles = {makeProfile("x1", "vless", e->port)};
        Session s = open();
        // The limit is a second longer than elsewhere, because the slow engine uses up part of it
        // before the client gets its answer.
        EXPECT_EQ(readFor(s.client, 4s, kNoRelay), kNoRelay);
        ::close(s.client);
        EXPECT_TRUE(waitTrue([&] { return s.done->load(); }));
    }
    // No engine at all.
    r.profiles = {};
    Session none = open();
    EXPECT_EQ(readFor(none.client, 3s, kNoRelay), kNoRelay);
    ::close(none.client);
}

TEST_F(UdpRelayTest, CandidateOrderAndKinds) {
    std::string field("\x01\x7f\x00\x00\x01\x9c\x40", 7);
    // All five engines would answer with a usable relay. A wrong choice therefore still succeeds
    // for the client and shows only in the contact counters.
    ScriptedEngine first(relayReply(field)), second(relayReply(field)), naive(relayReply(field)),
        kovex(relayReply(field)), external(relayReply(field));
    r.profiles = {makeProfile("a", "xray", first.port), makeProfile("n", "naive", naive.port),
                  makeProfile("k", "kovex", kovex.port), makeProfile("e", "external", external.port),
                  makeProfile("b", "mieru", second.port)};
    // The selected profile is asked first; health plays no part.
    r.selected[0] = "b";
    // "b" is last in the list, so going by manifest order alone would have asked "a" first.
    Session s = open();
    EXPECT_EQ(readFor(s.client, 3s, relayReply(field)), relayReply(field));
    EXPECT_EQ(second.contacts.load(), 1);
    EXPECT_EQ(first.contacts.load(), 0);
    ::close(s.client);
    EXPECT_TRUE(waitTrue([&] { return s.done->load(); }));
    // A selected naive profile is skipped: the first relay kind in manifest
    // order is asked. Kovex and external are never asked.
    r.selected[0] = "n";
    Session t = open();
    EXPECT_EQ(readFor(t.client, 3s, relayReply(field)), relayReply(field));
    EXPECT_EQ(first.contacts.load(), 1);
    ::close(t.client);
    EXPECT_TRUE(waitTrue([&] { return t.done->load(); }));
    // The sum covers both sessions so far, as the counters are never reset.
    EXPECT_EQ(naive.contacts.load() + kovex.contacts.load() + external.contacts.load(), 0);
    // The manual restriction admits only that profile.
    r.manual = "a";
    // Without the restriction the selected "b" would be asked first. Its count stays at 1, while
    // that of "a" goes from 1 to 2.
    r.selected[0] = "b";
    Session m = open();
    EXPECT_EQ(readFor(m.client, 3s, relayReply(field)), relayReply(field));
    EXPECT_EQ(second.contacts.load(), 1);
    EXPECT_EQ(first.contacts.load(), 2);
    ::close(m.client);
    EXPECT_TRUE(waitTrue([&] { return m.done->load(); }));
}

// The association must not outlive either control connection, so each side is closed in turn and
// the other is watched.
TEST_F(UdpRelayTest, ControlConnectionsCoupled) {
    std::string field("\x01\x7f\x00\x00\x01\x9c\x40", 7);
    {
        ScriptedEngine engine(relayReply(field));
        r.profiles = {makeProfile("a", "socks", engine.port)};
        Session s = open();
        ASSERT_EQ(readFor(s.client, 3s, relayReply(field)), relayReply(field));
        // Bytes the client sends after the reply have no meaning on a control connection; they
        // must neither end the association nor hide the close that follows.
        sendAll(s.client, "ignored bytes");
        ::close(s.client);
        // Two seconds lies well within the engine's five-second hold, so a pass means that the
        // tunnel closed its side in good time.
        EXPECT_TRUE(waitTrue([&] { return engine.peerClosed.load(); }, 2s)) << "client end closes the engine side";
        EXPECT_TRUE(waitTrue([&] { return s.done->load(); }));
    }
    {
        // This engine ends the connection itself after 300 ms, while the client is still
        // connected.
        ScriptedEngine engine(relayReply(field), 0ms, 300ms);
        r.profiles = {makeProfile("a", "socks", engine.port)};
        Session s = open();
        ASSERT_EQ(readFor(s.client, 3s, relayReply(field)), relayReply(field));
        bool closed = false;
        readFor(s.client, 3s, {}, &closed);
        EXPECT_TRUE(closed) << "engine end closes the client";
        ::close(s.client);
        EXPECT_TRUE(waitTrue([&] { return s.done->load(); }));
    }
}

// dante as the engine's local proxy, socat as a UDP echo behind it.
class DanteTest : public UdpRelayTest {
protected:
    void SetUp() override {
        if (!testsupport::have_program("danted") || !testsupport::have_program("socat"))
            GTEST_SKIP() << "needs danted and socat";
        dantePort = testsupport::free_port();
        echoPort = testsupport::free_port(true);
        // Only loopback is served. udpassociate admits the request, and udpreply is needed for the
        // echoed datagrams to come back. An unprivileged user is named only when the test runs as
        // root.
        std::string conf = "logoutput: /dev/null\ninternal: 127.0.0.1 port = " + std::to_string(dantePort) +
                           "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n" +
                           (::geteuid() == 0 ? "user.unprivileged: nobody\n" : "") +
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate udpreply }\n";
        testsupport::write_file(dir / "danted.conf", conf);
        dante = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"danted", "-f", (dir / "danted.conf").string(), "-N", "1"});
        // With fork, socat handles each datagram in a child of its own, where cat returns the
        // content to the sender.
        echo = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "socat", "UDP4-RECVFROM:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork", "EXEC:cat"});
        ASSERT_TRUE(testsupport::wait_for_port(dantePort));
        r.profiles = {makeProfile("d", "socks", dantePort)};
    }
    testsupport::TempDir dir{"vc-udp"};
    uint16_t dantePort = 0, echoPort = 0;
    // The processes are created in SetUp, once their ports are known. Declared after dir, they are
    // destroyed before the directory holding the configuration.
    std::unique_ptr<testsupport::Child> dante, echo;
};

TEST_F(DanteTest, DatagramsThroughTheEngineRelay) {
    Session s = open();
    std::string reply;
    // The relay port is chosen by dante, so the full reply can't be named in advance. Pieces are
    // collected until ten bytes are there, in at most 30 rounds of 100 ms.
    for (int i = 0; i < 30 && reply.size() < 10; ++i) reply += readFor(s.client, 100ms, std::string("\x05", 1));
    ASSERT_GE(reply.size(), 10u);
    ASSERT_EQ(reply.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
    EXPECT_EQ(reply.substr(4, 4), std::string("\x7f\x00\x00\x01", 4)) << "loopback relay";
    // The port comes high byte first: 9c 40 gives 0x9c * 256 + 0x40 = 40000. The casts keep a byte
    // above 7f from turning negative where char is signed.
    uint16_t relayPort = static_cast<uint16_t>((static_cast<uint8_t>(reply[8]) << 8) | static_cast<uint8_t>(reply[9]));

    // The client connection stays open during the exchange, because a SOCKS5 association ends
    // together with its control connection.
    EXPECT_EQ(socksUdpRoundTrip(relayPort, echoPort, "ping over udp"), "ping over udp");
    ::close(s.client);
    EXPECT_TRUE(waitTrue([&] { return s.done->load(); }));
}

TEST_F(DanteTest, HundredAssociationsLeaveNoDescriptors) {
    auto once = [&] {
        Session s = open();
        // Only the fixed start of the reply is compared, since the relay port may differ from one
        // association to the next.
        std::string reply = readFor(s.client, 3s, std::string("\x05\x00\x00\x01", 4));
        EXPECT_EQ(reply.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
        ::close(s.client);
        EXPECT_TRUE(waitTrue([&] { return s.done->load(); }));
    };
    once();  // warm-up: lazily opened descriptors of the loop
    // The baseline is taken after one complete session, so what the loop keeps open for good is
    // already included.
    std::size_t before = openDescriptors();
    for (int i = 0; i < 100; ++i) once();
    // Sockets may be released shortly after done is set, so the count is polled. One descriptor
    // lost per session would leave it 100 above the baseline.
    EXPECT_TRUE(waitTrue([&] { return openDescriptors() <= before; }, 3s))
        << "before " << before << ", after " << openDescriptors();
}

}  // namespace
}  // namespace vc
