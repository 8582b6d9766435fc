/*
 * Opens a UDP socket and an HTTP/3 client session to one peer, waits for the first datagram to
 * come back, and hands the caller the socket's descriptor, the session and that datagram. After
 * quic_connector_create and quic_connector_connect, the work is driven by socket and timer
 * callbacks on the event loop. Both outcomes go through finish: success straight from the readable
 * callback, failure from a task that fail posts. The result waits in the connector until
 * quic_connector_take_result moves it out.
 */
#include "keelway/vpn/quic_connector.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <event2/event.h>

#include "keelway/common/logger.h"
#include "keelway/common/tls_helpers.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/udp_socket.h"

namespace hc {

namespace {

const Logger g_log("QUIC_CONNECTOR");

constexpr size_t RECEIVE_BUFFER_SIZE = 65527;
constexpr const char* TIMED_OUT_TEXT = "Timed out waiting for server response";

}  // namespace

struct QuicConnector {
    UdpSocket* socket = nullptr;
    std::unique_ptr<http::Http3Client> session;
    event* timer = nullptr;
    QuicConnectorParameters parameters;
    SocketAddress peer;
    uint64_t deadline_ns = 0;
    event_loop::ScopedTaskId finish_task;
    std::array<uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
    size_t received = 0;
    VpnError error{};
    bool failed = false;
    QuicConnectorResultPtr result;

