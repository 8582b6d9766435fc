// The client object: owns the VPN engine of one run. It turns the client configuration
// into the engine's settings, location and listener, connects and disconnects the engine,
// answers its events and forwards network, sleep and wake notices to it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "keelway/client/config.h"
#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/net/client_listener.h"
#include "keelway/net/os_tunnel.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

class Vpn;

// The application's event callbacks; each gets the engine's record for the duration of the call.
struct ClientCallbacks {
    std::function<void(SocketProtectEvent*)> protect_socket;
    std::function<void(VpnVerifyCertificateEvent*)> verify_certificate;
    std::function<void(VpnStateChangedEvent*)> state_changed;
    std::function<void(ClientOutputEvent*)> client_output;
    std::function<void(VpnConnectionInfoEvent*)> connection_info;
};

// The client makes and configures the tunnel device itself.
struct AutoSetup {};

// An open TUN device's descriptor, owned: closed with the object; a move leaves -1 behind.
class TunFd {
public:
    explicit TunFd(int fd = -1) : fd_(fd) {}
    TunFd(TunFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TunFd& operator=(TunFd&& other) noexcept;
    TunFd(const TunFd&) = delete;
    TunFd& operator=(const TunFd&) = delete;
    ~TunFd();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// No descriptor: the application exchanges packets with the engine itself.
struct ExternalPackets {};

// A SOCKS5 listener takes only AutoSetup.
using ListenerSettings = std::variant<AutoSetup, TunFd, ExternalPackets>;

struct ConnectOptions {
    // Failures of the first connection go into recovery like later losses.
    bool recover_first_connect = false;
};

class KeelwayClient {
public:
    enum ConnectResultError { CLIENT_ERROR };
    using ConnectError = Error<ConnectResultError>;

    KeelwayClient(KeelwayConfig config, ClientCallbacks callbacks);
    ~KeelwayClient();
    KeelwayClient(const KeelwayClient&) = delete;
    KeelwayClient& operator=(const KeelwayClient&) = delete;

    ConnectError connect(ListenerSettings settings, ConnectOptions options = {});
    // Stops and closes the engine and removes the tunnel device; harmless when nothing is open.
    void disconnect();
    // The system's DNS servers handed to the tunnel library; needs no open engine.
    ConnectError set_system_dns();

    // Safe from any thread but the engine's; nothing happens while no engine is open.
    void notify_network_change(VpnNetworkState state);
    void notify_sleep();
    void notify_wake();

    // The engine's handler (runs on the engine's thread).
    void vpn_handler(VpnEvent what, void* data);

    const KeelwayConfig& config() const { return config_; }
    // The engine while one is open (tests and the run read it; null otherwise).
    Vpn* engine() const { return engine_.load(); }
    // The tunnel device's name while one exists, else empty.
    std::string tunnel_interface_name() const;
    // Where the engine reaches its endpoint: the endpoint and relay addresses of the last
    // connect, until then the address literals of the settings. Safe from any thread.
    std::vector<SocketAddress> endpoint_addresses() const;

private:
    friend struct KeelwayClientAccess;

    ConnectError connect_impl(ListenerSettings settings, ConnectOptions options);
    ConnectError vpn_runner(ListenerSettings settings, ConnectOptions options);
    ConnectError connect_to_server(ConnectOptions options);
    ClientListener* make_tun_listener(ListenerSettings settings);
    ClientListener* make_socks_listener(ListenerSettings settings);
    // Takes the engine out (under the exclusive lock), then stops and closes it.
    void close_engine();
    void remove_tunnel();
    void answer_connect_request(const VpnConnectRequestEvent* event);
    void verify_certificate(VpnVerifyCertificateEvent* event);
    template <typename F>
    void with_engine(F&& f);

    Logger log_{"KEELWAY_CLIENT"};
    std::atomic<Vpn*> engine_{nullptr};
    // Held shared by a notify_ call from reading the engine to the end of its call, and
    // exclusively while the engine is taken out, so no call reaches a closed engine.
    std::shared_mutex engine_mutex_;
    KeelwayConfig config_;
    std::thread loop_thread_;
    VpnEventLoop* loop_ = nullptr;
    std::unique_ptr<VpnOsTunnel> tunnel_;
    mutable std::mutex tunnel_mutex_;
    std::vector<SocketAddress> endpoint_addresses_;
    mutable std::mutex endpoint_addresses_mutex_;
    ClientCallbacks callbacks_;
};

std::string_view code_text(KeelwayClient::ConnectResultError code);

}  // namespace hc
