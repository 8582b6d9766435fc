#include "keelway/net/tcp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <event2/buffer.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelway/common/tls_helpers.h"
#include "keelway/net/bulk_block.h"
#include "keelway/net/socket_manager.h"
#include "net_test_support.h"
#include "test_support.h"
#include "tls_test_peers.h"

namespace hc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Ev {
    int what;
    int code = 0;
    bool operator==(const Ev& o) const { return what == o.what && code == o.code; }
};

// The owner of one socket in a test: records every event, answers PROTECT, and can
// collect what arrives.
struct Owner {
    test::Journal<Ev> journal;
    std::atomic<size_t> sent{0};
    std::atomic_int protect_result{0};
    std::vector<int> protect_fds;
    std::mutex data_mutex;
    std::string data;
    bool eof = false;
    bool auto_read = false;
    TcpSocket* socket = nullptr;
    std::function<void(int what, void* data)> on_event;  // runs on the loop thread

    static void handler(void* arg, int what, void* data) {
        auto* self = static_cast<Owner*>(arg);
        Ev ev{what};
        if (what == TCP_SOCKET_EVENT_SENT) {
            self->sent += *static_cast<size_t*>(data);
        } else if (what == TCP_SOCKET_EVENT_ERROR) {
            ev.code = static_cast<VpnError*>(data)->code;
        } else if (what == TCP_SOCKET_EVENT_PROTECT) {
            auto* p = static_cast<SocketProtectEvent*>(data);
            self->protect_fds.push_back(p->fd);
            p->result = self->protect_result;
        }
        if (self->on_event) {
            self->on_event(what, data);
        }
        if (what == TCP_SOCKET_EVENT_READABLE && self->auto_read) {
            self->collect();
        }
        self->journal.add(ev);
    }

    void collect() {
        for (;;) {
            TcpSocketPeekResult r = tcp_socket_peek(socket);
            std::scoped_lock lock(data_mutex);
            if (r.status == TCP_SOCKET_PEEK_DATA) {
                data.append(reinterpret_cast<const char*>(r.data), r.size);
                tcp_socket_drain(socket, r.size);
                continue;
            }
            eof = eof || r.status == TCP_SOCKET_PEEK_EOF;
            return;
        }
    }
    std::string received() {
        std::scoped_lock lock(data_mutex);
        return data;
    }
    bool got_eof() {
        std::scoped_lock lock(data_mutex);
        return eof;
    }
    bool wait(int what, size_t n = 1, std::chrono::milliseconds timeout = 10s) {
        return journal.wait(
            [&](const std::vector<Ev>& v) {
                return size_t(std::count_if(v.begin(), v.end(), [&](const Ev& e) { return e.what == what; })) >= n;
            },
            timeout);
    }
    size_t count(int what) {
        auto v = journal.events();
        return size_t(std::count_if(v.begin(), v.end(), [&](const Ev& e) { return e.what == what; }));
    }
};

class TcpSocketTest : public ::testing::Test {
protected:
    void SetUp() override { manager_ = socket_manager_create(); }
    void TearDown() override {
        loop_.run([this] {
            for (TcpSocket* s : sockets_) {
                tcp_socket_destroy(s);
            }
            socket_manager_destroy(manager_);
        });
    }

    TcpSocket* make(Owner& owner, std::chrono::milliseconds timeout = 0ms, VpnEventLoop* loop = nullptr) {
        TcpSocketParameters p;
        p.ev_loop = loop != nullptr ? loop : loop_.get();
        p.handler = {Owner::handler, &owner};
        p.timeout = timeout;
        p.socket_manager = manager_;
        p.tag = "test";
        TcpSocket* s = tcp_socket_create(p);
        owner.socket = s;
        sockets_.push_back(s);
        return s;
    }
    VpnError connect(TcpSocket* s, const SocketAddress& peer, SSL* ssl = nullptr, bool anti_dpi = false,
                     bool stop_at_first = false) {
        VpnError out;
        loop_.run([&] { out = tcp_socket_connect(s, {&peer, ssl, anti_dpi, stop_at_first}); });
        return out;
    }
    void write(TcpSocket* s, const std::string& text) {
        loop_.run([&] {
            ASSERT_EQ(tcp_socket_write(s, reinterpret_cast<const uint8_t*>(text.data()), text.size()).code, 0);
        });
    }
    void read_on(TcpSocket* s) {
        loop_.run([&] { tcp_socket_set_read_enabled(s, true); });
    }
    // A socket of the owner that adopts an accepted descriptor, as a listener's does.
    TcpSocket* adopt(Owner& owner, int fd) {
        TcpSocket* s = make(owner);
        EXPECT_EQ(loop_.get<int>([&] { return tcp_socket_acquire_fd(s, fd).code; }), 0);
        return s;
    }
    // Forgets the socket so that the test destroys it itself.
    void forget(TcpSocket* s) { sockets_.erase(std::find(sockets_.begin(), sockets_.end(), s)); }

    // Owners outlive the sockets, which the fixture destroys last.
    Owner& new_owner() { return *owners_.emplace_back(std::make_unique<Owner>()); }
    // Connects the client owner's socket over TLS to the listener, has `server` adopt the accepted
    // descriptor as a TLS server of `server_ctx`, and waits until the client is connected.
    void connect_tls(Owner& client_owner, TcpSocket* server, test::RawListener& listener, SSL_CTX* server_ctx);

    std::vector<std::unique_ptr<Owner>> owners_;
    test::LoopThread loop_;
    SocketManager* manager_ = nullptr;
    std::vector<TcpSocket*> sockets_;
};

SocketAddress loopback(uint16_t port) {
    return SocketAddress{"127.0.0.1", port};
}

