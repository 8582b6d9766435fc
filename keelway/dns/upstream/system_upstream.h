// Answers queries through the system's resolver: each query becomes one record query of
// the resolver service, whose answers make the reply; negative answers carry a made-up
// SOA so that the proxy can cache them. "system://<interface>" binds the queries to
// that interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/dns/upstream/system_resolver_layer.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

enum SystemResolverError {
    SRE_NO_SUCH_RECORD = 1,
    SRE_NO_SUCH_NAME = 2,
    SRE_OTHER = 3,
    SRE_LDNS_ERROR = 4,
    SRE_CREATE_FAILED = 5,
    SRE_SHUTTING_DOWN = 6,
    SRE_TIMED_OUT = 7,
};
std::string_view code_text(SystemResolverError code);

// The MNAME of the SOA records that negative replies carry: a name that never resolves.
constexpr std::string_view kSoaPlaceholderMname = "placeholder.invalid.";

using ldns_rr_list_ptr = UniquePtr<ldns_rr_list, &ldns_rr_list_deep_free>;

// Record queries on one event loop, each bounded by the timeout; lives on the loop's thread.
class SystemResolver {
public:
    using ResolveResult = Result<ldns_rr_list_ptr, SystemResolverError>;

    SystemResolver(EventLoop& loop, Millis timeout, uint32_t interface_index, sysres::SrSettings settings = {});
    SystemResolver(const SystemResolver&) = delete;
    SystemResolver& operator=(const SystemResolver&) = delete;
    // Pending queries end with SRE_SHUTTING_DOWN.
    ~SystemResolver();

    // The answer records of `name` for `type` (class IN), in the order they came.
    coro::Task<ResolveResult> resolve(std::string_view name, ldns_rr_type type);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class SystemUpstream : public Upstream {
public:
    // `settings` picks the resolver file and the nameservers' port; tests change them.
    SystemUpstream(UpstreamOptions options, const UpstreamFactoryConfig& config, sysres::SrSettings settings = {});
    ~SystemUpstream() override;

    Error<InitError> init() override;
    coro::Task<ExchangeResult> exchange(const ldns_pkt* request, const DnsMessageInfo* info) override;

    const std::string& interface_name() const { return interface_name_; }

private:
    Logger log_;
    std::string interface_name_;
    sysres::SrSettings settings_;
    std::unique_ptr<SystemResolver> resolver_;
};

// The SOA record that a negative reply to `request` carries: owner the question's name,
// TTL 300, serial `serial` (seconds since 1970).
UniquePtr<ldns_rr, &ldns_rr_free> make_negative_soa(const ldns_pkt* request, uint32_t serial);

}  // namespace hc::dns
