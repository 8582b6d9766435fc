#include "keelway/dns/upstream/plain_upstream.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <chrono>
#include <coroutine>
#include <optional>
#include <unordered_map>
#include <utility>

#include <openssl/rand.h>

#include "keelway/common/net_utils.h"
#include "keelway/dns/common/deadline_list.h"
#include "keelway/dns/common/utils.h"
#include "keelway/dns/common/wire_writer.h"
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"
#include "keelway/dns/net/aio_socket.h"
#include "keelway/dns/net/dns_framing.h"
#include "keelway/dns/net/outbound_proxy.h"
#include "keelway/dns/net/resolver.h"
#include "keelway/dns/proxy/dns_message_info.h"

namespace hc::dns {

namespace {

constexpr uint16_t kDefaultPlainDnsPort = 53;
constexpr int32_t kMaxConnections = 10;

// Whole milliseconds of the budget left, never below zero.
Millis remaining_time(Millis budget, EventLoop::TimePoint start) {
    Millis elapsed = std::chrono::duration_cast<Millis>(EventLoop::now() - start);
    return elapsed >= budget ? Millis::zero() : budget - elapsed;
}

// An id nobody off the path can predict (the caller's id goes back into the reply). The
// generator's bytes are fetched 64 at a time per thread: one call per query cost more than
// the rest of the id's handling.
uint16_t random_wire_id() {
    constexpr size_t kBatch = 64;
    thread_local std::array<uint8_t, kBatch> bytes{};
    thread_local size_t used = kBatch;
    if (used + 2 > kBatch) {
        RAND_bytes(bytes.data(), bytes.size());
        used = 0;
    }
    auto id = static_cast<uint16_t>((bytes[used] << 8) | bytes[used + 1]);
    used += 2;
    return id;
}

// Two names in wire form are equal when their bytes are, ASCII letters compared without
// case: a length byte (at most 63) is never a letter, so the labels line up by themselves.
bool same_name(const ldns_rdf* a, const ldns_rdf* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    size_t size = ldns_rdf_size(a);
    if (size != ldns_rdf_size(b)) {
        return false;
    }
    const uint8_t* x = ldns_rdf_data(a);
    const uint8_t* y = ldns_rdf_data(b);
    auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < size; ++i) {
        if (lower(x[i]) != lower(y[i])) {
            return false;
        }
    }
    return true;
}

// The reply answers this query's questions: same count, and each with the same type,
// class and name (compared without regard to ASCII case).
bool same_questions(const ldns_pkt* query, const ldns_pkt* reply) {
    const ldns_rr_list* q = ldns_pkt_question(query);
    const ldns_rr_list* r = ldns_pkt_question(reply);
    const size_t count = q != nullptr ? ldns_rr_list_rr_count(q) : 0;
    if (count != (r != nullptr ? ldns_rr_list_rr_count(r) : 0)) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const ldns_rr* a = ldns_rr_list_rr(q, i);
        const ldns_rr* b = ldns_rr_list_rr(r, i);
        if (ldns_rr_get_type(a) != ldns_rr_get_type(b) || ldns_rr_get_class(a) != ldns_rr_get_class(b) ||
            !same_name(ldns_rr_owner(a), ldns_rr_owner(b))) {
            return false;
        }
    }
    return true;
}

bool is_broken_pipe(const Error<SocketError>& error) {
    return error != nullptr && error->code() == SE_BROKEN_PIPE;
}

// Sends the query with the wire id in place of the caller's, which the query keeps for
// TCP (the socket copies what it sends).
template <typename S>
Error<SocketError> send_under_wire_id(S* socket, Uint8Vector& wire, uint16_t wire_id) {
    if (wire.size() < 2) {
        return send_dns_packet(socket, wire);
    }
    const uint8_t caller_id[2] = {wire[0], wire[1]};
    wire[0] = static_cast<uint8_t>(wire_id >> 8);
    wire[1] = static_cast<uint8_t>(wire_id & 0xff);
    Error<SocketError> error = send_dns_packet(socket, wire);
    wire[0] = caller_id[0];
    wire[1] = caller_id[1];
    return error;
}

}  // namespace

PlainUpstream::PlainUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config)
    : Upstream(std::move(options), config),
      log_(fmt::format("Plain upstream ({})", mask_url_credentials(options_.address))),
      alive_(std::make_shared<bool>(true)) {}

PlainUpstream::~PlainUpstream() {
    // Exchanges that resume after this point see the upstream gone.
    alive_.reset();
}

