// Keeps the process-wide outbound interface (the one engine sockets are bound to) on
// the interface that carries the default route, or on a fixed one, and tells the engine
// when connectivity is lost or back. A machine without a default route still counts as
// connected while a route to the endpoint exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keelway/common/network_monitor.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

class AutoNetworkMonitor {
public:
    // notify receives every connectivity change (the run passes the client's
    // notify_network_change); an empty bound interface follows the default route.
    // endpoint gives the addresses the engine connects to (the run passes the client's
    // endpoint_addresses); it is asked on the monitor's thread.
    AutoNetworkMonitor(std::function<void(VpnNetworkState)> notify, std::string bound_interface,
                       std::function<std::vector<SocketAddress>()> endpoint = {});
    ~AutoNetworkMonitor();
    AutoNetworkMonitor(const AutoNetworkMonitor&) = delete;
    AutoNetworkMonitor& operator=(const AutoNetworkMonitor&) = delete;

    // false only when the fixed interface has no index (the loop then runs until stop).
    bool start();
    void stop();

private:
    // The interface of a route to the endpoint while there is no default route.
    std::string endpoint_interface() const;
    void on_change(std::string name, bool connected, bool fixed);

    std::function<void(VpnNetworkState)> notify_;
    std::string bound_interface_;
    std::function<std::vector<SocketAddress>()> endpoint_;
    std::unique_ptr<utils::NetworkMonitor> monitor_;
    VpnEventLoop* loop_ = nullptr;
    std::thread thread_;
    // What the engine was last told (monitor's thread only): the engine starts as if
    // connected.
    bool connected_ = true;
};

}  // namespace hc
