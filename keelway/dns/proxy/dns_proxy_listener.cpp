/*
 * Receives DNS queries over UDP and TCP with libuv, hands the bytes of each to a handler coroutine
 * and sends back the reply; an empty reply sends nothing. A factory picks the listener by
 * protocol, and a shared `init` prepares the address or descriptor before the subclass opens its
 * socket. UDP runs one coroutine per datagram, while TCP gives each client a connection object
 * that cuts the stream into length-prefixed messages. Coroutines hold a weak pointer to their
 * owner's alive token and check it after a suspension before using the owner. Closed connections
 * are parked and destroyed by a later loop task, because they close from inside their own
 * callbacks.
 */
#include "keelway/dns/proxy/dns_proxy_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace hc::dns {

namespace {

constexpr int kBacklog = 128;
// The largest length a 2-byte prefix can state.
constexpr size_t kMaxTcpMessage = 65535;
// The UDP listener's receive buffer: room for several thousand queries.
constexpr int kUdpReceiveBufferBytes = 4 << 20;

// Queries that arrive while the DNS thread is busy wait in the socket's receive buffer,
// and the system's default one holds a few hundred: a client's burst overflowed it and
// its queries were lost. Past the system's limit where the process may go past it.
void enlarge_receive_buffer(uv_udp_t* handle) {
    uv_os_fd_t fd = -1;
    // Best effort: without a descriptor the socket keeps its default buffer and the listener still
    // works.
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(handle), &fd) != 0) {
        return;
    }
    int size = kUdpReceiveBufferBytes;
    // The forced variant ignores the system's maximum but needs a privilege; without it the plain
    // option applies, capped at that maximum.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
}

// Resumes a request when the libuv request it issued has completed, with that request's status.
template <typename Request>
class UvRequestAwaiter {
public:
    // Never ready up front, so that suspending is what issues the request.
    bool await_ready() const noexcept { return false; }
    int await_resume() const noexcept { return status_; }

protected:
    // A request that cannot start resumes the waiter at once.
    template <typename Start>
    bool suspend(std::coroutine_handle<> waiter, Start start) {
        // The waiter and the back pointer are stored before the start, since the completion
        // callback depends on both.
        waiter_ = waiter;
        req_.data = this;
        int rc = start(&req_);
        // libuv calls no callback for a request that failed to start. Returning false resumes the
        // coroutine immediately, and `await_resume` gives it the negative code.
        if (rc < 0) {
            status_ = rc;
            return false;
        }
        return true;
    }

    // The status is stored before the resume, and `self` must not be touched after it: the awaiter
    // lives in the coroutine's frame, which may be gone by the time `resume` returns.
    static void on_done(Request* req, int status) {
        auto* self = static_cast<UvRequestAwaiter*>(req->data);
        self->status_ = status;
        self->waiter_.resume();
    }

private:
    // libuv keeps a pointer to this until completion; it stays put because the awaiter is part of
    // the suspended frame.
    Request req_{};
    int status_ = 0;
    std::coroutine_handle<> waiter_;
};

// Resumes a request when its UDP send has completed.
class UdpSend : public UvRequestAwaiter<uv_udp_send_t> {
public:
    // The data is not copied: the awaiting coroutine must keep the bytes until it is resumed. The
    // const_cast only suits the type of uv_buf_t, as sending reads the buffer.
    UdpSend(uv_udp_t* handle, Uint8View data, const SocketAddress& peer)
        : handle_(handle),
          buf_(uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())), unsigned(data.size()))),
          peer_(peer) {}
    bool await_suspend(std::coroutine_handle<> waiter) {
        return suspend(waiter, [this](uv_udp_send_t* req) {
            return uv_udp_send(req, handle_, &buf_, 1, peer_.c_sockaddr(), &UdpSend::on_done);
        });
    }

private:
    uv_udp_t* handle_;
    uv_buf_t buf_;
    SocketAddress peer_;
};

// Resumes a request when its two-buffer TCP write has completed.
class TcpWrite : public UvRequestAwaiter<uv_write_t> {
public:
    // Either part may be empty, which happens to the prefix when an earlier partial write already
    // sent it. As with the UDP send, the bytes stay the caller's.
    TcpWrite(uv_stream_t* stream, Uint8View prefix, Uint8View reply) : stream_(stream) {
        bufs_[0] = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(prefix.data())), unsigned(prefix.size()));
        bufs_[1] = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(reply.data())), unsigned(reply.size()));
    }
    bool await_suspend(std::coroutine_handle<> waiter) {
        return suspend(waiter,
                       [this](uv_write_t* req) { return uv_write(req, stream_, bufs_.data(), 2, &TcpWrite::on_done); });
    }