Error<Upstream::InitError> PlainUpstream::init() {
    std::string host;
    uint16_t port = 0;
    if (options_.address.find("://") != std::string::npos) {
        if (Error<InitError> error = init_url_port(false, false, kDefaultPlainDnsPort, false)) {
            return error;
        }
        if (url_.scheme == "udp") {
            udp_only_ = true;
        } else if (url_.scheme == "tcp") {
            tcp_only_ = true;
        } else if (url_.scheme != "dns") {
            return make_error(IE_INVALID_ADDRESS, fmt::format("Invalid URL scheme: {}:", url_.scheme));
        }
        host = std::string{url_hostname()};
        port = port_;
    } else {
        auto split = utils::split_host_port(options_.address, false, false);
        if (split.has_error()) {
            return make_error(IE_INVALID_ADDRESS, options_.address);
        }
        auto [host_view, port_view] = split.value();
        if (!port_view.empty()) {
            const char* end = port_view.data() + port_view.size();
            auto [ptr, ec] = std::from_chars(port_view.data(), end, port);
            if (ec != std::errc{} || ptr != end) {
                return make_error(IE_INVALID_ADDRESS, options_.address);
            }
        }
        host = std::string{host_view};
    }
    if (port == 0) {
        port = kDefaultPlainDnsPort;
    }
    server_address_ = SocketAddress{host, port};

    std::vector<SocketAddress> known = server_addresses(port);
    if (known.empty()) {
        if (!server_address_.valid()) {
            if (!options_.has_bootstrap_servers()) {
                return make_error(IE_EMPTY_BOOTSTRAP);
            }
            const std::string name = fmt::format("{}:{}", host, port);
            bootstrapper_ =
                std::make_unique<Bootstrapper>(upstream_bootstrapper_params(*this, name, kDefaultPlainDnsPort));
            if (Error<Bootstrapper::BootstrapperError> error = bootstrapper_->init()) {
                bootstrapper_.reset();
                return make_error(IE_BOOTSTRAPPER_INIT_FAILED, {}, std::move(error));
            }
        }
    } else {
        server_address_ = known.front();
        if (known.size() > 1) {
            const std::string name = server_address_.str();
            bootstrapper_ = std::make_unique<Bootstrapper>(
                upstream_bootstrapper_params(*this, name, kDefaultPlainDnsPort, std::move(known)));
        }
    }
    pool_ = std::make_shared<ConnectionPool<PlainFramedConnection>>(config_.loop, shared_from_this(), kMaxConnections);
    return {};
}

SocketPtr PlainUpstream::make_udp_socket() const {
    return config_.socket_factory->make_socket({utils::TP_UDP, options_.outbound_interface, options_.bypass_proxy});
}

bool PlainUpstream::udp_through_proxy(const SocketAddress& destination) const {
    // The proxied socket keeps loopback and unspecified peers direct.
    const OutboundProxy* proxy = config_.socket_factory != nullptr ? config_.socket_factory->outbound_proxy() : nullptr;
    return proxy != nullptr && (proxy->protocol_mask() & (1u << utils::TP_UDP)) != 0 && !options_.bypass_proxy &&
           !destination.is_loopback() && !destination.is_any();
}

// An association of the outbound proxy that the exchanges towards one server share. Each
// query leaves with a random wire id no other exchange on it holds, and a datagram is the
// reply of the exchange waiting under its id when it carries the QR bit and answers that
// exchange's questions; anything else is dropped. The socket is connected to the
// association's relay and hears from it alone. Read interest stays on for the socket's
// life, so replies that arrive together are read in one pass.
class PlainUpstream::UdpChannel : public std::enable_shared_from_this<UdpChannel> {
public:
    // One exchange waiting for the connection or for its reply.
    struct Waiter {
        const ldns_pkt* request = nullptr;
        uint16_t wire_id = 0;
        bool connecting = false;  // waits for the connection, not for a reply
        ldns_pkt_ptr reply;
        Error<SocketError> error;
        std::coroutine_handle<> handle;
        DeadlineLink<Waiter> deadline_link;
        bool done = false;
    };

    // Suspends until the waiter is done (at once when it already is).
    struct Wait {
        Waiter* waiter;
        bool await_ready() const noexcept { return waiter->done; }
        void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
        void await_resume() const noexcept {}
    };

