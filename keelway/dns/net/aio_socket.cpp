/*
 * Wraps a callback-driven socket so that a connect or a receive ends in one call of a completion
 * handler. Starting an operation stores its handler; the socket's static callbacks find the object
 * through their argument and end the operation in complete(). A non-null handler_ is the mark of a
 * pending operation, and a second one is refused through its own handler without disturbing the
 * first.
 */
#include "keelway/dns/net/aio_socket.h"

#include <atomic>
#include <cstdlib>

namespace hc::dns {

namespace {
// fetch_add returns the old value, so the first socket gets id 0; being atomic, it gives distinct
// ids across threads.
std::atomic<uint64_t> g_next_aio_socket_id{0};
}  // namespace

// Needs log_ and id_ in scope, so the static callbacks call HC_LOG through self instead.
#define HC_AIO_LOG(format_, ...) \
    HC_LOG(log_, LOG_LEVEL_TRACE, "[id={}] {}(): " format_, id_, std::string_view{__func__} __VA_OPT__(, ) __VA_ARGS__)

AioSocket::AioSocket(SocketPtr socket) : id_(g_next_aio_socket_id.fetch_add(1)), socket_(std::move(socket)) {}

AioSocket::~AioSocket() {
    socket_.reset();
    complete();
}

Socket::Callbacks AioSocket::callbacks(bool reading) {
    return {&AioSocket::on_connected, reading ? &AioSocket::on_read : nullptr, &AioSocket::on_close, this};
}

// The handler may start the next operation or destroy this socket: nothing is touched after it.
void AioSocket::complete() {
    // When the socket closes with no operation pending, its error stays stored for a later
    // completion.
    if (!handler_) {
        return;
    }
    // Emptied before the call, or an operation started from inside the handler would be refused as
    // already in progress.
    Handler handler = std::exchange(handler_, nullptr);
    // The receive's state goes with its handler: a later chunk must not reach it.
    read_callback_ = {};
    Error<SocketError> error = std::exchange(stored_error_, nullptr);
    handler(std::move(error));
}

void AioSocket::connect(ConnectParameters params, Handler handler) {
    HC_AIO_LOG("{}", address_str(params.peer));
    if (handler_) {
        handler(make_error(SE_ASYNC_IN_PROGRESS));
        return;
    }
    if (Error<SocketError> err = socket_->connect({params.loop, params.peer, callbacks(false), params.timeout})) {
        handler(std::move(err));
        return;
    }
    handler_ = std::move(handler);
}

Error<SocketError> AioSocket::send(Uint8View data) {
    HC_AIO_LOG("{}", data.size());
    return socket_->send(data);
}

void AioSocket::receive(OnReadCallback on_read, std::optional<Micros> timeout, Handler handler) {
    HC_AIO_LOG("...");
    if (handler_) {
        handler(make_error(SE_ASYNC_IN_PROGRESS));
        return;
    }
    read_callback_ = on_read;
    if (Error<SocketError> err = socket_->set_callbacks(callbacks(true))) {
        read_callback_ = {};
        handler(std::move(err));
        return;
    }
    // Without a timeout the socket's current one stays in force, which after a connect is
    // kIdleTimeout.
    if (timeout.has_value() && !socket_->set_timeout(*timeout)) {
        read_callback_ = {};
        handler(make_error(SE_SET_TIMEOUT_FAILED));
        return;
    }
    handler_ = std::move(handler);
}

void AioSocket::on_connected(void* arg) {
    auto* self = static_cast<AioSocket*>(arg);
    HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): ...", self->id_, "on_connected");
    // Must precede complete(): the handler may start a receive with its own timeout, which this
    // would overwrite, or destroy self.
    self->socket_->set_timeout(kIdleTimeout);
    self->complete();
}

void AioSocket::on_read(void* arg, Uint8View data) {
    auto* self = static_cast<AioSocket*>(arg);
    HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): {}", self->id_, "on_read", data.size());
    if (self->read_callback_.func == nullptr || self->read_callback_.func(self->read_callback_.arg, data)) {
        return;
    }
    // Reading is switched off before completing; a chunk delivered between receives would meet an
    // empty read_callback_ and be dropped.
    if (Error<SocketError> err = self->socket_->set_callbacks(self->callbacks(false))) {
        errlog(self->log_, "Socket refused to stop reading: {}", err->str());
        std::abort();
    }
    self->complete();
}

void AioSocket::on_close(void* arg, Error<SocketError> error) {
    auto* self = static_cast<AioSocket*>(arg);
    // Set before the handler runs. An end of stream completes with an empty error, so closed() is
    // what tells it from success.
    self->closed_ = true;
    if (error != nullptr) {
        HC_LOG(self->log_, LOG_LEVEL_TRACE, "[id={}] {}(): {}", self->id_, "on_close", error->str());
        self->stored_error_ = std::move(error);
    }
    self->complete();
}

}  // namespace hc::dns