private:
    uv_stream_t* stream_;
    std::array<uv_buf_t, 2> bufs_{};
};

Error<DnsProxyInitError> listener_error(int rc) {
    return make_error(PROXY_INIT_LISTENER_ERROR, uv_strerror(rc));
}

}  // namespace

std::string_view transport_protocol_name(utils::TransportProtocol protocol) {
    switch (protocol) {
        case utils::TP_UDP:
            return "TP_UDP";
        case utils::TP_TCP:
            return "TP_TCP";
    }
    return {};
}

// Nothing is left behind on failure: the half-made listener is owned by `listener` and destroyed
// on return.
DnsProxyListener::CreateResult DnsProxyListener::create_and_listen(const ListenerSettings& settings,
                                                                   DnsMessageHandler handler, EventLoop* loop) {
    if (handler == nullptr) {
        return make_error(PROXY_INIT_PROXY_IS_NULL);
    }
    std::unique_ptr<ListenerBase> listener;
    switch (settings.protocol) {
        case utils::TP_UDP:
            listener = std::make_unique<UdpListener>();
            break;
        case utils::TP_TCP:
            listener = std::make_unique<TcpListener>();
            break;
        default:
            return make_error(PROXY_INIT_PROTOCOL_NOT_IMPLEMENTED,
                              std::string{transport_protocol_name(settings.protocol)});
    }
    if (Error<DnsProxyInitError> error = listener->init(settings, std::move(handler), loop); error != nullptr) {
        return error;
    }
    return Ptr{std::move(listener)};
}

ListenerBase::~ListenerBase() {
    alive_.reset();
    // Still set only when libuv did not take the descriptor over, for example when an earlier step
    // of `init` failed; otherwise libuv closes it.
    if (settings_.fd >= 0) {
        ::close(settings_.fd);
    }
}

std::pair<utils::TransportProtocol, SocketAddress> ListenerBase::get_listen_address() const {
    return {settings_.protocol, address_};
}

Error<DnsProxyInitError> ListenerBase::init(const ListenerSettings& settings, DnsMessageHandler handler,
                                            EventLoop* loop) {
    settings_ = settings;
    // Works on a duplicate, so the caller keeps its own descriptor and may close it at will.
    settings_.fd = settings.fd >= 0 ? ::dup(settings.fd) : -1;
    handler_ = std::move(handler);
    if (handler_ == nullptr) {
        return make_error(PROXY_INIT_PROXY_NOT_SET);
    }
    loop_ = loop;
    if (loop_ == nullptr) {
        return make_error(PROXY_INIT_EVENT_LOOP_NOT_SET);
    }
    // With a descriptor supplied, the configured address is neither parsed nor checked.
    if (settings_.fd < 0) {
        address_ = SocketAddress{settings_.address, settings_.port};
        if (!address_.valid()) {
            return make_error(PROXY_INIT_INVALID_ADDRESS, settings_.address);
        }
    }
    if (Error<DnsProxyInitError> error = before_run(); error != nullptr) {
        return error;
    }
    // Created only once the socket is open. The proxy builds its listeners before it starts the
    // loop, so no callback runs ahead of this.
    alive_ = std::make_shared<bool>(true);
    return nullptr;
}

// UDP

