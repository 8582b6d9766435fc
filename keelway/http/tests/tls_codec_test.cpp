// The tunnel's HTTP codec in its HTTP/2 mode over the tunnel library's TLS socket
// against real peers: nghttpd for a plain request, and nghttpx as an HTTP/2 proxy in
// front of tinyproxy for CONNECT streams to a loopback echo server.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "keelway/common/socket_address.h"
#include "keelway/http/http_codec.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "net_test_support.h"
#include "test_support.h"
#include "tls_conn.h"
#include "tls_test_peers.h"

namespace hc::http {
namespace {

// Joins a codec session to a TLS connection and records what comes out. Bytes from conn_ go into
// http_session_input(); the codec calls handler(), which writes output back to conn_, notes other
// events as text in events_, such as "headers 1 200" for stream 1, and collects data in bodies_.
// The records belong to the loop thread, so the tests read them through loop_.get() and the
// helpers below.
class CodecOverTls : public TlsClientTest {
protected:
    CodecOverTls() : TlsClientTest("t26-codec", "t26-codec-tls") {}
    void close_sessions() override {
        // The null check and the reset let this run again, or with no session opened.
        if (session_ != nullptr) {
            http_session_close(session_);
            session_ = nullptr;
        }
    }

    // Opens the codec session and the TLS connection (ALPN h2); on the loop thread.
    void open(uint16_t port) {
        // The session and on_data are set up before connect(), so the first bytes from the peer
        // already have a receiver.
        loop_.run([&] {
            HttpSessionParams p;
            p.id = 1;
            p.handler = &CodecOverTls::handler;
            p.handler_arg = this;
            // 128 KiB for each stream. The 1 MiB echoed in the proxy test is eight times that, so
            // it arrives whole only because handler() reports data as consumed while it comes in.
            p.initial_stream_window = 131072;
            p.version = HTTP_CODEC_VERSION_2_0;
            session_ = http_session_open(&p);
            ASSERT_NE(session_, nullptr);
            ASSERT_EQ(http_session_send_settings(session_), 0);
            conn_.on_data = [this](const uint8_t* data, size_t length) {
                int r = http_session_input(session_, data, length);
                // Only a negative result is noted, so that a codec error shows up in dump().
                if (r < 0) {
                    events_.push_back(fmt::format("input {}", r));
                }
            };
        });
        static const uint8_t h2[] = {2, 'h', '2'};
        connect(port, h2);
    }

    // The event decides the type of the record, so each case must cast to its own; arg is the
    // fixture given in open().
    static void handler(void* arg, uint32_t event, void* record) {
        auto* self = static_cast<CodecOverTls*>(arg);
        switch (event) {
            case HTTP_EVENT_OUTPUT: {
                auto* e = static_cast<HttpOutputEvent*>(record);
                self->conn_.write(e->data, e->length);
                break;
            }
            case HTTP_EVENT_HEADERS: {
                auto* e = static_cast<HttpHeadersEvent*>(record);
                self->events_.push_back(fmt::format("headers {} {}", e->stream_id, e->headers->status));
                break;
            }
            case HTTP_EVENT_DATA: {
                auto* e = static_cast<HttpDataEvent*>(record);
                // A body may arrive in several pieces, which are joined by stream id.
                self->bodies_[e->stream_id].append(reinterpret_cast<const char*>(e->data), e->length);
                // Passed on at once: the stream's window opens again.
                http_session_data_consume(self->session_, e->stream_id, e->length);
                break;
            }
            case HTTP_EVENT_DATA_FINISHED:
                // Here the record is the stream itself, not an event struct.
                self->events_.push_back(fmt::format("finished {}", static_cast<HttpStream*>(record)->id));
                break;
            case HTTP_EVENT_STREAM_PROCESSED: {
                auto* e = static_cast<HttpStreamProcessedEvent*>(record);
                self->events_.push_back(fmt::format("processed {} {}", e->stream_id, e->error_code));
                break;
            }
            default:
                break;
        }
    }

