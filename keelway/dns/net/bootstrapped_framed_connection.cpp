/*
 * Opens a framed connection by resolving the server through the upstream's bootstrapper and racing
 * at most one IPv4 and one IPv6 address. The winning socket is moved into the connection and its
 * callbacks are redirected there; the losing attempt is cancelled. Without a bootstrapper, or
 * without a usable address in its list, the upstream's own remote address is connected directly.
 * Addresses that fail, while connecting or later during a request, are removed from the
 * bootstrapper's resolved list. The connection and the upstream may both vanish during a wait, so
 * the coroutine holds them weakly and checks them again afterwards.
 */
#include "keelway/dns/net/bootstrapped_framed_connection.h"

#include <vector>

#include "keelway/dns/common/parallel.h"
#include "keelway/dns/upstream/connection_pool.h"

namespace hc::dns {

// One address raced; it outlives its try_connect, since co_connect cancels every
// attempt before it ends.
struct BootstrappedFramedConnection::ConnectAttempt {
    SocketAddress peer;
    SocketPtr socket;
    Error<SocketError> result;
    bool done = false;
    std::coroutine_handle<> handle;

    // The first outcome wins: after a successful connect, a later close or cancel leaves result
    // empty. The handle is taken out before resuming, so the waiting coroutine is resumed at most
    // once, directly from the caller's stack.
    void finish(Error<SocketError> error) {
        if (done) {
            return;
        }
        result = std::move(error);
        done = true;
        if (std::coroutine_handle<> h = std::exchange(handle, {})) {
            h.resume();
        }
    }
    // The outcome is recorded before the socket is destroyed, so nothing the socket reports while
    // going away can change it.
    void cancel() {
        finish(make_error(SE_CONNECTION_REFUSED));
        socket.reset();
    }

    static void on_connected(void* arg) { static_cast<ConnectAttempt*>(arg)->finish({}); }
    static void on_close(void* arg, Error<SocketError> error) {
        // A null result means connected, so a close without an error needs one put in its place to
        // count as a failure.
        if (error == nullptr) {
            error = make_error(SE_CONNECTION_REFUSED);
        }
        static_cast<ConnectAttempt*>(arg)->finish(std::move(error));
    }

