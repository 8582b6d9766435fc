// The HTTP/3 side of the test endpoint: the tests' datagram dispatcher turned by the
// endpoint's event loop (a read event on its socket, a timer for the sessions'
// deadlines), with the same CONNECT answers as the HTTP/2 side and a record of what
// the clients sent. The TCP relays to the targets run on a loop thread of their own,
// so that a busy endpoint's QUIC thread spends itself on the sessions: the two threads
// trade messages (bytes, ends, credit) in order.
#include <event2/event.h>
#include <nghttp3/nghttp3.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/tcp_socket.h"
#include "keelway/net/udp_socket.h"
#include "keelway/vpn/connect_request.h"
#include "keelway/vpn/quic_connector.h"
#include "net_test_support.h"
#include "quic_dispatcher.h"
#include "test_endpoint_internal.h"

namespace hc::vpn::test::detail {
namespace {

using hc::test::QuicDispatcher;
using hc::test::ServerConnection;

constexpr uint64_t H3_NO_ERROR = NGHTTP3_H3_NO_ERROR;
constexpr uint64_t H3_CONNECT_ERROR = NGHTTP3_H3_CONNECT_ERROR;

// Target bytes read and not yet submitted, on their way to the QUIC thread, at most this
// much per relay: the relay stops reading its target until the QUIC side took some.
constexpr size_t RELAY_IN_FLIGHT = 512 * 1024;
// The client's bytes for a target go to the relay thread together, once a read pass ends or
// when this many wait, not frame by frame.
constexpr size_t CLIENT_BYTES_BATCH = 64 * 1024;
// Beyond a batch, room for the frame that completes it.
constexpr size_t OUTGOING_SLACK = 4 * 1024;
// The client's credit for bytes handed to the relay returns at once while the relay has no
// more than this not yet written to its target, else as the target takes them: the thread
// hop does not lengthen the client's credit loop, and a target that stops reading still
// stops the client.
constexpr size_t RELAY_UNSENT_CREDIT = 1024 * 1024;

class Side;

// A relay's target bytes, or its end, on their way to the stream.
struct TargetBytes {
    std::vector<uint8_t> bytes;
    bool fin = false;
};

struct H3Stream : RelayStream<H3Stream> {
    Side* side = nullptr;
    ServerConnection* conn = nullptr;
    uint64_t id = 0;
    // A TCP relay's target lives on the relay thread, known there by this key; its bytes
    // wait here while the client side has no room.
    uint64_t key = 0;
    std::deque<TargetBytes> queued;
    std::vector<uint8_t> outgoing;  // the client's bytes not yet handed to the relay
    size_t unsent = 0;              // handed to the relay, not yet written to the target
    size_t prepaid = 0;             // of those, bytes whose credit returned at once
};
using H3UdpPeer = RelayUdpPeer<H3Stream>;

// The relay thread's half of a TCP relay: the target's socket and the client's held bytes.
struct RelayLoop;
struct RelayTarget : RelayStream<RelayTarget> {
    Side* side = nullptr;
    RelayLoop* relay = nullptr;
    uint64_t key = 0;
    size_t in_flight = 0;  // read and not yet taken by the QUIC side
};

// The loop thread of the TCP relays with its socket manager; everything of it, the
// targets too, is used on that thread only.
struct RelayLoop {
    hc::test::LoopThread loop;
    SocketManager* manager = nullptr;
    std::map<uint64_t, std::unique_ptr<RelayTarget>> targets;
    bool stalled = false;  // the client side's last word on whether reads are stalled

    RelayLoop() {
        loop.run([this] { manager = socket_manager_create(); });
    }
    ~RelayLoop() {
        loop.run([this] { targets.clear(); });
        loop.run([] {});  // retired sockets go before their manager
        loop.run([this] { socket_manager_destroy(manager); });
    }
    RelayLoop(const RelayLoop&) = delete;
    RelayLoop& operator=(const RelayLoop&) = delete;

