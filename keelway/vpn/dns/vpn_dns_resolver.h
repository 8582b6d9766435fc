// The engine's own name lookups, sent the way a client's DNS traffic goes: the
// resolver poses as one more client listener of the Tunnel with at most one pseudo UDP
// connection from 127.0.0.11 to a DNS server of the system's configuration, writes its
// A and AAAA queries into it as client data and reads the answers the Tunnel sends
// back. Each resolution reports once to its handler. Event-loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/vpn/dns/dns_utils.h"
#include "keelway/vpn/dns_seams.h"

namespace hc {

class VpnDnsResolverListener : public VpnDnsResolver {
public:
    // How long one query waits for its answer; writable for the tests.
    static inline uint32_t g_query_timeout_ms = 5000;
    static constexpr size_t BACKGROUND_IN_FLIGHT_LIMIT = 32;
    static constexpr std::string_view APP_NAME = "__vpn_dns_resolver__";
    static constexpr std::string_view SOURCE_ADDRESS = "127.0.0.11";

    VpnDnsResolverListener();
    ~VpnDnsResolverListener() override;

    std::optional<uint32_t> resolve(VpnDnsResolverQueue queue, std::string_view name, uint32_t record_types,
                                    VpnDnsResolveHandler handler) override;
    void cancel(uint32_t resolve_id) override;
    void cancel_queues(const std::set<VpnDnsResolverQueue>& queues) override;
    void stop() override;

    InitResult init(VpnClient* engine, ClientHandler handler) override;
    void deinit() override;
    void complete_connect_request(uint64_t id, ClientConnectResult result) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    void close_connection_unreachable(uint64_t id) override { close_connection(id, false, true); }
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    void consume(uint64_t, size_t) override {}
    TcpFlowCtrlInfo flow_control_info(uint64_t id) override;
    void turn_read(uint64_t, bool) override {}
    int process_client_packets(ClientPackets) override { return -1; }
    void handle_icmp_echo_reply(const IcmpEchoReply&) override {}

    // Inspection for the tests.
    const TunnelAddress& chosen_resolver() const { return resolver_; }
    uint64_t connection_id() const { return connection_id_; }
    bool connected() const { return connected_; }
    size_t queries_in_flight() const { return queries_.size(); }
    size_t pending_resolutions() const { return resolutions_.size(); }

private:
    struct ResolutionEntry {
        std::string name;
        uint32_t record_types = 0;  // the types still awaited
        VpnDnsResolveHandler handler;
        std::vector<SocketAddress> addresses;
        std::optional<uint16_t> a_query;
        std::optional<uint16_t> aaaa_query;
    };
    struct QueryEntry {
        uint32_t resolve_id = 0;
        dns_utils::RecordType type = dns_utils::RT_A;
        std::string name;
        VpnDnsResolverQueue queue = VDRQ_BACKGROUND;
    };

    static void dns_updated_entry(void* arg);
    void on_dns_updated();
    void flush_queues();
    void resolve_queue(VpnDnsResolverQueue queue);
    void rearm_idle_timeout();
    void schedule_expiry_check();
    void on_periodic_queries_check();
    void on_connection_timeout();
    // Clears the type's bit; completes the resolution when nothing more is awaited.
    void type_done(uint32_t resolve_id, dns_utils::RecordType type);
    void complete(uint32_t resolve_id, ResolutionEntry entry, bool force_failure);
    void remove_queries_of(uint32_t resolve_id, const ResolutionEntry& entry);

    std::unordered_map<uint32_t, ResolutionEntry> resolutions_;
    uint32_t next_resolve_id_ = 0;
    std::array<std::unordered_set<uint32_t>, 2> queues_;
    uint64_t connection_id_ = NON_ID;
    bool connected_ = false;
    std::unordered_map<uint16_t, QueryEntry> queries_;
    std::multiset<std::pair<int64_t, uint16_t>> deadlines_;
    event_loop::ScopedTaskId idle_timeout_task_;
    event_loop::ScopedTaskId expiry_check_task_;
    event_loop::ScopedTaskId accept_task_;
    event_loop::ScopedTaskId close_task_;
    event_loop::ScopedTaskId flush_task_;
    std::optional<int> subscription_;
    TunnelAddress resolver_;
    uint16_t source_port_ = 1;
    Logger log_{"VPN_DNS_RESOLVER"};
};

}  // namespace hc
