// Resolves the outbound proxy's host name for the forwarder's socket factory, through
// bootstrap servers reached directly (never through the proxy being resolved).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/proxy/dns_proxy_settings.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

class ProxyBootstrapper : public SocketFactory::ProxyBootstrapper {
public:
    // `alive` is the forwarder's token: results that come after it expired are dropped.
    ProxyBootstrapper(EventLoop& loop, const DnsProxySettings& settings, const DnsProxyEvents& events,
                      std::weak_ptr<bool> alive);
    ProxyBootstrapper(const ProxyBootstrapper&) = delete;
    ProxyBootstrapper& operator=(const ProxyBootstrapper&) = delete;
    ~ProxyBootstrapper() override;

    // True when the resolution has started; `on_done` then runs on the loop with the first
    // address or with nothing. False when it cannot start: `on_done` then gets nothing
    // from a task posted on the loop, so that the waiting connection fails at once.
    bool resolve(std::string host, std::vector<std::string> bootstrap, Millis timeout, IfIdVariant outbound_interface,
                 std::function<void(std::optional<SocketAddress>)> on_done) override;

private:
    SocketFactory socket_factory_;
    std::weak_ptr<bool> alive_;
    UpstreamFactoryConfig upstream_config_;
    Logger log_{"Proxy bootstrapper"};
};

}  // namespace hc::dns