SSL* client_ssl(const char* server_name = "localhost") {
    static const uint8_t h2[] = {2, 'h', '2'};
    tls::SslParameters p;
    p.profile = tls::BORINGSSL_DEFAULT;
    p.alpn = h2;
    p.server_name = server_name;
    auto result = tls::create_ssl(p);
    auto* ssl = std::get_if<tls::SslPtr>(&result);
    return ssl != nullptr ? ssl->release() : nullptr;
}

struct Socat {
    uint16_t port = testsupport::free_port();
    testsupport::Child child{
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"}};
    bool ready = testsupport::wait_for_port(port);
};

TEST_F(TcpSocketTest, PlainEchoThroughSocat) {
    VARDA_REQUIRE_PROGRAM("socat");
    Socat echo;
    ASSERT_TRUE(echo.ready);
    Owner& owner = new_owner();
    owner.auto_read = true;
    TcpSocket* s = make(owner);
    ASSERT_EQ(connect(s, loopback(echo.port)).code, 0);
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_CONNECTED));
    EXPECT_TRUE(owner.protect_fds.empty());  // a loopback peer is never offered for protection
    EXPECT_EQ(loop_.get<size_t>([&] { return tcp_socket_available_to_write(s); }), 131072u);
    EXPECT_FALSE(loop_.get<bool>([&] { return tcp_socket_is_read_enabled(s); }));
    write(s, "hello, echo");
    ASSERT_TRUE(testsupport::wait_until([&] { return owner.sent == 11; }));
    read_on(s);
    ASSERT_TRUE(testsupport::wait_until([&] { return owner.received() == "hello, echo"; }));
    // CONNECTED first; the bytes leave (SENT), the output drains (WRITE_FLUSH), the echo is READABLE.
    auto events = owner.journal.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].what, TCP_SOCKET_EVENT_CONNECTED);
    auto sent = std::find(events.begin(), events.end(), Ev{TCP_SOCKET_EVENT_SENT});
    ASSERT_NE(sent, events.end());
    auto flush = std::find(sent, events.end(), Ev{TCP_SOCKET_EVENT_WRITE_FLUSH});
    ASSERT_NE(flush, events.end());
    EXPECT_NE(std::find(flush, events.end(), Ev{TCP_SOCKET_EVENT_READABLE}), events.end());
    EXPECT_GE(loop_.get<int>([&] { return tcp_socket_get_fd(s); }), 0);
    auto stats = loop_.get<TcpSocketStats>([&] { return tcp_socket_get_stats(s); });
    EXPECT_GT(stats.rtt_us, 0u);
    EXPECT_EQ(stats.loss_ratio, 0.0);
    auto flow = loop_.get<TcpFlowCtrlInfo>([&] { return tcp_socket_flow_control_info(s); });
    EXPECT_EQ(flow.send_buffer_size, 131072u);
    EXPECT_GT(flow.send_window_size, 0u);
}

TEST_F(TcpSocketTest, RefusedPortGivesConnectionRefused) {
    Owner& owner = new_owner();
    TcpSocket* s = make(owner);
    ASSERT_EQ(connect(s, loopback(testsupport::free_port())).code, 0);
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_ERROR));
    EXPECT_EQ(owner.journal.events().back(), (Ev{TCP_SOCKET_EVENT_ERROR, ECONNREFUSED}));
}

TEST_F(TcpSocketTest, RefusedProtectionFailsTheConnect) {
    Owner& owner = new_owner();
    owner.protect_result = 1;
    TcpSocket* s = make(owner);
    VpnError e = connect(s, SocketAddress{"192.0.2.1", 443});
    EXPECT_EQ(e.code, -1);
    EXPECT_STREQ(e.text, "Internal error");
    EXPECT_EQ(owner.protect_fds.size(), 1u);
    EXPECT_EQ(loop_.get<int>([&] { return tcp_socket_get_fd(s); }), -1);
}

TEST_F(TcpSocketTest, AvailableToWriteAndReadingOnTwice) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Owner& owner = new_owner();
    TcpSocket* s = make(owner);
    ASSERT_EQ(loop_.get<int>([&] { return tcp_socket_acquire_fd(s, pair[0]).code; }), 0);
    loop_.run([&] {
        std::vector<uint8_t> data(131071, 'a');
        tcp_socket_write(s, data.data(), data.size());
        EXPECT_EQ(tcp_socket_available_to_write(s), 1u);
        tcp_socket_write(s, data.data(), 1);
        EXPECT_EQ(tcp_socket_available_to_write(s), 0u);
        tcp_socket_write(s, data.data(), 10);
        EXPECT_EQ(tcp_socket_available_to_write(s), 0u);
    });
    ASSERT_EQ(::write(pair[1], "abc", 3), 3);
    ::shutdown(pair[1], SHUT_WR);
    std::this_thread::sleep_for(50ms);  // nothing is reported while reading is off
    EXPECT_EQ(owner.count(TCP_SOCKET_EVENT_READABLE), 0u);
    loop_.run([&] {
        tcp_socket_set_read_enabled(s, true);
        tcp_socket_set_read_enabled(s, false);
        tcp_socket_set_read_enabled(s, true);
        tcp_socket_set_read_enabled(s, true);
        EXPECT_EQ(owner.count(TCP_SOCKET_EVENT_READABLE), 0u);  // from the loop, never from the call
    });
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_READABLE));
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return loop_.get<bool>([&] { return tcp_socket_peek(s).status == TCP_SOCKET_PEEK_DATA; }); }));
    loop_.run([&] {
        TcpSocketPeekResult r = tcp_socket_peek(s);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(r.data), r.size), "abc");
        tcp_socket_drain(s, 3);
    });
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return loop_.get<bool>([&] { return tcp_socket_peek(s).status == TCP_SOCKET_PEEK_EOF; }); }));
    ::close(pair[1]);
}

