// The engine of one DNS proxy: it owns the upstreams, the fallback upstreams, the socket
// factory they share, the response cache and the DNS64 state, and answers every query the
// listeners hand in: special answers, filter rules, the cache, the upstreams, response
// filtering, DNS64 synthesis and truncation, with one report per answered request.
// Everything after `init` runs on the proxy's event loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/deadline_list.h"
#include "keelway/dns/common/dns_error.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/dnsfilter/dnsfilter.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/proxy/dns64.h"
#include "keelway/dns/proxy/dns_filter_manager.h"
#include "keelway/dns/proxy/dns_message_info.h"
#include "keelway/dns/proxy/dns_proxy_error.h"
#include "keelway/dns/proxy/dns_proxy_settings.h"
#include "keelway/dns/proxy/response_cache.h"
#include "keelway/dns/proxy/retransmission_table.h"
#include "keelway/dns/upstream/upstream.h"

namespace hc::dns {

// The name browsers query to decide whether to keep their own DNS-over-HTTPS off.
inline constexpr std::string_view kDohCanaryDomain = "use-application-dns.net.";
// The designated-resolver discovery name.
inline constexpr std::string_view kDdrDomain = "_dns.resolver.arpa.";
// The budget of one request when the settings give none.
inline constexpr Millis kDefaultRequestTimeout{5000};
// The least time between two Local Network permission events.
inline constexpr int64_t kLocalNetworkEventIntervalNs = 30'000'000'000;

// An upstream's response (or the error that ended the exchange) and the upstream.
struct UpstreamExchangeResult {
    Result<ldns_pkt_ptr, DnsError> result;
    Upstream* upstream = nullptr;
};

// The per-request filter context: pointers into the request's own frames.
struct ApplyFilterContext {
    std::string_view domain;  // without the trailing dot
    uint32_t type = 0;
    ldns_pkt_ptr* request = nullptr;
    ldns_pkt_ptr* response = nullptr;
    RequestProcessedEvent* event = nullptr;
    std::vector<DnsFilter::Rule>* rules = nullptr;
    bool fallback_only = false;
};

// What the client's own query said about EDNS, read before the forwarder adds the DO bit:
// the answer echoes it and a UDP answer is cut to the size the client announced.
struct ClientEdns {
    bool present = false;
    uint16_t udp_size = 0;
    bool dnssec_ok = false;

    static ClientEdns of(const ldns_pkt* request);
};

// The time limit of one request: `upstream_timeout`, or 5000 ms when that is 0 or less.
Millis request_time_limit(const DnsProxySettings& settings);

// The RTT picture of one group of upstreams.
struct UpstreamStats {
    std::vector<Upstream*> upstreams;
    uint64_t max_mean_ms = 0;
    bool has_unmeasured = false;
};

// The compact text of an answer section: per record "TYPE, field field...\n".
std::string format_answer_section(const ldns_rr_list* records);
// A domain name in presentation form, the text ldns prints ("a.example." with the root
// dot, special characters escaped), made without ldns's formatted printing; empty for a
// name ldns would not print.
std::string dname_text(const ldns_rdf* name);

class DnsForwarder {
public:
    struct HandleMessageResult {
        Uint8Vector response;
        RequestProcessedEvent event;
        bool timed_out = false;
    };
    // Nanoseconds of a monotonic clock; replaceable for tests of the rate limits.
    using MonotonicNowFn = int64_t (*)();
    // The time limit of one request in flight. The limits of a forwarder's requests are
    // linked oldest first: every request gets the same limit, so appending keeps the
    // deadline order and one scheduled sweep serves them all instead of a timer each.
    struct PendingLimit;

    DnsForwarder();
    DnsForwarder(const DnsForwarder&) = delete;
    DnsForwarder& operator=(const DnsForwarder&) = delete;
    ~DnsForwarder();

    Error<DnsProxyInitError> init(EventLoopPtr loop, const DnsProxySettings& settings, const DnsProxyEvents& events,
                                  std::shared_ptr<DnsFilterManager> filter_manager);
    void deinit();
    void clear_cache();
    void set_filter_manager(std::shared_ptr<DnsFilterManager> filter_manager);

    // The answer bytes (empty: nothing is sent). The bytes stay valid until the task ends.
    coro::Task<Uint8Vector> handle_message(Uint8View message, const DnsMessageInfo* info);

    // Helpers of the request path, public for their tests.
    void log_packet(const ldns_pkt* packet, std::string_view description, const DnsMessageInfo* info) const;
    static Uint8Vector encode_packet(const ldns_pkt* packet);
    void finalize_processed_event(RequestProcessedEvent& event, const ldns_pkt* request, const ldns_pkt* response,
                                  const ldns_pkt* unfiltered_response, std::optional<int32_t> upstream_id,
                                  const ErrorBase* error) const;
    static void add_matched_rules(RequestProcessedEvent& event, const std::vector<const DnsFilter::Rule*>& rules);
    bool finalize_dnssec_log_logic(ldns_pkt* response, bool scrub);
    static bool scrub_dnssec_records(ldns_pkt* packet);
    // Cuts a UDP answer to the client's announced size (512 without EDNS).
    void truncate_response(ldns_pkt* response, const ClientEdns& client, const DnsMessageInfo* info) const;
    // The wire form of an answer as the client gets it: its OPT record and DO bit only as
    // the client sent them, and over UDP cut to the client's size. Transparent messages
    // are encoded as they are.
    Uint8Vector encode_reply(ldns_pkt* answer, const ClientEdns& client, const DnsMessageInfo* info) const;
    void check_local_network_permission(const Upstream& upstream, const Error<DnsError>& error);
    bool apply_fallback_filter(std::string_view name, const ldns_pkt* request) const;
    static UpstreamStats collect_upstream_stats(const std::vector<UpstreamPtr>& upstreams);

