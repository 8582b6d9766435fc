// One running DNS proxy: its own event loop thread, its forwarder, its filtering module
// and its local listeners. The owner calls `init`, may call `reapply_settings`, then
// `deinit`; the listeners hand every query to `handle_message` on the loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/proxy/dns_filter_manager.h"
#include "keelway/dns/proxy/dns_forwarder.h"
#include "keelway/dns/proxy/dns_message_info.h"
#include "keelway/dns/proxy/dns_proxy_error.h"
#include "keelway/dns/proxy/dns_proxy_listener.h"
#include "keelway/dns/proxy/dns_proxy_settings.h"

namespace hc::dns {

// Success, and the error on failure; a success may carry the filtering module's warning.
using DnsProxyInitResult = std::pair<bool, Error<DnsProxyInitError>>;

class DnsProxy {
public:
    enum ReapplyOptions : uint32_t {
        REAPPLY_SETTINGS = 1U << 0,  // rebuild the forwarder from the new settings
        REAPPLY_FILTERS = 1U << 1,   // rebuild the filtering module from the new filter lists
    };

    DnsProxy();
    DnsProxy(const DnsProxy&) = delete;
    DnsProxy& operator=(const DnsProxy&) = delete;
    ~DnsProxy();

    // Returns once the proxy runs, or has failed and been shut down again.
    DnsProxyInitResult init(DnsProxySettings settings, DnsProxyEvents events);
    // Stops everything and joins the loop thread; a second call does nothing.
    void deinit();
    // Runs on the loop; the caller waits for the outcome.
    DnsProxyInitResult reapply_settings(DnsProxySettings settings, uint32_t options);
    // The proxy's settings, with the bound listener ports written back.
    const DnsProxySettings& get_settings() const;

    // On the loop thread; empty bytes mean no answer.
    coro::Task<Uint8Vector> handle_message(Uint8View message, const DnsMessageInfo* info);
    // From any thread but the loop's; blocks until the answer is ready.
    Uint8Vector handle_message_sync(Uint8View message, const DnsMessageInfo* info);
    bool match_fallback_domains(Uint8View query) const;

    static std::string_view version() { return "2.11.0-alpha.2"; }

    // The forwarder while one is constructed; for tests on the loop thread.
    DnsForwarder* forwarder() const;

private:
    struct Impl;
    DnsProxyInitResult reapply_settings_internal(DnsProxySettings settings, uint32_t options);

    std::unique_ptr<Impl> impl_;
};

}  // namespace hc::dns
