// The client engines over the tunnel library's TLS socket against real TLS
// peers: nghttpd (h2 negotiated by ALPN) and openssl s_server -www (HTTP/1.x).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/socket_address.h"
#include "keelway/common/text_utils.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/http/http1_session.h"
#include "keelway/http/http2_session.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "net_test_support.h"
#include "tls_conn.h"
#include "test_support.h"
#include "tls_test_peers.h"

namespace hc::http {
namespace {

// Runs the HTTP/2 and HTTP/1 client engines over a real TLS socket against server programs started
// as child processes. Each test builds its engine and queues its requests on the loop thread
// before connecting; the engine's output goes to conn_.write, which holds it until the handshake
// is done. Received bytes come back through conn_.on_data into the engine's input, and the
// engine's callbacks record what they report in events_ and body_. These fields have no lock, so
// the tests wait for results and compare them through the loop thread.
class HttpOverTls : public TlsClientTest {
protected:
    HttpOverTls() : TlsClientTest("t23-tls", "t23-http-tls") {}
    // TearDown calls this on the loop thread after clearing on_data and before destroying the
    // socket, so an engine that writes while being destroyed still finds conn_.socket in place.
    void close_sessions() override {
        h2_.reset();
        h1_.reset();
    }
    // Evaluates the condition on the loop thread at each poll, since it reads fields the engine
    // callbacks change there. Gives up with false after 20 seconds.
    bool wait_on_loop(const std::function<bool()>& cond) {
        return testsupport::wait_until([&] { return loop_.get<bool>(cond); }, std::chrono::seconds(20));
    }

public:                                // reached from the engines' plain-function callbacks
    std::unique_ptr<Http2Client> h2_;  // loop thread only
    std::unique_ptr<Http1Client> h1_;  // loop thread only
    std::vector<std::string> events_;  // loop thread only
    std::string body_;                 // loop thread only
};

TEST_F(HttpOverTls, Http2ClientAgainstNghttpd) {
    VARDA_REQUIRE_PROGRAM("nghttpd");
    testsupport::write_file(dir_ / "index.html", "<h1>over tls</h1>\n", 0644);
    uint16_t port = testsupport::free_port();
    testsupport::Child server({"nghttpd", "-a", "127.0.0.1", "-d", dir_.path().string(), std::to_string(port),
                               (dir_ / "key.pem").string(), (dir_ / "cert.pem").string()});
    // The fixture connects once without a retry, so the server must already be listening.
    ASSERT_TRUE(testsupport::wait_for_port(port));
    std::unique_ptr<Http2Client>& client = h2_;
    loop_.run([&] {
        Http2ClientCallbacks cbs;
        cbs.arg = this;
        cbs.on_response = [](void* arg, uint32_t id, Response r) {
            static_cast<HttpOverTls*>(arg)->events_.push_back(fmt::format("response {} {}", id, r.status_code()));
        };
        cbs.on_body = [](void* arg, uint32_t, const uint8_t* data, size_t length) {
            static_cast<HttpOverTls*>(arg)->body_.append(reinterpret_cast<const char*>(data), length);
        };
        // Code 0 is HTTP/2's NO_ERROR, so "closed 1 0" means that stream 1 ended cleanly.
        cbs.on_stream_closed = [](void* arg, uint32_t id, uint32_t code) {
            static_cast<HttpOverTls*>(arg)->events_.push_back(fmt::format("closed {} {}", id, code));
        };
        cbs.on_output = [](void* arg, const uint8_t* data, size_t length) {
            static_cast<HttpOverTls*>(arg)->conn_.write(data, length);
        };
        client = std::move(Http2Client::make(Http2Settings{}, cbs).value());
        // The capture refers to the fixture's h2_, not to a local object, so it stays valid until
        // TearDown clears on_data. The flush sends whatever the input made the engine queue, such
        // as a SETTINGS acknowledgement.
        conn_.on_data = [&client](const uint8_t* data, size_t length) {
            ASSERT_TRUE(client->input({data, length}).has_value());
            ASSERT_EQ(client->flush(), nullptr);
        };
        Request get(HTTP_2_0, "GET", "/index.html");
        get.set_scheme("https");
        get.set_authority(fmt::format("localhost:{}", port));
        ASSERT_TRUE(client->submit_request(get, true).has_value());
        Request head(HTTP_2_0, "HEAD", "/index.html");
        head.set_scheme("https");
        head.set_authority(fmt::format("localhost:{}", port));
        ASSERT_TRUE(client->submit_request(head, false).has_value());
        ASSERT_EQ(client->flush(), nullptr);
    });
    // ALPN wire format: each protocol name follows a byte with its length, here 2 for "h2".
    static const uint8_t h2[] = {2, 'h', '2'};
    connect(port, h2);
    loop_.run([&] { EXPECT_EQ(tcp_socket_get_selected_alpn(conn_.socket), "h2"); });
    // Two requests, each giving one response and one stream close, make four events.
    ASSERT_TRUE(wait_on_loop([&] { return events_.size() >= 4; }))
        << fmt::format("{}", fmt::join(events_, ", ")) << " closed=" << conn_.closed.load() << " data=" << body_.size();
    loop_.run([&] {
        std::vector<std::string> sorted = events_;
        // The server may finish the two streams in either order, so the events are sorted before
        // comparing. Client streams have odd numbers: GET is 1 and HEAD is 3.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"closed 1 0", "closed 3 0", "response 1 200", "response 3 200"}));
        // Both streams append to the same body_, so an exact match also shows that HEAD delivered
        // no bytes.
        EXPECT_EQ(body_, "<h1>over tls</h1>\n");
    });
}

TEST_F(HttpOverTls, Http1ClientAgainstOpensslWww) {
    VARDA_REQUIRE_PROGRAM("openssl");
    uint16_t port = testsupport::free_port();
    // With -www the server answers a GET with an HTML status page instead of passing data to its
    // terminal.
    testsupport::Child server({"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-key",
                               (dir_ / "key.pem").string(), "-cert", (dir_ / "cert.pem").string(), "-www", "-quiet"});
    ASSERT_TRUE(testsupport::wait_for_port(port));
    std::unique_ptr<Http1Client>& client = h1_;
    loop_.run([&] {
        Http1ClientCallbacks cbs;
        cbs.arg = this;
        cbs.on_response = [](void* arg, uint32_t id, Response r) {
            static_cast<HttpOverTls*>(arg)->events_.push_back(
                fmt::format("response {} {} {} body={}", id, r.version(), r.status_code(), r.headers().has_body()));
        };
        cbs.on_body = [](void* arg, uint32_t, const uint8_t* data, size_t length) {
            static_cast<HttpOverTls*>(arg)->body_.append(reinterpret_cast<const char*>(data), length);
        };
        cbs.on_output = [](void* arg, const uint8_t* data, size_t length) {
            static_cast<HttpOverTls*>(arg)->conn_.write(data, length);
        };
        client = std::make_unique<Http1Client>(cbs);
        // Unlike the HTTP/2 test, no flush follows input or send_request here.
        conn_.on_data = [&client](const uint8_t* data, size_t length) {
            auto r = client->input({data, length});
            ASSERT_TRUE(r.has_value()) << r.error()->str();
        };
        Request get(HTTP_1_1, "GET", "/");
        get.headers().put("Host", "localhost");
        ASSERT_TRUE(client->send_request(get).has_value());
    });
    // The length byte is 8, for the eight characters of "http/1.1".
    static const uint8_t http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    connect(port, http11);
    // The status page has no length: its body ends with the connection.
    ASSERT_TRUE(testsupport::wait_until([&] { return conn_.closed.load(); }, std::chrono::seconds(20)));
    // The socket handler passes on the data it can read before it marks the end of the stream, so
    // the whole body has arrived by now. An error also sets closed, which leaves it to these
    // checks to tell a full answer from a broken connection.
    loop_.run([&] {
        ASSERT_EQ(events_.size(), 1U);
        EXPECT_EQ(events_[0], "response 1 256 200 body=true");
        // The page's text varies with the openssl build and the session, so only a fragment is
        // looked for.
        EXPECT_NE(body_.find("s_server"), std::string::npos) << body_;
    });
}

}  // namespace
}  // namespace hc::http
