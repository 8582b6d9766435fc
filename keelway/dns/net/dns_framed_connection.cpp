/*
 * Multiplexes DNS queries over one TCP connection, with each query a coroutine that suspends until
 * the connection is up and again until its reply arrives. The map requests_ points at Request
 * objects inside the coroutine frames; socket events, the deadline sweep and the destructor take
 * entries out of it and resume the coroutines. Any resume can run caller code that drops the last
 * owner of the connection, so code that goes on after one either checks a weak pointer first or
 * holds a shared one. A query whose connection fails before the reply gets one more attempt
 * through the pool.
 */
#include "keelway/dns/net/dns_framed_connection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "keelway/common/net_utils.h"
#include "keelway/dns/common/utils.h"
#include "keelway/dns/upstream/connection_pool.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

namespace {

// One counter for every framed connection of the process (several DNS loops).
std::atomic<uint16_t> g_next_request_id{0};

// Big-endian, as on the wire: bytes 0x12 0x34 give 0x1234. The caller must make sure that the
// message has at least 2 bytes.
uint16_t read_id(Uint8View message) {
    return static_cast<uint16_t>((message[0] << 8) | message[1]);
}

void write_id(Uint8Vector& message, uint16_t id) {
    message[0] = static_cast<uint8_t>(id >> 8);
    message[1] = static_cast<uint8_t>(id & 0xff);
}

// Clamped at zero: with a timeout of 5000 ms, 1200 ms elapsed leave 3800 ms, and 5200 ms elapsed
// leave 0, on which perform_request makes no second attempt.
Millis remaining_time(Millis timeout, EventLoop::TimePoint start) {
    auto elapsed = std::chrono::duration_cast<Millis>(EventLoop::now() - start);
    Millis left = timeout - elapsed;
    return left < Millis::zero() ? Millis::zero() : left;
}

// The connection failed under a request: it ended (with or without a socket error).
bool connection_failed(const Connection::Reply& reply) {
    return reply.has_error() &&
           (reply.error()->code() == DE_CONNECTION_ERROR || reply.error()->code() == DE_SOCKET_ERROR);
}

// The QR bit of a message's header: set in replies, clear in queries.
bool is_reply(Uint8View message) {
    // The flag is the top bit of the third byte: 0x81 is a reply, 0x01 a query. A message too
    // short to hold that byte passes as a reply.
    return message.size() < 3 || (message[2] & 0x80) != 0;
}

}  // namespace

coro::Task<Connection::Reply> Connection::perform_request(Uint8View request, Millis timeout) {
    const EventLoop::TimePoint start = EventLoop::now();
    // This connection may be gone when the attempt ends: only these stay.
    std::weak_ptr<ConnectionPoolBase> weak_pool = pool_;
    bool unanswered = false;
    Reply reply = co_await send_request(request, timeout, unanswered);
    // Replies, timeouts and failures before the query was sent end here; a second attempt is made
    // only when send_request sets the flag.
    if (!unanswered) {
        co_return reply;
    }
    const Millis left = remaining_time(timeout, start);
    std::shared_ptr<ConnectionPoolBase> pool = weak_pool.lock();
    ConnectionPtr fresh = pool != nullptr && left > Millis::zero() ? pool->get_fresh_connection() : nullptr;
    if (fresh == nullptr) {
        co_return reply;
    }
    // The pool is released before the wait, so that a suspended request does not keep it alive.
    // The fresh connection stays owned by this frame.
    pool.reset();
    bool again = false;
    // The flag of the second attempt is ignored, which limits a query to two attempts in all, both
    // within the original timeout.
    co_return co_await fresh->send_request(request, left, again);
}

// The connection keeps raw pointers to this object, so it withdraws itself when the coroutine
// frame goes away, even in the middle of a wait. A connection already being destroyed no longer
// locks and is left alone.
Connection::Request::~Request() {
    if (!reply.has_value() && !finished) {
        reply.emplace(make_error(DE_SHUTTING_DOWN));
    }
    finished = true;
    if (std::shared_ptr<Connection> c = connection.lock()) {
        c->withdraw_request(this);
    }
}

// Waits until the connection is up (or the request is finished while waiting).
class DnsFramedConnection::ConnectedAwaitable {
public:
    ConnectedAwaitable(DnsFramedConnection* connection, Request* request)
        : connection_(connection), request_(request) {}