    UdpChannel(EventLoop& loop, const SocketAddress& destination, SocketPtr socket)
        : loop_(loop), destination_(destination), socket_(std::move(socket)) {}
    ~UdpChannel() {
        socket_.reset();
        // Only the exchanges that own a reference wait on it: none is left.
        assert(in_flight_.empty() && connecting_.empty());
    }
    UdpChannel(const UdpChannel&) = delete;
    UdpChannel& operator=(const UdpChannel&) = delete;

    Error<SocketError> start(Millis timeout) {
        const AddressVariant peer = destination_;
        return socket_->connect(
            {&loop_, peer, {&on_connected, &on_read, &on_close, this}, std::chrono::duration_cast<Micros>(timeout)});
    }

    // The socket could not start: the exchanges that joined see the error.
    void fail(Error<SocketError> error) {
        closed_ = true;
        close_error_ = std::move(error);
    }

    const SocketAddress& destination() const { return destination_; }
    bool closed() const { return closed_; }
    bool connected() const { return connected_; }
    // Counts an exchange that joins; false once the channel has served its share.
    bool take_use() { return ++uses_ < kMaxProxiedUdpSocketUses; }
    uint32_t uses() const { return uses_; }

    // The waiter is done when the connection is up or failed, or its time ran out.
    void wait_connected(Waiter& waiter, Millis timeout) {
        if (closed_ || connected_) {
            waiter.error = close_error_;
            waiter.done = true;
            return;
        }
        waiter.connecting = true;
        connecting_.push_back(&waiter);
        link_deadline(waiter, timeout);
    }

    // Sends the query under a fresh wire id; the waiter is done with the reply, an error,
    // or the end of its time.
    Error<SocketError> send(Waiter& waiter, Uint8Vector& wire, Millis timeout) {
        if (closed_) {
            return close_error_ != nullptr ? close_error_ : make_error(SE_SOCKET_ERROR, "Socket closed");
        }
        // At most 256 exchanges share the channel: a free id is found in a few draws.
        uint16_t wire_id = random_wire_id();
        while (in_flight_.contains(wire_id)) {
            wire_id = random_wire_id();
        }
        Error<SocketError> error = send_under_wire_id(socket_.get(), wire, wire_id);
        if (error != nullptr) {
            return error;
        }
        waiter.wire_id = wire_id;
        waiter.connecting = false;
        in_flight_.emplace(wire_id, &waiter);
        link_deadline(waiter, timeout);
        return {};
    }

private:
    // The waiters' deadlines are kept in one list, swept by one loop task at the earliest
    // of them: a task scheduled and cancelled per exchange cost the loop's timer map two
    // updates and three allocations per query.
    void link_deadline(Waiter& waiter, Millis timeout) {
        deadlines_.link(waiter, timeout);
        arm_sweep();
    }
    void arm_sweep() {
        deadlines_.arm([weak = weak_from_this()] {
            if (std::shared_ptr<UdpChannel> self = weak.lock()) {
                self->sweep_deadlines();
            }
        });
    }
    // Ends the waiters whose time ran out; the caller holds a reference to the channel.
    void sweep_deadlines() {
        deadlines_.begin_sweep();
        while (Waiter* waiter = deadlines_.take_due()) {
            if (waiter->connecting) {
                std::erase(connecting_, waiter);
            } else {
                in_flight_.erase(waiter->wire_id);
            }
            waiter->error = make_error(SE_TIMED_OUT);
            finish(*waiter);
        }
        arm_sweep();
    }

    // The waiter's exchange goes on; it may drop the channel's last reference, so the
    // socket callbacks hold one while they run.
    static void finish(Waiter& waiter) {
        waiter.done = true;
        if (waiter.handle) {
            std::exchange(waiter.handle, nullptr).resume();
        }
    }
    void finish_timed(Waiter& waiter) {
        deadlines_.unlink(waiter);
        finish(waiter);
    }

    static void on_connected(void* arg) {
        auto* self = static_cast<UdpChannel*>(arg);
        std::shared_ptr<UdpChannel> hold = self->shared_from_this();
        self->connected_ = true;
        self->socket_->set_timeout(AioSocket::kIdleTimeout);
        for (Waiter* waiter : std::exchange(self->connecting_, {})) {
            self->finish_timed(*waiter);
        }
    }