    // The posted task holds a raw pointer to this object, so it is dropped first. The session goes
    // next, while the timer and socket that its callbacks use still exist.
    ~QuicConnector() {
        finish_task.reset();
        session.reset();
        if (timer != nullptr) {
            event_free(timer);
        }
        udp_socket_destroy(socket);
    }
};

// The result owns its descriptor: whoever keeps the socket beyond the result must first set fd to
// a negative value, or it is closed here.
QuicConnectorResult::~QuicConnectorResult() {
    if (fd >= 0) {
        ::close(fd);
    }
}

void quic_connector_result_destroy(QuicConnectorResult* result) {
    delete result;
}

http::Http3Settings endpoint_quic_settings(uint64_t idle_timeout_us, uint32_t quic_version) {
    http::Http3Settings s;
    s.congestion_control = 1;
    s.max_udp_payload_size = 1350;
    s.initial_max_stream_data_bidi_local = 1024 * 1024;
    s.initial_max_stream_data_bidi_remote = 1024 * 1024;
    s.initial_max_stream_data_uni = 1024 * 1024;
    // The connection window is a hundred times the stream window of 1024 * 1024 bytes, so a
    // hundred streams can each have a full window outstanding before the connection limit holds
    // them back.
    s.initial_max_data = 100 * 1024 * 1024;
    s.initial_max_streams_bidi = 4096;
    s.initial_max_streams_uni = 3;
    s.idle_timeout_us = idle_timeout_us;
    s.max_connection_window = 100 * 1024 * 1024;
    s.max_stream_window = 1024 * 1024;
    s.quic_version = quic_version;
    return s;
}

namespace {

// Reports the outcome and lets go of the timer. The handler is copied out first and c is not
// touched after the call, so the handler may destroy the connector.
void finish(QuicConnector* c) {
    c->finish_task.release();
    if (c->timer != nullptr) {
        event_free(std::exchange(c->timer, nullptr));
    }
    QuicConnectorHandler handler = c->parameters.handler;
    if (c->failed) {
        c->session.reset();
        udp_socket_destroy(std::exchange(c->socket, nullptr));
        // The handler gets a pointer to this local copy, which stays valid even if the connector
        // goes away during the call.
        VpnError error = c->error;
        handler.func(handler.arg, QUIC_CONNECTOR_EVENT_FAILED, &error);
        return;
    }
    QuicConnectorResultPtr result{new QuicConnectorResult};
    // The exchange leaves socket null, so the destructor no longer has a socket to tear down once
    // the descriptor belongs to the result.
    result->fd = udp_socket_acquire_fd(std::exchange(c->socket, nullptr));
    result->session = std::move(c->session);
    // The session outlives the connector from here on, and its callbacks carry a pointer to the
    // connector, so they are cleared.
    result->session->set_callbacks({});
    result->datagram.assign(c->buffer.begin(), c->buffer.begin() + ptrdiff_t(c->received));
    c->result = std::move(result);
    handler.func(handler.arg, QUIC_CONNECTOR_EVENT_CONNECTED, nullptr);
}

// Only the first failure counts; it is reported from a posted task.
void fail(QuicConnector* c, int code, const char* text) {
    if (c->finish_task.has_value()) {
        return;
    }
    dbglog(g_log, "[{}] [id={}] {} ({})", c->parameters.tag, c->socket != nullptr ? udp_socket_get_id(c->socket) : -1,
           text != nullptr ? text : "", code);
    c->error = {code, text};
    c->failed = true;
    // Posted because fail can run inside a session or socket callback, for example from on_output
    // during a flush, and finish destroys both objects.
    c->finish_task = event_loop::submit(c->parameters.ev_loop, [c] { finish(c); });
}

// Whole milliseconds are kept: 1'234'567'890 ns becomes 1 s and 234'000 us. Less than a
// millisecond becomes zero, which fires on the next pass of the loop.
void arm_timer(QuicConnector* c, uint64_t delay_ns) {
    if (c->timer == nullptr) {
        return;
    }
    uint64_t ms = delay_ns / 1'000'000;
    timeval tv{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
    evtimer_add(c->timer, &tv);
}

// One timer serves both the overall deadline and the session's own expiry. The deadline is tested
// first, so a session that keeps asking for wake-ups still times out.
void on_timer(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
    auto* c = static_cast<QuicConnector*>(arg);
    if (http::quic_timestamp() >= c->deadline_ns) {
        fail(c, ETIMEDOUT, TIMED_OUT_TEXT);
        return;
    }
    if (c->session == nullptr) {
        return;
    }
    if (auto error = c->session->handle_expiry()) {
        dbglog(g_log, "[{}] {}", c->parameters.tag, error->str());
    }
    if (c->socket != nullptr && c->session != nullptr) {
        if (auto error = c->session->flush()) {
            dbglog(g_log, "[{}] {}", c->parameters.tag, error->str());
        }
    }
}

void on_socket_event(void* arg, int what, void* data) {
    auto* c = static_cast<QuicConnector*>(arg);
    switch (what) {
        case UDP_SOCKET_EVENT_PROTECT:
            c->parameters.handler.func(c->parameters.handler.arg, QUIC_CONNECTOR_EVENT_PROTECT, data);
            break;
        case UDP_SOCKET_EVENT_READABLE: {
            if (c->socket == nullptr) {
                break;
            }
            ssize_t r = udp_socket_recv(c->socket, c->buffer.data(), c->buffer.size());
            // Any datagram counts as the server's answer, an empty one included; its content is
            // not looked at here but passed on in the result.
            if (r >= 0) {
                c->received = size_t(r);
                // A failure that is already posted wins, and the datagram is then ignored.
                if (!c->finish_task.has_value()) {
                    finish(c);
                }
                break;
            }
            int e = errno;
            // A readable report may be followed by nothing to read (a datagram dropped
            // for its checksum): wait for the next one.
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
                break;
            }
            fail(c, e, strerror(e));
            break;
        }
        case UDP_SOCKET_EVENT_TIMEOUT:
            fail(c, ETIMEDOUT, "UDP socket timed out");
            break;
        default:
            break;
    }
}

http::Http3ClientCallbacks connector_callbacks(QuicConnector* connector) {
    http::Http3ClientCallbacks cbs;
    cbs.arg = connector;
    // A close with code 0 is not treated as a failure; the connector then keeps waiting for a
    // datagram or the deadline.
    cbs.on_close = [](void* arg, int code) {
        if (code != 0) {
            fail(static_cast<QuicConnector*>(arg), code, "QUIC connection closed");
        }
    };
    cbs.on_output = [](void* arg, const http::QuicNetworkPath& /*path*/, const uint8_t* data, size_t length) {
        auto* c = static_cast<QuicConnector*>(arg);
        if (c->socket == nullptr) {
            return;
        }
        VpnError error = udp_socket_write(c->socket, data, length);
        if (error.code != 0) {
            fail(c, error.code, error.text);
        }
    };
    cbs.on_expiry_update = [](void* arg, uint64_t ns) {
        auto* c = static_cast<QuicConnector*>(arg);
        uint64_t now = http::quic_timestamp();
        if (now >= c->deadline_ns) {
            fail(c, ETIMEDOUT, TIMED_OUT_TEXT);
            return;
        }
        // The wake-up is capped at the deadline: with an expiry in 5 s and 2 s left, the timer is
        // armed for 2 s.
        arm_timer(c, std::min(ns, c->deadline_ns - now));
    };
    return cbs;
}

}  // namespace

QuicConnector* quic_connector_create(const QuicConnectorParameters& parameters) {
    if (parameters.ev_loop == nullptr || parameters.handler.func == nullptr || parameters.socket_manager == nullptr) {
        return nullptr;
    }
    auto* c = new QuicConnector;
    c->parameters = parameters;
    return c;
}

// Failing to create the socket, session or timer is returned as the status, without a handler
// call, and what was built so far stays with the connector until it is destroyed. A write error
// during the first flush goes to the handler instead, through fail.
QuicConnectStatus quic_connector_connect(QuicConnector* c, QuicConnectParameters parameters) {
    UdpSocketParameters up;
    up.ev_loop = c->parameters.ev_loop;
    up.handler = {&on_socket_event, c};
    up.timeout = parameters.timeout;
    up.peer = parameters.peer != nullptr ? *parameters.peer : SocketAddress{};
    up.socket_manager = c->parameters.socket_manager;
    up.tag = c->parameters.tag;
    c->socket = udp_socket_create(up);
    if (c->socket == nullptr) {
        return {-1, "Failed to create a UDP socket"};
    }
    c->peer = up.peer;

    http::Http3Settings settings =
        endpoint_quic_settings(uint64_t(parameters.idle_timeout.count()) * 1000, parameters.quic_version);
    sockaddr_storage local{};
    socklen_t local_len = sizeof(local);
    getsockname(udp_socket_get_fd(c->socket), reinterpret_cast<sockaddr*>(&local), &local_len);
    http::QuicNetworkPath path{reinterpret_cast<const sockaddr*>(&local), uint32_t(local_len), c->peer.c_sockaddr(),
                               uint32_t(c->peer.c_socklen())};
    dbglog(g_log, "[{}] [id={}/{}] Starting QUIC handshake (profile={})...", c->parameters.tag,
           udp_socket_get_id(c->socket), c->peer.str(), tls::get_ssl_profile_name(parameters.ssl.get()));
    auto made = http::Http3Client::connect(settings, connector_callbacks(c), path, std::move(parameters.ssl));
    if (made.has_error()) {
        dbglog(g_log, "[{}] {}", c->parameters.tag, made.error()->str());
        return {-1, "Failed to create Http3Client"};
    }
    c->session = std::move(made.value());
    c->deadline_ns = http::quic_timestamp() + uint64_t(parameters.timeout.count()) * 1'000'000;
    c->timer = evtimer_new(vpn_event_loop_get_base(c->parameters.ev_loop), &on_timer, c);
    if (c->timer == nullptr) {
        return {-1, "Failed to create a timer"};
    }
    if (auto error = c->session->flush()) {
        dbglog(g_log, "[{}] {}", c->parameters.tag, error->str());
    }
    if (c->timer != nullptr) {
        timeval zero{0, 0};
        // A zero delay runs on_timer on the next pass of the loop, which handles the session's
        // expiry and flushes; after that, on_expiry_update sets the pace.
        evtimer_add(c->timer, &zero);
    }
    return {0, nullptr};
}

// Moving leaves the stored pointer empty, so a second call returns an empty result, as does a null
// connector.
QuicConnectorResultPtr quic_connector_take_result(QuicConnector* c) {
    return c != nullptr ? std::move(c->result) : QuicConnectorResultPtr{};
}

void quic_connector_destroy(QuicConnector* c) {
    delete c;
}

}  // namespace hc