// Destroyed with output pending and a socket manager: every byte arrives, then the end of stream.
TEST_F(TcpSocketTest, DestroyWithPendingOutputDeliversEverything) {
    test::RawListener peer;
    Owner& owner = new_owner();
    TcpSocket* s = make(owner);
    ASSERT_EQ(connect(s, loopback(peer.port())).code, 0);
    int fd = peer.accept();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_CONNECTED));
    std::string data(8 << 20, 'z');
    for (size_t i = 0; i < data.size(); i += 4099) {
        data[i] = char('a' + i % 26);
    }
    write(s, data);
    forget(s);
    loop_.run([&] { tcp_socket_destroy(s); });
    int error = -1;
    std::string got = test::read_to_end(fd, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    ::close(fd);
}

// An accepted socket (a SOCKS client's) writes a pass's output itself. What a full send buffer
// does not take is still written, whole and in order, SENT counts it all, and once the output is
// empty the next bytes go out by the socket's own write again. Reports arrive whole when the
// owner destroys the socket from a SENT report in the middle of a write, and a peer's reset
// reaches the owner as the socket's errno.
std::string patterned(size_t size) {
    std::string data(size, 0);
    for (size_t i = 0; i < size; ++i) {
        data[i] = char('a' + (i / 4099) % 26);
    }
    return data;
}

// The two ends of a loopback connection: the peer's, and the accepted one.
std::pair<int, int> accepted_pair() {
    test::RawListener listener;
    int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress to = loopback(listener.port());
    if (::connect(peer, to.c_sockaddr(), to.c_socklen()) != 0) {
        ::close(peer);
        return {-1, -1};
    }
    return {peer, listener.accept()};
}

TEST_F(TcpSocketTest, AcceptedSocketWritesEverythingThroughAFullSendBuffer) {
    auto [peer, fd] = accepted_pair();
    ASSERT_GE(fd, 0);
    Owner& owner = new_owner();
    TcpSocket* s = adopt(owner, fd);
    std::string data = patterned(8 << 20);  // more than the socket buffers hold
    write(s, data);
    std::string got;
    char buf[65536];
    while (got.size() < data.size()) {
        ssize_t n = ::read(peer, buf, sizeof(buf));
        ASSERT_GT(n, 0);
        got.append(buf, size_t(n));
    }
    EXPECT_TRUE(got == data);
    ASSERT_TRUE(testsupport::wait_until([&] { return owner.sent == data.size(); }));
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_WRITE_FLUSH));
    write(s, "tail");
    ASSERT_EQ(::read(peer, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "tail");
    ASSERT_TRUE(testsupport::wait_until([&] { return owner.sent == data.size() + 4; }));
    EXPECT_EQ(owner.count(TCP_SOCKET_EVENT_ERROR), 0u);
    ::close(peer);
}

TEST_F(TcpSocketTest, AcceptedSocketDestroyedFromASentReportDeliversEverything) {
    auto [peer, fd] = accepted_pair();
    ASSERT_GE(fd, 0);
    Owner& owner = new_owner();
    TcpSocket* s = adopt(owner, fd);
    forget(s);
    bool destroyed = false;
    owner.on_event = [&](int what, void*) {
        if (what == TCP_SOCKET_EVENT_SENT && !destroyed) {
            destroyed = true;
            tcp_socket_destroy(s);
        }
    };
    std::string data = patterned(4 << 20);
    write(s, data);
    int error = -1;
    std::string got = test::read_to_end(peer, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(loop_.get<bool>([&] { return destroyed; }));
    ::close(peer);
}

TEST_F(TcpSocketTest, AcceptedSocketReportsThePeersResetWithItsErrno) {
    auto [peer, fd] = accepted_pair();
    ASSERT_GE(fd, 0);
    Owner& owner = new_owner();
    TcpSocket* s = adopt(owner, fd);
    linger l{1, 0};
    ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l)), 0);
    ::close(peer);
    // The reset may arrive with the first write or only with a later one.
    ASSERT_TRUE(testsupport::wait_until([&] {
        write(s, "after the reset");
        return owner.wait(TCP_SOCKET_EVENT_ERROR, 1, 100ms);
    }));
    auto events = owner.journal.events();
    auto error =
        std::find_if(events.begin(), events.end(), [](const Ev& e) { return e.what == TCP_SOCKET_EVENT_ERROR; });
    EXPECT_TRUE(error->code == ECONNRESET || error->code == EPIPE) << error->code;
}

// An accepted socket ended while its output is still being written, pass by pass and through a
// full send buffer (destroyed, or its sending shut), delivers every byte in order, then the end.
TEST_F(TcpSocketTest, AcceptedSocketEndedWithWritesInFlightDeliversEverything) {
    enum class End { DESTROY, SHUTDOWN_WRITE };
    for (End end : {End::DESTROY, End::SHUTDOWN_WRITE}) {
        SCOPED_TRACE(end == End::DESTROY ? "destroy" : "shutdown_write");
        auto [peer, fd] = accepted_pair();
        ASSERT_GE(fd, 0);
        Owner& owner = new_owner();
        TcpSocket* s = adopt(owner, fd);
        std::string data = patterned(8 << 20);
        // Pieces written in loop passes of their own, each while the last may still be waiting.
        constexpr size_t PIECE = 300000;
        for (size_t at = 0; at < data.size(); at += PIECE) {
            write(s, data.substr(at, PIECE));
        }
        if (end == End::DESTROY) {
            forget(s);
            loop_.run([&] { tcp_socket_destroy(s); });
        } else {
            loop_.run([&] { EXPECT_EQ(tcp_socket_shutdown_write(s).code, 0); });
        }
        int error = -1;
        std::string got = test::read_to_end(peer, &error);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        if (end == End::SHUTDOWN_WRITE) {
            ASSERT_TRUE(testsupport::wait_until([&] { return owner.sent == data.size(); }));
            EXPECT_EQ(owner.count(TCP_SOCKET_EVENT_ERROR), 0u);
        }
        ::close(peer);
    }
}