    static void on_read(void* arg, Uint8View data) {
        auto* self = static_cast<UdpChannel*>(arg);
        if (data.size() < 12 || (data[2] & 0x80) == 0) {
            return;  // no DNS reply: a query sent back, or a scrap
        }
        auto it = self->in_flight_.find(static_cast<uint16_t>((data[0] << 8) | data[1]));
        if (it == self->in_flight_.end()) {
            return;
        }
        Waiter& waiter = *it->second;
        dnscrypt::LdnsDecodeResult decoded = dnscrypt::create_ldns_pkt(data.data(), data.size());
        if (decoded.has_error() || !same_questions(waiter.request, decoded.value().get())) {
            return;
        }
        std::shared_ptr<UdpChannel> hold = self->shared_from_this();
        self->in_flight_.erase(it);
        waiter.reply = std::move(decoded.value());
        self->finish_timed(waiter);
    }

    static void on_close(void* arg, Error<SocketError> error) {
        auto* self = static_cast<UdpChannel*>(arg);
        std::shared_ptr<UdpChannel> hold = self->shared_from_this();
        self->closed_ = true;
        self->close_error_ = std::move(error);
        std::vector<Waiter*> waiting = std::exchange(self->connecting_, {});
        for (auto& [id, waiter] : std::exchange(self->in_flight_, {})) {
            waiting.push_back(waiter);
        }
        for (Waiter* waiter : waiting) {
            waiter->error = self->close_error_;
            self->finish_timed(*waiter);
        }
    }

    EventLoop& loop_;
    SocketAddress destination_;
    SocketPtr socket_;
    uint32_t uses_ = 0;
    bool connected_ = false;
    bool closed_ = false;
    Error<SocketError> close_error_;
    std::vector<Waiter*> connecting_;
    std::unordered_map<uint16_t, Waiter*> in_flight_;
    SweptDeadlines<Waiter> deadlines_{loop_};
};

std::shared_ptr<PlainUpstream::UdpChannel> PlainUpstream::open_udp_channel(const SocketAddress& destination,
                                                                           Millis timeout) {
    SocketPtr socket = make_udp_socket();
    if (socket == nullptr) {
        return nullptr;
    }
    auto channel = std::make_shared<UdpChannel>(config_.loop, destination, std::move(socket));
    udp_channels_.push_back(channel);
    // A connect that fails at once fails the exchange as one that fails later does.
    if (Error<SocketError> error = channel->start(timeout); error != nullptr) {
        channel->fail(std::move(error));
    }
    return channel;
}

std::shared_ptr<PlainUpstream::UdpChannel> PlainUpstream::take_udp_channel(const SocketAddress& destination,
                                                                           Millis remaining) {
    // A channel can end while it waits here: the end of its association closes it.
    std::erase_if(udp_channels_, [](const std::shared_ptr<UdpChannel>& channel) { return channel->closed(); });
    // The oldest one towards the destination is in use; a newer one is its successor.
    auto it = std::find_if(udp_channels_.begin(), udp_channels_.end(), [&](const std::shared_ptr<UdpChannel>& channel) {
        return channel->destination() == destination;
    });
    std::shared_ptr<UdpChannel> channel = it != udp_channels_.end() ? *it : open_udp_channel(destination, remaining);
    if (channel == nullptr) {
        return nullptr;
    }
    if (!channel->take_use()) {
        // Its last exchange: the next one goes over the successor, or a fresh association.
        std::erase(udp_channels_, channel);
    } else if (channel->uses() == kMaxProxiedUdpSocketUses / 2) {
        // Half its share served: the successor connects now, so that the exchanges after
        // the last one need not wait for a connection and a handshake with the proxy.
        (void)open_udp_channel(destination, config_.timeout);
    }
    return channel;
}

void PlainUpstream::retire_udp_channels(const SocketAddress& destination) {
    std::erase_if(udp_channels_, [&destination](const std::shared_ptr<UdpChannel>& channel) {
        return channel->destination() == destination;
    });
}

