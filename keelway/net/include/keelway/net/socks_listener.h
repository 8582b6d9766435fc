// The client listener over the local SOCKS5 server: it owns one server, configures it
// from its own settings and from the engine, and translates between the server's
// events and calls and those of the client listener interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/socks5_listener.h"

namespace hc {

struct VpnSocksListenerConfig {
    SocketAddress listen_address;  // may be left without a family: 127.0.0.1, a system port
    const char* username = nullptr;
    const char* password = nullptr;
};

class SocksListener : public ClientListener {
public:
    explicit SocksListener(const VpnSocksListenerConfig& config);
    ~SocksListener() override;

    InitResult init(VpnClient* engine, ClientHandler handler) override;
    void deinit() override;
    void complete_connect_request(uint64_t id, ClientConnectResult result) override;
    void close_connection(uint64_t id, bool graceful, bool async) override;
    void close_connection_unreachable(uint64_t id) override;
    ssize_t send(uint64_t id, const uint8_t* data, size_t length) override;
    void consume(uint64_t id, size_t n) override;
    TcpFlowCtrlInfo flow_control_info(uint64_t id) override;
    void turn_read(uint64_t id, bool on) override;
    int process_client_packets(ClientPackets packets) override;
    void handle_icmp_echo_reply(const IcmpEchoReply& reply) override;

    // With the bound port once initialised.
    SocketAddress get_listen_address() const;

private:
    static void on_server_event(void* arg, Socks5ListenerEvent what, void* data);
    void run_close(TaskId task, uint64_t id, bool graceful);

    Socks5Listener* server_ = nullptr;
    std::set<event_loop::ScopedTaskId> pending_closes_;
    SocketAddress listen_address_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
    Logger log_{"SOCKS_LISTENER"};
};

}  // namespace hc