Error<DnsProxyInitError> UdpListener::before_run() {
    // Stores the listener in the handle's holder, from which the static callbacks recover it
    // through `parent_of`.
    uv_ = Uv<uv_udp_s>::create_with_parent(this);
    // recvmmsg: a loaded listener takes many queries per system call.
    if (int rc = uv_udp_init_ex(loop_->handle(), uv_->raw(), AF_UNSPEC | UV_UDP_RECVMMSG); rc < 0) {
        // Records that libuv never took this handle.
        uv_->mark_uninitialized();
        return listener_error(rc);
    }
    if (settings_.fd < 0) {
        // A port the system picks is shared with nobody: with SO_REUSEADDR the system may
        // pick one that another SO_REUSEADDR socket holds (another listener, a SOCKS UDP
        // relay), and the datagrams for this listener would go to that socket instead.
        const unsigned flags = address_.port() != 0 ? UV_UDP_REUSEADDR : 0;
        // The socket itself comes into being here, since the AF_UNSPEC init above does not create
        // one.
        if (int rc = uv_udp_bind(uv_->raw(), address_.c_sockaddr(), flags); rc < 0) {
            return listener_error(rc);
        }
    } else {
        if (int rc = uv_udp_open(uv_->raw(), settings_.fd); rc < 0) {
            return listener_error(rc);
        }
        settings_.fd = -1;  // libuv owns it now
    }
    // Has to follow the bind or open, before which there is no descriptor to adjust.
    enlarge_receive_buffer(uv_->raw());
    if (int rc = uv_udp_recv_start(uv_->raw(), &UdpListener::alloc_cb, &UdpListener::recv_cb); rc < 0) {
        return listener_error(rc);
    }
    // Asks the system which port it chose, so that `get_listen_address` reports the real one.
    if (address_.port() == 0) {
        sockaddr_storage ss{};
        int len = sizeof(ss);
        if (uv_udp_getsockname(uv_->raw(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            address_ = SocketAddress{reinterpret_cast<const sockaddr*>(&ss)};
        }
    }
    infolog(log_, "[{} {}] Listening on {} (UDP)", protocol_name(), address_text(), address_text());
    return nullptr;
}

void UdpListener::alloc_cb(uv_handle_t* handle, size_t /*suggested*/, uv_buf_t* buf) {
    auto* self = Uv<uv_udp_s>::parent_of<UdpListener>(reinterpret_cast<uv_udp_t*>(handle));
    if (self == nullptr) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    // Allocated on the first receive and reused for all later ones. libuv divides it into slots so
    // that one recvmmsg call can fill several.
    if (self->receive_buffer_ == nullptr) {
        self->receive_buffer_ = std::make_unique<char[]>(kReceiveSlots * kReceiveSlotSize);
    }
    *buf = uv_buf_init(self->receive_buffer_.get(), unsigned(kReceiveSlots * kReceiveSlotSize));
}

// Called once per datagram, even when one system call delivered many. Bad datagrams are logged and
// dropped, and receiving goes on.
void UdpListener::recv_cb(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned flags) {
    auto* self = Uv<uv_udp_s>::parent_of<UdpListener>(handle);
    if (self == nullptr) {
        return;
    }
    if (nread < 0) {
        dbglog(self->log_, "[{} {}] Failed: {}", self->protocol_name(), self->address_text(), uv_strerror(int(nread)));
        return;
    }
    if (nread == 0) {
        // A zero length with an address is a real empty datagram; without one, libuv is only
        // saying that there is nothing more to read.
        if (addr != nullptr) {
            dbglog(self->log_, "[{} {}] Received empty packet", self->protocol_name(), self->address_text());
        }
        return;
    }
    // The slots take datagrams of up to 64 KiB; the listener's limit stays kBufferSize.
    if ((flags & UV_UDP_PARTIAL) != 0 || size_t(nread) > kBufferSize) {
        dbglog(self->log_, "[{} {}] Failed: truncated", self->protocol_name(), self->address_text());
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf->base);
    // The bytes are copied because the receive buffer is reused, while the request may stay
    // suspended for a long time.
    coro::detach(self->process_request(Uint8Vector(bytes, bytes + nread), SocketAddress{addr}));
}

// `message`, `info` and `reply` live in this frame, so what the handler and the send borrow stays
// valid across both suspensions.
coro::Task<void> UdpListener::process_request(Uint8Vector message, SocketAddress peer) {
    DnsMessageInfo info;
    info.proto = utils::TP_UDP;
    info.peername = peer;
    std::weak_ptr<bool> alive = alive_;
    Uint8Vector reply = co_await handler_(message, &info);
    // The token comes first: if the listener is gone, so is the handle the send would use.
    if (alive.expired() || reply.empty()) {
        co_return;
    }
    // The queued send, not uv_udp_try_send: replies made inside the receive callback (cache
    // hits) are queued by libuv and leave together in one sendmmsg.
    int status = co_await UdpSend{uv_->raw(), reply, peer};
    // Closing the handle cancels queued sends with an error, so the listener may be gone by now
    // and `log_` with it.
    if (status < 0 && !alive.expired()) {
        dbglog(log_, "[{} {}] uv_udp_send failed: {}", protocol_name(), address_text(), uv_strerror(status));
    }
}

// TCP listener

TcpListener::~TcpListener() {
    // Done here and not left to the base destructor, which runs after this class's members are
    // destroyed. With the token dropped first, sweeps already queued do nothing.
    alive_.reset();
    connections_.clear();
    retired_.clear();
}

Error<DnsProxyInitError> TcpListener::before_run() {
    uv_ = Uv<uv_tcp_s>::create_with_parent(this);
    if (int rc = uv_tcp_init(loop_->handle(), uv_->raw()); rc < 0) {
        uv_->mark_uninitialized();
        return listener_error(rc);
    }
    if (settings_.fd < 0) {
        if (int rc = uv_tcp_bind(uv_->raw(), address_.c_sockaddr(), 0); rc < 0) {
            return listener_error(rc);
        }
    } else {
        // On failure the descriptor stays in `settings_` and the base destructor closes it.
        if (int rc = uv_tcp_open(uv_->raw(), settings_.fd); rc < 0) {
            return listener_error(rc);
        }
        settings_.fd = -1;  // libuv owns it now
    }
    if (int rc = uv_listen(reinterpret_cast<uv_stream_t*>(uv_->raw()), kBacklog, &TcpListener::conn_cb); rc < 0) {
        return listener_error(rc);
    }
    if (address_.port() == 0) {
        sockaddr_storage ss{};
        int len = sizeof(ss);
        if (uv_tcp_getsockname(uv_->raw(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            address_ = SocketAddress{reinterpret_cast<const sockaddr*>(&ss)};
        }
    }
    infolog(log_, "[{} {}] Listening on {} (TCP)", protocol_name(), address_text(), address_text());
    return nullptr;
}

// Accepts one client and starts its connection. Any early return destroys the local `connection`
// and the socket with it; the listener itself goes on accepting.
void TcpListener::conn_cb(uv_stream_t* server, int status) {
    auto* self = Uv<uv_tcp_s>::parent_of<TcpListener>(reinterpret_cast<uv_tcp_t*>(server));
    if (self == nullptr) {
        return;
    }
    if (status < 0) {
        dbglog(self->log_, "[{} {}] Connection failed: {}", self->protocol_name(), self->address_text(),
               uv_strerror(status));
        return;
    }
    // Close notices carry this number and not a pointer, so a late one simply finds nothing in the
    // map.
    uint64_t id = self->next_id_++;
    auto connection = std::make_unique<TcpDnsConnection>(id);
    if (int rc = uv_tcp_init(self->loop_->handle(), connection->socket()); rc < 0) {
        connection->socket_holder()->mark_uninitialized();
        dbglog(self->log_, "[{} {}] uv_tcp_init failed: {}", self->protocol_name(), self->address_text(),
               uv_strerror(rc));
        return;
    }
    if (int rc = uv_accept(server, reinterpret_cast<uv_stream_t*>(connection->socket())); rc < 0) {
        dbglog(self->log_, "[{} {}] uv_accept failed: {}", self->protocol_name(), self->address_text(),
               uv_strerror(rc));
        return;
    }
    std::weak_ptr<bool> alive = self->alive_;
    // `start` may close the connection before it returns. `retire` then finds no entry, as the
    // connection is not in the map yet, and the check below lets it be destroyed here.
    connection->start(self->loop_, self->handler_, self->settings_.persistent, self->settings_.idle_timeout,
                      [self, alive](uint64_t closed) {
                          if (!alive.expired()) {
                              self->retire(closed);
                          }
                      });
    if (!connection->closing()) {
        self->connections_.emplace(id, std::move(connection));
    }
}

// Takes a connection out of service without destroying it, since `close` is usually called from
// the connection's own callback or coroutine, which still has to return through the object.
void TcpListener::retire(uint64_t id) {
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        return;
    }
    retired_.push_back(std::move(it->second));
    connections_.erase(it);
    // One sweep serves all connections that close before it runs: three closing together are
    // destroyed by a single task.
    if (sweep_scheduled_) {
        return;
    }
    sweep_scheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    loop_->submit([this, alive] {
        if (alive.expired()) {
            return;
        }
        sweep_scheduled_ = false;
        retired_.clear();
    });
}

// TCP connection

TcpDnsConnection::TcpDnsConnection(uint64_t id) : id_(id), socket_(Uv<uv_tcp_s>::create_with_parent(this)) {}

// The token goes first so that requests still waiting for their handler give up on resuming, and
// `on_close_` is cleared so that destruction reports nothing to the listener.
TcpDnsConnection::~TcpDnsConnection() {
    alive_.reset();
    input_.clear();
    on_close_ = nullptr;
    timer_.reset();
    socket_.reset();
}

void TcpDnsConnection::start(EventLoop* loop, DnsMessageHandler handler, bool persistent, Millis idle_timeout,
                             OnClose on_close) {
    tracelog(log_, "[{}] ...", id_);
    timer_ = Uv<uv_timer_s>::create_with_parent(this);
    if (uv_timer_init(loop->handle(), timer_->raw()) < 0) {
        timer_->mark_uninitialized();
    }
    handler_ = std::move(handler);
    persistent_ = persistent;
    // A zero timeout means the built-in default, not an endless connection.
    if (idle_timeout.count() != 0) {
        idle_timeout_ = idle_timeout;
    }
    on_close_ = std::move(on_close);
    alive_ = std::make_shared<bool>(true);
    sockaddr_storage ss{};
    int len = sizeof(ss);
    if (uv_tcp_getpeername(socket(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        peer_ = SocketAddress{reinterpret_cast<const sockaddr*>(&ss)};
    }
    if (uv_read_start(reinterpret_cast<uv_stream_t*>(socket()), &TcpDnsConnection::alloc_cb,
                      &TcpDnsConnection::read_cb) < 0) {
        // The timer is not running yet at this point; the listener notices `closing()` once
        // `start` returns.
        close();
        return;
    }
    auto ms = uint64_t(idle_timeout_.count());
    // The repeat value matters: `uv_timer_again` restarts a timer from its repeat interval and
    // does nothing useful when that is zero.
    uv_timer_start(timer_->raw(), &TcpDnsConnection::idle_timeout_cb, ms, ms);
}

// Marks the connection closed and tells the listener; the socket closes later, when the object is
// destroyed. Dropping the token makes pending requests discard their replies. Repeated calls do
// nothing.
void TcpDnsConnection::close() {
    if (closing_) {
        return;
    }
    closing_ = true;
    alive_.reset();
    if (on_close_ != nullptr) {
        on_close_(id_);
    }
}

void TcpDnsConnection::alloc_cb(uv_handle_t* handle, size_t /*suggested*/, uv_buf_t* buf) {
    auto* self = Uv<uv_tcp_s>::parent_of<TcpDnsConnection>(reinterpret_cast<uv_tcp_t*>(handle));
    if (self == nullptr) {
        *buf = uv_buf_init(nullptr, 0);
        return;
    }
    *buf = uv_buf_init(self->read_buffer_.data(), unsigned(self->read_buffer_.size()));
}

void TcpDnsConnection::read_cb(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
    auto* self = Uv<uv_tcp_s>::parent_of<TcpDnsConnection>(reinterpret_cast<uv_tcp_t*>(stream));
    if (self == nullptr || self->closing_) {
        return;
    }
    tracelog(self->log_, "[{}] {}", self->id_, nread);
    // Covers the end of the stream as well as errors, so replies still pending when the client
    // ends its side are dropped.
    if (nread < 0) {
        self->close();
        return;
    }
    self->on_data({reinterpret_cast<const uint8_t*>(buf->base), size_t(nread)});
}

// Collects bytes until whole messages are there, however TCP has split or joined them. One read
// may hold several queries, and one query may take several reads.
void TcpDnsConnection::on_data(Uint8View data) {
    if (closing_) {
        return;
    }
    input_.insert(input_.end(), data.begin(), data.end());
    while (true) {
        if (!have_length_) {
            if (input_.size() < 2) {
                return;
            }
            // The length is big-endian: bytes 0x01 0x2C mean 300, so the message is complete once
            // 302 bytes are buffered. `have_length_` carries the parsed value over to the next
            // read.
            expected_length_ = uint16_t((input_[0] << 8) | input_[1]);
            have_length_ = true;
        }
        size_t length = expected_length_;
        if (input_.size() < length + 2) {
            return;
        }
        // Copied out before the erase, because the request coroutine outlives this buffer's
        // contents.
        Uint8Vector message(input_.begin() + 2, input_.begin() + 2 + ptrdiff_t(length));
        input_.erase(input_.begin(), input_.begin() + 2 + ptrdiff_t(length));
        have_length_ = false;
        // Only a complete message restarts the idle timer; a client that trickles in part of one
        // is still disconnected on time.
        uv_timer_again(timer_->raw());
        // Not awaited, so several queries on one connection can be in progress together and their
        // replies go out in the order they finish.
        coro::detach(process_request(std::move(message)));
        // A request that ended at once may have closed the connection: it is no longer served.
        if (closing_) {
            return;
        }
        // One query per connection: reading stops here, bytes behind the first message stay
        // unused, and `process_request` closes the connection after replying.
        if (!persistent_) {
            uv_read_stop(reinterpret_cast<uv_stream_t*>(socket()));
            return;
        }
    }
}

void TcpDnsConnection::idle_timeout_cb(uv_timer_t* timer) {
    auto* self = Uv<uv_timer_s>::parent_of<TcpDnsConnection>(timer);
    if (self == nullptr || self->closing_) {
        return;
    }
    // Time spent waiting for the handler counts too, so a query that outlasts the timeout loses
    // its connection and its reply.
    dbglog(self->log_, "[{}] Idle timer expired, disconnecting", self->id_);
    self->close();
}

// Answers one framed query. A missing reply leaves a persistent connection open, while a
// non-persistent one is closed either way.
coro::Task<void> TcpDnsConnection::process_request(Uint8Vector message) {
    DnsMessageInfo info;
    info.proto = utils::TP_TCP;
    info.peername = peer_;
    std::weak_ptr<bool> alive = alive_;
    Uint8Vector reply = co_await handler_(message, &info);
    if (alive.expired()) {
        co_return;
    }
    if (!reply.empty()) {
        if (reply.size() > kMaxTcpMessage) {
            // A 2-byte length cannot frame it; a wrapped length would desynchronise the stream.
            warnlog(log_, "[{}] reply of {} bytes is too long to send, closing", id_, reply.size());
            close();
            co_return;
        }
        // High byte first: a reply of 300 bytes gets the prefix 0x01 0x2C.
        std::array<uint8_t, 2> prefix = {uint8_t(reply.size() >> 8), uint8_t(reply.size())};
        auto* stream = reinterpret_cast<uv_stream_t*>(socket());
        // Written at once when the socket takes it; what it does not take (or everything,
        // behind writes still queued) goes through the asynchronous write.
        std::array<uv_buf_t, 2> bufs = {uv_buf_init(reinterpret_cast<char*>(prefix.data()), unsigned(prefix.size())),
                                        uv_buf_init(reinterpret_cast<char*>(reply.data()), unsigned(reply.size()))};
        // libuv refuses this with UV_EAGAIN while earlier writes are queued, so the frame of one
        // reply cannot land in the middle of another's.
        int written = uv_try_write(stream, bufs.data(), 2);
        int status = 0;
        if (written < 0 && written != UV_EAGAIN) {
            status = written;
        } else {
            size_t done = written > 0 ? size_t(written) : 0;
            if (done < prefix.size() + reply.size()) {
                // Splits what was sent between the two buffers. With a 300-byte reply, 100 bytes
                // done means 2 of the prefix and 98 of the reply, leaving 202; 1 byte done leaves
                // 1 and 300.
                size_t in_prefix = std::min(done, prefix.size());
                size_t in_reply = done - in_prefix;
                status =
                    co_await TcpWrite{stream, Uint8View{prefix}.subspan(in_prefix), Uint8View{reply}.subspan(in_reply)};
                // The connection may have closed during the write; the code below uses its
                // members.
                if (alive.expired()) {
                    co_return;
                }
            }
        }
        if (status < 0) {
            warnlog(log_, "[{}] send error: {}", id_, uv_strerror(status));
            close();
            co_return;
        }
    }
    // Reached only after the reply has been written in full, or when there was none to write.
    if (!persistent_) {
        dbglog(log_, "[{}] closing non-persistent connection", id_);
        close();
    }
}

}  // namespace hc::dns
