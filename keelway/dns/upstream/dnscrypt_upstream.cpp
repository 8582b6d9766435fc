#include "keelway/dns/upstream/dnscrypt_upstream.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include <sodium.h>

#include "keelway/dns/common/utils.h"
#include "keelway/dns/net/socket.h"

namespace hc::dns {

namespace {

// libsodium starts once per process; a failed start is remembered, because the library
// must not be used after it.
struct SodiumInitializer {
    SodiumInitializer() : ready(sodium_init() != -1) {
        if (!ready) {
            static const Logger log{"UPSTREAM DNSCRYPT"};
            std::string_view function = "SodiumInitializer";
            if (log.is_enabled(LOG_LEVEL_ERROR)) {
                log.log(LOG_LEVEL_ERROR, "{}: Failed to initialize libsodium", function);
            }
        }
    }
    bool ready;
};

bool sodium_ready() {
    static const SodiumInitializer initializer;
    return initializer.ready;
}

// The upstream's error for a failed encrypted exchange: what went wrong, as the other
// kinds name it. A transport failure is the one-shot exchange's own error (a time-out
// as "Timed out"); a reply that does not decrypt or decode keeps its code and cause.
Error<DnsError> exchange_error(Error<DnsError> error) {
    if (error->code() == DE_NESTED_DNS_ERROR) {
        if (auto nested = std::dynamic_pointer_cast<const ErrorImpl<DnsError>>(error->cause())) {
            error = std::move(nested);
        }
    }
    if (error->code() == DE_SOCKET_ERROR) {
        const auto* socket = dynamic_cast<const ErrorImpl<SocketError>*>(error->cause().get());
        if (socket != nullptr && socket->code() == SE_TIMED_OUT) {
            return make_error(DE_TIMED_OUT, {}, error->cause());
        }
    }
    return error;
}

}  // namespace

DnscryptUpstream::DnscryptUpstream(ServerStamp stamp, UpstreamOptions options, const UpstreamFactoryConfig& config)
    : Upstream(std::move(options), config),
      stamp_(std::move(stamp)),
      alive_(std::make_shared<bool>(true)),
      sodium_ready_(sodium_ready()) {}

DnscryptUpstream::~DnscryptUpstream() {
    // Exchanges that resume after this point see the upstream gone.
    alive_.reset();
}

Error<Upstream::InitError> DnscryptUpstream::init() {
    return {};
}

SocketFactory::SocketParameters DnscryptUpstream::socket_parameters(utils::TransportProtocol proto) const {
    return {proto, options_.outbound_interface, options_.bypass_proxy};
}

coro::Task<DnscryptUpstream::SetupResult> DnscryptUpstream::setup_impl() {
    if (server_ != nullptr && int64_t{server_->info.server_cert.ts_end} >= dnscrypt::wall_clock_seconds()) {
        co_return SetupResult{};
    }
    std::weak_ptr<bool> alive = alive_;
    // The dial works on copies that live in this frame: the upstream may go meanwhile.
    const ServerStamp stamp = stamp_;
    const dnscrypt::Client client{utils::TP_UDP};
    dnscrypt::Client::DialResult dialled = co_await client.dial(
        stamp, config_.loop, config_.timeout, config_.socket_factory, socket_parameters(utils::TP_UDP));
    if (alive.expired()) {
        co_return SetupResult{.error = make_error(DE_SHUTTING_DOWN)};
    }
    if (dialled.has_error()) {
        co_return SetupResult{.error = make_error(DE_HANDSHAKE_ERROR,
                                                  fmt::format("Failed to fetch certificate info from {}",
                                                              mask_url_credentials(options_.address)),
                                                  dialled.error())};
    }
    const Millis elapsed = dialled->second;
    server_ = std::make_unique<Server>(Server{client, std::move(dialled->first)});
    co_return SetupResult{.elapsed = elapsed};
}

coro::Task<Upstream::ExchangeResult> DnscryptUpstream::exchange(const ldns_pkt* request, const DnsMessageInfo* info) {
    (void)info;
    const uint16_t id = ldns_pkt_id(request);
    tracelog(log_, "[{}] Started", id);
    std::weak_ptr<bool> alive = alive_;
    if (!sodium_ready_) {
        co_return make_error(DE_INTERNAL_ERROR, "libsodium is not initialised");
    }
    SetupResult setup = co_await setup_impl();
    if (alive.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (setup.error != nullptr) {
        co_return setup.error;
    }
    const Millis remaining = config_.timeout - setup.elapsed;
    if (remaining < Millis::zero()) {
        co_return make_error(DE_TIMED_OUT,
                             fmt::format("Certificate fetch took too much time: {}ms", setup.elapsed.count()));
    }
    ExchangeResult reply = co_await apply_exchange(*request, remaining);
    if (alive.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (reply.has_error()) {
        co_return reply.error();
    }
    if (ldns_pkt_id(reply.value().get()) != id) {
        co_return make_error(DE_REPLY_ID_MISMATCH);
    }
    tracelog(log_, "[{}] Finished", id);
    co_return std::move(reply.value());
}

coro::Task<Upstream::ExchangeResult> DnscryptUpstream::apply_exchange(const ldns_pkt& request, Millis timeout) {
    // A copy: a dial of another exchange may replace the cached record meanwhile.
    if (server_ == nullptr) {
        co_return make_error(DE_INTERNAL_ERROR, "No server record");
    }
    const dnscrypt::Client client = server_->client;
    const dnscrypt::ServerInfo info = server_->info;
    std::weak_ptr<bool> alive = alive_;
    EventLoop& loop = config_.loop;
    const SocketFactory* factory = config_.socket_factory;
    const SocketFactory::SocketParameters udp = socket_parameters(utils::TP_UDP);
    const SocketFactory::SocketParameters tcp = socket_parameters(utils::TP_TCP);
    const auto start = std::chrono::steady_clock::now();

    dnscrypt::Client::ExchangeResult first = co_await client.exchange(request, info, loop, timeout, factory, udp);
    if (alive.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (first.has_error()) {
        co_return exchange_error(first.error());
    }
    if (!ldns_pkt_tc(first->first.get())) {
        co_return std::move(first->first);
    }
    tracelog(log_, "[{}] Truncated message was received, retrying over TCP", ldns_pkt_id(&request));
    const Millis left = timeout - std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
    if (left <= Millis::zero()) {
        co_return make_error(DE_TIMED_OUT, fmt::format("Can't retry over tcp: {}", error_string(ETIMEDOUT)));
    }
    const dnscrypt::Client over_tcp{utils::TP_TCP};
    dnscrypt::Client::ExchangeResult second = co_await over_tcp.exchange(request, info, loop, left, factory, tcp);
    if (alive.expired()) {
        co_return make_error(DE_SHUTTING_DOWN);
    }
    if (second.has_error()) {
        co_return exchange_error(second.error());
    }
    co_return std::move(second->first);
}

}  // namespace hc::dns