// What an accepted socket is given in one loop pass goes out by the pass's one write: pieces of a
// block that another buffer holds by reference (a relay's payloads) by that reference, other bytes
// copied. However a pass mixes them and whatever becomes of them (a send buffer too small for the
// pass, so that the rest waits behind it and the next pass's pieces wait behind that; the sending
// shut, or the socket destroyed, in the next pass or from the first SENT report), the peer reads
// every byte in order, and SENT adds up to all of them.
TEST_F(TcpSocketTest, AcceptedSocketWritesPassesOfSharedAndCopiedPiecesInOrder) {
    enum class End { NONE, SHUTDOWN_WRITE, DESTROY, DESTROY_FROM_SENT };
    struct Case {
        const char* name;
        bool small_buffers;
        End end;
    };
    for (const Case& c :
         {Case{"large buffers", false, End::NONE}, Case{"small buffers", true, End::NONE},
          Case{"small buffers, sending shut", true, End::SHUTDOWN_WRITE},
          Case{"small buffers, destroyed", true, End::DESTROY}, Case{"large buffers, destroyed", false, End::DESTROY},
          Case{"destroyed from the first SENT report", true, End::DESTROY_FROM_SENT}}) {
        SCOPED_TRACE(c.name);
        test::RawListener listener;
        int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16384;
        if (c.small_buffers) {
            ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        }
        SocketAddress to = loopback(listener.port());
        ASSERT_EQ(::connect(peer, to.c_sockaddr(), to.c_socklen()), 0);
        int fd = listener.accept();
        ASSERT_GE(fd, 0);
        if (c.small_buffers) {
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        }
        Owner& owner = new_owner();
        TcpSocket* s = adopt(owner, fd);
        if (c.end != End::NONE) {
            forget(s);
        }
        bool destroyed = false;
        if (c.end == End::DESTROY_FROM_SENT) {
            owner.on_event = [&](int what, void*) {
                if (what == TCP_SOCKET_EVENT_SENT && !destroyed) {
                    destroyed = true;
                    tcp_socket_destroy(s);
                }
            };
        }
        std::string copied = patterned(300000);
        std::string expected;
        for (int pass = 0; pass < 2; ++pass) {
            loop_.run([&] {
                if (destroyed) {
                    return;  // from the first pass's SENT report
                }
                // A block held by reference by a buffer of its own, as a relay's input holds what
                // it read.
                evbuffer* holder = evbuffer_new();
                uint8_t* block = bulk_block_take();
                for (size_t i = 0; i < BULK_BLOCK_SIZE; ++i) {
                    block[i] = uint8_t(i * 131 + (i >> 8) + size_t(pass) * 17);
                }
                ASSERT_TRUE(bulk_block_add(holder, block, BULK_BLOCK_SIZE));
                auto put = [&](const void* data, size_t size) {
                    ASSERT_EQ(tcp_socket_write(s, static_cast<const uint8_t*>(data), size).code, 0);
                    expected.append(static_cast<const char*>(data), size);
                };
                // Payloads and the frame heads between them, a large copy, and payloads again.
                for (size_t at = 0; at + 16384 <= BULK_BLOCK_SIZE; at += 16384) {
                    put(block + at, 16375);
                    put(copied.data() + at, 9);
                }
                put(copied.data(), copied.size());
                put(block + 100, 40000);
                put(block + 5000, 4096);
                evbuffer_free(holder);  // the socket's references keep the block
                // The pass's other reads take blocks meanwhile: never one the socket still holds.
                uint8_t* other = bulk_block_take();
                std::memset(other, 0xee, BULK_BLOCK_SIZE);
                bulk_block_add(nullptr, other, 0);
                if (pass == 1 && c.end == End::SHUTDOWN_WRITE) {
                    EXPECT_EQ(tcp_socket_shutdown_write(s).code, 0);
                } else if (pass == 1 && c.end == End::DESTROY) {
                    destroyed = true;
                    tcp_socket_destroy(s);
                }
            });
        }
        std::string got;
        if (c.end == End::NONE) {
            char buf[65536];
            while (got.size() < expected.size()) {
                ssize_t n = ::read(peer, buf, sizeof(buf));
                ASSERT_GT(n, 0);
                got.append(buf, size_t(n));
            }
        } else {
            int error = -1;
            got = test::read_to_end(peer, &error);
            EXPECT_EQ(error, 0);
        }
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        if (c.end == End::NONE || c.end == End::SHUTDOWN_WRITE) {
            ASSERT_TRUE(testsupport::wait_until([&] { return owner.sent == expected.size(); }));
            EXPECT_EQ(owner.count(TCP_SOCKET_EVENT_ERROR), 0u);
        }
        if (c.end == End::NONE) {
            write(s, "tail");
            char buf[4];
            ASSERT_EQ(::read(peer, buf, 4), 4);
            EXPECT_EQ(std::string(buf, 4), "tail");
        } else if (c.end == End::SHUTDOWN_WRITE) {
            loop_.run([&] { tcp_socket_destroy(s); });
        } else {
            EXPECT_TRUE(loop_.get<bool>([&] { return destroyed; }));
        }
        ::close(peer);
    }
}

TEST_F(TcpSocketTest, SetRstResetsThePeer) {
    test::RawListener peer;
    Owner& owner = new_owner();
    TcpSocket* s = make(owner);
    ASSERT_EQ(connect(s, loopback(peer.port())).code, 0);
    int fd = peer.accept();
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_CONNECTED));
    write(s, std::string(1 << 20, 'r'));
    forget(s);
    loop_.run([&] {
        tcp_socket_set_rst(s, true);
        tcp_socket_destroy(s);
    });
    int error = 0;
    test::read_to_end(fd, &error);
    EXPECT_EQ(error, ECONNRESET);
    ::close(fd);
}