    // The upstream exchange.
    coro::Task<UpstreamExchangeResult> do_upstreams_exchange(std::string_view name, const ldns_pkt* request,
                                                             bool force_fallback, const DnsMessageInfo* info);
    coro::Task<UpstreamExchangeResult> do_parallel_exchange(const std::vector<UpstreamPtr>& upstreams,
                                                            const ldns_pkt* request, const DnsMessageInfo* info,
                                                            Millis penalty, bool wait_all);
    coro::Task<UpstreamExchangeResult> do_upstream_exchange(UpstreamPtr upstream, const ldns_pkt* request,
                                                            const DnsMessageInfo* info, Millis penalty);

    // Puts upstream objects the owner made itself in place of the configured ones.
    void replace_upstreams(std::vector<UpstreamPtr> upstreams, std::vector<UpstreamPtr> fallbacks) {
        upstreams_ = std::move(upstreams);
        fallbacks_ = std::move(fallbacks);
    }
    const std::vector<UpstreamPtr>& upstreams() const { return upstreams_; }
    const std::vector<UpstreamPtr>& fallbacks() const { return fallbacks_; }
    ResponseCache& response_cache() { return response_cache_; }
    const std::shared_ptr<dns64::State>& dns64_state() const { return dns64_state_; }
    std::minstd_rand& random_engine() { return random_engine_; }
    void set_monotonic_clock(MonotonicNowFn now) { monotonic_now_ = now; }

private:
    coro::Task<Uint8Vector> handle_message_with_timeout(ldns_pkt_ptr request, std::optional<DnsMessageInfo> info,
                                                        bool fallback_only);
    coro::Task<HandleMessageResult> handle_message_internal(ldns_pkt_ptr request, std::optional<DnsMessageInfo> info,
                                                            bool fallback_only);
    coro::Task<void> optimistic_cache_background_resolve(ldns_pkt_ptr request, std::string name);

    // Whether a filter pass can find a rule for this request: not when no list is loaded
    // and no rule matched before. Such a pass changes nothing, so it is skipped.
    bool may_filter(const ApplyFilterContext& ctx) const;
    coro::Task<ldns_pkt_ptr> apply_filter(ApplyFilterContext& ctx);
    coro::Task<ldns_pkt_ptr> handle_response(ApplyFilterContext& ctx, Upstream* upstream, std::string_view name,
                                             const DnsMessageInfo* info, uint32_t type);
    coro::Task<ldns_pkt_ptr> apply_cname_filter(ApplyFilterContext& ctx, const ldns_rr* record);
    coro::Task<ldns_pkt_ptr> apply_ip_filter(ApplyFilterContext& ctx, const ldns_rr* record);
    coro::Task<ldns_pkt_ptr> apply_https_filter(ApplyFilterContext& ctx, std::string_view name);
    coro::Task<ldns_pkt_ptr> try_dns64_aaaa_synthesis(Upstream* upstream, const ldns_pkt* request);
    bool apply_ech_and_h3_removal(ldns_pkt* response, const DnsMessageInfo* info, uint16_t id) const;
    Upstream* find_main_upstream(std::optional<int32_t> id) const;

    static coro::detail::Detached run_limited(coro::Task<HandleMessageResult> task, std::shared_ptr<PendingLimit> limit,
                                              DnsForwarder* self);
    void arm_limit_sweep();
    void sweep_limits();
    // Ends every waiting request as timed out (on deinit and destruction).
    void release_limits();
    // Ends the pending limits whose deadline is at or before now (every one with all) as
    // timed out, then wakes their waiters.
    void end_limits(bool all, EventLoop::TimePoint now);

    Logger log_{"dns_forwarder"};
    EventLoopPtr loop_;
    const DnsProxySettings* settings_ = nullptr;
    const DnsProxyEvents* events_ = nullptr;
    std::vector<UpstreamPtr> upstreams_;
    std::vector<UpstreamPtr> fallbacks_;
    std::shared_ptr<DnsFilterManager> filter_manager_;
    std::shared_ptr<dns64::State> dns64_state_;
    std::shared_ptr<SocketFactory> socket_factory_;
    std::shared_ptr<bool> alive_;
    ResponseCache response_cache_;
    RetransmissionTable retransmissions_;
    std::minstd_rand random_engine_{1};
    MonotonicNowFn monotonic_now_;
    int64_t last_local_network_warning_ns_ = 0;
    bool local_network_warned_ = false;
    DeadlineList<PendingLimit> limits_;
    bool limit_sweep_scheduled_ = false;
    EventLoop::TimePoint limit_sweep_at_{};
};

}  // namespace hc::dns
