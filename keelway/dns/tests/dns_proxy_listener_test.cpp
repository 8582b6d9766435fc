// The DNS listeners against real clients (kdig, dig and python socket clients with
// dnspython messages), with test handlers that answer at once, later, with nothing or
// with too much; and the filter pieces joined in a handler without the proxy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/dnsfilter/dnsrewrite.h"
#include "keelway/dns/dnsfilter/engine.h"
#include "keelway/dns/proxy/dns_proxy_listener.h"
#include "keelway/dns/proxy/truncate.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "log_capture.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

// The caller owns the record. A text that does not parse marks the test as failed but does not
// stop it. No origin is given, so names in the text should be written in full with the final dot,
// as in "many.test.".
ldns_rr* parse_rr(const std::string& text) {
    ldns_rr* out = nullptr;
    EXPECT_EQ(ldns_rr_new_frm_str(&out, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
    return out;
}

// A reply to `request` with the records made from `rr_texts` ("{}" is the asked name);
// empty when the request does not parse.
Uint8Vector make_reply(Uint8View request, const std::vector<std::string>& rr_texts) {
    ldns_pkt* query = nullptr;
    if (ldns_wire2pkt(&query, request.data(), request.size()) != LDNS_STATUS_OK) {
        return {};
    }
    // From here the parsed request is freed on return. The plain pointer "query" stays usable for
    // the rest of the function because q lives that long.
    ldns_pkt_ptr q{query};
    ldns_pkt_ptr reply{ldns_pkt_new()};
    // Clients match a reply to their query by id and expect the QR bit, so without these two lines
    // they would discard the answer.
    ldns_pkt_set_id(reply.get(), ldns_pkt_id(query));
    ldns_pkt_set_qr(reply.get(), true);
    ldns_pkt_set_rd(reply.get(), ldns_pkt_rd(query));
    ldns_pkt_set_ra(reply.get(), true);
    // Used for the records when the request parses but carries no question.
    std::string name = "x.test.";
    if (ldns_pkt_qdcount(query) > 0) {
        ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query), 0);
        // The reply packet takes ownership of what is pushed into it. The question still belongs
        // to the request, so a copy is pushed; otherwise both packets would free the same record.
        ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
        // ldns returns a malloc'ed string with the final dot, such as "one.test.". It is copied
        // into name and then released with free, not delete.
        char* owner = ldns_rdf2str(ldns_rr_owner(question));
        name = owner;
        free(owner);  // NOLINT(cppcoreguidelines-no-malloc)
    }
    for (const std::string& text : rr_texts) {
        std::string line = text;
        if (size_t at = line.find("{}"); at != std::string::npos) {
            line.replace(at, 2, name);
        }
        ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, parse_rr(line));
    }
    uint8_t* wire = nullptr;
    size_t size = 0;
    EXPECT_EQ(ldns_pkt2wire(&wire, reply.get(), &size), LDNS_STATUS_OK);
    // ldns allocates the wire form with malloc, so the bytes are copied into the vector before
    // that block is freed.
    Uint8Vector out(wire, wire + size);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// Handlers are coroutines with every input taken by value: a handler's frame may
// outlive the listener that called it.
coro::Task<Uint8Vector> immediate_reply(Uint8Vector request) {
    co_return make_reply(request, {"{} 60 IN A 192.0.2.1"});
}

coro::Task<Uint8Vector> delayed_reply(EventLoop* loop, Uint8Vector request, Micros delay,
                                      std::shared_ptr<std::atomic<int>> done) {
    // The wait hangs on the loop and not on the listener, so it runs to its end even if the
    // listener is destroyed meanwhile. The loop has to outlive it.
    co_await test::sleep_for(*loop, delay);
    // Counted after the delay but before the reply is handed back, so a test that sees the count
    // must still let the loop finish this step. The counter is shared because the coroutine may
    // end after its listener is gone.
    done->fetch_add(1);
    co_return make_reply(request, {"{} 60 IN A 192.0.2.2"});
}

coro::Task<Uint8Vector> empty_reply() {
    co_return Uint8Vector{};
}

coro::Task<Uint8Vector> oversized_reply() {
    // 70000 is more than the 65535 that a two-byte length can announce, so this reply cannot be
    // framed for TCP.
    co_return Uint8Vector(70000, 0);
}

// The three vectors grow together, so one index describes one request in all of them. The handler
// writes them on the loop thread, so tests copy the whole struct through on_loop before reading
// it.
struct Seen {
    std::vector<size_t> sizes;
    std::vector<utils::TransportProtocol> protocols;
    std::vector<SocketAddress> peers;
};