// An owner too busy to take a report leaves the bytes in an accepted socket while
// reading stays on; libevent then reads the end of the stream and stops reading by
// itself. Reading is still on for the owner, which like the listeners takes data only
// while it is: the bytes and then the end still come (a SOCKS client's last bytes once
// stayed in the socket for good, with its upload never finished).
TEST_F(TcpSocketTest, BytesWaitingWhenTheEndArrivesAreStillReported) {
    test::RawListener listener;
    int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SocketAddress to = loopback(listener.port());
    ASSERT_EQ(::connect(peer, to.c_sockaddr(), to.c_socklen()), 0);
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    Owner& owner = new_owner();
    TcpSocket* s = make(owner);
    std::atomic<int> reports{0};
    std::atomic<bool> reported_while_off{false};
    owner.on_event = [&](int what, void*) {
        if (what != TCP_SOCKET_EVENT_READABLE) {
            return;
        }
        if (reports++ == 0) {
            return;  // busy: everything stays in the socket
        }
        if (!tcp_socket_is_read_enabled(s)) {
            reported_while_off = true;
            return;
        }
        owner.collect();
    };
    ASSERT_EQ(loop_.get<int>([&] { return tcp_socket_acquire_fd(s, fd).code; }), 0);
    std::string sent(3000, 'q');
    ASSERT_EQ(::write(peer, sent.data(), sent.size()), ssize_t(sent.size()));
    ::shutdown(peer, SHUT_WR);
    std::this_thread::sleep_for(50ms);  // the bytes and the end wait on the socket
    read_on(s);
    ASSERT_TRUE(testsupport::wait_until([&] { return owner.got_eof(); }));
    EXPECT_EQ(owner.received(), sent);
    EXPECT_FALSE(reported_while_off.load());
    EXPECT_TRUE(loop_.get<bool>([&] { return tcp_socket_is_read_enabled(s); }));
    ::close(peer);
}

// libevent reads 4096 bytes per readiness; a connected socket takes what waits, up
// to 262144 bytes per read callback (or the pass limit its owner set) and never past its
// read high-water mark.
TEST_F(TcpSocketTest, ConnectedSocketReadsWhatWaitsUpToItsLimits) {
    struct Case {
        size_t read_threshold;
        size_t pass_limit;
        size_t min_first;
        size_t max_first;
    };
    for (const Case& c :
         {Case{0, 0, 65536, 262144 + 4096}, Case{0, 65536, 65536, 65536 + 4096}, Case{10000, 0, 1, 10000}}) {
        test::RawListener peer;
        Owner& owner = new_owner();
        TcpSocketParameters p{loop_.get(), {Owner::handler, &owner}, 0ms, manager_, c.read_threshold, "big"};
        TcpSocket* s = loop_.get<TcpSocket*>([&] { return tcp_socket_create(p); });
        sockets_.push_back(s);
        owner.socket = s;
        loop_.run([&] { tcp_socket_set_read_pass_limit(s, c.pass_limit); });
        std::atomic<size_t> first{0};
        owner.on_event = [&](int what, void*) {
            if (what == TCP_SOCKET_EVENT_READABLE && first == 0) {
                size_t n = 0;
                for (TcpSocketPeekResult r = tcp_socket_peek(s); r.status == TCP_SOCKET_PEEK_DATA;
                     r = tcp_socket_peek(s)) {
                    n += r.size;
                    tcp_socket_drain(s, r.size);
                }
                first = n;
            }
        };
        SocketAddress to = loopback(peer.port());
        ASSERT_EQ(connect(s, to).code, 0);
        int fd = peer.accept();
        ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_CONNECTED));
        std::string data(256 << 10, 'w');
        ASSERT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        std::this_thread::sleep_for(50ms);  // all of it waits on the socket
        read_on(s);
        ASSERT_TRUE(testsupport::wait_until([&] { return first != 0; }));
        EXPECT_GE(first.load(), c.min_first) << c.read_threshold << " " << c.pass_limit;
        EXPECT_LE(first.load(), c.max_first) << c.read_threshold << " " << c.pass_limit;
        forget(s);
        loop_.run([&] { tcp_socket_destroy(s); });  // before `first` goes
        ::close(fd);
    }
}

TEST_F(TcpSocketTest, ShutdownWriteEndsOurSendingOnceTheOutputLeft) {
    test::RawListener peer;
    Owner& owner = new_owner();
    owner.auto_read = true;
    TcpSocket* s = make(owner);
    ASSERT_EQ(connect(s, loopback(peer.port())).code, 0);
    int fd = peer.accept();
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_CONNECTED));
    read_on(s);
    std::string upload(4 << 20, 'u');
    loop_.run([&] {
        tcp_socket_write(s, reinterpret_cast<const uint8_t*>(upload.data()), upload.size());
        EXPECT_EQ(tcp_socket_shutdown_write(s).code, 0);
    });
    int error = -1;
    EXPECT_EQ(test::read_to_end(fd, &error).size(), upload.size());  // the last byte, then the end
    EXPECT_EQ(error, 0);
    ASSERT_EQ(::write(fd, "the answer", 10), 10);  // the way back still works
    ::close(fd);
    ASSERT_TRUE(testsupport::wait_until([&] { return owner.got_eof(); }));
    EXPECT_EQ(owner.received(), "the answer");
}

