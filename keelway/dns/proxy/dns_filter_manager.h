// The two filters of one DNS proxy: the filtering module made from the configured filter
// lists, and the fallback filter made from the fallback-domain patterns, which tells
// which names go to the fallback upstreams.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/types.h"
#include "keelway/dns/dnsfilter/dnsfilter.h"
#include "keelway/dns/proxy/dns_proxy_error.h"
#include "keelway/dns/proxy/dns_proxy_settings.h"

namespace hc::dns {

class DnsFilterManager {
public:
    // Success and, on failure, the error; a success may carry the filtering module's warning.
    using InitResult = std::pair<bool, Error<DnsProxyInitError>>;

    DnsFilterManager() = default;
    DnsFilterManager(const DnsFilterManager&) = delete;
    DnsFilterManager& operator=(const DnsFilterManager&) = delete;
    virtual ~DnsFilterManager();

    // On failure whatever was built is destroyed again.
    InitResult init(const DnsProxySettings& settings);
    void deinit();
    // Whether the first question of the wire message names a fallback domain.
    bool match_fallback(Uint8View query) const;

    const DnsFilter& filter() const { return filter_; }
    DnsFilter::Handle filter_handle() const { return filter_handle_; }
    DnsFilter::Handle fallback_filter_handle() const { return fallback_filter_handle_; }

    // The rule text of the fallback filter: one rule per usable pattern, each ending in a
    // line feed; unusable patterns are skipped with a debug line.
    static std::string make_fallback_filter_params(const std::vector<std::string>& patterns, const Logger& log);

protected:
    // Every engine of the manager comes from here: the facade's create.
    virtual std::pair<DnsFilter::Handle, Error<DnsProxyInitError>> create_engine(const DnsFilter::EngineParams& params);

private:
    Logger log_{"dns_filter_manager"};
    DnsFilter filter_;
    DnsFilter::Handle filter_handle_ = nullptr;
    DnsFilter::Handle fallback_filter_handle_ = nullptr;
};

}  // namespace hc::dns
