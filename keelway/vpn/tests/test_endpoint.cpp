#include "test_endpoint.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <event2/buffer.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/http/http2_session.h"
#include "keelway/net/bulk_block.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/udp_socket.h"
#include "keelway/vpn/connect_request.h"
#include "keelway/vpn/icmp_records.h"
#include "keelway/vpn/udp_frame.h"
#include "h2_test_connection.h"
#include "net_test_support.h"
#include "test_endpoint_internal.h"
#include "test_loop_listener.h"
#include "tls_test_peers.h"
#include "tls_thread.h"

namespace hc::vpn::test {
namespace {

using http::Request;
using http::Response;

constexpr uint32_t H2_NO_ERROR = 0;
constexpr uint32_t H2_CONNECT_ERROR = 10;
// A target's bytes queued on its stream beyond which the target is not read until the
// queue is below the low mark: a fast target would otherwise be held in memory whole.
constexpr size_t TARGET_QUEUE_HIGH = 2u << 20;
constexpr size_t TARGET_QUEUE_LOW = 1u << 20;

int select_alpn(SSL* /*ssl*/, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len, void* arg) {
    const auto* wanted = static_cast<const std::string*>(arg);
    // The selection must point into the client's list, which outlives the callback.
    for (unsigned at = 0; at < in_len;) {
        unsigned len = in[at];
        if (at + 1 + len > in_len) {
            break;
        }
        if (std::string_view(reinterpret_cast<const char*>(in + at + 1), len) == *wanted) {
            *out = in + at + 1;
            *out_len = uint8_t(len);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + len;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

namespace detail {

std::optional<uint32_t> parse_number(std::string_view text) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// "host:port", "[v6]:port" or a bare name.
std::pair<std::string, uint16_t> split_authority(std::string_view authority) {
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return {std::string(authority), 0};
        }
        std::string host(authority.substr(1, close - 1));
        std::string_view rest = authority.substr(close + 1);
        auto port = rest.starts_with(':') ? parse_number(rest.substr(1)) : std::nullopt;
        return {host, uint16_t(port.value_or(0))};
    }
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        return {std::string(authority), 0};
    }
    auto port = parse_number(authority.substr(colon + 1));
    return {std::string(authority.substr(0, colon)), uint16_t(port.value_or(0))};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<StatusTarget> parse_status_target(std::string_view host) {
    if (!host.starts_with("status-")) {
        return std::nullopt;
    }
    std::string_view rest = host.substr(7);
    size_t dash = rest.find('-');
    auto code = parse_number(rest.substr(0, dash));
    if (!code.has_value()) {
        return std::nullopt;
    }
    StatusTarget target{*code, {}};
    if (dash != std::string_view::npos) {
        std::string_view extra = rest.substr(dash + 1);
        if (extra == "v") {
            target.fields.emplace_back("x-halcove-vpn-error", "refused");
        } else if (extra.starts_with('w')) {
            target.fields.emplace_back("x-warning", std::string(extra.substr(1)));
        }
    }
    return target;
}

// A magic authority ("<what>.test"): the answer it decides, none for an ordinary host.
static std::optional<ConnectAnswer> answer_magic(std::string_view host) {
    if (!host.ends_with(".test")) {
        return std::nullopt;
    }
    host.remove_suffix(5);
    if (host == "close") {
        return ConnectAnswer{ConnectAnswer::SILENCE};
    }
    if (host.starts_with("goaway-")) {
        if (auto code = parse_number(host.substr(7))) {
            return ConnectAnswer{ConnectAnswer::GOAWAY, 0, {}, *code};
        }
    }
    if (host.starts_with("rst-")) {
        if (auto code = parse_number(host.substr(4))) {
            return ConnectAnswer{ConnectAnswer::RESET, 200, {}, *code};
        }
    }
    if (auto status = parse_status_target(host)) {
        return ConnectAnswer{ConnectAnswer::RESPOND, status->status, std::move(status->fields)};
    }
    return std::nullopt;
}

ConnectAnswer answer_request(const TestEndpointOptions& options, std::string_view expected_credentials,
                             const http::Request& request, size_t& connect_count,
                             const std::function<bool(const SocketAddress&)>& target_allowed) {
    if (request.method() != "CONNECT") {
        return {ConnectAnswer::RESPOND, 405};
    }
    ++connect_count;
    std::string_view auth = request.headers().get("proxy-authorization");
    bool authorized = auth.starts_with("Basic ") && constant_time_equal(auth.substr(6), expected_credentials);
    if (!authorized || connect_count == options.auth_fail_stream) {
        return {ConnectAnswer::RESPOND, 407};
    }
    auto [host, port] = split_authority(request.authority());
    if (host == HEALTH_CHECK_PSEUDO_HOST) {
        return {ConnectAnswer::HEALTH_CHECK, 200};
    }
    if (host == UDP_STREAM_PSEUDO_HOST) {
        return {ConnectAnswer::UDP, 200};
    }
    if (host == ICMP_STREAM_PSEUDO_HOST) {
        return {ConnectAnswer::ICMP, 200};
    }
    if (std::optional<ConnectAnswer> magic = answer_magic(host)) {
        return std::move(*magic);
    }
    SocketAddress target = resolve_target(options, host, port);
    if (!target.valid() || !target_allowed(target)) {
        return {ConnectAnswer::RESPOND, 502, {{"x-warning", "301"}}};
    }
    ConnectAnswer relay{ConnectAnswer::RELAY};
    relay.target = target;
    return relay;
}

TcpSocket* connect_target(const SocketAddress& target, VpnEventLoop* loop, SocketManager* manager,
                          SocketHandler handler, const char* tag) {
    TcpSocketParameters p;
    p.ev_loop = loop;
    p.handler = handler;
    p.socket_manager = manager;
    p.tag = tag;
    TcpSocket* socket = tcp_socket_create(p);
    if (socket == nullptr) {
        return nullptr;
    }
    TcpSocketConnectParameters cp;
    cp.peer = &target;
    if (tcp_socket_connect(socket, cp).code != 0) {
        tcp_socket_destroy(socket);
        return nullptr;
    }
    return socket;
}

SocketAddress resolve_target(const TestEndpointOptions& options, const std::string& host, uint16_t port) {
    auto it = options.hosts.find(host);
    if (it == options.hosts.end()) {
        return SocketAddress(host, port);
    }
    SocketAddress target = it->second;
    target.set_port(port);
    return target;
}

void take_udp_frames(std::string& input, const std::function<void(const UdpRequestFrame&)>& on_frame) {
    while (input.size() >= 4) {
        const auto* p = reinterpret_cast<const uint8_t*>(input.data());
        uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (input.size() < size_t(length) + 4) {
            return;
        }
        auto frame = decode_udp_request_frame({p, size_t(length) + 4});
        if (frame.has_value()) {
            on_frame(*frame);
        }
        input.erase(0, size_t(length) + 4);
    }
}

std::optional<IcmpEchoReply> answer_icmp(const IcmpEchoRequest& request, EndpointIcmpAnswer answer,
                                         const std::vector<SocketAddress>& allowed_targets) {
    IcmpEchoReply reply{request.peer, request.id, request.seqno, 0, 0};
    bool v4 = request.peer.is_ipv4();
    switch (answer) {
        case EndpointIcmpAnswer::ECHO_REPLY:
            if (!request.peer.is_loopback() &&
                std::none_of(allowed_targets.begin(), allowed_targets.end(), [&](const SocketAddress& target) {
                    return target.host_str() == request.peer.host_str();
                })) {
                return std::nullopt;
            }
            reply.type = v4 ? 0 : 129;
            break;
        case EndpointIcmpAnswer::TIME_EXCEEDED:
            reply.type = v4 ? 11 : 3;
            reply.code = 0;
            break;
        case EndpointIcmpAnswer::UNREACHABLE:
            reply.type = v4 ? 3 : 1;
            reply.code = v4 ? 1 : 3;
            break;
        case EndpointIcmpAnswer::NONE:
            return std::nullopt;
    }
    return reply;
}

}  // namespace detail

using namespace detail;

struct EndpointConnection;
struct EndpointStream;

struct TestEndpoint::Impl : hc::test::LoopListener {
    const TestEndpointOptions& options;
    std::string expected_credentials;
    std::atomic<size_t> streams{0};
    mutable std::mutex ids_mutex;
    std::vector<uint32_t> stream_ids;
    std::vector<std::pair<uint32_t, uint32_t>> stream_closes;
    hc::test::TestCert ca;
    hc::test::TestCert leaf;
    bssl::UniquePtr<SSL_CTX> ctx;
    bool read_stalled = false;
    std::unordered_map<EndpointConnection*, std::unique_ptr<EndpointConnection>> connections;
    // With options.tls_thread: each connection's TLS thread (made on the loop, joined at the stop).
    std::vector<std::unique_ptr<TlsThread>> tls_threads;
    std::unique_ptr<Http3Side> h3;

    explicit Impl(const TestEndpointOptions& o);
    void accept(int fd);
    // Streams (with their sockets) are destroyed from the loop, never inside one of
    // their sockets' callbacks; until then their sockets' events are ignored.
    void retire(std::unique_ptr<EndpointStream> stream);
    void close_later(EndpointConnection* c) {
        event_loop::submit(loop->get(), [this, c] { connections.erase(c); }).release();
    }
    bool target_allowed(const SocketAddress& address) const {
        if (address.is_loopback()) {
            return true;
        }
        for (const SocketAddress& allowed : options.allowed_targets) {
            SocketAddress a = allowed;
            a.set_port(address.port());
            if (a == address) {
                return true;
            }
        }
        return false;
    }
};

// One stream of a connection; its target's bytes submitted and not sent yet count
// against the target, which is not read while they fill the queue.
struct EndpointStream : RelayStream<EndpointStream> {
    EndpointConnection* owner = nullptr;
    uint32_t id = 0;
    size_t queued = 0;  // the target's bytes submitted on the stream and not sent yet
};
using UdpPeer = RelayUdpPeer<EndpointStream>;

// The socket is the client's; with options.tls_thread there is none and the plaintext goes
// to and from the connection's TLS thread.
struct EndpointConnection : http::test::H2TestConnection<EndpointConnection, TestEndpoint::Impl> {
    TlsThread* tls = nullptr;        // with options.tls_thread
    std::vector<uint8_t> plain;      // what the TLS thread handed over last
    std::vector<uint8_t> plain_out;  // the session's frames for the TLS thread, handed over per flush
    bool silent = false;             // the session's last frames are dropped, not sent
    // A target's bytes on their way to the session: the blocks its socket read them into,
    // by reference (the session moves the chains on and sends from them).
    evbuffer* target_bytes = evbuffer_new();
    std::unordered_map<uint32_t, std::unique_ptr<EndpointStream>> streams;
    size_t connect_count = 0;

    EndpointConnection() = default;
    EndpointConnection(const EndpointConnection&) = delete;
    EndpointConnection& operator=(const EndpointConnection&) = delete;
    ~EndpointConnection() {
        drop_streams();
        session.reset();  // its GOAWAY goes out before the socket closes
        if (tls != nullptr) {
            tls->send_plain(plain_out);
            tls->close_plain();
        }
        tcp_socket_destroy(socket);
        if (target_bytes != nullptr) {
            evbuffer_free(target_bytes);
        }
    }
    void drop_streams() {
        for (auto& [id, stream] : streams) {
            owner->retire(std::move(stream));
        }
        streams.clear();
    }

    // The session's frames go straight into the socket's output, which leaves after the poll,
    // or, gathered, to the TLS thread at the end of the flush.
    void output(const uint8_t* data, size_t length) {
        if (silent) {
            return;
        }
        if (tls != nullptr) {
            plain_out.insert(plain_out.end(), data, data + length);
        } else if (socket != nullptr) {
            (void)tcp_socket_write(socket, data, length);
        }
    }
    void submit_target_bytes(uint32_t id, std::span<const uint8_t> bytes, bool fin) {
        if (target_bytes != nullptr && bulk_add(target_bytes, bytes.data(), bytes.size())) {
            (void)session->submit_body_chains(id, target_bytes, fin);
            return;
        }
        if (target_bytes != nullptr) {
            evbuffer_drain(target_bytes, evbuffer_get_length(target_bytes));
        }
        (void)session->submit_body(id, bytes, fin);  // copied instead
    }
    // What the TLS thread has from the client, and its end.
    void read_plain() {
        bool ended = tls->take_plain(plain);
        input(plain.data(), plain.size());
        if (ended) {
            close();
        }
        flush();
    }
    void flush() {
        if (session != nullptr && session->flush() != nullptr) {
            close();
        }
        if (tls != nullptr) {
            tls->send_plain(plain_out);
        }
    }
    void goaway(uint32_t code) {
        if (session != nullptr && !closing) {
            session->set_goaway_error(code);
            drop_streams();
            session.reset();
            close();
        }
    }

    void begin() {
        http::Http2Settings settings;
        settings.initial_window_size = TEST_ENDPOINT_STREAM_WINDOW;
        settings.data_by_reference = true;  // output gathers the frames anyway
        start_session(settings);
    }

    // Runs fn once the answer head may go out: at once, or after the head delay (when the
    // connection still exists then).
    template <typename F>
    void after_head_delay(F fn) {
        auto delay = uint32_t(owner->options.head_delay.count());
        if (delay == 0) {
            fn(*this);
            return;
        }
        TestEndpoint::Impl* impl = owner;
        EndpointConnection* self = this;
        event_loop::schedule(
            impl->loop->get(),
            [impl, self, fn = std::move(fn)]() mutable {
                if (impl->connections.contains(self) && self->session != nullptr && !self->closing) {
                    fn(*self);
                    self->flush();
                }
            },
            delay)
            .release();
    }

    void respond(uint32_t id, int status, std::vector<std::pair<std::string, std::string>> fields, bool eof) {
        after_head_delay([id, status, fields = std::move(fields), eof](EndpointConnection& c) mutable {
            c.respond_now(id, status, std::move(fields), eof);
        });
    }

    void respond_now(uint32_t id, int status, std::vector<std::pair<std::string, std::string>> fields, bool eof) {
        Response response(http::HTTP_2_0, status);
        for (auto& [name, value] : fields) {
            response.headers().put(std::move(name), std::move(value));
        }
        (void)session->submit_response(id, response, eof);
    }

    void on_request(uint32_t id, const Request& request) {
        ++owner->streams;
        {
            std::scoped_lock lock(owner->ids_mutex);
            owner->stream_ids.push_back(id);
        }
        ConnectAnswer answer =
            answer_request(owner->options, owner->expected_credentials, request, connect_count,
                           [impl = owner](const SocketAddress& address) { return impl->target_allowed(address); });
        auto stream = std::make_unique<EndpointStream>();
        stream->owner = this;
        stream->id = id;
        switch (answer.kind) {
            case ConnectAnswer::RESPOND:
                respond(id, int(answer.status), std::move(answer.fields), true);
                return;
            case ConnectAnswer::HEALTH_CHECK:
                if (owner->options.answer_health_check) {
                    respond(id, 200, {}, owner->options.end_health_check);
                }
                stream->kind = EndpointStream::CHECK;
                break;
            case ConnectAnswer::UDP:
            case ConnectAnswer::ICMP:
                stream->kind = answer.kind == ConnectAnswer::UDP ? EndpointStream::UDP : EndpointStream::ICMP;
                respond(id, 200, {}, false);
                break;
            case ConnectAnswer::SILENCE:
                later([](EndpointConnection& c) {
                    if (c.socket != nullptr) {
                        tcp_socket_set_rst(c.socket, true);
                    }
                    if (c.tls != nullptr) {
                        c.tls->set_abortive();
                    }
                    c.drop_streams();
                    c.silent = true;
                    c.session.reset();
                    c.close();
                });
                return;
            case ConnectAnswer::GOAWAY:
                later([code = answer.code](EndpointConnection& c) { c.goaway(code); });
                return;
            case ConnectAnswer::RESET:
                respond(id, 200, {}, false);
                (void)session->reset_stream(id, answer.code);
                return;
            case ConnectAnswer::RELAY:
                stream->target =
                    connect_target(answer.target, owner->loop->get(), owner->manager,
                                   {&EndpointConnection::on_target_event, stream.get()}, "test-endpoint-target");
                if (stream->target == nullptr) {
                    respond(id, 502, {{"x-halcove-vpn-error", "connect failed"}}, true);
                    return;
                }
                break;
        }
        streams.emplace(id, std::move(stream));
    }

    // Runs fn from the loop, outside the session's own callbacks, unless the
    // connection is gone by then.
    template <typename F>
    void later(F fn) {
        TestEndpoint::Impl* impl = owner;
        EndpointConnection* self = this;
        event_loop::submit(impl->loop->get(), [impl, self, fn] {
            if (impl->connections.contains(self)) {
                fn(*self);
            }
        }).release();
    }

    EndpointStream* find(uint32_t id) {
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second.get();
    }

    // Consuming a stream consumes the connection's window as well.
    void credit(uint32_t id, size_t length) { (void)session->consume_stream(id, length); }

    void on_body(uint32_t id, const uint8_t* data, size_t length) {
        EndpointStream* s = find(id);
        if (s == nullptr) {
            (void)session->consume_connection(length);
            return;
        }
        switch (s->kind) {
            case EndpointStream::TCP:
                s->take_client_bytes(owner->read_stalled, data, length);
                break;
            case EndpointStream::UDP:
                s->udp_input.append(reinterpret_cast<const char*>(data), length);
                credit(id, length);
                udp_frames(*s);
                break;
            case EndpointStream::ICMP:
                s->icmp_input.append(reinterpret_cast<const char*>(data), length);
                credit(id, length);
                answer_icmp_records(s->icmp_input, owner->options, [&](std::span<const uint8_t> record) {
                    (void)session->submit_body(id, record, false);
                });
                break;
            case EndpointStream::CHECK:
                credit(id, length);
                break;
        }
    }

    void on_data_sent(uint32_t id, size_t length) {
        EndpointStream* s = find(id);
        if (s == nullptr || s->kind != EndpointStream::TCP) {
            return;
        }
        s->queued -= std::min(length, s->queued);
        if (s->target_paused && s->queued < TARGET_QUEUE_LOW) {
            s->target_paused = false;
            tcp_socket_set_read_enabled(s->target, true);
        }
    }

    void on_stream_finished(uint32_t id) {
        EndpointStream* s = find(id);
        if (s == nullptr) {
            return;
        }
        if (s->on_client_finished()) {
            (void)session->submit_body(id, {}, true);
        }
    }

    void on_stream_closed(uint32_t id, uint32_t code) {
        {
            std::scoped_lock lock(owner->ids_mutex);
            owner->stream_closes.emplace_back(id, code);
        }
        auto it = streams.find(id);
        if (it == streams.end()) {
            return;
        }
        it->second->on_closed(code != H2_NO_ERROR);
        owner->retire(std::move(it->second));
        streams.erase(it);
    }

    static void on_target_event(void* arg, int what, void* data) {
        auto* s = static_cast<EndpointStream*>(arg);
        if (s->dead) {
            return;
        }
        EndpointConnection* c = s->owner;
        switch (what) {
            case TCP_SOCKET_EVENT_CONNECTED:
                // The target's bytes follow the head, so the relay starts with it.
                c->after_head_delay([id = s->id](EndpointConnection& conn) {
                    EndpointStream* stream = conn.find(id);
                    if (stream == nullptr) {
                        return;
                    }
                    conn.respond_now(id, 200, {}, false);
                    stream->start_relay(conn.owner->read_stalled);
                });
                break;
            case TCP_SOCKET_EVENT_READABLE:
                s->read_target(
                    [&](std::span<const uint8_t> bytes, bool fin) { c->submit_target_bytes(s->id, bytes, fin); },
                    [&](size_t submitted) {
                        s->queued += submitted;
                        return s->queued >= TARGET_QUEUE_HIGH;
                    });
                break;
            case TCP_SOCKET_EVENT_SENT:
                c->credit(s->id, *static_cast<size_t*>(data));
                break;
            case TCP_SOCKET_EVENT_ERROR:
                if (!s->target_connected) {
                    c->respond(s->id, 502, {{"x-halcove-vpn-error", "connection refused"}}, true);
                } else {
                    (void)c->session->reset_stream(s->id, H2_CONNECT_ERROR);
                }
                break;
            default:
                break;
        }
        c->flush();
    }

    void udp_frames(EndpointStream& s) {
        take_udp_frames(s.udp_input, [&](const UdpRequestFrame& frame) {
            if (owner->target_allowed(frame.remote)) {
                udp_send(s, frame);
            }
        });
    }

    void udp_send(EndpointStream& s, const UdpRequestFrame& frame) {
        send_udp_payload<UdpPeer>(s, frame, owner->loop->get(), owner->manager, &EndpointConnection::on_udp_event,
                                  "test-endpoint-udp");
    }

    static void on_udp_event(void* arg, int what, void* /*data*/) {
        auto* peer = static_cast<UdpPeer*>(arg);
        if (what != UDP_SOCKET_EVENT_READABLE || peer->stream->dead) {
            return;
        }
        EndpointConnection* c = peer->stream->owner;
        read_udp_replies(*peer, [&](std::span<const uint8_t> frame) {
            (void)c->session->submit_body(peer->stream->id, frame, false);
        });
        c->flush();
    }
};

void TestEndpoint::Impl::retire(std::unique_ptr<EndpointStream> stream) {
    if (stream == nullptr) {
        return;
    }
    stream->dead = true;
    EndpointStream* raw = stream.release();
    event_loop::submit(loop->get(), [raw] { delete raw; }).release();
}

TestEndpoint::Impl::Impl(const TestEndpointOptions& o)
    : options(o), expected_credentials(encode_basic_credentials(o.username, o.password)) {
    ca = hc::test::make_cert("Keelway Test Endpoint CA");
    std::string name = options.cert == EndpointCert::WRONG_HOST ? "other.test" : options.host;
    leaf = hc::test::make_cert(name, &ca, "DNS:" + name);
    if (options.cert == EndpointCert::EXPIRED || options.cert == EndpointCert::NOT_YET_VALID) {
        bool expired = options.cert == EndpointCert::EXPIRED;
        X509_gmtime_adj(X509_getm_notBefore(leaf.cert.get()), expired ? -2 * 86400 : 86400);
        X509_gmtime_adj(X509_getm_notAfter(leaf.cert.get()), expired ? -86400 : 2 * 86400);
        X509_sign(leaf.cert.get(), ca.key.get(), EVP_sha256());
    }
    ctx = hc::test::make_server_ctx(leaf, &select_alpn, const_cast<std::string*>(&options.alpn));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_add1_chain_cert(ctx.get(), ca.cert.get());
}

void TestEndpoint::Impl::accept(int fd) {
    if (!options.tls_thread) {
        if (EndpointConnection* c = adopt_connection<EndpointConnection>(fd, this, connections, "test-endpoint")) {
            accept_tls_or_close(c, ctx.get());
        }
        return;
    }
    std::erase_if(tls_threads, [](const std::unique_ptr<TlsThread>& t) { return t->done(); });
    auto made = std::make_unique<EndpointConnection>();
    made->owner = this;
    EndpointConnection* c = made.get();
    connections.emplace(c, std::move(made));
    // A wake-up meant for a connection that has gone by then is dropped.
    tls_threads.push_back(std::make_unique<TlsThread>(ctx.get(), fd, [this, c] {
        event_loop::submit(loop->get(), [this, c] {
            if (connections.contains(c)) {
                c->read_plain();
            }
        }).release();
    }));
    // The session starts at once, the handshake runs on the thread.
    c->tls = tls_threads.back().get();
    c->begin();
}

TestEndpoint::TestEndpoint(TestEndpointOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}

TestEndpoint::~TestEndpoint() {
    stop();
}

bool TestEndpoint::start(uint16_t port) {
    Impl* impl = impl_.get();
    uint16_t chosen = impl->start_listening(port, [impl](int fd) { impl->accept(fd); });
    if (chosen == 0) {
        return false;
    }
    port_ = chosen;
    if (options_.http3) {
        impl->loop->run([impl] {
            Http3SideContext context;
            context.loop = impl->loop->get();
            context.manager = impl->manager;
            context.options = &impl->options;
            context.expected_credentials = impl->expected_credentials;
            context.cert = impl->leaf.cert.get();
            context.key = impl->leaf.key.get();
            context.chain = impl->ca.cert.get();
            context.record_stream = [impl](uint64_t id) {
                ++impl->streams;
                std::scoped_lock lock(impl->ids_mutex);
                impl->stream_ids.push_back(uint32_t(id));
            };
            context.target_allowed = [impl](const SocketAddress& address) { return impl->target_allowed(address); };
            context.read_stalled = &impl->read_stalled;
            impl->h3 = make_http3_side(std::move(context), 0);
        });
        if (impl->h3 == nullptr) {
            stop();
            return false;
        }
        http3_port_ = impl->h3->port();
    }
    return true;
}

void TestEndpoint::stop() {
    impl_->stop_listening([this] {
        impl_->h3.reset();
        impl_->connections.clear();
    });
    // Each thread ends once its plaintext end has closed with its connection.
    impl_->tls_threads.clear();
}

SocketAddress TestEndpoint::http3_address() const {
    return SocketAddress("127.0.0.1", http3_port_);
}

Http3Record TestEndpoint::http3_record() const {
    Http3Record record;
    if (impl_->loop != nullptr) {
        impl_->loop->run([&] {
            if (impl_->h3 != nullptr) {
                record = impl_->h3->record();
            }
        });
    }
    return record;
}

void TestEndpoint::close_http3(uint64_t code) {
    if (impl_->loop == nullptr) {
        return;
    }
    impl_->loop->run([&] {
        if (impl_->h3 != nullptr) {
            impl_->h3->close_connections(code);
        }
    });
}

SocketAddress TestEndpoint::address() const {
    return SocketAddress("127.0.0.1", port_);
}

X509* TestEndpoint::ca_cert() const {
    return impl_->ca.cert.get();
}

std::vector<uint32_t> TestEndpoint::stream_ids() const {
    std::scoped_lock lock(impl_->ids_mutex);
    return impl_->stream_ids;
}

std::vector<std::pair<uint32_t, uint32_t>> TestEndpoint::stream_closes() const {
    std::scoped_lock lock(impl_->ids_mutex);
    return impl_->stream_closes;
}

size_t TestEndpoint::streams() const {
    return impl_->streams.load();
}

void TestEndpoint::set_read_stalled(bool stalled) {
    if (impl_->loop == nullptr) {
        return;
    }
    impl_->loop->run([&] {
        impl_->read_stalled = stalled;
        if (!stalled) {
            for (auto& [raw, c] : impl_->connections) {
                for (auto& [id, s] : c->streams) {
                    if (s->kind == EndpointStream::TCP) {
                        s->release_held(impl_->read_stalled);
                    }
                }
                c->flush();
            }
            if (impl_->h3 != nullptr) {
                impl_->h3->release_held();
            }
        }
    });
}

void TestEndpoint::send_goaway(uint32_t code) {
    if (impl_->loop == nullptr) {
        return;
    }
    impl_->loop->run([&] {
        for (auto& [raw, c] : impl_->connections) {
            c->goaway(code);
        }
    });
}

}  // namespace hc::vpn::test