// Writes keep an accepted socket's inactivity deadline off, those the socket writes itself at the
// end of the pass too; once they stop, the timeout comes.
TEST_F(TcpSocketTest, AcceptedSocketsWritesKeepTheInactivityTimeoutOff) {
    auto [peer, fd] = accepted_pair();
    ASSERT_GE(fd, 0);
    Owner& owner = new_owner();
    TcpSocket* s = make(owner, 1500ms);
    ASSERT_EQ(loop_.get<int>([&] { return tcp_socket_acquire_fd(s, fd).code; }), 0);
    std::string piece = patterned(8192);
    for (auto until = Clock::now() + 3s; Clock::now() < until;) {
        write(s, piece);
        std::this_thread::sleep_for(100ms);  // the pace of the writes, not a wait for an event
    }
    EXPECT_EQ(owner.count(TCP_SOCKET_EVENT_ERROR), 0u);
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_ERROR, 1, 10s));
    EXPECT_EQ(owner.journal.events().back().code, ETIMEDOUT);
    ::close(peer);
}

TEST_F(TcpSocketTest, InactivityTimeoutRepeatsAtEveryTickAfterTheDeadline) {
    test::RawListener peer;
    Owner& owner = new_owner();
    TcpSocket* s = make(owner, 1000ms);
    auto start = Clock::now();
    ASSERT_EQ(connect(s, loopback(peer.port())).code, 0);
    int fd = peer.accept();
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_ERROR, 3, 5s));
    loop_.run([&] { tcp_socket_set_timeout(s, 0ms); });
    auto timed = owner.journal.timed();
    std::vector<Clock::time_point> errors;
    for (const auto& [t, e] : timed) {
        if (e.what == TCP_SOCKET_EVENT_ERROR) {
            EXPECT_EQ(e.code, ETIMEDOUT);
            errors.push_back(t);
        }
    }
    ASSERT_GE(errors.size(), 3u);
    EXPECT_GE(errors[0] - start, 1000ms);
    // The first 250 ms tick after the deadline (the next would come at 1500 ms), with
    // room for a busy machine.
    EXPECT_LE(errors[0] - start, 1250ms + 150ms);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_GE(errors[i] - errors[i - 1], 150ms);
        EXPECT_LE(errors[i] - errors[i - 1], 350ms);
    }
    ::close(fd);
}

class OpensslPeer : public TcpSocketTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OpensslPeer, TlsHandshakeAlpnGroupAndData) {
    VARDA_REQUIRE_PROGRAM("openssl");
    testsupport::TempDir dir;
    test::write_pem(test::make_cert("localhost", nullptr, "DNS:localhost"), dir.path());
    test::OpensslServer server(dir.path(), {GetParam(), "-alpn", "h2"});
    ASSERT_TRUE(server.ready()) << server.err();
    Owner& owner = new_owner();
    owner.auto_read = true;
    TcpSocket* s = make(owner);
    // Empty at every event before CONNECTED (the handshake's own SENT ones).
    std::atomic_int set_early{0};
    std::atomic_bool connected{false};
    owner.on_event = [&](int what, void*) {
        if (what == TCP_SOCKET_EVENT_CONNECTED) {
            connected = true;
        } else if (!connected && (!tcp_socket_get_selected_alpn(s).empty() || tcp_socket_get_tls_group(s) != 0)) {
            set_early++;
        }
    };
    SocketAddress peer = loopback(server.port());
    loop_.run([&] {
        ASSERT_EQ(tcp_socket_connect(s, {&peer, client_ssl(), false, false}).code, 0);
        EXPECT_TRUE(tcp_socket_get_selected_alpn(s).empty());
        EXPECT_EQ(tcp_socket_get_tls_group(s), 0);
        EXPECT_NE(tcp_socket_get_ssl(s), nullptr);
    });
    ASSERT_TRUE(owner.wait(TCP_SOCKET_EVENT_CONNECTED));
    EXPECT_EQ(set_early, 0);
    loop_.run([&] {
        EXPECT_EQ(tcp_socket_get_selected_alpn(s), "h2");
        EXPECT_EQ(tcp_socket_get_tls_group(s), SSL_CURVE_X25519);
        EXPECT_NE(tcp_socket_get_ssl(s), nullptr);
    });
    size_t sent_before = owner.sent;
    write(s, "GET / HTTP/1.0\r\n\r\n");
    read_on(s);
    ASSERT_TRUE(testsupport::wait_until([&] { return owner.got_eof(); }));
    EXPECT_EQ(owner.received().rfind("HTTP/1.0 200 ok", 0), 0u) << owner.received();
    EXPECT_EQ(owner.sent - sent_before, 18u);  // plaintext only
    EXPECT_GE(owner.count(TCP_SOCKET_EVENT_WRITE_FLUSH), 1u);
    EXPECT_EQ(owner.count(TCP_SOCKET_EVENT_ERROR), 0u);
    forget(s);
    loop_.run([&] { tcp_socket_destroy(s); });  // before the hook's locals go
}

INSTANTIATE_TEST_SUITE_P(Versions, OpensslPeer, ::testing::Values("-tls1_3", "-tls1_2"));

// A server of our own: a TcpSocket in server mode over an adopted descriptor.
struct TlsServer {
    test::TestCert cert = test::make_cert("localhost", nullptr, "DNS:localhost");
    bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
    explicit TlsServer(uint16_t max_version) {
        SSL_CTX_use_certificate(ctx.get(), cert.cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), cert.key.get());
        SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    }
};

void TcpSocketTest::connect_tls(Owner& client_owner, TcpSocket* server, test::RawListener& listener,
                                SSL_CTX* server_ctx) {
    ASSERT_EQ(connect(client_owner.socket, loopback(listener.port()), client_ssl()).code, 0);
    int fd = listener.accept();
    loop_.run([&] {
        ASSERT_EQ(tcp_socket_acquire_fd(server, fd).code, 0);
        ASSERT_EQ(tcp_socket_accept_tls(server, SSL_new(server_ctx)).code, 0);
    });
    ASSERT_TRUE(client_owner.wait(TCP_SOCKET_EVENT_CONNECTED));
}