    bool await_ready() {
        if (connection_->state_ == CS_CONNECTED) {
            return true;
        }
        // The query was never sent, and send_request returns this error with `unanswered` still
        // false, so no second attempt follows.
        if (connection_->state_ == CS_CLOSED) {
            request_->reply.emplace(make_error(DE_CONNECTION_ERROR));
            return true;
        }
        return false;
    }
    bool await_suspend(std::coroutine_handle<> h) {
        DnsFramedConnection* connection = connection_;
        Request* request = request_;
        // Registered before connect(), because a connect that ends at once looks for its waiting
        // requests in the map.
        connection->requests_[request->id] = request;
        if (connection->state_ == CS_NOT_STARTED) {
            // A connect may close or connect at once: the request then left the map
            // already and goes on without suspending.
            std::weak_ptr<DnsFramedConnection> weak = connection->weak_from_this();
            connection->connect();
            if (weak.expired()) {
                return false;
            }
        }
        auto it = connection->requests_.find(request->id);
        if (it == connection->requests_.end() || it->second != request) {
            return false;
        }
        // Stored only now: while connect() runs, the handle is empty, so finish_request and
        // resume_request take the request out without resuming a coroutine that is still inside
        // await_suspend.
        request->handle = h;
        return true;
    }
    void await_resume() const noexcept {}

private:
    DnsFramedConnection* connection_;
    Request* request_;
};

// Waits for the reply (or the end of the request by close, timer or destruction).
class DnsFramedConnection::ReplyAwaitable {
public:
    ReplyAwaitable(DnsFramedConnection* connection, Request* request) : connection_(connection), request_(request) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        request_->handle = h;
        // The request goes back into the map under the same id, since resume_request took it out
        // when the connection came up.
        connection_->requests_[request_->id] = request_;
    }
    void await_resume() const noexcept {}

private:
    DnsFramedConnection* connection_;
    Request* request_;
};

DnsFramedConnection::DnsFramedConnection(EventLoop& loop, std::weak_ptr<ConnectionPoolBase> pool, std::string address)
    : Connection(loop, std::move(pool), std::move(address)) {
    requests_.max_load_factor(1.0F);
}

// Requests still waiting are resumed with DE_SHUTTING_DOWN. Weak pointers to this object have
// expired by then, so the resumed coroutines return without touching it.
DnsFramedConnection::~DnsFramedConnection() {
    // The socket goes first, before the coroutines resume and the other members are destroyed.
    socket_.reset();
    // The ids are copied because finish_request erases from the map that is being walked.
    std::vector<uint16_t> ids;
    ids.reserve(requests_.size());
    for (const auto& [id, request] : requests_) {
        ids.push_back(id);
    }
    for (uint16_t id : ids) {
        DnsFramedConnection::finish_request(id, make_error(DE_SHUTTING_DOWN));
    }
}

void DnsFramedConnection::set_next_request_id(uint16_t id) {
    g_next_request_id.store(id);
}

uint16_t DnsFramedConnection::next_request_id() {
    return g_next_request_id.load();
}

uint16_t DnsFramedConnection::take_request_id() const {
    // An id still in flight on this connection is skipped: two requests under one id
    // would receive each other's replies.
    uint16_t id = g_next_request_id.fetch_add(1);
    // The 16-bit counter wraps: if it stands at 65535 and that id is in flight here, the next
    // candidate is 0. The bound keeps the loop finite even when every id is taken.
    for (size_t tries = 0; requests_.count(id) != 0 && tries < 65536; ++tries) {
        id = g_next_request_id.fetch_add(1);
    }
    return id;
}

std::shared_ptr<ConnectionPoolBase> DnsFramedConnection::pool() const {
    return pool_.lock();
}

std::string DnsFramedConnection::log_address() const {
    const auto* addr = std::get_if<SocketAddress>(&peer_);
    if (addr != nullptr && addr->valid()) {
        return fmt::format("{}({})", mask_url_credentials(address_), addr->str());
    }
    return fmt::format("{}()", mask_url_credentials(address_));
}

void DnsFramedConnection::link_deadline(Request& request, Millis remaining) {
    deadlines_.link(request, remaining);
    arm_sweep();
}