coro::Task<Upstream::ExchangeResult> PlainUpstream::exchange(const ldns_pkt* request, const DnsMessageInfo* info) {
    const EventLoop::TimePoint start = EventLoop::now();
    const Millis budget = config_.timeout;
    std::weak_ptr<bool> alive = alive_;
    EventLoop& loop = config_.loop;

    Result<Uint8Vector, DnsError> encoded = encode_wire(*request);
    if (encoded.has_error()) {
        co_return encoded.error();
    }
    Uint8Vector wire = std::move(encoded.value());
    const uint16_t id = ldns_pkt_id(request);
    // The question's name serves trace lines only, and rendering it costs a formatted copy.
    std::string shown_name = "(unknown)";
    if (log_.is_enabled(LOG_LEVEL_TRACE)) {
        std::optional<std::string> name = question_owner(request);
        if (name.has_value()) {
            tracelog(log_, "[{}] Querying for a domain: {}", id, *name);
            shown_name = std::move(*name);
        }
    }

    if (tcp_only_ || (info != nullptr && info->proto == utils::TP_TCP)) {
        co_return co_await exchange_tcp(alive, std::move(wire), id, std::move(shown_name),
                                        remaining_time(budget, start));
    }

    SocketAddress destination = server_address_;
    if (bootstrapper_ != nullptr) {
        Bootstrapper::ResolveResult resolved = co_await bootstrapper_->get();
        if (alive.expired()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        if (resolved.error != nullptr) {
            co_return Bootstrapper::make_bootstrap_error(std::move(resolved.error));
        }
        if (resolved.addresses.empty()) {
            co_return make_error(DE_BOOTSTRAP_ERROR, "Bootstrapper returned an empty address list");
        }
        destination = resolved.addresses.front();
        for (const SocketAddress& address : resolved.addresses) {
            if (address.is_ipv4()) {
                destination = address;
                break;
            }
        }
        if (remaining_time(budget, start) == Millis::zero()) {
            co_return make_error(DE_TIMED_OUT, "Timed out while resolving the upstream address");
        }
    }

    // A socket of its own: its port, drawn by the kernel, is what an off-path attacker
    // would have to guess besides the id. Through the outbound proxy the server sees the
    // relay's port instead, and the exchanges share an association.
    const bool proxied = udp_through_proxy(destination);

    // Forgets a destination that failed, when the upstream still exists, and the
    // associations towards it: they may share the fate of the one that failed (a proxy
    // or a path that stopped relaying its older associations). Kept, each would cost an
    // exchange its whole time before a fresh association is tried.
    auto forget = [this, &alive, &destination, proxied] {
        if (alive.expired()) {
            return;
        }
        if (bootstrapper_ != nullptr) {
            bootstrapper_->remove_resolved(destination);
        }
        if (proxied) {
            retire_udp_channels(destination);
        }
    };
    auto connect_failure = [&](Error<SocketError> error) -> ExchangeResult {
        forget();
        if (error->code() == SE_TIMED_OUT) {
            return make_error(DE_TIMED_OUT, "Timed out while connecting to remote host via UDP", std::move(error));
        }
        return make_error(DE_SOCKET_ERROR, {}, std::move(error));
    };
    auto send_failure = [&](Error<SocketError> error) -> ExchangeResult {
        forget();
        if (is_broken_pipe(error) && is_local_network_address(destination)) {
            return make_error(DE_LOCAL_NETWORK_PERMISSION, {}, std::move(error));
        }
        return make_error(DE_SOCKET_ERROR, {}, std::move(error));
    };
    auto receive_failure = [&](Error<SocketError> error) -> ExchangeResult {
        forget();
        if (is_broken_pipe(error) && is_local_network_address(destination)) {
            return make_error(DE_LOCAL_NETWORK_PERMISSION, {}, std::move(error));
        }
        if (error->code() == SE_TIMED_OUT) {
            return make_error(DE_TIMED_OUT, "Timed out while waiting for DNS reply via UDP", std::move(error));
        }
        return make_error(DE_SOCKET_ERROR, {}, std::move(error));
    };
    auto no_socket = [] {
        return make_error(DE_SOCKET_ERROR, {}, make_error(SE_INVALID_SOCKET_PARAMETERS, "Unsupported protocol"));
    };
    auto no_time_left = [] { return make_error(DE_TIMED_OUT, "Timed out after connecting to remote host"); };

    ldns_pkt_ptr reply;
    if (proxied) {
        std::shared_ptr<UdpChannel> channel = take_udp_channel(destination, remaining_time(budget, start));
        if (channel == nullptr) {
            co_return no_socket();
        }
        UdpChannel::Waiter waiter;
        if (!channel->connected()) {
            channel->wait_connected(waiter, remaining_time(budget, start));
            co_await UdpChannel::Wait{&waiter};
            if (alive.expired()) {
                co_return make_error(DE_SHUTTING_DOWN);
            }
            if (waiter.error != nullptr) {
                co_return connect_failure(std::move(waiter.error));
            }
            waiter = UdpChannel::Waiter{};
        }
        Millis remaining = remaining_time(budget, start);
        if (remaining < Millis{1}) {
            co_return no_time_left();
        }
        waiter.request = request;
        if (Error<SocketError> error = channel->send(waiter, wire, remaining); error != nullptr) {
            co_return send_failure(std::move(error));
        }
        co_await UdpChannel::Wait{&waiter};
        if (alive.expired()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        if (waiter.error != nullptr) {
            co_return receive_failure(std::move(waiter.error));
        }
        reply = std::move(waiter.reply);
    } else {
        SocketPtr raw_socket = make_udp_socket();
        if (raw_socket == nullptr) {
            co_return no_socket();
        }
        AioSocket socket{std::move(raw_socket)};
        const AddressVariant peer = destination;
        Error<SocketError> connect_error =
            co_await socket.connect({&loop, peer, std::chrono::duration_cast<Micros>(remaining_time(budget, start))});
        if (alive.expired()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        if (connect_error != nullptr) {
            co_return connect_failure(std::move(connect_error));
        }
        Millis remaining = remaining_time(budget, start);
        if (remaining < Millis{1}) {
            co_return no_time_left();
        }
        const uint16_t wire_id = random_wire_id();
        Error<SocketError> send_error = send_under_wire_id(&socket, wire, wire_id);
        if (send_error != nullptr) {
            co_return send_failure(std::move(send_error));
        }

        // Datagrams that do not decode, carry another id, are no reply (a query sent back)
        // or answer another question are dropped; reading goes on until the time runs out.
        auto decode = [this, &alive, request, wire_id](Uint8Vector bytes) -> ldns_pkt_ptr {
            dnscrypt::LdnsDecodeResult decoded = dnscrypt::create_ldns_pkt(bytes.data(), bytes.size());
            if (decoded.has_error() || ldns_pkt_id(decoded.value().get()) != wire_id) {
                return nullptr;
            }
            if (!ldns_pkt_qr(decoded.value().get())) {
                // The exchange outlives its upstream until its socket ends: log only while it exists.
                if (!alive.expired()) {
                    dbglog(log_, "[{}] Dropped a message without the QR bit: a query, not the reply", wire_id);
                }
                return nullptr;
            }
            if (!same_questions(request, decoded.value().get())) {
                return nullptr;
            }
            return std::move(decoded.value());
        };
        Result<ldns_pkt_ptr, SocketError> received =
            co_await receive_and_decode_dns_packet(&socket, std::chrono::duration_cast<Micros>(remaining), decode);
        if (alive.expired()) {
            co_return make_error(DE_SHUTTING_DOWN);
        }
        if (received.has_error()) {
            co_return receive_failure(received.error());
        }
        reply = std::move(received.value());
    }
    if (reply == nullptr) {
        co_return make_error(DE_SOCKET_ERROR, "Socket closed before a reply came");
    }
    ldns_pkt_set_id(reply.get(), id);
    if (udp_only_ || !ldns_pkt_tc(reply.get())) {
        co_return std::move(reply);
    }
    tracelog(log_, "[{}] Trying TCP request after UDP failure", id);
    co_return co_await exchange_tcp(alive, std::move(wire), id, std::move(shown_name), remaining_time(budget, start));
}

coro::Task<Upstream::ExchangeResult> PlainUpstream::exchange_tcp(std::weak_ptr<bool> alive, Uint8Vector wire,
                                                                 uint16_t id, std::string name, Millis remaining) {
    if (remaining == Millis::zero()) {
        co_return make_error(DE_TIMED_OUT, "TCP request should be done but no time left");
    }
    tracelog(log_, "[{}] Sending TCP request for a domain: {}", id, name);
    ConnectionPtr connection = pool_->get_connection();
    if (connection == nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, "No connection available");
    }
    Connection::Reply reply = co_await connection->perform_request(wire, remaining);
    if (alive.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    co_return dnscrypt::create_ldns_pkt(reply);
}

SocketPtr PlainFramedConnection::create_socket(const std::shared_ptr<Upstream>& upstream) {
    return upstream->config().socket_factory->make_socket(
        {utils::TP_TCP, upstream->options().outbound_interface, upstream->options().bypass_proxy});
}

Bootstrapper* PlainFramedConnection::get_bootstrapper(const std::shared_ptr<Upstream>& upstream) {
    auto* plain = dynamic_cast<PlainUpstream*>(upstream.get());
    return plain != nullptr ? plain->bootstrapper() : nullptr;
}

AddressVariant PlainFramedConnection::get_remote_address(const std::shared_ptr<Upstream>& upstream) {
    auto* plain = dynamic_cast<PlainUpstream*>(upstream.get());
    return plain != nullptr ? plain->server_address() : SocketAddress{};
}

}  // namespace hc::dns
