// The QUIC connector of the endpoint ping against plain UDP peers on loopback: the
// first datagram is the result (kept byte for byte, not fed to the session), failures
// are reported once with their first cause, and a taken result outlives its connector.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keelway/common/tls_session_cache.h"
#include "keelway/net/network_manager.h"
#include "keelway/vpn/quic_connector.h"
#include "net_test_support.h"
#include "test_support.h"

namespace hc::test {
namespace {

// A UDP socket on 127.0.0.1 playing the endpoint by hand.
struct Peer {
    Peer() { fd = testsupport::bind_udp_loopback(port); }
    ~Peer() { ::close(fd); }
    // The next datagram and where it came from; empty after 5 s without one.
    std::vector<uint8_t> receive() {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) {
            return {};
        }
        std::vector<uint8_t> data(65536);
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        data.resize(n > 0 ? size_t(n) : 0);
        return data;
    }
    void answer(const std::vector<uint8_t>& data) {
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
    }
    int fd = -1;
    uint16_t port = 0;
    sockaddr_in from{};
};

struct Fixture {
    Fixture() {
        loop.run([&] { network = vpn_network_manager_create(); });
    }
    ~Fixture() {
        loop.run([&] {
            quic_connector_destroy(connector);
            result.reset();
            vpn_network_manager_destroy(network);
        });
    }

    static void on_event(void* arg, QuicConnectorEvent what, void* data) {
        auto* self = static_cast<Fixture*>(arg);
        if (what == QUIC_CONNECTOR_EVENT_FAILED) {
            self->errors.push_back(*static_cast<VpnError*>(data));
        }
        if (what == QUIC_CONNECTOR_EVENT_PROTECT) {
            static_cast<SocketProtectEvent*>(data)->result = 0;
        }
        self->events.add(what);
    }

    QuicConnectStatus connect(const SocketAddress* peer, std::chrono::milliseconds timeout, bool with_ssl = true) {
        QuicConnectStatus status;
        loop.run([&] {
            QuicConnectorParameters p;
            p.ev_loop = loop.get();
            p.handler = {&Fixture::on_event, this};
            p.socket_manager = network->socket;
            p.tag = "test-ping";
            connector = quic_connector_create(p);
            QuicConnectParameters cp;
            cp.peer = peer;
            if (with_ssl) {
                static const uint8_t ALPN[] = {2, 'h', '3'};
                auto made = make_ssl(nullptr, nullptr, ALPN, sizeof(ALPN), "endpoint.test", 1, {}, {}, {}, tls::CHROME);
                cp.ssl = http::SslHandle{std::get<tls::SslPtr>(made).release()};
            }
            cp.timeout = timeout;
            cp.idle_timeout = std::chrono::milliseconds(30000);
            status = quic_connector_connect(connector, std::move(cp));
        });
        return status;
    }
    bool wait_event(QuicConnectorEvent what) {
        return events.wait(
            [&](const std::vector<QuicConnectorEvent>& v) { return std::find(v.begin(), v.end(), what) != v.end(); },
            std::chrono::seconds(10));
    }
    size_t count(QuicConnectorEvent what) {
        auto v = events.events();
        return size_t(std::count(v.begin(), v.end(), what));
    }