class ListenerTest : public test::LoopTest {
protected:
    void TearDown() override {
        // Listeners are destroyed on the loop thread, and this must come before the base class
        // takes the loop down. The value returned is of no interest.
        on_loop([this] {
            listeners_.clear();
            return 0;
        });
        LoopTest::TearDown();
    }

    // Creates the listener on the loop thread; the test fails without one.
    DnsProxyListener* listen(ListenerSettings settings, DnsMessageHandler handler) {
        // Capturing by reference works because on_loop gives back the lambda's result, so the
        // lambda has finished before these locals go away.
        auto result = on_loop([&] { return DnsProxyListener::create_and_listen(settings, handler, loop_.get()); });
        if (!result.has_value()) {
            // ADD_FAILURE records the failure without leaving the test, so callers check the
            // returned pointer before using it.
            ADD_FAILURE() << result.error()->str();
            return nullptr;
        }
        listeners_.push_back(std::move(result.value()));
        // The fixture keeps ownership. The pointer is good until destroy() or TearDown, and adding
        // more listeners does not move the object it points to.
        return listeners_.back().get();
    }
    void destroy(DnsProxyListener* listener) {
        on_loop([&] {
            // Erasing the owning pointer runs the listener's destructor here on the loop thread.
            // The caller's plain pointer must not be used afterwards, so anything needed from it,
            // such as the port, has to be read first.
            std::erase_if(listeners_, [&](const DnsProxyListener::Ptr& p) { return p.get() == listener; });
            return 0;
        });
    }

    // Counts and records each request, then answers at once.
    DnsMessageHandler recording_handler() {
        // The handler holds its own share of the record, not a pointer to the fixture, so it does
        // not depend on the fixture's lifetime.
        return [seen = seen_](Uint8View request, const DnsMessageInfo* info) {
            seen->sizes.push_back(request.size());
            seen->protocols.push_back(info->proto);
            seen->peers.push_back(info->peername);
            // The request is only a view, so it is copied into a vector that the coroutine owns.
            // What is needed from info is read above, before the coroutine starts.
            return immediate_reply(Uint8Vector(request.begin(), request.end()));
        };
    }

    static ListenerSettings settings(utils::TransportProtocol protocol, bool persistent = true,
                                     Millis idle = Millis{0}) {
        ListenerSettings s;
        s.address = "127.0.0.1";
        // Port 0 lets the system choose a free one, so tests can run side by side. The real port
        // is read back with port_of.
        s.port = 0;
        s.protocol = protocol;
        s.persistent = persistent;
        s.idle_timeout = idle;
        return s;
    }

    static uint16_t port_of(DnsProxyListener* l) { return l->get_listen_address().second.port(); }

    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::vector<DnsProxyListener::Ptr> listeners_;
};

testsupport::RunResult run_client(const std::vector<std::string>& argv) {
    testsupport::RunOptions opt;
    // Longer than the 5 and 10 second timeouts the clients set for themselves, so a client
    // normally gets to report its own timeout before it is stopped.
    opt.timeout = 30s;
    return testsupport::run(argv, opt);
}

TEST_F(ListenerTest, KdigAndDigOverUdpAndTcp) {
    VARDA_REQUIRE_PROGRAM("kdig");
    VARDA_REQUIRE_PROGRAM("dig");
    DnsProxyListener* udp = listen(settings(utils::TP_UDP), recording_handler());
    DnsProxyListener* tcp = listen(settings(utils::TP_TCP), recording_handler());
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    std::string up = std::to_string(port_of(udp));
    std::string tp = std::to_string(port_of(tcp));

    // Retries are turned off for the UDP queries because the test counts requests at the end; a
    // repeated query would raise the count.
    auto r = run_client({"kdig", "@127.0.0.1", "-p", up, "one.test", "A", "+short", "+timeout=5", "+retry=0"});
    EXPECT_EQ(r.out, "192.0.2.1\n") << r.err;
    r = run_client({"dig", "@127.0.0.1", "-p", up, "two.test", "A", "+short", "+time=5", "+tries=1"});
    EXPECT_EQ(r.out, "192.0.2.1\n") << r.err;
    r = run_client({"kdig", "@127.0.0.1", "-p", tp, "+tcp", "three.test", "A", "+short", "+timeout=5"});
    EXPECT_EQ(r.out, "192.0.2.1\n") << r.err;
    // With +keepopen the three queries share one TCP connection, so this also checks that a
    // persistent connection goes on serving after its first reply.
    r = run_client({"dig", "@127.0.0.1", "-p", tp, "+tcp", "+keepopen", "+short", "+time=5", "+tries=1", "a.test",
                    "b.test", "c.test"});
    EXPECT_EQ(r.out, "192.0.2.1\n192.0.2.1\n192.0.2.1\n") << r.err;
    r = run_client({"kdig", "@127.0.0.1", "-p", tp, "+tcp", "+keepopen", "+short", "+timeout=5", "d.test", "e.test"});
    EXPECT_EQ(r.out, "192.0.2.1\n192.0.2.1\n") << r.err;

    Seen seen = on_loop([this] { return *seen_; });
    // Five client runs make 1 + 1 + 1 + 3 + 2 = 8 requests. Index 0 is the first kdig query over
    // UDP and index 2 the first one over TCP.
    ASSERT_EQ(seen.protocols.size(), 8U);
    EXPECT_EQ(seen.protocols[0], utils::TP_UDP);
    EXPECT_EQ(seen.protocols[2], utils::TP_TCP);
    for (const SocketAddress& peer : seen.peers) {
        EXPECT_EQ(peer.str().substr(0, 10), "127.0.0.1:");
    }
}

