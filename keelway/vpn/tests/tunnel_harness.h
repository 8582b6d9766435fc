// A Tunnel on its own loop thread with the client session record around it, an engine
// double that answers connect requests from a per-test rule, and recording doubles of
// a listener, an upstream and the exclusions resolver for the cases where the test
// must see every call the Tunnel makes.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keelway/net/network_manager.h"
#include "keelway/net/socket_manager.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/direct_upstream.h"
#include "keelway/vpn/tunnel.h"
#include "net_test_support.h"

namespace hc::test {

// Every call the Tunnel makes, as the test looks at it.
struct Call {
    std::string what;
    uint64_t id = 0;
    int64_t value = 0;
    bool operator==(const Call& o) const = default;
};

// Base is ServerUpstream, or DirectUpstream for a recording bypass upstream.
template <typename Base>
class RecordingUpstreamOf : public Base {
public:
    explicit RecordingUpstreamOf(int id) : Base(id) {}
    using Base::raise;
    using Base::vpn_;

    void deinit() override {}
    bool open_session(std::optional<std::chrono::milliseconds> = std::nullopt) override {
        raise(SERVER_EVENT_SESSION_OPENED, nullptr);
        return true;
    }
    void close_session() override {}
    uint64_t open_connection(const TunnelAddressPair& addr, int proto, std::string_view) override {
        if (refuse_open) {
            return NON_ID;
        }
        uint64_t id = vpn_->server_connection_id.take();
        opened.push_back(addr);
        calls.push_back({"open", id, proto});
        if (answer_open) {
            tasks.insert(event_loop::submit(vpn_->ev_loop, [this, id] {
                uint64_t copy = id;
                raise(SERVER_EVENT_CONNECTION_OPENED, &copy);
            }));
        }
        return id;
    }
    void close_connection(uint64_t id, bool graceful, bool async) override {
        calls.push_back({"close", id, graceful});
        if (async) {
            tasks.insert(event_loop::submit(vpn_->ev_loop, [this, id] {
                uint64_t copy = id;
                raise(SERVER_EVENT_CONNECTION_CLOSED, &copy);
            }));
        } else {
            uint64_t copy = id;
            raise(SERVER_EVENT_CONNECTION_CLOSED, &copy);
        }
    }
    void shutdown_send(uint64_t id) override { calls.push_back({"shutdown", id, 0}); }
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override {
        if (send_room == 0) {
            calls.push_back({"send", id, 0});
            return 0;
        }
        sent[id].append(reinterpret_cast<const char*>(data), length);
        packets[id].emplace_back(reinterpret_cast<const char*>(data), length);
        calls.push_back({"send", id, int64_t(length)});
        return ssize_t(length);
    }
    void consume(uint64_t id, size_t length) override { calls.push_back({"consume", id, int64_t(length)}); }
    size_t available_to_send(uint64_t) override { return send_room; }
    void update_flow_control(uint64_t id, TcpFlowCtrlInfo info) override {
        calls.push_back({"flow", id, int64_t(info.send_buffer_size)});
    }
    void do_health_check() override { ++health_checks; }
    void cancel_health_check() override { ++health_check_cancels; }
    EndpointConnectionStats get_connection_stats() const override { return {}; }
    void on_icmp_request(IcmpEchoRequestEvent& event) override {
        calls.push_back({"icmp", event.request.seqno, 0});
        event.result = 0;
    }

    void emit(ServerEvent what, void* data) { raise(what, data); }
    size_t count(const std::string& what) const {
        size_t n = 0;
        for (const Call& c : calls) {
            n += c.what == what ? 1 : 0;
        }
        return n;
    }

