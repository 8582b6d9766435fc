// What the TLS filter reads after the handshake, from a TLS 1.3 server whose records are made
// by a script of ours from the record layer's rules (tls13_record_peer.py) under the session's
// keys: key updates (in one record and in two; a requested one answered before the client's
// next data), padding, empty records, a session ticket and a warning between data, the end by
// close_notify, and the faults that end a connection, each with the TLS library's reason.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <variant>

#include "keelway/common/tls_helpers.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "net_test_support.h"
#include "test_support.h"
#include "tls_test_peers.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

// What one client socket saw: its bytes, the end, an error's text.
struct Client {
    std::mutex mutex;
    std::string data;
    bool connected = false;
    bool eof = false;
    std::string error;
    TcpSocket* socket = nullptr;

    static void handler(void* arg, int what, void* event) {
        auto* self = static_cast<Client*>(arg);
        std::scoped_lock lock(self->mutex);
        if (what == TCP_SOCKET_EVENT_CONNECTED) {
            self->connected = true;
        } else if (what == TCP_SOCKET_EVENT_ERROR) {
            self->error = static_cast<VpnError*>(event)->text;
        } else if (what == TCP_SOCKET_EVENT_READABLE) {
            for (;;) {
                TcpSocketPeekResult r = tcp_socket_peek(self->socket);
                if (r.status != TCP_SOCKET_PEEK_DATA) {
                    self->eof = self->eof || r.status == TCP_SOCKET_PEEK_EOF;
                    break;
                }
                self->data.append(reinterpret_cast<const char*>(r.data), r.size);
                tcp_socket_drain(self->socket, r.size);
            }
        }
    }
    template <class F>
    auto with(F f) {
        std::scoped_lock lock(mutex);
        return f(*this);
    }
};

std::string runs(std::initializer_list<std::pair<size_t, int>> parts) {
    std::string out = "first";
    for (auto [n, letter] : parts) {
        out.append(n, char('a' + letter));
    }
    return out;
}

struct Case {
    const char* scenario;
    std::string data;   // everything the peer sends
    const char* error;  // the error's text; none: the stream ends by close_notify
};

class TlsFilterRecords : public ::testing::TestWithParam<Case> {};

TEST_P(TlsFilterRecords, FromAPeerOfOurOwnMaking) {
    VARDA_REQUIRE_PROGRAM("python3");
    const Case& c = GetParam();
    testsupport::TempDir dir;
    test::write_pem(test::make_cert("localhost", nullptr, "DNS:localhost"), dir.path());
    testsupport::Child peer({"python3", (testsupport::source_dir() / "keelway/net/tests/tls13_record_peer.py").string(),
                             (dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string(), c.scenario});
    ASSERT_TRUE(testsupport::wait_until([&] { return peer.out().find('\n') != std::string::npos; }, 30s)) << peer.err();
    auto port = uint16_t(std::stoi(peer.out()));

    test::LoopThread loop;
    SocketManager* manager = socket_manager_create();
    Client client;
    TcpSocketParameters p;
    p.ev_loop = loop.get();
    p.handler = {Client::handler, &client};
    p.socket_manager = manager;
    p.tag = "test";
    tls::SslParameters sp;
    sp.profile = tls::BORINGSSL_DEFAULT;
    sp.server_name = "localhost";
    auto made = tls::create_ssl(sp);
    ASSERT_TRUE(std::holds_alternative<tls::SslPtr>(made));
    SocketAddress address{"127.0.0.1", port};
    loop.run([&] {
        client.socket = tcp_socket_create(p);
        ASSERT_EQ(
            tcp_socket_connect(client.socket, {&address, std::get<tls::SslPtr>(made).release(), false, false}).code, 0);
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return client.with([](Client& s) { return s.connected; }); }, 30s));
    loop.run([&] { tcp_socket_set_read_enabled(client.socket, true); });

    ASSERT_TRUE(
        testsupport::wait_until([&] { return client.with([](Client& s) { return s.eof || !s.error.empty(); }); }, 30s))
        << peer.out() << peer.err();
    client.with([&](Client& s) {
        if (c.error == nullptr) {
            EXPECT_EQ(s.data.size(), c.data.size());
            EXPECT_TRUE(s.data == c.data);
            EXPECT_TRUE(s.eof);
            EXPECT_EQ(s.error, "");
        } else {
            // The data before the fault (what the pass with the fault took may go with it),
            // nothing of the faulty record.
            EXPECT_LE(s.data.size(), c.data.size());
            EXPECT_EQ(c.data.rfind(s.data, 0), 0u);
            EXPECT_EQ(s.error, c.error);
        }
    });
    if (c.error == nullptr) {
        // The requested key update was answered, and what the client writes next goes under
        // its new keys.
        loop.run([&] { tcp_socket_write(client.socket, reinterpret_cast<const uint8_t*>("ping"), 4); });
        EXPECT_TRUE(testsupport::wait_until([&] { return peer.out().find("got ping") != std::string::npos; }, 30s))
            << peer.out() << peer.err();
        EXPECT_NE(peer.out().find("answered\ngot ping"), std::string::npos) << peer.out();
    }
    loop.run([&] {
        tcp_socket_destroy(client.socket);
        socket_manager_destroy(manager);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, TlsFilterRecords,
    ::testing::Values(Case{"updates",
                           runs({{16384, 0}, {1000, 1}, {16000, 2}, {5000, 3}, {16384, 4}, {7, 5}, {3000, 6}, {20, 7}}),
                           nullptr},
                      Case{"bad_mac", runs({{2000, 0}}), "DECRYPTION_FAILED_OR_BAD_RECORD_MAC"},
                      Case{"fatal_alert", runs({{2000, 0}}), "TLSV1_ALERT_INTERNAL_ERROR"},
                      Case{"cut_message", runs({{2000, 0}}), "UNEXPECTED_RECORD"},
                      Case{"no_type", runs({{2000, 0}}), "DECRYPTION_FAILED_OR_BAD_RECORD_MAC"},
                      Case{"overflow", runs({{2000, 0}}), "DATA_LENGTH_TOO_LONG"},
                      Case{"padded_overflow", runs({{2000, 0}}), "DATA_LENGTH_TOO_LONG"},
                      Case{"plain_alert", runs({{2000, 0}}), "DECRYPTION_FAILED_OR_BAD_RECORD_MAC"},
                      Case{"unknown_message", runs({{2000, 0}}), "UNEXPECTED_MESSAGE"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.scenario); });

}  // namespace
}  // namespace hc