    LoopThread loop;
    VpnNetworkManager* network = nullptr;
    QuicConnector* connector = nullptr;
    QuicConnectorResultPtr result;
    Journal<QuicConnectorEvent> events;
    std::vector<VpnError> errors;
};

TEST(QuicConnector, FirstDatagramIsTheResultByteForByte) {
    // Any datagram counts, an empty one too.
    for (std::vector<uint8_t> reply :
         {std::vector<uint8_t>{0xc0, 0, 0, 0, 1, 0x55, 0xaa, 0, 7}, std::vector<uint8_t>{}}) {
        SCOPED_TRACE(reply.size());
        Peer peer;
        Fixture f;
        SocketAddress address("127.0.0.1", peer.port);
        ASSERT_EQ(f.connect(&address, std::chrono::milliseconds(5000)).status, 0);
        std::vector<uint8_t> initial = peer.receive();
        // The client's Initial: a long header, padded to at least 1200 bytes.
        ASSERT_GE(initial.size(), 1200u);
        EXPECT_EQ(initial[0] & 0xc0, 0xc0);
        peer.answer(reply);
        ASSERT_TRUE(f.wait_event(QUIC_CONNECTOR_EVENT_CONNECTED));
        f.loop.run([&] {
            f.result = quic_connector_take_result(f.connector);
            ASSERT_NE(f.result, nullptr);
            EXPECT_EQ(f.result->datagram, reply);
            EXPECT_GE(f.result->fd, 0);
            ASSERT_NE(f.result->session, nullptr);
            // Taken once only.
            EXPECT_EQ(quic_connector_take_result(f.connector), nullptr);
            // The session never saw the answer: it is still waiting for the handshake,
            // and the descriptor holds nothing more to read.
            uint8_t byte = 0;
            EXPECT_EQ(::recv(f.result->fd, &byte, 1, MSG_DONTWAIT), -1);
        });
        EXPECT_EQ(f.count(QUIC_CONNECTOR_EVENT_FAILED), 0u);
    }
}

TEST(QuicConnector, TakenResultOutlivesItsConnector) {
    Peer peer;
    Fixture f;
    SocketAddress address("127.0.0.1", peer.port);
    ASSERT_EQ(f.connect(&address, std::chrono::milliseconds(5000)).status, 0);
    ASSERT_FALSE(peer.receive().empty());
    peer.answer({1, 2, 3});
    ASSERT_TRUE(f.wait_event(QUIC_CONNECTOR_EVENT_CONNECTED));
    int fd = -1;
    f.loop.run([&] {
        f.result = quic_connector_take_result(f.connector);
        fd = f.result->fd;
        quic_connector_destroy(std::exchange(f.connector, nullptr));
        // The descriptor is still open and still connected to the peer; the session
        // still writes its datagrams (through callbacks the new owner installs).
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(::send(fd, "x", 1, 0), 1);
        EXPECT_EQ(f.result->session->flush(), nullptr);
    });
    std::vector<uint8_t> got = peer.receive();
    EXPECT_EQ(got, std::vector<uint8_t>{'x'});
}

TEST(QuicConnector, FailuresAreReportedOnceWithTheFirstCause) {
    {
        // A timeout of 0: the first look at the clock fails the attempt.
        Peer peer;
        Fixture f;
        SocketAddress address("127.0.0.1", peer.port);
        ASSERT_EQ(f.connect(&address, std::chrono::milliseconds(0)).status, 0);
        ASSERT_TRUE(f.wait_event(QUIC_CONNECTOR_EVENT_FAILED));
        f.loop.run([&] {
            ASSERT_EQ(f.errors.size(), 1u);
            EXPECT_EQ(f.errors[0].code, ETIMEDOUT);
            EXPECT_STREQ(f.errors[0].text, "Timed out waiting for server response");
            EXPECT_EQ(quic_connector_take_result(f.connector), nullptr);
        });
    }
    {
        // Nobody on the port: the deadline passes (first cause), then the refusal the
        // kernel reports on the socket comes as a second failure; one event only.
        uint16_t closed = testsupport::free_port(true);
        Fixture f;
        SocketAddress address("127.0.0.1", closed);
        ASSERT_EQ(f.connect(&address, std::chrono::milliseconds(0)).status, 0);
        ASSERT_TRUE(f.wait_event(QUIC_CONNECTOR_EVENT_FAILED));
        testsupport::wait_until([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(f.count(QUIC_CONNECTOR_EVENT_FAILED), 1u);
        f.loop.run([&] { EXPECT_EQ(f.errors.at(0).code, ETIMEDOUT); });
    }
    {
        // Refused before the deadline: the receive error is the cause.
        uint16_t closed = testsupport::free_port(true);
        Fixture f;
        SocketAddress address("127.0.0.1", closed);
        ASSERT_EQ(f.connect(&address, std::chrono::milliseconds(5000)).status, 0);
        ASSERT_TRUE(f.wait_event(QUIC_CONNECTOR_EVENT_FAILED));
        f.loop.run([&] {
            ASSERT_EQ(f.errors.size(), 1u);
            EXPECT_EQ(f.errors[0].code, ECONNREFUSED);
            EXPECT_STREQ(f.errors[0].text, strerror(ECONNREFUSED));
        });
    }
}

TEST(QuicConnector, StartFailures) {
    Fixture f;
    f.loop.run([&] {
        QuicConnectorParameters p;
        EXPECT_EQ(quic_connector_create(p), nullptr);
        p.ev_loop = f.loop.get();
        p.handler = {&Fixture::on_event, &f};
        EXPECT_EQ(quic_connector_create(p), nullptr);  // no socket manager
        p.socket_manager = f.network->socket;
        p.handler.func = nullptr;
        EXPECT_EQ(quic_connector_create(p), nullptr);
        quic_connector_destroy(nullptr);
    });
    QuicConnectStatus status = f.connect(nullptr, std::chrono::milliseconds(1000));
    EXPECT_EQ(status.status, -1);
    EXPECT_STREQ(status.text, "Failed to create a UDP socket");
    f.loop.run([&] { quic_connector_destroy(std::exchange(f.connector, nullptr)); });
    Peer peer;
    SocketAddress address("127.0.0.1", peer.port);
    status = f.connect(&address, std::chrono::milliseconds(1000), false);
    EXPECT_EQ(status.status, -1);
    EXPECT_STREQ(status.text, "Failed to create Http3Client");
    // Start-up failures raise no event.
    testsupport::wait_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(f.events.events().empty());
}

TEST(QuicConnector, PeersOutsideLoopbackAreProtectedFirst) {
    Fixture f;
    SocketAddress address("192.0.2.1", 443);
    (void)f.connect(&address, std::chrono::milliseconds(0));
    ASSERT_TRUE(f.wait_event(QUIC_CONNECTOR_EVENT_PROTECT));
}

}  // namespace
}  // namespace hc::test