    bool refuse_open = false;
    bool answer_open = true;
    size_t send_room = 65536;
    std::vector<TunnelAddressPair> opened;
    std::vector<Call> calls;
    std::map<uint64_t, std::string> sent;
    std::map<uint64_t, std::vector<std::string>> packets;
    int health_checks = 0;
    int health_check_cancels = 0;
    std::set<event_loop::ScopedTaskId> tasks;
};

using RecordingUpstream = RecordingUpstreamOf<ServerUpstream>;
using RecordingBypass = RecordingUpstreamOf<DirectUpstream>;

class RecordingListener : public ClientListener {
public:
    void deinit() override {}
    void complete_connect_request(uint64_t id, ClientConnectResult result) override {
        calls.push_back({"answer", id, result});
    }
    void close_connection(uint64_t id, bool graceful, bool async) override {
        calls.push_back({"close", id, graceful ? 1 : 0});
        (void)async;
    }
    void close_connection_unreachable(uint64_t id) override { calls.push_back({"unreachable", id, 0}); }
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override {
        received[id].append(reinterpret_cast<const char*>(data), length);
        if (during_send) {
            during_send(id);
        }
        return ssize_t(length);
    }
    void consume(uint64_t id, size_t n) override { calls.push_back({"consume", id, int64_t(n)}); }
    TcpFlowCtrlInfo flow_control_info(uint64_t) override { return {65536, 65536}; }
    void turn_read(uint64_t id, bool on) override { calls.push_back({"read", id, on ? 1 : 0}); }
    int process_client_packets(ClientPackets) override { return 0; }
    void handle_icmp_echo_reply(const IcmpEchoReply& reply) override { replies.push_back(reply); }

    void emit(ClientEvent what, void* data) { raise(what, data); }
    // A new connection as a listener announces it.
    void announce(uint64_t id, TunnelAddress dst, int proto = IPPROTO_TCP,
                  SocketAddress src = SocketAddress("10.0.0.2", 40000)) {
        ClientConnectRequestEvent e{id, proto, &src, &dst, "app", false};
        raise(CLIENT_EVENT_CONNECT_REQUEST, &e);
    }
    int read(uint64_t id, const std::string& data) {
        ClientReadEvent e{id, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0};
        raise(CLIENT_EVENT_READ, &e);
        return e.result;
    }
    std::vector<Call> of(const std::string& what) const {
        std::vector<Call> out;
        for (const Call& c : calls) {
            if (c.what == what) {
                out.push_back(c);
            }
        }
        return out;
    }

    std::vector<Call> calls;
    std::map<uint64_t, std::string> received;
    // Called inside send, after the bytes are taken.
    std::function<void(uint64_t id)> during_send;
    std::vector<IcmpEchoReply> replies;
};

// A resolver that starts every resolution and keeps what it was asked.
class RecordingResolver : public VpnDnsResolver {
public:
    void deinit() override { ++deinits; }
    void complete_connect_request(uint64_t, ClientConnectResult) override {}
    void close_connection(uint64_t, bool, bool) override {}
    void close_connection_unreachable(uint64_t) override {}
    ssize_t send(uint64_t, const uint8_t*, size_t) override { return -1; }
    void consume(uint64_t, size_t) override {}
    TcpFlowCtrlInfo flow_control_info(uint64_t) override { return {}; }
    void turn_read(uint64_t, bool) override {}
    int process_client_packets(ClientPackets) override { return 0; }
    void handle_icmp_echo_reply(const IcmpEchoReply&) override {}

    std::optional<uint32_t> resolve(VpnDnsResolverQueue queue, std::string_view name, uint32_t types,
                                    VpnDnsResolveHandler handler) override {
        uint32_t id = next_id++;
        asked.push_back({std::string{name}, queue, types, handler, id});
        return id;
    }
    void cancel(uint32_t id) override { cancelled.push_back(id); }
    void cancel_queues(const std::set<VpnDnsResolverQueue>& queues) override { cancelled_queues.push_back(queues); }
    void stop() override { ++stops; }

    struct Asked {
        std::string name;
        VpnDnsResolverQueue queue;
        uint32_t types;
        VpnDnsResolveHandler handler;
        uint32_t id;
    };
    std::vector<Asked> asked;
    std::vector<uint32_t> cancelled;
    std::vector<std::set<VpnDnsResolverQueue>> cancelled_queues;
    int stops = 0;
    int deinits = 0;
    uint32_t next_id = 1;
};

// What the engine double saw of the client session's events.
struct SessionEvents {
    std::vector<uint64_t> requests;
    std::vector<uint64_t> closed;
    std::vector<ConnectionStatistics> stats;
    struct Info {
        std::string domain;
        VpnFinalConnectionAction action;
        bool has_dst;
    };
    std::vector<Info> infos;
};

// The client session around a Tunnel, driven on its loop thread.
class TunnelRig {
public:
    // How the engine double answers a connect request; nothing: the test answers.
    using Rule = std::function<std::optional<VpnConnectAction>(uint64_t id)>;