    bool wait_on_loop(const std::function<bool()>& cond) {
        // The condition runs on the loop thread at each poll, so it can read events_ and bodies_
        // directly. The wait gives up after 30 seconds.
        return testsupport::wait_until([&] { return loop_.get<bool>(cond); }, std::chrono::seconds(30));
    }
    bool has_event(const std::string& e) {
        // Compares the whole note, so the stream id and the status or error code must both match.
        return loop_.get<bool>([&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
    }
    std::string dump() {
        return loop_.get<std::string>([&] { return fmt::format("{}", fmt::join(events_, ", ")); });
    }

public:  // loop thread only
    HttpSession* session_ = nullptr;
    std::vector<std::string> events_;
    std::map<int32_t, std::string> bodies_;
};

// Asks for an existing file and a missing one on the same session, to show that each stream gets
// its own status.
TEST_F(CodecOverTls, PlainRequestAgainstNghttpd) {
    VARDA_REQUIRE_PROGRAM("nghttpd");
    testsupport::write_file(dir_ / "index.html", "<h1>through the codec</h1>\n", 0644);
    uint16_t port = testsupport::free_port();
    testsupport::Child server({"nghttpd", "-a", "127.0.0.1", "-d", dir_.path().string(), std::to_string(port),
                               (dir_ / "key.pem").string(), (dir_ / "cert.pem").string()});
    ASSERT_TRUE(testsupport::wait_for_port(port));
    open(port);
    loop_.run([&] {
        HttpHeaders get;
        get.version = HTTP_CODEC_VERSION_2_0;
        get.method = "GET";
        get.scheme = "https";
        get.authority = fmt::format("localhost:{}", port);
        get.path = "/index.html";
        // Streams opened by a client have odd, rising ids, hence 1 and then 3. The last argument
        // ends the request with its headers, as these GETs have no body.
        ASSERT_EQ(http_session_send_headers(session_, 1, &get, true), 0);
        get.path = "/missing";
        ASSERT_EQ(http_session_send_headers(session_, 3, &get, true), 0);
    });
    // Once both streams are processed, their headers and data have been noted too, so the checks
    // below need no further waiting.
    ASSERT_TRUE(wait_on_loop([&] {
        return std::count_if(events_.begin(), events_.end(),
                             [](const auto& e) { return e.starts_with("processed"); }) == 2;
    })) << dump();
    EXPECT_TRUE(has_event("headers 1 200")) << dump();
    EXPECT_TRUE(has_event("finished 1")) << dump();
    EXPECT_TRUE(has_event("processed 1 0")) << dump();
    EXPECT_TRUE(has_event("headers 3 404")) << dump();
    EXPECT_EQ(loop_.get<std::string>([&] { return bodies_[1]; }), "<h1>through the codec</h1>\n");
}

// nghttpx (HTTP/2 proxy frontend, TLS) -> tinyproxy (HTTP/1 CONNECT, a domain filter)
// -> socat echoing every byte back.
class CodecThroughProxy : public CodecOverTls {
protected:
    void SetUp() override {
        CodecOverTls::SetUp();
        // Skipping in SetUp() also keeps the test body from running.
        if (!testsupport::have_program("nghttpx") || !testsupport::have_program("tinyproxy") ||
            !testsupport::have_program("socat")) {
            GTEST_SKIP() << "needs nghttpx, tinyproxy and socat";
        }
        echo_port_ = testsupport::free_port();
        // With fork, each connection gets its own cat, so the streams do not mix their bytes.
        echo_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork", echo_port_), "EXEC:cat"});
        uint16_t tinyproxy_port = testsupport::free_port();
        // The pattern matches blocked.example; with "FilterDefaultDeny No" hosts that match
        // nothing pass.
        testsupport::write_file(dir_ / "filter", "blocked\n", 0644);
        testsupport::write_file(dir_ / "tinyproxy.conf",
                                fmt::format("Port {}\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                            "Filter \"{}\"\nFilterDefaultDeny No\nLogLevel Warning\nMaxClients 20\n",
                                            tinyproxy_port, (dir_ / "filter").string()),
                                0644);
        tinyproxy_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()});
        proxy_port_ = testsupport::free_port();
        // Reading /dev/null as the configuration keeps the machine's own nghttpx settings out of
        // the test.
        nghttpx_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "nghttpx", "--conf=/dev/null", "--http2-proxy", fmt::format("--frontend=127.0.0.1,{}", proxy_port_),
            fmt::format("--backend=127.0.0.1,{}", tinyproxy_port), "--workers=1", "--no-ocsp",
            fmt::format("--pid-file={}", (dir_ / "nghttpx.pid").string()), "--accesslog-file=/dev/null",
            (dir_ / "key.pem").string(), (dir_ / "cert.pem").string()});
        // All three must be listening before the first CONNECT, or a missing hop would turn into
        // an error status that has nothing to do with the codec.
        ASSERT_TRUE(testsupport::wait_for_port(echo_port_));
        ASSERT_TRUE(testsupport::wait_for_port(tinyproxy_port));
        ASSERT_TRUE(testsupport::wait_for_port(proxy_port_));
    }

