#include "keelway/dns/upstream/upstream.h"

#include <mutex>

#include "keelway/dns/upstream/upstream_factory.h"

namespace hc::dns {

std::string_view code_text(Upstream::InitError code) {
    switch (code) {
        case Upstream::IE_SERVER_NAME_EMPTY:
            return "Server name is empty";
        case Upstream::IE_EMPTY_BOOTSTRAP:
            return "Bootstrap should not be empty when server IP address is not known";
        case Upstream::IE_BOOTSTRAPPER_INIT_FAILED:
            return "Failed to create bootstrapper";
        case Upstream::IE_INVALID_ADDRESS:
            return "Passed server address is not valid";
        case Upstream::IE_SSL_CONTEXT_INIT_FAILED:
            return "Failed to initialize SSL context";
        case Upstream::IE_SYSTEM_RESOLVER_INIT_FAILED:
            return "Failed to initialize system resolver";
    }
    return "Unknown error";
}

std::string_view code_text(UpstreamFactory::UpstreamCreateError code) {
    switch (code) {
        case UpstreamFactory::UCE_INVALID_URL:
            return "Invalid URL";
        case UpstreamFactory::UCE_INVALID_STAMP:
            return "Invalid DNS stamp";
        case UpstreamFactory::UCE_INVALID_FINGERPRINT:
            return "Passed fingerprint is not valid";
        case UpstreamFactory::UCE_INIT_FAILED:
            return "Error initializing upstream";
        case UpstreamFactory::UCE_SYSTEM_UPSTREAM_UNSUPPORTED:
            return "SystemUpstream is only supported on Apple platforms";
    }
    return "Unknown error";
}

namespace {

constexpr Millis kDefaultTimeout{5000};

std::mutex g_maker_mutex;
UpstreamFactory::Maker& maker_slot() {
    static UpstreamFactory::Maker maker;
    return maker;
}

UpstreamFactoryConfig with_default_timeout(UpstreamFactoryConfig config) {
    if (config.timeout == Millis::zero()) {
        config.timeout = kDefaultTimeout;
    }
    return config;
}

}  // namespace

void UpstreamFactory::set_maker(Maker maker) {
    std::scoped_lock lock(g_maker_mutex);
    maker_slot() = std::move(maker);
}

UpstreamFactory::UpstreamFactory(const UpstreamFactoryConfig& config) : config_(with_default_timeout(config)) {}

UpstreamFactory::~UpstreamFactory() = default;

UpstreamFactory::CreateResult UpstreamFactory::create_upstream(const UpstreamOptions& options) const {
    Maker maker;
    {
        std::scoped_lock lock(g_maker_mutex);
        maker = maker_slot();
    }
    UpstreamPtr upstream = maker ? maker(options, config_) : nullptr;
    if (upstream == nullptr) {
        return make_error(UCE_INIT_FAILED, "no upstream kind for this address");
    }
    if (Error<Upstream::InitError> error = upstream->init()) {
        return make_error(UCE_INIT_FAILED, {}, std::move(error));
    }
    return upstream;
}

}  // namespace hc::dns
