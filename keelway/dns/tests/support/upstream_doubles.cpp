#include "keelway/dns/tests/support/upstream_doubles.h"

#include <map>
#include <mutex>

#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"
#include "keelway/dns/net/resolver.h"
#include "keelway/dns/net/socket.h"

namespace hc::dns::test {

namespace {

bool is_timeout(const Error<DnsError>& error) {
    if (error->code() == DE_TIMED_OUT) {
        return true;
    }
    const auto* cause = dynamic_cast<const ErrorImpl<SocketError>*>(error->cause().get());
    return error->code() == DE_SOCKET_ERROR && cause != nullptr && cause->code() == SE_TIMED_OUT;
}

}  // namespace

Error<Upstream::InitError> TestPlainUpstream::init() {
    std::string_view text = options_.address;
    for (std::string_view scheme : {"dns://", "udp://", "tcp://"}) {
        if (text.starts_with(scheme)) {
            tcp_only_ = scheme == "tcp://";
            text.remove_prefix(scheme.size());
        }
    }
    server_ = SocketAddress{text};
    if (!server_.valid()) {
        return make_error(IE_INVALID_ADDRESS, std::string{text});
    }
    if (server_.port() == 0) {
        server_.set_port(53);
    }
    return {};
}

coro::Task<Upstream::ExchangeResult> TestPlainUpstream::exchange(const ldns_pkt* request, const DnsMessageInfo* info) {
    (void)info;
    ++exchanges_;
    SocketFactory::SocketParameters parameters{tcp_only_ ? utils::TP_TCP : utils::TP_UDP, options_.outbound_interface,
                                               options_.bypass_proxy};
    auto first = dnscrypt::dns_exchange_from_ldns_pkt(config_.loop, config_.timeout, server_, *request,
                                                      config_.socket_factory, parameters);
    dnscrypt::DnsExchangeResult reply = co_await first;
    if (reply.has_error() && reply.error()->code() == DE_RESPONSE_TRUNCATED && !tcp_only_) {
        parameters.proto = utils::TP_TCP;
        auto again = dnscrypt::dns_exchange_from_ldns_pkt(config_.loop, config_.timeout, server_, *request,
                                                          config_.socket_factory, parameters);
        reply = co_await again;
    }
    if (reply.has_error()) {
        if (is_timeout(reply.error()) && is_local_network_address(server_)) {
            co_return make_error(DE_LOCAL_NETWORK_PERMISSION, {}, reply.error());
        }
        co_return reply.error();
    }
    co_return std::move(reply.value().first);
}

namespace {

// An upstream whose exchanges all fail with one error after a delay.
class FailingUpstream : public Upstream {
public:
    FailingUpstream(const UpstreamOptions& options, const UpstreamFactoryConfig& config, DnsError code, Millis delay)
        : Upstream(options, config), code_(code), delay_(delay) {}
    Error<InitError> init() override { return {}; }
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) override {
        (void)request;
        (void)info;
        const DnsError code = code_;
        co_await Delay{config_.loop, delay_};
        co_return make_error(code);
    }

private:
    struct Delay {
        EventLoop& loop;
        Millis delay;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const {
            loop.schedule(std::chrono::duration_cast<Micros>(delay), [h] { h.resume(); });
        }
        void await_resume() const noexcept {}
    };
    DnsError code_;
    Millis delay_;
};

}  // namespace

struct TestUpstreamMaker::State {
    std::mutex mutex;
    std::vector<std::string> addresses;
    std::map<std::string, std::pair<DnsError, Millis>> failures;
};

void TestUpstreamMaker::fail(const std::string& address, DnsError code, Millis delay) {
    std::scoped_lock lock(state_->mutex);
    state_->failures[address] = {code, delay};
}

TestUpstreamMaker::TestUpstreamMaker() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    UpstreamFactory::set_maker([state](const UpstreamOptions& options, const UpstreamFactoryConfig& config) {
        std::scoped_lock lock(state->mutex);
        state->addresses.push_back(options.address);
        if (auto it = state->failures.find(options.address); it != state->failures.end()) {
            return UpstreamPtr{std::make_shared<FailingUpstream>(options, config, it->second.first, it->second.second)};
        }
        return UpstreamPtr{std::make_shared<TestPlainUpstream>(options, config)};
    });
}

TestUpstreamMaker::~TestUpstreamMaker() {
    UpstreamFactory::set_maker({});
}

std::vector<std::string> TestUpstreamMaker::addresses() const {
    std::scoped_lock lock(state_->mutex);
    return state_->addresses;
}

SocketPtr TestTcpConnection::create_socket(const std::shared_ptr<Upstream>& upstream) {
    return upstream->config().socket_factory->make_socket(
        {utils::TP_TCP, upstream->options().outbound_interface, upstream->options().bypass_proxy});
}

Bootstrapper* TestTcpConnection::get_bootstrapper(const std::shared_ptr<Upstream>& upstream) {
    auto* plain = dynamic_cast<TestPlainUpstream*>(upstream.get());
    return plain != nullptr ? plain->bootstrapper.get() : nullptr;
}

AddressVariant TestTcpConnection::get_remote_address(const std::shared_ptr<Upstream>& upstream) {
    auto* plain = dynamic_cast<TestPlainUpstream*>(upstream.get());
    if (plain == nullptr) {
        return SocketAddress{};
    }
    const auto* address = std::get_if<SocketAddress>(&plain->remote_address);
    if (address != nullptr && !address->valid()) {
        return plain->server();
    }
    return plain->remote_address;
}

TestDotConnection::TestDotConnection(EventLoop& loop, std::weak_ptr<ConnectionPoolBase> pool, std::string address)
    : TestTcpConnection(loop, std::move(pool), std::move(address)) {}

SocketPtr TestDotConnection::create_socket(const std::shared_ptr<Upstream>& upstream) {
    auto* plain = dynamic_cast<TestPlainUpstream*>(upstream.get());
    std::string name = plain != nullptr ? plain->server_name : std::string{};
    // Sockets of a race may outlive the connection: the caches live as long as the process.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<TlsSessionCache>> caches;
    TlsSessionCache* cache = nullptr;
    {
        std::scoped_lock lock(mutex);
        std::unique_ptr<TlsSessionCache>& slot = caches[name];
        if (slot == nullptr) {
            slot = std::make_unique<TlsSessionCache>(name);
        }
        cache = slot.get();
    }
    return upstream->config().socket_factory->make_secured_socket(
        {utils::TP_TCP, upstream->options().outbound_interface, upstream->options().bypass_proxy},
        {.session_cache = cache, .server_name = name, .alpn = {"dot"}, .fingerprints = {}});
}

}  // namespace hc::dns::test