void DnsFramedConnection::unlink_deadline(Request& request) {
    deadlines_.unlink(request);
}

// The task holds only a weak pointer, so a scheduled sweep neither keeps the connection alive nor
// touches it after its end.
void DnsFramedConnection::arm_sweep() {
    deadlines_.arm([weak = weak_from_this()] {
        if (std::shared_ptr<DnsFramedConnection> self = weak.lock()) {
            self->sweep_deadlines();
        }
    });
}

void DnsFramedConnection::sweep_deadlines() {
    std::weak_ptr<DnsFramedConnection> weak = weak_from_this();
    deadlines_.begin_sweep();
    while (Request* request = deadlines_.take_due()) {
        // The pointer is compared as well as the id, so that a timeout ends this very request and
        // not another one registered under the same id.
        auto it = requests_.find(request->id);
        if (it != requests_.end() && it->second == request) {
            finish_request(request->id, make_error(DE_TIMED_OUT));
            if (weak.expired()) {
                return;
            }
        }
    }
    arm_sweep();
}

// Runs one attempt: take a wire id, wait for the connection, send, wait for the reply, and put the
// caller's id back. `this` may be destroyed during either wait, so each is followed by a check of
// the weak pointer before a member is used.
coro::Task<Connection::Reply> DnsFramedConnection::send_request(Uint8View request, Millis timeout, bool& unanswered) {
    if (request.size() < 2) {
        co_return make_error(DE_REQUEST_TOO_SHORT);
    }
    std::weak_ptr<DnsFramedConnection> weak = weak_from_this();
    // A private copy, because the id is rewritten in it and the caller's bytes must stay as they
    // are for a second attempt.
    Uint8Vector message{request.begin(), request.end()};

    Request req;
    req.id = take_request_id();
    req.caller_id = read_id(message);
    req.connection = weak;
    req.timeout = timeout;
    write_id(message, req.id);
    // One deadline covers the wait for the connection and the wait for the reply: the
    // request is in requests_ whenever it is suspended, where the sweep finds it.
    link_deadline(req, timeout);
    co_await ConnectedAwaitable{this, &req};
    if (weak.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    // A reply set before anything was sent is an error: the connection closed or the deadline
    // passed while waiting.
    if (req.reply.has_value()) {
        co_return std::move(*req.reply);
    }

    if (Error<SocketError> error = send_dns_packet(socket_.get(), message)) {
        infolog(log_, "[id={} addr={}] Error sending :(", id_, log_address());
        unanswered = true;
        co_return make_error(DE_SOCKET_ERROR, {}, std::move(error));
    }

    dbglog(log_, "[id={} addr={}] Waiting response...", id_, log_address());
    co_await ReplyAwaitable{this, &req};
    if (weak.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (!req.reply.has_value()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    Reply reply = std::move(*req.reply);
    req.reply.reset();
    // Only the end of the connection counts; a timeout leaves the flag false, as its time is used
    // up anyway.
    unanswered = connection_failed(reply);
    if (reply.has_value() && reply->size() >= 2) {
        write_id(reply.value(), req.caller_id);
    }
    co_return reply;
}

// The map entry is removed only if it still belongs to this request. The deadline is unlinked in
// either case, because a request can be out of the map while its deadline is still running.
void DnsFramedConnection::withdraw_request(Request* request) {
    auto it = requests_.find(request->id);
    if (it != requests_.end() && it->second == request) {
        requests_.erase(it);
    }
    unlink_deadline(*request);
}

// Called by the first request that has to wait. Without a pool or upstream the connection closes
// at once, which finishes that request before it suspends.
void DnsFramedConnection::connect() {
    state_ = CS_CONNECTING;
    std::shared_ptr<ConnectionPoolBase> pool = this->pool();
    std::shared_ptr<Upstream> upstream = pool != nullptr ? pool->upstream() : nullptr;
    if (upstream == nullptr) {
        on_close(make_error(DE_SHUTTING_DOWN));
        return;
    }
    socket_ = upstream->config().socket_factory->make_socket(SocketFactory::SocketParameters{
        .proto = utils::TP_TCP,
        .outbound_interface = upstream->options().outbound_interface,
        .ignore_proxy_settings = upstream->options().bypass_proxy,
    });
    std::string_view text = address_;
    if (text.starts_with("tcp://")) {
        text.remove_prefix(6);
    }
    SocketAddress peer = utils::str_to_socket_address(text);
    // An address given without a port gets the standard DNS port.
    if (peer.valid() && peer.port() == 0) {
        peer.set_port(53);
    }
    peer_ = peer;
    connect_socket(upstream->config().timeout, __func__);
}

// May end in on_close, which can drop the last owner, so nothing here uses the object after that
// call; ConnectedAwaitable checks for the same case.
void DnsFramedConnection::connect_socket(Millis timeout, std::string_view caller) {
    if (socket_ == nullptr) {
        on_close(this, make_error(SE_INVALID_SOCKET_PARAMETERS, "Unsupported protocol"));
        return;
    }
    Error<SocketError> error = socket_->connect({
        .loop = &loop_,
        .peer = peer_,
        .callbacks = socket_callbacks(),
        .timeout = std::chrono::duration_cast<Micros>(timeout),
    });
    if (error != nullptr) {
        if (log_.is_enabled(LOG_LEVEL_ERROR)) {
            log_.log(LOG_LEVEL_ERROR, "{}: [id={} addr={}] Failed to start connect: {}", caller, id_, log_address(),
                     error->str());
        }
        on_close(this, std::move(error));
    }
}

// Wakes a request without a reply, which tells send_request that the connection is up. The
// deadline stays linked, since it also covers the wait for the reply.
void DnsFramedConnection::resume_request(uint16_t request_id) {
    auto it = requests_.find(request_id);
    if (it == requests_.end()) {
        return;
    }
    Request* request = it->second;
    requests_.erase(it);
    if (std::coroutine_handle<> h = std::exchange(request->handle, {})) {
        h.resume();
    }
}

// Ends a request with a reply or an error. An id that is not in the map is ignored, as with a
// reply that arrives after its request timed out.
void DnsFramedConnection::finish_request(uint16_t request_id, Reply reply) {
    auto it = requests_.find(request_id);
    if (it == requests_.end()) {
        return;
    }
    Request* request = it->second;
    requests_.erase(it);
    unlink_deadline(*request);
    request->reply.emplace(std::move(reply));
    request->finished = true;
    // Resuming comes last: the coroutine may run to its end, destroying the request and possibly
    // this connection. Taking the handle out first prevents a second resume.
    if (std::coroutine_handle<> h = std::exchange(request->handle, {})) {
        h.resume();
    }
}

void DnsFramedConnection::on_connected(void* arg) {
    auto* self = static_cast<DnsFramedConnection*>(arg);
    Logger& log_ = self->log_;
    const uint32_t id_ = self->id_;
    HC_LOG(log_, LOG_LEVEL_TRACE, "[id={} addr={}] {}", id_, self->log_address(), "on_connected");
    if (self->state_ == CS_CLOSED) {
        HC_LOG(log_, LOG_LEVEL_TRACE, "[id={} addr={}] Already closed", id_, self->log_address());
        return;
    }
    // Set before the requests are resumed, so that queries started from inside them find the
    // connection up and send directly.
    self->state_ = CS_CONNECTED;
    if (self->idle_timeout_ != Millis::zero() && self->socket_ != nullptr) {
        self->socket_->set_timeout(std::chrono::duration_cast<Micros>(self->idle_timeout_));
    }
    std::weak_ptr<DnsFramedConnection> weak = self->weak_from_this();
    // A snapshot of the ids, because each resumed request leaves the map and enters it again to
    // wait for its reply. Ids that have gone in the meantime are skipped by resume_request.
    std::vector<uint16_t> ids;
    ids.reserve(self->requests_.size());
    for (const auto& [id, request] : self->requests_) {
        ids.push_back(id);
    }
    for (uint16_t id : ids) {
        self->resume_request(id);
        if (weak.expired()) {
            return;
        }
    }
    HC_LOG(log_, LOG_LEVEL_TRACE, "[id={} addr={}] {} finished", id_, self->log_address(), "on_connected");
}

// Feeds stream bytes into the framing buffer and hands each complete message to the request with
// its id. One read may carry several messages or only a part of one; the part stays in input_ for
// the next read.
void DnsFramedConnection::on_read(void* arg, Uint8View data) {
    auto* self = static_cast<DnsFramedConnection*>(arg);
    Logger& log_ = self->log_;
    const uint32_t id_ = self->id_;
    HC_LOG(log_, LOG_LEVEL_TRACE, "[id={} addr={}] {}", id_, self->log_address(), "on_read");
    if (self->state_ == CS_CLOSED) {
        HC_LOG(log_, LOG_LEVEL_TRACE, "[id={} addr={}] Already closed", id_, self->log_address());
        return;
    }
    std::weak_ptr<DnsFramedConnection> weak = self->weak_from_this();
    while (!data.empty()) {
        data = self->input_.store(data);
        std::optional<Uint8Vector> packet = self->input_.extract_packet();
        if (!packet.has_value()) {
            break;
        }
        if (packet->size() < 2) {
            continue;
        }
        uint16_t id = read_id(*packet);
        if (!is_reply(*packet)) {
            HC_LOG(log_, LOG_LEVEL_DEBUG,
                   "[id={} addr={}] Dropped a message without the QR bit for {}: a query, "
                   "not a reply",
                   id_, self->log_address(), id);
            continue;
        }
        if (log_.is_enabled(LOG_LEVEL_TRACE)) {
            HC_LOG(log_, LOG_LEVEL_TRACE, "[id={} addr={}] Got response for {}", id_, self->log_address(), id);
            HC_LOG(log_, LOG_LEVEL_TRACE, "[id={} addr={}] m_requests size: {}", id_, self->log_address(),
                   self->requests_.size());
            for (const auto& [rid, request] : self->requests_) {
                HC_LOG(log_, LOG_LEVEL_TRACE, "[id={} addr={}] dumped request id: {}", id_, self->log_address(), rid);
            }
        }
        self->finish_request(id, std::move(*packet));
        // The resumed request may have destroyed or closed the connection; the rest of the data is
        // then dropped.
        if (weak.expired() || self->state_ == CS_CLOSED) {
            return;
        }
    }
    HC_LOG(log_, LOG_LEVEL_TRACE, "[id={} addr={}] {} finished", id_, self->log_address(), "on_read");
}

// A close with a socket error and one without get different codes, but connection_failed accepts
// both, so requests waiting for a reply can go on over a fresh connection.
void DnsFramedConnection::on_close(void* arg, Error<SocketError> error) {
    auto* self = static_cast<DnsFramedConnection*>(arg);
    if (error != nullptr) {
        self->on_close(make_error(DE_SOCKET_ERROR, {}, std::move(error)));
    } else {
        self->on_close(make_error(DE_CONNECTION_ERROR));
    }
}

void DnsFramedConnection::on_close(Error<DnsError> error) {
    HC_CONN_LOG(LOG_LEVEL_TRACE, "{}", "on_close");
    if (state_ == CS_CLOSED) {
        HC_CONN_LOG(LOG_LEVEL_TRACE, "Already closed");
        return;
    }
    if (error != nullptr && error->code() != DE_CONNECTION_ERROR) {
        HC_CONN_LOG(LOG_LEVEL_TRACE, "{} error {}", "on_close", error->str());
    }
    // Set before any request is resumed, so that a nested close returns early and a new query on
    // this connection fails at once instead of waiting.
    state_ = CS_CLOSED;
    // The pool may hold the last owner: keep this connection alive to the end.
    std::shared_ptr<DnsFramedConnection> self = weak_from_this().lock();
    // Out of the pool first: requests that go on over a fresh connection from inside
    // finish_request find its place free.
    if (std::shared_ptr<ConnectionPoolBase> pool = this->pool()) {
        pool->remove_connection(this);
    }
    std::vector<uint16_t> ids;
    ids.reserve(requests_.size());
    for (const auto& [id, request] : requests_) {
        ids.push_back(id);
    }
    // Every request gets the same error. Those added or finished by a resumed one do not disturb
    // the loop, since it walks a copy of the ids.
    for (uint16_t id : ids) {
        finish_request(id, error);
    }
    HC_CONN_LOG(LOG_LEVEL_TRACE, "{} finished", "on_close");
}

}  // namespace hc::dns