    RelayTarget* find(uint64_t key) {
        auto it = targets.find(key);
        return it == targets.end() ? nullptr : it->second.get();
    }
};

class Side final : public Http3Side {
public:
    explicit Side(Http3SideContext context) : context_(std::move(context)) {}
    ~Side() override {
        relay_.reset();
        if (read_event_ != nullptr) {
            event_free(read_event_);
        }
        if (timer_ != nullptr) {
            event_free(timer_);
        }
        streams_.clear();
        dispatcher_.reset();
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    bool start(uint16_t port) {
        QuicDispatcher::Options options;
        options.settings = endpoint_quic_settings(uint64_t(context_.options->http3_idle_timeout.count()) * 1000, 0);
        options.settings.initial_max_streams_bidi = context_.options->http3_max_streams_bidi;
        options.retry = context_.options->http3_retry;
        options.port = port;
        options.cert = context_.cert;
        options.key = context_.key;
        options.chain = context_.chain;
        options.handler.on_request = [this](ServerConnection& c, uint64_t id, const http::Request& r) {
            on_request(c, id, r);
        };
        options.handler.on_body = [this](ServerConnection& c, uint64_t id, const uint8_t* data, size_t length) {
            on_body(c, id, data, length);
        };
        options.handler.on_stream_finished = [this](ServerConnection& c, uint64_t id) { on_finished(c, id); };
        options.handler.on_stream_closed = [this](ServerConnection& c, uint64_t id, uint32_t code) {
            on_closed(c, id, code);
        };
        options.handler.on_data_acked = [this](ServerConnection& /*c*/, uint64_t /*id*/) { resume_targets(); };
        // A connection that closed (the client's CONNECTION_CLOSE, an idle timeout, a
        // failure or our own close) goes after its draining period: its open streams are
        // reported closed, which resets their targets.
        options.release_closed = true;
        options.handler.on_released = [this](ServerConnection& c) { connect_counts_.erase(&c); };
        options.send_thread = true;
        relay_ = std::make_unique<RelayLoop>();
        dispatcher_ = std::make_unique<QuicDispatcher>(std::move(options));
        if (dispatcher_->port() == 0) {
            return false;
        }
        event_base* base = vpn_event_loop_get_base(context_.loop);
        read_event_ = event_new(base, dispatcher_->fd(), EV_READ | EV_PERSIST, &Side::on_readable, this);
        timer_ = evtimer_new(base, &Side::on_timer, this);
        return read_event_ != nullptr && timer_ != nullptr && event_add(read_event_, nullptr) == 0;
    }

    uint16_t port() const override { return dispatcher_->port(); }
    Http3Record record() const override { return record_; }

    void close_connections(uint64_t code) override {
        for (auto& c : dispatcher_->connections()) {
            close_connection(*c, code);
        }
    }

    void release_held() override {
        for (auto& [key, s] : streams_) {
            if (s->kind == H3Stream::TCP) {
                to_relay(s->key, [stalled = *context_.read_stalled](RelayLoop& r, RelayTarget& t) {
                    r.stalled = stalled;
                    t.release_held(stalled);
                });
            }
        }
    }

private:
    using Key = std::pair<ServerConnection*, uint64_t>;

    static void on_readable(evutil_socket_t /*fd*/, short /*what*/, void* arg) { static_cast<Side*>(arg)->pump(); }
    static void on_timer(evutil_socket_t /*fd*/, short /*what*/, void* arg) { static_cast<Side*>(arg)->pump(); }

    void pump() {
        dispatcher_->process();
        hand_waiting_client_bytes();
        resume_targets();
        rearm();
    }

    void rearm() {
        uint64_t deadline = dispatcher_->deadline_ns();
        if (deadline == 0) {
            return;
        }
        uint64_t now = http::quic_timestamp();
        uint64_t us = deadline > now ? (deadline - now) / 1000 + 1000 : 0;
        timeval tv{time_t(us / 1'000'000), suseconds_t(us % 1'000'000)};
        evtimer_add(timer_, &tv);
    }

    void flush(ServerConnection& c) {
        dispatcher_->flush(c);
        rearm();
    }

    void close_connection(ServerConnection& c, uint64_t code) {
        if (c.session == nullptr || c.closed) {
            return;
        }
        c.session->set_close_error(int(code), "");
        c.session->close_connection();
        c.closed = true;
        flush(c);  // times its release
    }

    // A connection known to this side is still there (it had a request and is not released).
    bool known(ServerConnection* c) const { return connect_counts_.contains(c); }

    // Runs fn from the loop, outside the sessions' callbacks, unless this side is gone
    // by then.
    template <typename F>
    void later(F fn) {
        std::weak_ptr<bool> alive = alive_;
        event_loop::submit(context_.loop, [alive, fn = std::move(fn)]() mutable {
            if (!alive.expired()) {
                fn();
            }
        }).release();
    }

    void respond(ServerConnection& c, uint64_t id, uint32_t status, Fields fields, bool eof) {
        http::Response response(http::HTTP_3_0, status);
        for (auto& [name, value] : fields) {
            response.headers().put(std::move(name), std::move(value));
        }
        (void)c.session->submit_response(id, response, eof);
    }

    H3Stream* find(ServerConnection& c, uint64_t id) {
        auto it = streams_.find({&c, id});
        return it == streams_.end() ? nullptr : it->second.get();
    }

    // Runs fn(relay, target) on the relay thread, unless the target is gone by then.
    template <typename F>
    void to_relay(uint64_t key, F fn) {
        RelayLoop* relay = relay_.get();
        event_loop::submit(relay->loop.get(), [relay, key, fn = std::move(fn)]() mutable {
            if (RelayTarget* t = relay->find(key)) {
                fn(*relay, *t);
            }
        }).release();
    }

    // Runs fn(stream) on the QUIC thread, from the relay thread, unless this side, the
    // stream or its connection is gone by then.
    template <typename F>
    void to_stream(uint64_t key, F fn) {
        std::weak_ptr<bool> alive = alive_;
        event_loop::submit(context_.loop, [this, alive, key, fn = std::move(fn)]() mutable {
            if (alive.expired()) {
                return;
            }
            auto it = by_key_.find(key);
            if (it == by_key_.end()) {
                return;
            }
            H3Stream* s = find(*it->second.first, it->second.second);
            if (s == nullptr || s->conn->session == nullptr || s->conn->closed) {
                return;
            }
            fn(*s);
            flush(*s->conn);
        }).release();
    }

    void open_relay(H3Stream& s, const SocketAddress& target) {
        s.key = ++last_key_;
        by_key_[s.key] = {s.conn, s.id};
        RelayLoop* relay = relay_.get();
        event_loop::submit(relay->loop.get(), [this, relay, key = s.key, target] {
            auto t = std::make_unique<RelayTarget>();
            t->side = this;
            t->relay = relay;
            t->key = key;
            t->target = connect_target(target, relay->loop.get(), relay->manager, {&Side::on_target_event, t.get()},
                                       "test-endpoint-h3-target");
            if (t->target == nullptr) {
                to_stream(key, [this](H3Stream& st) {
                    respond(*st.conn, st.id, 502, {{"x-halcove-vpn-error", "connect failed"}}, true);
                });
                return;
            }
            relay->targets.emplace(key, std::move(t));
        }).release();
    }

    // The client's bytes that wait go to the relay, in order before anything later of the stream.
    void hand_client_bytes(H3Stream& s) {
        if (s.outgoing.empty()) {
            return;
        }
        size_t n = s.outgoing.size();
        if (s.unsent + n <= RELAY_UNSENT_CREDIT) {
            s.prepaid += n;
            (void)s.conn->session->consume_stream(s.id, n);
        }
        s.unsent += n;
        to_relay(s.key, [stalled = *context_.read_stalled, bytes = std::exchange(s.outgoing, {})](RelayLoop& r,
                                                                                                  RelayTarget& t) {
            r.stalled = stalled;
            t.take_client_bytes(stalled, bytes.data(), bytes.size());
        });
    }

    void hand_waiting_client_bytes() {
        for (const Key& key : std::exchange(client_bytes_waiting_, {})) {
            if (H3Stream* s = find(*key.first, key.second)) {
                hand_client_bytes(*s);
            }
        }
    }

    // The target's bytes go to the stream while the client side has room; the relay reads
    // on as they are taken.
    void submit_target_bytes(H3Stream& s) {
        size_t taken = 0;
        while (!s.queued.empty() && (s.queued.front().bytes.empty() || s.conn->session->available_to_send(s.id) > 0)) {
            TargetBytes b = std::move(s.queued.front());
            s.queued.pop_front();
            taken += b.bytes.size();
            (void)s.conn->session->submit_owned_body(s.id, std::move(b.bytes), b.fin);
        }
        if (taken > 0) {
            to_relay(s.key, [taken](RelayLoop& /*r*/, RelayTarget& t) {
                t.in_flight -= std::min(t.in_flight, taken);
                if (t.target_paused && t.in_flight < RELAY_IN_FLIGHT) {
                    t.target_paused = false;
                    tcp_socket_set_read_enabled(t.target, true);
                }
            });
        }
    }

    void retire(std::unique_ptr<H3Stream> s) {
        s->dead = true;
        H3Stream* raw = s.release();
        event_loop::submit(context_.loop, [raw] { delete raw; }).release();
    }

    void note_connection(ServerConnection& c) {
        if (connect_counts_.contains(&c)) {
            return;
        }
        connect_counts_[&c] = 0;
        ++record_.connections;
        Http3RecordedTransportParameters p;
        if (const ngtcp2_transport_params* t = c.session->remote_transport_params(); t != nullptr) {
            p.initial_max_stream_data_bidi_local = t->initial_max_stream_data_bidi_local;
            p.initial_max_stream_data_bidi_remote = t->initial_max_stream_data_bidi_remote;
            p.initial_max_stream_data_uni = t->initial_max_stream_data_uni;
            p.initial_max_data = t->initial_max_data;
            p.initial_max_streams_bidi = t->initial_max_streams_bidi;
            p.initial_max_streams_uni = t->initial_max_streams_uni;
            p.max_idle_timeout_ms = t->max_idle_timeout / 1'000'000;
            p.max_udp_payload_size = t->max_udp_payload_size;
        }
        record_.transport_parameters.push_back(p);
    }

    void on_request(ServerConnection& c, uint64_t id, const http::Request& request) {
        note_connection(c);
        Http3RecordedRequest recorded{id,
                                      std::string(request.method()),
                                      std::string(request.scheme()),
                                      std::string(request.authority()),
                                      std::string(request.path()),
                                      {}};
        for (const auto& [name, value] : request.headers()) {
            recorded.fields.emplace_back(name, value);
        }
        record_.requests.push_back(std::move(recorded));
        context_.record_stream(id);
        ConnectAnswer answer = answer_request(*context_.options, context_.expected_credentials, request,
                                              connect_counts_[&c], context_.target_allowed);
        auto s = std::make_unique<H3Stream>();
        s->side = this;
        s->conn = &c;
        s->id = id;
        ServerConnection* conn = &c;
        switch (answer.kind) {
            case ConnectAnswer::RESPOND:
                respond(c, id, answer.status, std::move(answer.fields), true);
                return;
            case ConnectAnswer::HEALTH_CHECK:
                if (context_.options->answer_health_check) {
                    respond(c, id, 200, {}, true);
                }
                s->kind = H3Stream::CHECK;
                break;
            case ConnectAnswer::UDP:
            case ConnectAnswer::ICMP:
                s->kind = answer.kind == ConnectAnswer::UDP ? H3Stream::UDP : H3Stream::ICMP;
                respond(c, id, 200, {}, false);
                break;
            case ConnectAnswer::SILENCE:
                // The connection ignores everything from now on.
                later([this, conn] {
                    if (known(conn)) {
                        conn->closed = true;
                        flush(*conn);
                    }
                });
                return;
            case ConnectAnswer::GOAWAY:
                later([this, conn, code = uint64_t(answer.code)] {
                    if (known(conn)) {
                        close_connection(*conn, code);
                    }
                });
                return;
            case ConnectAnswer::RESET:
                respond(c, id, 200, {}, false);
                (void)c.session->reset_stream(id, int(answer.code));
                return;
            case ConnectAnswer::RELAY:
                open_relay(*s, answer.target);
                break;
        }
        streams_.emplace(Key{&c, id}, std::move(s));
    }

    void on_body(ServerConnection& c, uint64_t id, const uint8_t* data, size_t length) {
        H3Stream* s = find(c, id);
        if (s == nullptr) {
            (void)c.session->consume_stream(id, length);
            return;
        }
        switch (s->kind) {
            case H3Stream::TCP:
                if (s->outgoing.empty()) {
                    client_bytes_waiting_.push_back({&c, id});
                    // A batch's room at once: it is not regrown and copied as it fills.
                    s->outgoing.reserve(CLIENT_BYTES_BATCH + OUTGOING_SLACK);
                }
                s->outgoing.insert(s->outgoing.end(), data, data + length);
                if (s->outgoing.size() >= CLIENT_BYTES_BATCH) {
                    hand_client_bytes(*s);
                }
                break;
            case H3Stream::UDP:
                s->udp_input.append(reinterpret_cast<const char*>(data), length);
                (void)c.session->consume_stream(id, length);
                take_udp_frames(s->udp_input, [&](const UdpRequestFrame& frame) {
                    if (context_.target_allowed(frame.remote)) {
                        udp_send(*s, frame);
                    }
                });
                break;
            case H3Stream::ICMP:
                s->icmp_input.append(reinterpret_cast<const char*>(data), length);
                (void)c.session->consume_stream(id, length);
                answer_icmp_records(s->icmp_input, *context_.options, [&](std::span<const uint8_t> record) {
                    (void)c.session->submit_body(id, record, false);
                });
                break;
            case H3Stream::CHECK:
                (void)c.session->consume_stream(id, length);
                break;
        }
    }

    void on_finished(ServerConnection& c, uint64_t id) {
        record_.stream_events.push_back(fmt::format("fin:{}", id));
        H3Stream* s = find(c, id);
        if (s == nullptr) {
            return;
        }
        if (s->kind == H3Stream::TCP) {
            hand_client_bytes(*s);
            to_relay(s->key, [](RelayLoop& /*r*/, RelayTarget& t) { (void)t.on_client_finished(); });
        } else if (s->on_client_finished()) {
            (void)c.session->submit_body(id, {}, true);
        }
    }

    void on_closed(ServerConnection& c, uint64_t id, uint32_t code) {
        record_.stream_events.push_back(fmt::format("closed:{}:{}", id, code));
        auto it = streams_.find({&c, id});
        if (it == streams_.end()) {
            return;
        }
        H3Stream& s = *it->second;
        if (s.kind == H3Stream::TCP && s.key != 0) {
            hand_client_bytes(s);
            by_key_.erase(s.key);
            // The target goes with an abortive close reset.
            RelayLoop* relay = relay_.get();
            event_loop::submit(relay->loop.get(), [relay, key = s.key, abortive = code != H3_NO_ERROR] {
                auto t = relay->targets.find(key);
                if (t != relay->targets.end()) {
                    t->second->on_closed(abortive);
                    relay->targets.erase(t);
                }
            }).release();
        } else {
            s.on_closed(code != H3_NO_ERROR);
        }
        retire(std::move(it->second));
        streams_.erase(it);
    }

    // Target bytes that waited for a full client window go once the window opened.
    void resume_targets() {
        for (auto& [key, s] : streams_) {
            if (!s->queued.empty() && s->conn->session != nullptr && !s->conn->closed) {
                submit_target_bytes(*s);
            }
        }
    }

    // On the relay thread: what the target does goes to the stream on the QUIC thread.
    static void on_target_event(void* arg, int what, void* data) {
        auto* t = static_cast<RelayTarget*>(arg);
        if (t->dead) {
            return;
        }
        Side* side = t->side;
        switch (what) {
            case TCP_SOCKET_EVENT_CONNECTED:
                t->start_relay(t->relay->stalled);
                side->to_stream(t->key, [side](H3Stream& s) { side->respond(*s.conn, s.id, 200, {}, false); });
                break;
            case TCP_SOCKET_EVENT_READABLE:
                t->read_target(
                    [&](std::span<const uint8_t> bytes, bool fin) {
                        side->to_stream(
                            t->key, [side, b = TargetBytes{{bytes.begin(), bytes.end()}, fin}](H3Stream& s) mutable {
                                s.queued.push_back(std::move(b));
                                side->submit_target_bytes(s);
                            });
                    },
                    [&](size_t submitted) {
                        t->in_flight += submitted;
                        return t->in_flight >= RELAY_IN_FLIGHT;
                    });
                break;
            case TCP_SOCKET_EVENT_SENT:
                side->to_stream(t->key, [n = *static_cast<size_t*>(data)](H3Stream& s) {
                    size_t prepaid = std::min(n, s.prepaid);
                    s.prepaid -= prepaid;
                    s.unsent -= std::min(n, s.unsent);
                    if (n > prepaid) {
                        (void)s.conn->session->consume_stream(s.id, n - prepaid);
                    }
                });
                break;
            case TCP_SOCKET_EVENT_ERROR:
                side->to_stream(t->key, [side, connected = t->target_connected](H3Stream& s) {
                    if (!connected) {
                        side->respond(*s.conn, s.id, 502, {{"x-halcove-vpn-error", "connection refused"}}, true);
                    } else {
                        (void)s.conn->session->reset_stream(s.id, int(H3_CONNECT_ERROR));
                    }
                });
                break;
            default:
                break;
        }
    }

    void udp_send(H3Stream& s, const UdpRequestFrame& frame) {
        send_udp_payload<H3UdpPeer>(s, frame, context_.loop, context_.manager, &Side::on_udp_event,
                                    "test-endpoint-h3-udp");
    }

    static void on_udp_event(void* arg, int what, void* /*data*/) {
        auto* peer = static_cast<H3UdpPeer*>(arg);
        if (what != UDP_SOCKET_EVENT_READABLE || peer->stream->dead) {
            return;
        }
        ServerConnection& c = *peer->stream->conn;
        if (c.session == nullptr || c.closed) {
            return;
        }
        read_udp_replies(*peer, [&](std::span<const uint8_t> frame) {
            (void)c.session->submit_body(peer->stream->id, frame, false);
        });
        peer->stream->side->flush(c);
    }

    Http3SideContext context_;
    std::unique_ptr<QuicDispatcher> dispatcher_;
    event* read_event_ = nullptr;
    event* timer_ = nullptr;
    std::map<Key, std::unique_ptr<H3Stream>> streams_;
    std::map<ServerConnection*, size_t> connect_counts_;
    std::unique_ptr<RelayLoop> relay_;
    std::map<uint64_t, Key> by_key_;         // TCP relays' streams by their relay key
    std::vector<Key> client_bytes_waiting_;  // streams with client bytes not handed over
    uint64_t last_key_ = 0;
    Http3Record record_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<Http3Side> make_http3_side(Http3SideContext context, uint16_t port) {
    auto side = std::make_unique<Side>(std::move(context));
    if (!side->start(port)) {
        return nullptr;
    }
    return side;
}

}  // namespace hc::vpn::test::detail