    struct Wait {
        ConnectAttempt* attempt;
        // The outcome may already have arrived during the socket's connect call; suspending then
        // would wait for a resume that finish() has already passed.
        bool await_ready() const noexcept { return attempt->done; }
        void await_suspend(std::coroutine_handle<> h) const noexcept { attempt->handle = h; }
        void await_resume() const noexcept {}
    };
};

void BootstrappedFramedConnection::connect() {
    state_ = CS_CONNECTING;
    coro::detach(co_connect());
}

// Runs one attempt up to its first outcome. The connection is used only before the wait, so it may
// be destroyed while this is suspended; the attempt must stay alive throughout.
coro::Task<Result<SocketAddress, DnsError>> BootstrappedFramedConnection::try_connect(
    BootstrappedFramedConnection* connection, ConnectAttempt* attempt, std::shared_ptr<Upstream> upstream,
    EventLoop* loop, Millis timeout) {
    attempt->socket = connection->create_socket(upstream);
    // Released before the wait so that a slow attempt does not keep the upstream alive.
    upstream.reset();
    Error<SocketError> error;
    if (attempt->socket == nullptr) {
        error = make_error(SE_INVALID_SOCKET_PARAMETERS, "Unsupported protocol");
    } else {
        const AddressVariant peer = attempt->peer;
        error = attempt->socket->connect({
            .loop = loop,
            .peer = peer,
            .callbacks = {&ConnectAttempt::on_connected, nullptr, &ConnectAttempt::on_close, attempt},
            .timeout = std::chrono::duration_cast<Micros>(timeout),
        });
    }
    if (error != nullptr) {
        // Recorded in the attempt as well as returned, because co_connect looks at the attempts,
        // not at the task results, to find failed addresses.
        attempt->finish(error);
        co_return make_error(DE_SOCKET_ERROR, {}, std::move(error));
    }
    co_await ConnectAttempt::Wait{attempt};
    if (!attempt->done) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (attempt->result != nullptr) {
        co_return make_error(DE_SOCKET_ERROR, {}, attempt->result);
    }
    co_return attempt->peer;
}

// Runs detached, so nothing stops it when the connection is destroyed. After each wait, weak must
// be checked before any member is touched.
coro::Task<void> BootstrappedFramedConnection::co_connect() {
    std::weak_ptr<DnsFramedConnection> weak = weak_from_this();
    std::shared_ptr<ConnectionPoolBase> pool = this->pool();
    std::shared_ptr<Upstream> upstream = pool != nullptr ? pool->upstream() : nullptr;
    if (upstream == nullptr) {
        on_close(make_error(DE_SHUTTING_DOWN));
        co_return;
    }
    pool.reset();
    const Millis timeout = upstream->config().timeout;
    Bootstrapper* bootstrapper = get_bootstrapper(upstream);
    if (bootstrapper == nullptr) {
        connect_direct(upstream);
        co_return;
    }
    // The upstream owns the bootstrapper: hold it only weakly across the wait.
    std::weak_ptr<Upstream> weak_upstream = upstream;
    upstream.reset();
    Bootstrapper::ResolveResult resolved = co_await bootstrapper->get();
    if (weak.expired()) {
        co_return;
    }
    if (resolved.error != nullptr) {
        HC_CONN_LOG(LOG_LEVEL_ERROR, "Failed to bootstrap: {}", resolved.error->str());
        on_close(Bootstrapper::make_bootstrap_error(resolved.error));
        co_return;
    }
    if (resolved.addresses.empty()) {
        HC_CONN_LOG(LOG_LEVEL_WARN, "Bootstrapper returned an empty address list");
        on_close(make_error(DE_BOOTSTRAP_ERROR, "Bootstrapper returned an empty address list"));
        co_return;
    }
    upstream = weak_upstream.lock();
    if (upstream == nullptr) {
        on_close(make_error(DE_SHUTTING_DOWN));
        co_return;
    }

    // The first address of each family, in list order.
    std::vector<SocketAddress> candidates;
    const SocketAddress* v4 = nullptr;
    const SocketAddress* v6 = nullptr;
    // For a list of two IPv4 addresses followed by two IPv6 ones, the first and the third are
    // raced. An address that reports both families counts as IPv4 only.
    for (const SocketAddress& address : resolved.addresses) {
        if (v4 == nullptr && address.is_ipv4()) {
            v4 = &address;
            candidates.push_back(address);
        } else if (v6 == nullptr && address.is_ipv6() && !address.is_ipv4()) {
            v6 = &address;
            candidates.push_back(address);
        }
        if (v4 != nullptr && v6 != nullptr) {
            break;
        }
    }
    if (candidates.empty()) {
        connect_direct(upstream);
        co_return;
    }

    // Held by pointer so that each attempt keeps its address while the vector grows: the tasks and
    // the socket callbacks store raw pointers to them.
    std::vector<std::unique_ptr<ConnectAttempt>> attempts;
    std::vector<coro::Task<Result<SocketAddress, DnsError>>> tasks;
    for (const SocketAddress& candidate : candidates) {
        attempts.push_back(std::make_unique<ConnectAttempt>());
        attempts.back()->peer = candidate;
        tasks.push_back(try_connect(this, attempts.back().get(), upstream, &loop_, timeout));
    }
    upstream.reset();
    // Only a success meets the condition, so one family failing quickly does not end the race
    // while the other is still connecting.
    auto race = parallel::any_of_cond<Result<SocketAddress, DnsError>>(
        std::move(tasks), [](const Result<SocketAddress, DnsError>& r) { return r.has_value(); });
    std::optional<Result<SocketAddress, DnsError>> winner = co_await race;
    auto cancel_all = [&attempts] {
        for (auto& attempt : attempts) {
            attempt->cancel();
        }
    };
    // The attempts die with this coroutine, so pending ones are finished and their sockets closed
    // first.
    if (weak.expired()) {
        cancel_all();
        co_return;
    }
    upstream = weak_upstream.lock();
    Bootstrapper* cache = upstream != nullptr ? get_bootstrapper(upstream) : nullptr;
    // Must run before any cancel, which would mark a pending attempt as refused and cost a merely
    // slower address its place in the list. If IPv4 wins while IPv6 is still connecting, the IPv6
    // attempt is not done and its address stays.
    for (auto& attempt : attempts) {
        if (attempt->done && attempt->result != nullptr && cache != nullptr) {
            cache->remove_resolved(attempt->peer);
        }
    }
    if (!winner.has_value() || winner->has_error()) {
        cancel_all();
        Error<DnsError> error = make_error(DE_SOCKET_ERROR, "All connection attempts failed");
        HC_CONN_LOG(LOG_LEVEL_DEBUG, "Failed to connect to any address: {}", error->str());
        on_close(std::move(error));
        co_return;
    }
    const SocketAddress won = winner->value();
    // The candidates are of different families, so a peer address identifies a single attempt.
    for (auto& attempt : attempts) {
        if (attempt->peer == won && attempt->done && attempt->result == nullptr && attempt->socket != nullptr) {
            socket_ = std::move(attempt->socket);
            peer_ = won;
        } else if (attempt->peer != won) {
            attempt->cancel();
        }
    }
    if (socket_ == nullptr) {
        cancel_all();
        HC_CONN_LOG(LOG_LEVEL_DEBUG, "Internal error: winner stream not found");
        on_close(make_error(DE_SOCKET_ERROR, "Internal error"));
        co_return;
    }
    // Until this call the socket still reports to its attempt, which is destroyed when the
    // coroutine ends.
    if (Error<SocketError> error = socket_->set_callbacks(socket_callbacks())) {
        HC_CONN_LOG(LOG_LEVEL_DEBUG, "Failed to set callbacks: {}", error->str());
        on_close(this, std::move(error));
        co_return;
    }
    // Called by hand, since the socket has already reported its connect to the attempt.
    on_connected(this);
}

// Skips resolving and racing. connect_socket is given neither the peer nor the socket, so both
// members are set before it.
void BootstrappedFramedConnection::connect_direct(const std::shared_ptr<Upstream>& upstream) {
    peer_ = get_remote_address(upstream);
    socket_ = create_socket(upstream);
    HC_LOG(log_, LOG_LEVEL_DEBUG, "{}", address_str(peer_));
    connect_socket(upstream->config().timeout, __func__);
}

void BootstrappedFramedConnection::finish_request(uint16_t request_id, Reply reply) {
    if (reply.has_error()) {
        const DnsError code = reply.error()->code();
        // Only these codes count against the address; other errors leave the resolved list alone.
        // After connect_direct, peer_ may hold something other than a SocketAddress, and then
        // there is nothing to remove.
        if (code == DE_SOCKET_ERROR || code == DE_CONNECTION_ERROR || code == DE_TIMED_OUT) {
            std::shared_ptr<ConnectionPoolBase> pool = this->pool();
            std::shared_ptr<Upstream> upstream = pool != nullptr ? pool->upstream() : nullptr;
            Bootstrapper* bootstrapper = upstream != nullptr ? get_bootstrapper(upstream) : nullptr;
            const auto* peer = std::get_if<SocketAddress>(&peer_);
            if (bootstrapper != nullptr && peer != nullptr && peer->valid()) {
                bootstrapper->remove_resolved(*peer);
            }
        }
    }
    // Comes last because it moves the reply, whose error is inspected above.
    DnsFramedConnection::finish_request(request_id, std::move(reply));
}

}  // namespace hc::dns
