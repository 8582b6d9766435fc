// The connection switch of the VPN engine: every client connection a listener announces
// becomes one record here, paired with a server-side connection on the endpoint, bypass,
// fake or DNS upstream (or refused), and data is relayed between the two under credit
// flow control. The first bytes of a connection may reveal a domain that re-routes it:
// before it reached a real upstream it migrates there, afterwards it is closed.
//
// Listeners and upstreams are held weakly; posted tasks, resolve waiters and statistics
// entries refer to records by client id. Event-loop thread only.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keelway/common/enum_names.h"
#include "keelway/common/logger.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/icmp_manager.h"
#include "keelway/vpn/dns_seams.h"
#include "keelway/vpn/domain_extractor.h"
#include "keelway/vpn/domain_lookup_cache.h"
#include "keelway/vpn/fake_upstream.h"
#include "keelway/vpn/server_upstream.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

class VpnClient;

enum VpnConnectionState : int {
    CONNS_WAITING_ACTION = 0,
    CONNS_WAITING_RESOLVE = 1,
    CONNS_WAITING_RESPONSE = 2,
    CONNS_WAITING_RESPONSE_MIGRATING = 3,
    CONNS_WAITING_ACCEPT = 4,
    CONNS_CONNECTED = 5,
    CONNS_CONNECTED_MIGRATING = 6,
    CONNS_REJECTED = 7,
};
HC_ENUM_NAMES(VpnConnectionState, CONNS_WAITING_ACTION, CONNS_WAITING_RESOLVE, CONNS_WAITING_RESPONSE,
              CONNS_WAITING_RESPONSE_MIGRATING, CONNS_WAITING_ACCEPT, CONNS_CONNECTED, CONNS_CONNECTED_MIGRATING,
              CONNS_REJECTED)

enum VpnConnectionFlags : uint64_t {
    VCF_CAN_MIGRATE = 0x1,
    VCF_FORCED_BYPASS = 0x2,
    VCF_FORCED_REDIRECT = 0x4,
    VCF_DOMAIN_LOOKUP = 0x8,
    VCF_CLOSING = 0x10,
    VCF_SUSPECT = 0x20,
    VCF_ON_FAKE = 0x40,
    VCF_DNS_PORT = 0x80,
    VCF_STATS = 0x100,
    VCF_INFO_REPORTED = 0x200,
};

enum TunnelDomainLookupAction : int {
    TDLA_DONE = 0,
    TDLA_PASS = 1,
    TDLA_DROP = 2,
    TDLA_SHUTDOWN = 3,
    TDLA_BLOCK = 4,
    TDLA_WANT_MORE = 5,
};
HC_ENUM_NAMES(TunnelDomainLookupAction, TDLA_DONE, TDLA_PASS, TDLA_DROP, TDLA_SHUTDOWN, TDLA_BLOCK, TDLA_WANT_MORE)

// The listener's answer for a connection refused with this system error number:
// ENETUNREACH and EHOSTUNREACH unreachable, ETIMEDOUT dropped, anything else refused.
ClientConnectResult connect_result_for_error(int error);

struct VpnConnection {
    VpnConnection(uint64_t client_id, TunnelAddressPair addr, int proto);
    virtual ~VpnConnection() = default;
    VpnConnection(const VpnConnection&) = delete;
    VpnConnection& operator=(const VpnConnection&) = delete;

    bool has(uint64_t flag) const { return (flags & flag) != 0; }
    void set(uint64_t flag, bool on = true) { flags = on ? flags | flag : flags & ~flag; }

