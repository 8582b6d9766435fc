#include "keelway/dns/upstream/upstream.h"

#include <algorithm>
#include <cctype>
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

Error<Upstream::InitError> Upstream::init_url_port(bool allow_creds, bool allow_path, uint16_t default_port,
                                                   bool lowercase_host) {
    std::optional<Url> parsed = parse_url(options_.address);
    if (!parsed.has_value()) {
        return make_error(IE_INVALID_ADDRESS, "Invalid URL");
    }
    Url url = std::move(*parsed);
    if (url.host.empty()) {
        return make_error(IE_INVALID_ADDRESS, "Host cannot be empty");
    }
    const bool has_user = !url.username.empty();
    const bool has_password = !url.password.empty();
    if (allow_creds) {
        if (has_user != has_password) {
            return make_error(IE_INVALID_ADDRESS, "Both username and password should be specified");
        }
    } else if (has_user || has_password) {
        return make_error(IE_INVALID_ADDRESS, "Unexpected credentials");
    }
    // "https" is the one special scheme among the upstream schemes; its reader already
    // gives an empty path as "/".
    if (allow_path) {
        if (url.scheme != "https" && url.path.empty()) {
            url.path = "/";
        }
    } else if (!url.path.empty() && url.path != "/") {
        return make_error(IE_INVALID_ADDRESS, "Unexpected path");
    }
    if (lowercase_host) {
        std::transform(url.host.begin(), url.host.end(), url.host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    port_ = url.port.value_or(default_port);
    url_ = std::move(url);
    return {};
}

std::string_view Upstream::url_hostname() const {
    std::string_view host = url_.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

std::vector<SocketAddress> Upstream::server_addresses(uint16_t port) const {
    std::vector<SocketAddress> out;
    for (const IpAddress& ip : options_.known_addresses) {
        SocketAddress address{ip, port};
        if (!address.valid() || std::find(out.begin(), out.end(), address) != out.end()) {
            continue;
        }
        out.push_back(address);
    }
    if (!config_.ipv6_available &&
        std::any_of(out.begin(), out.end(), [](const SocketAddress& a) { return a.is_ipv4(); })) {
        std::erase_if(out, [](const SocketAddress& a) { return a.is_ipv6() && !a.is_ipv4_mapped(); });
    }
    return out;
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