TEST_F(ListenerTest, PortZeroIsReadBackAndShownInTheStartLine) {
    // Capturing starts before the listeners are created, because the line looked for is written
    // while they start.
    hc::test::LogCapture capture;
    DnsProxyListener* udp = listen(settings(utils::TP_UDP), recording_handler());
    DnsProxyListener* tcp = listen(settings(utils::TP_TCP), recording_handler());
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    for (auto [l, kind] : {std::pair{udp, "UDP"}, std::pair{tcp, "TCP"}}) {
        auto [protocol, address] = l->get_listen_address();
        EXPECT_NE(address.port(), 0);
        std::string name = protocol == utils::TP_UDP ? "TP_UDP" : "TP_TCP";
        std::string expected =
            "before_run: [" + name + " " + address.str() + "] Listening on " + address.str() + " (" + kind + ")";
        bool seen = false;
        for (const auto& [level, line] : capture.lines()) {
            seen |= level == LOG_LEVEL_INFO && line.find(expected) != std::string::npos;
        }
        EXPECT_TRUE(seen) << expected;
    }
}

// A listener on a port the system chose keeps it to itself: a socket with SO_REUSEADDR
// (another program's, or a relay of this one's that got the same port) could otherwise
// bind it too and take the datagrams sent to the listener.
TEST_F(ListenerTest, UdpPortChosenBySystemIsNotShared) {
    DnsProxyListener* udp = listen(settings(utils::TP_UDP), recording_handler());
    ASSERT_NE(udp, nullptr);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    // On Linux two UDP sockets can bind the same address and port when both set SO_REUSEADDR. With
    // the option set on this side, the bind below fails only if the listener's socket does not
    // have it.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
    SocketAddress address{"127.0.0.1", port_of(udp)};
    EXPECT_NE(::bind(fd, address.c_sockaddr(), address.c_socklen()), 0);
    ::close(fd);
}