    uint64_t client_id;
    uint64_t server_id = NON_ID;
    std::weak_ptr<ClientListener> listener;
    std::weak_ptr<ServerUpstream> upstream;
    VpnConnectionState state = CONNS_WAITING_ACTION;
    TunnelAddressPair addr;
    int proto;
    uint64_t flags = 0;
    int32_t uid = 0;
    std::unique_ptr<DomainExtractor> extractor;
    DomainExtractorResult lookup_result;
    uint64_t migrating_client_id = NON_ID;  // the client id a migrating record replaces
    std::string app_name;
    event_loop::ScopedTaskId complete_connect_request_task;
    uint64_t download = 0;  // bytes delivered to the client side
    uint64_t upload = 0;    // bytes taken by the server side
    std::deque<std::vector<uint8_t>> pending_packets;
    event_loop::ScopedTaskId send_task;
    int32_t lookup_attempts = 0;
    std::optional<VpnConnectAction> final_action;
    int64_t request_time_ns = 0;
    // The client ended its sending; the server side is told once the held packets are out.
    bool send_shutdown_pending = false;
};

struct TcpVpnConnection final : VpnConnection {
    using VpnConnection::VpnConnection;
};

struct UdpVpnConnection final : VpnConnection {
    using VpnConnection::VpnConnection;
};

// Protocol 6 makes a TCP record, 17 a UDP record; any other aborts.
std::unique_ptr<VpnConnection> make_vpn_connection(uint64_t client_id, const TunnelAddressPair& addr, int proto);

// Per-connection byte counts reported at most once per interval, and only once either
// count reached the threshold.
class ConnectionStatisticsMonitor {
public:
    static constexpr uint32_t DEFAULT_INTERVAL_MS = 100;
    static constexpr uint64_t DEFAULT_THRESHOLD = 102'400;

    using Callback = std::function<void(const ConnectionStatistics&)>;
    // The coarse wall clock unless given: it is read per relayed chunk, and lags the precise
    // one by at most a kernel tick, well within the interval.
    using Clock = std::function<timeval()>;

    ConnectionStatisticsMonitor(uint32_t interval_ms, uint64_t threshold, Callback callback, Clock clock = nullptr);

    void add(uint64_t id);
    void add_upload(uint64_t id, uint64_t bytes);
    void add_download(uint64_t id, uint64_t bytes);
    // With final_report, the counts left are reported when both are non-zero.
    void remove(uint64_t id, bool final_report);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        uint64_t upload = 0;
        uint64_t download = 0;
        timeval next_report{};
    };

    timeval now() const;
    void after_add(uint64_t id, Entry& entry);
    void report(uint64_t id, Entry& entry);

    uint32_t interval_ms_;
    uint64_t threshold_;
    Callback callback_;
    Clock clock_;
    std::unordered_map<uint64_t, Entry> entries_;
};

class Tunnel {
public:
    static constexpr uint32_t EXCLUSIONS_RESOLVE_PERIOD_MS = 3'600'000;
    static constexpr int32_t MAX_HELD_LOOKUP_PACKETS = 3;
    // How much of a held packet the debug log shows, in hex.
    static constexpr size_t LOGGED_PACKET_PREFIX = 16;

    Tunnel();
    ~Tunnel();
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    // dns: how the exclusions resolver and the DNS handler are made; without a maker
    // the Tunnel runs without that object.
    bool init(VpnClient* vpn, TunnelDnsMakers dns = {});
    void deinit();

    // The handler a listener gets at init: enters listener_handler with that listener,
    // kept alive for the event. The record behind it lives as long as the Tunnel, which
    // must outlive (or see torn down) every object it gave a handler to; after deinit
    // the handlers ignore what they get.
    ClientHandler make_listener_handler(std::weak_ptr<ClientListener> listener);
    // The same for an upstream and upstream_handler.
    ServerHandler make_upstream_handler(std::weak_ptr<ServerUpstream> upstream);

    void upstream_handler(const std::shared_ptr<ServerUpstream>& upstream, ServerEvent what, void* data);
    void listener_handler(const std::shared_ptr<ClientListener>& listener, ClientEvent what, void* data);

    // Routing.
    std::optional<VpnConnectAction> finalize_connect_action(const VpnConnectRequestResult& answer);
    void complete_connect_request(uint64_t client_id, std::optional<VpnConnectAction> action);
    std::shared_ptr<ServerUpstream> select_upstream(std::optional<VpnConnectAction> action, const VpnConnection* conn);
    void on_exclusions_updated();
    bool can_complete_without_endpoint(uint64_t client_id);

