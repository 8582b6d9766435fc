// Keeps the process-wide outbound interface (the one engine sockets are bound to) on
// the interface that carries the default route, or on a fixed one, and tells the engine
// when connectivity is lost or back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "keelway/common/network_monitor.h"
#include "keelway/common/vpn_event_loop.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

class AutoNetworkMonitor {
public:
    // notify receives every connectivity change (the run passes the client's
    // notify_network_change); an empty bound interface follows the default route.
    AutoNetworkMonitor(std::function<void(VpnNetworkState)> notify, std::string bound_interface);
    ~AutoNetworkMonitor();
    AutoNetworkMonitor(const AutoNetworkMonitor&) = delete;
    AutoNetworkMonitor& operator=(const AutoNetworkMonitor&) = delete;

    // false only when the fixed interface has no index (the loop then runs until stop).
    bool start();
    void stop();

private:
    std::function<void(VpnNetworkState)> notify_;
    std::string bound_interface_;
    std::unique_ptr<utils::NetworkMonitor> monitor_;
    VpnEventLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace hc
