// The endpoint upstream of the HTTP/2 protocol: spreads the session's connections over
// up to `max_upstreams` parallel child sessions to the same endpoint, opening children
// as connections need them, and looks like one session to its owner. Event-loop
// thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/vpn/server_upstream.h"

namespace hc {

class UpstreamMultiplexer : public ServerUpstream {
public:
    // A child carries up to this many connections before a new child is preferred.
    static constexpr size_t CHILD_CONNECTION_TARGET = 5;
    static constexpr uint32_t DEFAULT_MAX_UPSTREAMS = 8;

    using ChildFactory = std::function<std::unique_ptr<MultiplexableUpstream>(
        const VpnUpstreamProtocolConfig& protocol, int child_id, VpnClient* vpn, ServerHandler handler)>;

    UpstreamMultiplexer(int id, const VpnUpstreamProtocolConfig& protocol, ChildFactory factory);
    ~UpstreamMultiplexer() override;

    void deinit() override {}
    bool open_session(std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
    void close_session() override;
    uint64_t open_connection(const TunnelAddressPair& addr, int proto, std::string_view app_name) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    void shutdown_send(uint64_t id) override;
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    void consume(uint64_t id, size_t length) override;
    size_t available_to_send(uint64_t id) override;
    void update_flow_control(uint64_t id, TcpFlowCtrlInfo info) override;
    void do_health_check() override;
    void cancel_health_check() override;
    EndpointConnectionStats get_connection_stats() const override;
    void on_icmp_request(IcmpEchoRequestEvent& event) override;
    int get_key_exchange_group() const override;
    void handle_sleep() override;
    void handle_wake() override;

    size_t child_count() const { return upstreams_.size(); }
    size_t pending_count() const { return pending_connections_.size(); }
    uint32_t max_upstreams() const { return max_upstreams_; }

private:
    struct HandlerContext {
        UpstreamMultiplexer* mux;
        int child_id;
    };
    struct Child {
        bool connected = false;
        std::unique_ptr<MultiplexableUpstream> upstream;
        std::unique_ptr<HandlerContext> context;
    };
    struct PendingConnection {
        int child_id;
        TunnelAddressPair addr;
        int proto;
        std::string app_name;
    };

    MultiplexableUpstream* get_upstream_by_conn(uint64_t id);
    bool open_new_upstream(int child_id, std::optional<std::chrono::milliseconds> timeout);
    std::optional<int> select_upstream(std::optional<int> exclude, bool force) const;
    bool open_on_upstream(int child_id, uint64_t id, const TunnelAddressPair& addr, int proto,
                          std::string_view app_name);
    void proceed_pending_connection(int child_id, uint64_t id, const PendingConnection& pending);
    void fail_pending_of(int child_id, int error);
    void close_upstream(int child_id);
    void forget_connection(uint64_t id);
    const Child* first_connected() const;
    static void child_upstream_handler(void* arg, ServerEvent what, void* data);

    std::unordered_map<uint64_t, int> connection_to_upstream_;
    std::map<int, Child> upstreams_;  // ordered by child id: the order children were made
    uint32_t max_upstreams_;
    std::unordered_map<uint64_t, PendingConnection> pending_connections_;
    ChildFactory factory_;
    std::optional<VpnError> pending_error_;
    bool session_opened_ = false;
    // Children closed from inside one of their own calls are destroyed from the loop.
    std::vector<Child> retired_;
    event_loop::ScopedTaskId retire_task_;
};

}  // namespace hc