    // Table and teardown.
    void register_connection(VpnConnection* conn);
    void destroy_connection(uint64_t client_id, uint64_t server_id);
    void close_client_side_connection(VpnConnection* conn, int error, bool async);
    void block_client_side_connection_unreachable(VpnConnection* conn);
    void reset_connections(int uid);
    void reset_connections(const ClientListener* listener);
    void reset_connection(uint64_t client_id);
    void close_upstream_connections(const ServerUpstream* upstream);
    void on_endpoint_session_closed(const ServerUpstream* upstream);
    void pause_upstream_connections(const ServerUpstream* upstream);
    void report_connection_info(VpnConnection* conn, std::string_view domain);

    // Relay.
    bool send_buffered_data(uint64_t client_id);
    void schedule_buffered_data(VpnConnection* conn);
    void do_health_check(const std::shared_ptr<ServerUpstream>& upstream, bool forced);
    void handle_sleep();
    void handle_wake();

    // DNS side.
    DnsHandlerParameters make_dns_handler_parameters() const;
    bool update_dns_handler();
    void on_network_change();

    // Domain lookup and migration.
    TunnelDomainLookupAction pass_through_domain_lookup(VpnConnection* conn, bool incoming, const uint8_t* data,
                                                        size_t length);
    int initiate_connection_migration(VpnConnection* old_conn, const std::shared_ptr<ServerUpstream>& upstream,
                                      const uint8_t* data, size_t length);

    // Inspection for the owner and the tests.
    int id() const { return id_; }
    VpnConnection* find_client(uint64_t client_id) const;
    VpnConnection* find_server(uint64_t server_id) const;
    size_t client_side_count() const { return client_side_.size(); }
    size_t server_side_count() const { return server_side_.size(); }
    bool endpoint_session_open() const { return endpoint_session_; }
    const std::shared_ptr<FakeUpstream>& fake_upstream() const { return fake_upstream_; }
    const std::shared_ptr<DnsHandler>& dns_handler() const { return dns_handler_; }
    const std::shared_ptr<VpnDnsResolver>& exclusions_resolver() const { return resolver_; }
    ConnectionStatisticsMonitor* statistics_monitor() const { return statistics_.get(); }
    void set_domain_lookup_cache(DomainLookupCache<>* cache) { lookup_cache_ = cache; }

private:
    struct ListenerEntry {
        Tunnel* tunnel;
        std::weak_ptr<ClientListener> listener;
    };
    struct UpstreamEntry {
        Tunnel* tunnel;
        std::weak_ptr<ServerUpstream> upstream;
    };

    // Listener side.
    void on_connect_request(const std::shared_ptr<ClientListener>& listener, const ClientConnectRequestEvent& event);
    void on_connection_accepted(const std::shared_ptr<ClientListener>& listener, uint64_t id);
    void on_client_closed(uint64_t id);
    void on_client_read(const std::shared_ptr<ClientListener>& listener, ClientReadEvent& event);
    void on_client_data_sent(const std::shared_ptr<ClientListener>& listener, const ClientDataSentEvent& event);
    void on_client_read_shutdown(uint64_t id);
    void on_icmp_request(IcmpEchoRequestEvent& event);
    // Client data with the lookup running; true when the handling ends there.
    bool client_data_lookup(VpnConnection* conn, const std::shared_ptr<ClientListener>& listener,
                            ClientReadEvent& event);
    void relay_client_data(VpnConnection* conn, const std::shared_ptr<ClientListener>& listener,
                           const std::shared_ptr<ServerUpstream>& upstream, ClientReadEvent& event);
    // A migration the client data asked for could not start: the client side is reset, its data not taken.
    void reset_after_failed_migration(uint64_t client_id, const std::shared_ptr<ClientListener>& listener,
                                      ClientReadEvent& event);
    void shutdown_server_send(VpnConnection* conn);