TEST_F(ListenerTest, DescriptorHandedInIsDuplicated) {
    for (utils::TransportProtocol protocol : {utils::TP_UDP, utils::TP_TCP}) {
        int fd = ::socket(AF_INET, protocol == utils::TP_UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is left at 0, so the system picks the port and the test learns it from the
        // listener. The TCP socket is only bound, so putting it into the listening state is left
        // to the listener.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        ListenerSettings s = settings(protocol);
        s.address = "not an address";  // ignored with a descriptor
        s.fd = fd;
        // The caller's descriptor is closed right after this call and before any query. The
        // exchanges below can succeed only if the listener works on a duplicate of its own.
        DnsProxyListener* l = listen(s, recording_handler());
        ::close(fd);  // the caller's own copy
        ASSERT_NE(l, nullptr);
        uint16_t port = port_of(l);
        ASSERT_NE(port, 0);
        if (protocol == utils::TP_UDP) {
            auto reply = test::blocking_udp_query(port, test::make_a_query("fd.test", 77), 5000ms);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(test::message_id(*reply), 77);
            EXPECT_EQ(test::a_records(*reply), std::vector<std::string>{"192.0.2.1"});
        } else {
            // Checked only in this branch, because the UDP half uses a built-in client and needs
            // no outside program.
            VARDA_REQUIRE_PROGRAM("kdig");
            auto r = run_client(
                {"kdig", "@127.0.0.1", "-p", std::to_string(port), "+tcp", "fd.test", "+short", "+timeout=5"});
            EXPECT_EQ(r.out, "192.0.2.1\n") << r.err;
        }
    }
}

TEST_F(ListenerTest, CreationErrors) {
    struct Case {
        const char* name;
        ListenerSettings settings;
        bool with_handler;
        DnsProxyInitError code;
        std::string message;
    };
    ListenerSettings bad_address = settings(utils::TP_UDP);
    // A host name is not accepted as a listen address, only a numeric one. The error's message
    // must repeat the rejected text.
    bad_address.address = "localhost";
    // A value that is neither TP_UDP nor TP_TCP, used to reach the check for unsupported
    // protocols.
    ListenerSettings bad_protocol = settings(utils::TransportProtocol(2));
    ListenerSettings unbindable = settings(utils::TP_TCP);
    unbindable.address = "192.0.2.1";  // not an address of this host
    ListenerSettings unbindable_udp = unbindable;
    unbindable_udp.protocol = utils::TP_UDP;
    // The second case has two faults, a missing handler and a bad protocol, and so fixes the order
    // of the checks: the handler is looked at first. The bind cases expect the system's own error
    // text as the message.
    const std::vector<Case> cases = {
        {"no handler", settings(utils::TP_UDP), false, PROXY_INIT_PROXY_IS_NULL, ""},
        {"no handler before protocol", bad_protocol, false, PROXY_INIT_PROXY_IS_NULL, ""},
        {"address", bad_address, true, PROXY_INIT_INVALID_ADDRESS, "localhost"},
        {"protocol", bad_protocol, true, PROXY_INIT_PROTOCOL_NOT_IMPLEMENTED, ""},
        {"tcp bind", unbindable, true, PROXY_INIT_LISTENER_ERROR, uv_strerror(UV_EADDRNOTAVAIL)},
        {"udp bind", unbindable_udp, true, PROXY_INIT_LISTENER_ERROR, uv_strerror(UV_EADDRNOTAVAIL)},
    };
    for (const Case& c : cases) {
        DnsMessageHandler handler = c.with_handler ? recording_handler() : DnsMessageHandler{};
        auto result = on_loop([&] { return DnsProxyListener::create_and_listen(c.settings, handler, loop_.get()); });
        ASSERT_TRUE(result.has_error()) << c.name;
        EXPECT_EQ(result.error()->code(), c.code) << c.name;
        EXPECT_EQ(result.error()->message(), c.message) << c.name;
    }
    // Called directly and not through on_loop, since no loop is given. Settings and handler are
    // valid, so the missing loop is the only reason left to refuse.
    auto no_loop = DnsProxyListener::create_and_listen(settings(utils::TP_UDP), recording_handler(), nullptr);
    ASSERT_TRUE(no_loop.has_error());
    EXPECT_EQ(no_loop.error()->code(), PROXY_INIT_EVENT_LOOP_NOT_SET);
}

TEST_F(ListenerTest, IdleTimeoutZeroMeansThirtySeconds) {
    DnsProxyListener* tcp = listen(settings(utils::TP_TCP, true, Millis{0}), recording_handler());
    ASSERT_NE(tcp, nullptr);
    test::Fd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port_of(tcp));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    // The downcast holds because the listener was created with TP_TCP. It gives access to the
    // connection table.
    auto* listener = static_cast<TcpListener*>(tcp);
    Millis stored{0};
    // connect() returns once the kernel has finished the handshake, which can be before the
    // listener accepts the connection. The table is therefore polled for up to 500 × 10 ms = 5 s,
    // with 0 standing for "not there yet". It is read on the loop thread, which changes it.
    for (int i = 0; i < 500 && stored.count() == 0; ++i) {
        stored = on_loop([&] {
            return listener->connections().empty() ? Millis{0}
                                                   : listener->connections().begin()->second->idle_timeout();
        });
        if (stored.count() == 0) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_EQ(stored, Millis{30000});
}

// A python client speaking raw DNS over TCP and UDP; messages come from dnspython.
const char* const kPythonClient = R"PY(
import socket, struct, sys, time
import dns.message

mode, port = sys.argv[1], int(sys.argv[2])

def query(name, qid):
    q = dns.message.make_query(name, "A")
    q.id = qid
    return q.to_wire()

def framed(wire):
    return struct.pack("!H", len(wire)) + wire

def read_answers(s, limit):
    ids, buf = [], b""
    s.settimeout(10)
    while len(ids) < limit:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            print("timeout"); return ids
        if not chunk:
            print("closed"); return ids
        buf += chunk
        while len(buf) >= 2 and len(buf) >= 2 + struct.unpack("!H", buf[:2])[0]:
            n = struct.unpack("!H", buf[:2])[0]
            ids.append(dns.message.from_wire(buf[2:2 + n]).id)
            buf = buf[2 + n:]
    return ids

def wait_closed(s):
    s.settimeout(10)
    try:
        data = s.recv(65536)
        print("closed" if not data else "data")
    except socket.timeout:
        print("timeout")

if mode in ("split", "zero", "two", "half", "empty", "big"):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if mode == "split":
        w = query("split.test", 11)
        s.sendall(struct.pack("!H", len(w))); time.sleep(0.1); s.sendall(w)
        print("ids", sorted(read_answers(s, 1)))
    elif mode == "zero":
        s.sendall(b"\x00\x00"); time.sleep(0.1); s.sendall(framed(query("after.test", 12)))
        print("ids", sorted(read_answers(s, 1)))
    elif mode == "two":
        s.sendall(framed(query("one.test", 21)) + framed(query("two.test", 22)))
        print("ids", sorted(read_answers(s, 2)))
        wait_closed(s)
    elif mode == "half":
        s.sendall(framed(query("full.test", 31)))
        print("ids", sorted(read_answers(s, 1)))
        w = framed(query("half.test", 32))
        s.sendall(w[:len(w) // 2])
        wait_closed(s)
    elif mode in ("empty", "big"):
        s.sendall(framed(query("nothing.test", 41)))
        wait_closed(s)
elif mode == "burst":
    # One query that holds the listener's loop, then thousands sent at once: they wait in
    # the listener's receive buffer meanwhile.
    count = int(sys.argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE: room for every answer
    s.sendto(query("block.test", 0), ("127.0.0.1", port))
    time.sleep(0.1)
    for qid in range(1, count + 1):
        s.sendto(query("burst.test", qid), ("127.0.0.1", port))
    ids = set()
    s.settimeout(10)
    try:
        while len(ids) < count + 1:
            data, _ = s.recvfrom(65536)
            ids.add(dns.message.from_wire(data).id)
    except socket.timeout:
        pass
    print("answered", len(ids))
else:
    size = int(mode)
    w = query("udp.test", 51)
    w = w + b"\x00" * (size - len(w))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.5)
    s.sendto(w, ("127.0.0.1", port))
    try:
        data, _ = s.recvfrom(65536)
        print("ids", [dns.message.from_wire(data, ignore_trailing=True).id])
    except socket.timeout:
        print("timeout")
)PY";

// A word such as "split" or "two" picks a scripted exchange; any other mode is read as a number,
// the size to which a query is padded with zero bytes and sent as one datagram. Only "burst" uses
// the extra argument. The result is what the script printed, and an exception in the script shows
// as a non-zero status with its trace.
std::string python(const std::string& mode, uint16_t port, const std::string& extra = "") {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPythonClient, mode, std::to_string(port)};
    if (!extra.empty()) {
        argv.push_back(extra);
    }
    auto r = run_client(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

bool has_line(const hc::test::LogCapture& capture, LogLevel level, const std::string& text) {
    for (const auto& [l, line] : capture.lines()) {
        // The level must match exactly, while the text may stand anywhere in the line, so prefixes
        // added by the logger do not matter.
        if (l == level && line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(ListenerTest, TcpFramingWithPythonClients) {
    VARDA_REQUIRE_PROGRAM("/usr/bin/python3");
    if (testsupport::run({"/usr/bin/python3", "-c", "import dns.message"}).status != 0) {
        GTEST_SKIP() << "python3-dnspython is missing";
    }
    // An idle time of 200 ms lets the listener close well before the script's 10 second socket
    // timeout, so "closed" and "timeout" cannot be confused.
    DnsProxyListener* persistent = listen(settings(utils::TP_TCP, true, Millis{200}), recording_handler());
    DnsProxyListener* single = listen(settings(utils::TP_TCP, false, Millis{200}), recording_handler());
    ASSERT_NE(persistent, nullptr);
    ASSERT_NE(single, nullptr);

    EXPECT_EQ(python("split", port_of(persistent)), "ids [11]\n");
    // The handler cannot parse the zero-length message and answers with nothing. On a persistent
    // connection this must not end the exchange: the query sent after it, id 12, still gets its
    // reply.
    EXPECT_EQ(python("zero", port_of(persistent)), "ids [12]\n");
    {
        Seen seen = on_loop([this] { return *seen_; });
        // Index 0 is the query of the "split" run, 1 the empty message and 2 the query after it.
        ASSERT_GE(seen.sizes.size(), 3U);
        EXPECT_EQ(seen.sizes[1], 0U);  // the zero-length message reached the handler
    }
    EXPECT_EQ(python("two", port_of(persistent)), "ids [21, 22]\nclosed\n");  // closed by the idle timer
    // With one request per connection only id 21 is answered. The script wants two replies, so it
    // meets the close while reading and prints "closed", then the ids it has, and then "closed"
    // again from its final read.
    EXPECT_EQ(python("two", port_of(single)), "closed\nids [21]\nclosed\n");
    // Half a message is not a request, so it gets no answer, and its bytes must not keep the
    // connection open past the idle time.
    EXPECT_EQ(python("half", port_of(persistent)), "ids [31]\nclosed\n");
}

TEST_F(ListenerTest, UdpDatagramSizes) {
    VARDA_REQUIRE_PROGRAM("/usr/bin/python3");
    if (testsupport::run({"/usr/bin/python3", "-c", "import dns.message"}).status != 0) {
        GTEST_SKIP() << "python3-dnspython is missing";
    }
    DnsProxyListener* udp = listen(settings(utils::TP_UDP), recording_handler());
    ASSERT_NE(udp, nullptr);
    // Every size a datagram can carry reaches the handler whole, up to the largest UDP
    // payload over IPv4 (a padded query of 5,000 bytes was dropped as truncated).
    for (const char* size : {"4096", "5000", "65507"}) {
        EXPECT_EQ(python(size, port_of(udp)), "ids [51]\n") << size;
    }
    Seen seen = on_loop([this] { return *seen_; });
    // Each run sends one datagram and the runs follow one another, so the sizes must appear in
    // this order and without repeats.
    EXPECT_EQ(seen.sizes, (std::vector<size_t>{4096, 5000, 65507}));
}

// Queries that arrive in a burst while the DNS thread is busy wait in the listener's
// receive buffer; none is lost (the system's default buffer holds a few hundred).
TEST_F(ListenerTest, UdpBurstWhileTheLoopIsBusyIsAnsweredWhole) {
    VARDA_REQUIRE_PROGRAM("/usr/bin/python3");
    if (testsupport::run({"/usr/bin/python3", "-c", "import dns.message"}).status != 0) {
        GTEST_SKIP() << "python3-dnspython is missing";
    }
    auto blocked = std::make_shared<std::atomic<bool>>(false);
    DnsProxyListener* udp = listen(settings(utils::TP_UDP), [blocked](Uint8View request, const DnsMessageInfo*) {
        // exchange returns the old value, so only the first request sees false and sleeps. The
        // script sends that one alone, waits 0.1 s and then sends the rest, so the burst starts
        // during the 1 s sleep.
        if (!blocked->exchange(true)) {
            std::this_thread::sleep_for(1s);  // the loop thread does nothing else meanwhile
        }
        return immediate_reply(Uint8Vector(request.begin(), request.end()));
    });
    ASSERT_NE(udp, nullptr);
    // Ids are 16 bits wide and the script counts distinct ones, so this has to stay below 65536.
    // The query that blocks the loop uses id 0 and the burst 1 to 3000, which makes 3001 answers.
    constexpr int kBurst = 3000;
    EXPECT_EQ(python("burst", port_of(udp), std::to_string(kBurst)), "answered " + std::to_string(kBurst + 1) + "\n");
}

TEST_F(ListenerTest, RequestsEndingInsideTheReadCallbackAndOversizedReplies) {
    VARDA_REQUIRE_PROGRAM("/usr/bin/python3");
    if (testsupport::run({"/usr/bin/python3", "-c", "import dns.message"}).status != 0) {
        GTEST_SKIP() << "python3-dnspython is missing";
    }
    hc::test::LogCapture capture;
    // An empty reply on a one-request connection closes it inside its read callback.
    DnsProxyListener* empty =
        listen(settings(utils::TP_TCP, false), [](Uint8View, const DnsMessageInfo*) { return empty_reply(); });
    // A reply that 2 bytes cannot frame is dropped and the connection closed.
    DnsProxyListener* big =
        listen(settings(utils::TP_TCP, true), [](Uint8View, const DnsMessageInfo*) { return oversized_reply(); });
    ASSERT_NE(empty, nullptr);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(python("empty", port_of(empty)), "closed\n");
    EXPECT_EQ(python("big", port_of(big)), "closed\n");
    EXPECT_TRUE(has_line(capture, LOG_LEVEL_WARN, "reply of 70000 bytes is too long to send, closing"));
    // The closed connections are gone from the tables on a later loop turn.
    for (int i = 0; i < 200; ++i) {
        // Removal from the table happens after the client has seen the close, so it is polled for
        // up to 200 × 10 ms = 2 s. The sizes are read on the loop thread, which owns the tables.
        size_t left = on_loop([&] {
            return static_cast<TcpListener*>(empty)->connections().size() +
                   static_cast<TcpListener*>(big)->connections().size();
        });
        if (left == 0) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(static_cast<TcpListener*>(empty)->connections().empty());
}

TEST_F(ListenerTest, ListenerDestroyedWhileAReplyIsPendingSendsNothing) {
    auto done = std::make_shared<std::atomic<int>>(0);
    EventLoop* loop = loop_.get();
    DnsMessageHandler slow = [loop, done](Uint8View request, const DnsMessageInfo*) {
        // The delay is 300 ms, long enough for the test to destroy both listeners while the
        // replies are still pending.
        return delayed_reply(loop, Uint8Vector(request.begin(), request.end()), Micros{300000}, done);
    };
    DnsProxyListener* udp = listen(settings(utils::TP_UDP), slow);
    DnsProxyListener* tcp = listen(settings(utils::TP_TCP), slow);
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    // Read now because the listener is destroyed before the end of the test.
    uint16_t up = port_of(udp);

    test::Fd udp_client{::socket(AF_INET, SOCK_DGRAM, 0)};
    test::Fd tcp_client{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(up);
    Uint8Vector q = test::make_a_query("slow.test", 5);
    ASSERT_EQ(::sendto(udp_client.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)),
              ssize_t(q.size()));
    sin.sin_port = htons(port_of(tcp));
    ASSERT_EQ(::connect(tcp_client.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    // The TCP request needs its two-byte length in front. The UDP one above was sent as it is.
    Uint8Vector framed{uint8_t(q.size() >> 8), uint8_t(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    ASSERT_EQ(::send(tcp_client.get(), framed.data(), framed.size(), 0), ssize_t(framed.size()));

    // Both requests are at the handler once the TCP connection is in the table.
    for (int i = 0; i < 500; ++i) {
        if (on_loop([&] { return static_cast<TcpListener*>(tcp)->connections().size(); }) == 1) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // An entry in the table shows that the connection was accepted, so a little more time is given
    // for its bytes to be read. 50 ms still leaves most of the handler's 300 ms for the
    // destruction below.
    std::this_thread::sleep_for(50ms);
    LogLevel before = Logger::get_default_level();
    // Lowered to debug so that even a minor line from a late reply is captured. The old level is
    // put back after the wait, since it is shared by the other tests in the process.
    Logger::set_default_level(LOG_LEVEL_DEBUG);
    hc::test::LogCapture capture;
    destroy(udp);
    destroy(tcp);
    // Both handlers must have resumed after their listeners were destroyed; otherwise the silence
    // checked below would prove nothing.
    while (done->load() < 2) {
        std::this_thread::sleep_for(10ms);
    }
    // The count goes up before the reply is returned. An empty call through the loop thread comes
    // back only after the step that raised it has ended, so the log is complete when it is read.
    on_loop([] { return 0; });
    Logger::set_default_level(before);
    for (const auto& [level, line] : capture.lines()) {
        EXPECT_EQ(line.find("listener"), std::string::npos) << line;
        EXPECT_EQ(line.find("TcpDnsConnection"), std::string::npos) << line;
    }
    uint8_t buf[512];
    // The receive timeout is 200000 µs, or 0.2 s. Without it recv would block for good when, as
    // expected, no reply comes.
    timeval tv{0, 200000};
    ::setsockopt(udp_client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_LT(::recv(udp_client.get(), buf, sizeof(buf), 0), 0);
    ::setsockopt(tcp_client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_LE(::recv(tcp_client.get(), buf, sizeof(buf), 0), 0);  // closed or nothing, never a reply
}

// The filter pieces joined in a handler: match, selection, rewrite and truncation.
struct FilterPieces {
    // Not owned: the test creates the engine and destroys it, and it has to stay alive while a
    // handler can still run.
    dnsfilter::Engine* engine = nullptr;
};

// Parses the query, matches its name and type against the rules, keeps the rules that take effect
// and turns their rewrites into an answer. The result is a reply packet, cut to the client's size
// on UDP. A request that does not parse gives an empty reply.
coro::Task<Uint8Vector> filtered_reply(std::shared_ptr<FilterPieces> pieces, Uint8Vector request,
                                       utils::TransportProtocol protocol) {
    ldns_pkt* parsed = nullptr;
    if (ldns_wire2pkt(&parsed, request.data(), request.size()) != LDNS_STATUS_OK) {
        co_return Uint8Vector{};
    }
    ldns_pkt_ptr query{parsed};
    ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query.get()), 0);
    char* owner = ldns_rdf2str(ldns_rr_owner(question));
    std::string name = owner;
    free(owner);  // NOLINT(cppcoreguidelines-no-malloc)
    std::string bare = name.substr(0, name.size() - 1);
    std::vector<DnsFilter::Rule> rules = DnsFilter::match(pieces->engine, {bare, uint32_t(ldns_rr_get_type(question))});
    DnsFilter::EffectiveRules effective = DnsFilter::select_effective_rules(rules);
    dnsfilter::RewriteOutcome outcome = DnsFilter::apply_dnsrewrite_rules(effective.rewrite_rules);

    ldns_pkt_ptr reply{ldns_pkt_new()};
    ldns_pkt_set_id(reply.get(), ldns_pkt_id(query.get()));
    ldns_pkt_set_qr(reply.get(), true);
    ldns_pkt_push_rr(reply.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
    if (outcome.answer.has_value()) {
        // Set apart from the records, because a rewrite can carry a response code without any
        // record.
        ldns_pkt_set_rcode(reply.get(), uint8_t(outcome.answer->rcode));
        for (dnsfilter::ldns_rr_ptr& rr : outcome.answer->records) {
            // The rewrite's records get the name that was asked. The name is cloned because the
            // question goes on using its own copy.
            ldns_rr_set_owner(rr.get(), ldns_rdf_clone(ldns_rr_owner(question)));
            ldns_rr_set_ttl(rr.get(), 60);
            // The packet becomes the owner, so the smart pointer has to let go; otherwise the
            // record would be freed twice.
            ldns_pkt_push_rr(reply.get(), LDNS_SECTION_ANSWER, rr.release());
        }
    } else if (bare == "many.test") {
        // Each text is at least 69 bytes, so forty records come to over 2760 bytes. That exceeds
        // both the 512-byte default and the 1232 bytes the test asks for, so truncation is
        // certain.
        for (int i = 0; i < 40; ++i) {
            ldns_pkt_push_rr(
                reply.get(), LDNS_SECTION_ANSWER,
                parse_rr("many.test. 60 IN TXT \"record " + std::to_string(i) + " " + std::string(60, 'x') + "\""));
        }
    }
    if (protocol == utils::TP_UDP) {
        // A client without EDNS can be sent 512 bytes at most; with EDNS it states its own limit,
        // 1232 for the kdig call below. TCP replies skip this step, since their limit is the
        // two-byte length.
        uint16_t size = ldns_pkt_edns(query.get()) ? ldns_pkt_edns_udp_size(query.get()) : 512;
        truncate_response(reply.get(), size);
    }
    uint8_t* wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, reply.get(), &size);
    Uint8Vector out(wire, wire + size);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    co_return out;
}

TEST_F(ListenerTest, FilterPiecesAnswerKdig) {
    VARDA_REQUIRE_PROGRAM("kdig");
    auto pieces = std::make_shared<FilterPieces>();
    auto [engine, error] =
        DnsFilter::create({{{1, "||ads.test^$dnsrewrite=NOERROR;A;198.51.100.7\n||blocked.test^\n", true, 0}}, 0});
    ASSERT_NE(engine, nullptr);
    pieces->engine = engine;
    DnsProxyListener* udp = listen(settings(utils::TP_UDP), [pieces](Uint8View request, const DnsMessageInfo* info) {
        return filtered_reply(pieces, Uint8Vector(request.begin(), request.end()), info->proto);
    });
    ASSERT_NE(udp, nullptr);
    std::string port = std::to_string(port_of(udp));
    auto r = run_client({"kdig", "@127.0.0.1", "-p", port, "www.ads.test", "A", "+short", "+timeout=5", "+retry=0"});
    EXPECT_EQ(r.out, "198.51.100.7\n") << r.err;
    // +ignore keeps kdig from asking again over TCP when it sees the truncation flag, so the
    // shortened UDP reply itself is printed.
    r = run_client(
        {"kdig", "@127.0.0.1", "-p", port, "many.test", "TXT", "+bufsize=1232", "+ignore", "+timeout=5", "+retry=0"});
    // The reply must be flagged as truncated, still hold the first record and lack the last, which
    // shows that records are dropped from the end.
    EXPECT_NE(r.out.find(" tc"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("record 0 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("record 39 "), std::string::npos) << r.out;
    // The listener goes first because its handler uses the engine through a plain pointer. With
    // the order reversed, a late query would reach an engine already destroyed.
    destroy(udp);
    DnsFilter::destroy(engine);
}

}  // namespace
}  // namespace hc::dns