// The server writes right after its Finished, in the same flight: the client finds
// that plaintext in its TLS object at completion and serves it before the filter's.
TEST_F(TcpSocketTest, PeekAndDrainAcrossTheDecryptedChunks) {
    test::RawListener listener;
    TlsServer tls(TLS1_2_VERSION);
    Owner& server_owner = new_owner();
    Owner& client_owner = new_owner();
    std::string first;
    for (int i = 0; i < 2500; ++i) {
        first.push_back(char('A' + i % 23));
    }
    TcpSocket* server = make(server_owner);
    server_owner.on_event = [&](int what, void*) {
        if (what == TCP_SOCKET_EVENT_CONNECTED) {
            // Small records, so that they share the client's first read with the Finished.
            for (size_t i = 0; i < first.size(); i += 500) {
                tcp_socket_write(server, reinterpret_cast<const uint8_t*>(first.data() + i), 500);
            }
        }
    };
    TcpSocket* client = make(client_owner);
    ASSERT_NO_FATAL_FAILURE(connect_tls(client_owner, server, listener, tls.ctx.get()));
    std::string got;
    loop_.run([&] {
        // The decrypted chunk, still while reading is off.
        TcpSocketPeekResult r = tcp_socket_peek(client);
        ASSERT_EQ(r.status, TCP_SOCKET_PEEK_DATA);
        ASSERT_GT(r.size, 100u);
        ASSERT_LE(r.size, 4096u);
        size_t chunk = r.size;
        got.append(reinterpret_cast<const char*>(r.data), 100);
        tcp_socket_drain(client, 100);
        r = tcp_socket_peek(client);
        ASSERT_EQ(r.size, chunk - 100);  // the rest of that chunk
        got.append(reinterpret_cast<const char*>(r.data), r.size);
        tcp_socket_drain(client, r.size);
    });
    // The rest, and everything later, comes through the filter.
    client_owner.auto_read = true;
    read_on(client);
    ASSERT_TRUE(testsupport::wait_until([&] { return got.size() + client_owner.received().size() == first.size(); }));
    EXPECT_TRUE(got + client_owner.received() == first);
    std::string second(300000, 's');
    write(server, second);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return got.size() + client_owner.received().size() == first.size() + second.size(); }));
    EXPECT_TRUE(got + client_owner.received() == first + second);
    // And back: the server reads what the client writes through its filter.
    server_owner.auto_read = true;
    read_on(server);
    write(client, "ping");
    ASSERT_TRUE(testsupport::wait_until([&] { return server_owner.received() == "ping"; }));
}

TEST_F(TcpSocketTest, TlsDestroyWithPendingOutputDeliversEverything) {
    test::RawListener listener;
    TlsServer tls(TLS1_3_VERSION);
    Owner& server_owner = new_owner();
    server_owner.auto_read = true;
    Owner& client_owner = new_owner();
    TcpSocket* server = make(server_owner);
    TcpSocket* client = make(client_owner);
    ASSERT_NO_FATAL_FAILURE(connect_tls(client_owner, server, listener, tls.ctx.get()));
    ASSERT_TRUE(server_owner.wait(TCP_SOCKET_EVENT_CONNECTED));
    read_on(server);
    std::string data(4 << 20, 'q');
    write(client, data);
    forget(client);
    loop_.run([&] { tcp_socket_destroy(client); });
    ASSERT_TRUE(testsupport::wait_until([&] { return server_owner.got_eof(); }, 20s));
    EXPECT_EQ(server_owner.received().size(), data.size());
}

// A TLS stream carries writes of every size both ways whole and in order, and reports the
// end after the last byte.
TEST_F(TcpSocketTest, TlsBulkBothWaysThenTheEnd) {
    test::RawListener listener;
    TlsServer tls(TLS1_3_VERSION);
    Owner& server_owner = new_owner();
    server_owner.auto_read = true;
    Owner& client_owner = new_owner();
    client_owner.auto_read = true;
    TcpSocket* server = make(server_owner);
    TcpSocket* client = make(client_owner);
    ASSERT_NO_FATAL_FAILURE(connect_tls(client_owner, server, listener, tls.ctx.get()));
    ASSERT_TRUE(server_owner.wait(TCP_SOCKET_EVENT_CONNECTED));
    read_on(server);
    read_on(client);
    size_t sent_before = client_owner.sent;  // the handshake's
    auto pattern = [](size_t size, size_t step) {
        std::string data(size, 0);
        for (size_t i = 0; i < size; ++i) {
            data[i] = char('a' + (i / step) % 26);
        }
        return data;
    };
    std::string down = pattern(6 << 20, 997);
    std::string up = pattern(3 << 20, 1013);
    // Writes of every size, from a frame header's to several records'.
    loop_.run([&] {
        for (size_t i = 0, n = 1; i < up.size(); i += n, n = n * 7 % 70001 + 1) {
            size_t len = std::min(n, up.size() - i);
            ASSERT_EQ(tcp_socket_write(client, reinterpret_cast<const uint8_t*>(up.data() + i), len).code, 0);
        }
        for (size_t i = 0, n = 1; i < down.size(); i += n, n = n * 5 % 90001 + 1) {
            size_t len = std::min(n, down.size() - i);
            ASSERT_EQ(tcp_socket_write(server, reinterpret_cast<const uint8_t*>(down.data() + i), len).code, 0);
        }
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return server_owner.received().size() >= up.size(); }, 30s));
    EXPECT_TRUE(server_owner.received() == up);
    forget(server);
    loop_.run([&] { tcp_socket_destroy(server); });
    ASSERT_TRUE(testsupport::wait_until([&] { return client_owner.got_eof(); }, 30s));
    EXPECT_EQ(client_owner.received().size(), down.size());
    EXPECT_TRUE(client_owner.received() == down);
    EXPECT_EQ(client_owner.count(TCP_SOCKET_EVENT_ERROR), 0u);
    EXPECT_EQ(client_owner.sent - sent_before, up.size());
}

