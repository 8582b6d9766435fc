// Plain peers of the endpoint ping tests: loopback TCP listeners that talk after a
// delay or stay silent, the test endpoint behind a socat relay, endpoint and relay
// records for an address, and the process's descriptor count.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelway/common/socket_address.h"
#include "keelway/net/network_manager.h"
#include "keelway/vpn/vpn_records.h"
#include "net_test_support.h"
#include "test_endpoint.h"
#include "test_support.h"

namespace hc::test {

// A TCP listener on loopback (127.0.0.1, or ::1 for AF_INET6). A talking one accepts
// and writes one byte to every client after the delay; a silent one never accepts (the
// kernel still completes the handshakes into its backlog), so it holds no descriptor
// of this process per client.
class Listener {
public:
    explicit Listener(bool talking, std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                      int family = AF_INET) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SocketAddress any(family == AF_INET6 ? "::1" : "127.0.0.1", 0);
        ::bind(fd_, any.c_sockaddr(), any.c_socklen());
        ::listen(fd_, 64);
        port_ = local_port(fd_);
        thread_ = std::thread([this, talking, delay] {
            while (!stop_ && talking) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) {
                    continue;
                }
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) {
                    continue;
                }
                std::this_thread::sleep_for(delay);
                (void)!::write(c, "\x16", 1);
                clients_.push_back(c);
            }
        });
    }
    ~Listener() {
        stop_ = true;
        thread_.join();
        for (int c : clients_) {
            ::close(c);
        }
        ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    uint16_t port() const { return port_; }

private:
    static uint16_t local_port(int fd) {
        sockaddr_storage storage{};
        socklen_t len = sizeof(storage);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
        return SocketAddress(reinterpret_cast<const sockaddr*>(&storage)).port();
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> clients_;
    std::thread thread_;
};

// A loop thread with a network manager made and destroyed on it, for the pings' rigs; a
// rig lets what it started go on the loop before this goes.
struct PingLoop {
    PingLoop() {
        loop.run([&] { network = vpn_network_manager_create(); });
    }
    ~PingLoop() {
        loop.run([&] { vpn_network_manager_destroy(network); });
    }
    PingLoop(const PingLoop&) = delete;
    PingLoop& operator=(const PingLoop&) = delete;

    LoopThread loop;
    VpnNetworkManager* network = nullptr;
};

// The test endpoint (TLS over TCP) and a socat relay to it on a free loopback port.
struct RelayedEndpoint {
    explicit RelayedEndpoint(vpn::test::TestEndpointOptions options) : endpoint(std::move(options)) {}
    // False when the endpoint or the relay did not come up.
    bool start() {
        if (!endpoint.start()) {
            return false;
        }
        relay_port = testsupport::free_port();
        relay = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "socat", "TCP-LISTEN:" + std::to_string(relay_port) + ",bind=127.0.0.1,reuseaddr,fork",
            "TCP:127.0.0.1:" + std::to_string(endpoint.port())});
        return testsupport::wait_for_port(relay_port);
    }
    SocketAddress relay_address() const { return SocketAddress("127.0.0.1", relay_port); }

    vpn::test::TestEndpoint endpoint;
    uint16_t relay_port = 0;
    std::unique_ptr<testsupport::Child> relay;
};

inline size_t open_fd_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        n++;
    }
    return n;
}

inline VpnEndpoint make_endpoint(const char* name, const SocketAddress& address, int32_t protocol = 0) {
    VpnEndpoint e{};
    e.name = name;
    std::memcpy(&e.address, address.c_sockaddr(), address.c_socklen());
    e.protocol = protocol;
    return e;
}

inline VpnRelay make_relay(const SocketAddress& address) {
    VpnRelay r{};
    std::memcpy(&r.address, address.c_sockaddr(), address.c_socklen());
    return r;
}

}  // namespace hc::test