    void send_connect(int32_t stream_id, const std::string& authority) {
        loop_.run([&] {
            // A CONNECT carries the method and the authority but no scheme or path. The final
            // false leaves the stream open for data.
            HttpHeaders h;
            h.version = HTTP_CODEC_VERSION_2_0;
            h.method = "CONNECT";
            h.authority = authority;
            h.fields = {{"user-agent", "Mac codec-test"}};
            ASSERT_EQ(http_session_send_headers(session_, stream_id, &h, false), 0);
        });
    }

    uint16_t echo_port_ = 0;
    uint16_t proxy_port_ = 0;
    // Members are destroyed in reverse order, so the front proxy goes before the programs it
    // forwards to.
    std::unique_ptr<testsupport::Child> echo_;
    std::unique_ptr<testsupport::Child> tinyproxy_;
    std::unique_ptr<testsupport::Child> nghttpx_;
};

// Sends 1 MiB through both proxies and expects the same bytes back, then ends and resets the
// stream and checks that the codec takes no more data for it.
TEST_F(CodecThroughProxy, ConnectRelaysBytesExactlyBothWays) {
    open(proxy_port_);
    send_connect(1, fmt::format("127.0.0.1:{}", echo_port_));
    // Any event ends this wait, a codec error included; the next line checks that it was the 200.
    ASSERT_TRUE(wait_on_loop([&] { return !events_.empty(); })) << dump();
    ASSERT_TRUE(has_event("headers 1 200")) << dump();

    std::string payload(1 << 20, '\0');
    // The fixed seed gives the same bytes on each run. The cast keeps the low 8 bits of each
    // number, so zero and other non-text bytes can occur.
    std::mt19937 rng(26);
    for (auto& c : payload) {
        c = static_cast<char>(rng());
    }
    loop_.run([&] {
        // Larger than every window on the way: the codec queues and sends as they open.
        ASSERT_EQ(http_session_send_data(session_, 1, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                         false),
                  0);
    });
    // With >= surplus bytes also end the wait, and the comparison below then fails at once instead
    // of after the timeout.
    ASSERT_TRUE(wait_on_loop([&] { return bodies_[1].size() >= payload.size(); }))
        << loop_.get<size_t>([&] { return bodies_[1].size(); });
    EXPECT_TRUE(loop_.get<bool>([&] { return bodies_[1] == payload; }));

    // Our side ends (the proxies pass no half-close on), then we drop the stream.
    loop_.run([&] {
        ASSERT_EQ(http_session_send_data(session_, 1, nullptr, 0, true), 0);
        ASSERT_EQ(http_session_reset_stream(session_, 1, NGHTTP2_CANCEL), 0);
    });
    // Checked without waiting: the reset is expected to report the stream as processed with the
    // code it was given.
    EXPECT_TRUE(has_event(fmt::format("processed 1 {}", int{NGHTTP2_CANCEL}))) << dump();
    // The stream is gone after the reset, so even an empty final piece must be refused with an
    // error code.
    EXPECT_EQ(loop_.get<int>([&] { return http_session_send_data(session_, 1, nullptr, 0, true); }),
              NGHTTP2_ERR_INVALID_STREAM_STATE);
}

// Opens two tunnels on one session: refusing the first must leave the second working.
TEST_F(CodecThroughProxy, FilteredDestinationIsRefused) {
    open(proxy_port_);
    send_connect(1, "blocked.example:443");
    send_connect(3, fmt::format("127.0.0.1:{}", echo_port_));
    // Counts the header events of both streams together, as the answers may come in either order.
    ASSERT_TRUE(wait_on_loop([&] {
        return std::count_if(events_.begin(), events_.end(), [](const auto& e) { return e.starts_with("headers"); }) ==
               2;
    })) << dump();
    EXPECT_FALSE(has_event("headers 1 200")) << dump();
    EXPECT_TRUE(has_event("headers 3 200")) << dump();
    std::string first = loop_.get<std::string>([&] {
        for (const auto& e : events_) {
            if (e.starts_with("headers 1 ")) {
                return e;
            }
        }
        return std::string{};
    });
    // The prefix "headers 1 " has 10 characters, so "headers 1 403" leaves "403" to convert. Any
    // status from 400 up counts as a refusal.
    int status = std::stoi(first.substr(10));
    EXPECT_GE(status, 400) << first;
}

}  // namespace
}  // namespace hc::http