// A TLS peer's reset reaches the owner as the socket's own errno, not as a TLS error.
TEST_F(TcpSocketTest, TlsPeerResetReachesTheOwnerWithItsErrno) {
    test::RawListener listener;
    TlsServer tls(TLS1_3_VERSION);
    Owner& server_owner = new_owner();
    Owner& client_owner = new_owner();
    TcpSocket* server = make(server_owner);
    TcpSocket* client = make(client_owner);
    ASSERT_NO_FATAL_FAILURE(connect_tls(client_owner, server, listener, tls.ctx.get()));
    ASSERT_TRUE(server_owner.wait(TCP_SOCKET_EVENT_CONNECTED));
    client_owner.auto_read = true;
    read_on(client);
    write(server, std::string(100000, 'x'));
    ASSERT_TRUE(testsupport::wait_until([&] { return client_owner.received().size() == 100000; }));
    forget(server);
    loop_.run([&] {
        tcp_socket_set_rst(server, true);
        tcp_socket_destroy(server);
    });
    ASSERT_TRUE(client_owner.wait(TCP_SOCKET_EVENT_ERROR));
    auto events = client_owner.journal.events();
    auto error =
        std::find_if(events.begin(), events.end(), [](const Ev& e) { return e.what == TCP_SOCKET_EVENT_ERROR; });
    EXPECT_EQ(error->code, ECONNRESET);
}

struct VerifyContext {
    std::atomic_int calls{0};
};

int verify_wrong_host(X509_STORE_CTX* ctx, void* arg) {
    static_cast<VerifyContext*>(arg)->calls++;
    X509* cert = X509_STORE_CTX_get0_cert(ctx);
    return tls_verify_cert_host(cert, "wrong.example") ? 1 : 0;
}

class HandOff : public TcpSocketTest, public ::testing::WithParamInterface<bool> {};

// A socket parked at the first server bytes is finished by its new owner on another loop.
TEST_P(HandOff, ToASecondLoop) {
    VARDA_REQUIRE_PROGRAM("openssl");
    bool wrong_host = GetParam();
    testsupport::TempDir dir;
    test::write_pem(test::make_cert("localhost", nullptr, "DNS:localhost"), dir.path());
    test::OpensslServer server(dir.path(), {"-tls1_3", "-alpn", "h2"});
    ASSERT_TRUE(server.ready()) << server.err();
    Owner& pinger = new_owner();
    TcpSocket* s = make(pinger);
    ASSERT_EQ(connect(s, loopback(server.port()), client_ssl(), false, true).code, 0);
    ASSERT_TRUE(pinger.wait(TCP_SOCKET_EVENT_CONNECTED));
    loop_.run([&] { EXPECT_TRUE(tcp_socket_get_selected_alpn(s).empty()); });  // not yet negotiated

    test::LoopThread second;
    Owner& upstream = new_owner();
    upstream.auto_read = true;
    upstream.socket = s;
    VerifyContext verify;
    TcpSocketParameters p;
    p.ev_loop = second.get();
    p.handler = {Owner::handler, &upstream};
    p.socket_manager = nullptr;
    p.tag = "upstream";
    forget(s);
    VpnError result = second.get<VpnError>([&] {
        if (wrong_host) {
            SSL* ssl = tcp_socket_get_ssl(s);
            SSL_CTX_set_cert_verify_callback(SSL_get_SSL_CTX(ssl), verify_wrong_host, &verify);
            SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        }
        return tcp_socket_continue_handed_off(s, p);
    });
    if (wrong_host) {
        bool failed = result.code != 0 || upstream.wait(TCP_SOCKET_EVENT_ERROR);
        EXPECT_TRUE(failed);
        EXPECT_GE(verify.calls, 1);
        EXPECT_EQ(upstream.count(TCP_SOCKET_EVENT_CONNECTED), 0u);
    } else {
        ASSERT_EQ(result.code, 0);
        ASSERT_TRUE(upstream.wait(TCP_SOCKET_EVENT_CONNECTED));
        second.run([&] {
            EXPECT_EQ(tcp_socket_get_selected_alpn(s), "h2");
            const char req[] = "GET / HTTP/1.0\r\n\r\n";
            tcp_socket_write(s, reinterpret_cast<const uint8_t*>(req), sizeof(req) - 1);
            tcp_socket_set_read_enabled(s, true);
        });
        ASSERT_TRUE(testsupport::wait_until([&] { return upstream.got_eof(); }));
        EXPECT_EQ(upstream.received().rfind("HTTP/1.0 200 ok", 0), 0u);
        EXPECT_EQ(pinger.count(TCP_SOCKET_EVENT_CONNECTED), 1u);  // the old owner hears nothing more
    }
    second.run([&] { tcp_socket_destroy(s); });
}

INSTANTIATE_TEST_SUITE_P(Check, HandOff, ::testing::Values(false, true));

TEST_F(TcpSocketTest, HandOffOfAPlainSocketIsRefused) {
    Owner& owner = new_owner();
    TcpSocket* s = make(owner);
    TcpSocketParameters p;
    p.ev_loop = loop_.get();
    VpnError e = loop_.get<VpnError>([&] { return tcp_socket_continue_handed_off(s, p); });
    EXPECT_EQ(e.code, -1);
    EXPECT_STREQ(e.text, "Wrong socket state");
}

}  // namespace
}  // namespace hc