    TunnelRig() : network_(vpn_network_manager_create()) {
        client.ev_loop = loop.get();
        client.network_manager = network_;
        client.handler = {&TunnelRig::on_client_event, this};
        client.exclusions_scannable_ports = *parse_port_ranges(VPN_DEFAULT_SCANNABLE_PORTS);
        client.connected = true;
    }
    ~TunnelRig() {
        loop.run([&] {
            tasks.clear();
            tunnel.deinit();
            for (auto& up : upstreams) {
                up->close_session();
            }
            client.endpoint_upstream.reset();
            client.bypass_upstream.reset();
            client.client_listener.reset();
            upstreams.clear();
            socket_manager_clear(network_->socket);
            vpn_network_manager_destroy(network_);
        });
    }
    TunnelRig(const TunnelRig&) = delete;
    TunnelRig& operator=(const TunnelRig&) = delete;

    // Loop thread.
    bool init(TunnelDnsMakers dns = {}) { return tunnel.init(&client, dns); }
    template <typename U>
    std::shared_ptr<U> attach_endpoint(std::shared_ptr<U> upstream) {
        client.endpoint_upstream = upstream;
        upstream->init(&client, tunnel.make_upstream_handler(upstream));
        upstreams.push_back(upstream);
        return upstream;
    }
    template <typename U>
    std::shared_ptr<U> attach_bypass(std::shared_ptr<U> upstream) {
        client.bypass_upstream = upstream;
        upstream->init(&client, tunnel.make_upstream_handler(upstream));
        upstreams.push_back(upstream);
        return upstream;
    }
    template <typename L>
    ClientListener::InitResult attach_listener(const std::shared_ptr<L>& listener) {
        client.client_listener = listener;
        return listener->init(&client, tunnel.make_listener_handler(listener));
    }

    // Runs fn on the loop thread, then lets the tasks it posted run.
    void run(const std::function<void()>& fn) {
        loop.run(fn);
        settle();
    }
    void settle() {
        for (int i = 0; i < 4; ++i) {
            loop.run([] {});
        }
    }

    Rule rule = [](uint64_t) { return std::optional<VpnConnectAction>{VPN_CA_DEFAULT}; };
    LoopThread loop;
    VpnClient client;
    Tunnel tunnel;
    SessionEvents events;  // loop thread
    std::set<event_loop::ScopedTaskId> tasks;
    std::vector<std::shared_ptr<ServerUpstream>> upstreams;

private:
    static void on_client_event(void* arg, int what, void* data) {
        auto* self = static_cast<TunnelRig*>(arg);
        switch (what) {
            case VCE_PROTECT_SOCKET:
                static_cast<VpnProtectSocketEvent*>(data)->result = 0;
                break;
            case VCE_CONNECT_REQUEST: {
                uint64_t id = static_cast<VpnConnectRequestEvent*>(data)->id;
                self->events.requests.push_back(id);
                std::optional<VpnConnectAction> action = self->rule(id);
                if (action.has_value()) {
                    self->tasks.insert(event_loop::submit(self->client.ev_loop, [self, id, action] {
                        VpnConnectRequestResult answer{id, *action, nullptr, 0};
                        self->tunnel.complete_connect_request(id, self->tunnel.finalize_connect_action(answer));
                    }));
                }
                break;
            }
            case VCE_TUNNEL_CONNECTION_CLOSED:
                self->events.closed.push_back(*static_cast<uint64_t*>(data));
                break;
            case VCE_TUNNEL_CONNECTION_STATS:
                self->events.stats.push_back(*static_cast<ConnectionStatistics*>(data));
                break;
            case VCE_CONNECTION_INFO: {
                auto* info = static_cast<VpnConnectionInfoEvent*>(data);
                self->events.infos.push_back(
                    {info->domain != nullptr ? info->domain : "", info->action, info->dst != nullptr});
                break;
            }
            default:
                break;
        }
    }

    VpnNetworkManager* network_;
};

}  // namespace hc::test