    // Upstream side.
    void on_server_opened(const std::shared_ptr<ServerUpstream>& upstream, uint64_t id);
    void on_server_closed(uint64_t id);
    void on_server_read(const std::shared_ptr<ServerUpstream>& upstream, ServerReadEvent& event);
    void on_server_data_sent(const std::shared_ptr<ServerUpstream>& upstream, const ServerDataSentEvent& event);
    void on_server_error(const std::shared_ptr<ServerUpstream>& upstream, const ServerError& event);
    void complete_migration(const std::shared_ptr<ServerUpstream>& upstream, VpnConnection* conn);
    void fail_migration(VpnConnection* conn, const ServerError& event);

    // Routing.
    void open_on_upstream(VpnConnection* conn, const std::shared_ptr<ServerUpstream>& upstream);
    bool start_destination_resolve(VpnConnection* conn, VpnConnectAction action);
    void on_destination_resolve_result(uint32_t resolve_id, const VpnDnsResolveResult& result);
    static void resolve_result_entry(void* arg, uint32_t resolve_id, const VpnDnsResolveResult& result);
    std::shared_ptr<ServerUpstream> checking_upstream(const VpnConnection* conn, const SocketAddress& address,
                                                      bool forced_default);
    VpnConnectAction excluded_action() const;
    std::shared_ptr<ServerUpstream> excluded_upstream() const;
    std::shared_ptr<ServerUpstream> default_upstream() const;
    std::shared_ptr<ServerUpstream> endpoint() const;
    std::shared_ptr<ServerUpstream> bypass() const;

    // Teardown helpers.
    void complete_connect_request_task(uint64_t client_id, int error);
    struct UpstreamNames;
    const UpstreamNames& names_of(const ServerUpstream* upstream) const;
    static bool matches(const VpnConnection* conn, const ServerUpstream* upstream);
    std::vector<uint64_t> client_ids_on(const ServerUpstream* upstream) const;
    // Closes the client sides still there, marked as closing first when `closing`.
    void reset_client_sides(const std::vector<uint64_t>& client_ids, bool closing = false);
    bool is_client_listener(const ClientListener* listener) const;
    bool is_dns_handler_listener(const ClientListener* listener) const;

    static void icmp_reply_entry(void* arg, const IcmpEchoReply& reply);
    void icmp_reply_handler(const IcmpEchoReply& reply);

    std::unordered_map<uint64_t, VpnConnection*> client_side_;
    std::unordered_map<uint64_t, VpnConnection*> server_side_;
    // Counts every change of server_side_ and every record destroyed: while it stands still, a
    // record found there is still there, under the same id.
    uint64_t server_side_changes_ = 0;
    // Every record, owned; a record leaves only through destroy_connection.
    std::unordered_map<VpnConnection*, std::unique_ptr<VpnConnection>> records_;
    VpnClient* vpn_ = nullptr;
    IcmpManager icmp_manager_;
    Logger log_{"TUNNEL"};
    int id_;
    bool endpoint_session_ = false;
    bool health_checks_suspended_ = false;
    std::optional<timeval> last_health_check_;
    std::shared_ptr<VpnDnsResolver> resolver_;
    std::unordered_map<uint32_t, uint64_t> resolve_waiters_;
    event_loop::ScopedTaskId exclusions_resolve_task_;
    std::shared_ptr<FakeUpstream> fake_upstream_;
    std::shared_ptr<DnsHandler> dns_handler_;
    std::shared_ptr<ClientListener> dns_handler_listener_;
    std::unique_ptr<ConnectionStatisticsMonitor> statistics_;
    DomainLookupCache<>* lookup_cache_ = nullptr;
    std::list<ListenerEntry> listener_entries_;
    std::list<UpstreamEntry> upstream_entries_;
};

// The next id of the process-wide upstream counter.
int next_upstream_id();

}  // namespace hc
