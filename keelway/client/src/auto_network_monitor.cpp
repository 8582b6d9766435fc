#include "keelway/client/auto_network_monitor.h"

#include <net/if.h>

#include <utility>

#include "keelway/net/network_manager.h"

namespace hc {

namespace {

void set_outbound_interface(const std::string& name) {
    if (unsigned index = name.empty() ? 0 : if_nametoindex(name.c_str()); index != 0) {
        vpn_network_manager_set_outbound_interface(index);
    }
}

}  // namespace

AutoNetworkMonitor::AutoNetworkMonitor(std::function<void(VpnNetworkState)> notify, std::string bound_interface,
                                       std::function<std::vector<SocketAddress>()> endpoint)
    : notify_(std::move(notify)), bound_interface_(std::move(bound_interface)), endpoint_(std::move(endpoint)) {}

AutoNetworkMonitor::~AutoNetworkMonitor() {
    stop();
    monitor_.reset();
}

std::string AutoNetworkMonitor::endpoint_interface() const {
    if (!endpoint_) {
        return {};
    }
    std::string name = utils::interface_towards(endpoint_(), monitor_->tunnel_interface_name());
    // Sockets bound to a fixed interface leave through it whatever the other routes say.
    if (!bound_interface_.empty() && name != bound_interface_) {
        return {};
    }
    return name;
}

void AutoNetworkMonitor::on_change(std::string name, bool connected, bool fixed) {
    // The path monitor counts only default routes; the endpoint may have one of its own.
    bool by_endpoint_route = false;
    if (!connected) {
        name = endpoint_interface();
        connected = by_endpoint_route = !name.empty();
    }
    if (connected && !fixed) {
        set_outbound_interface(name);
    }
    bool was_connected = std::exchange(connected_, connected);
    // The way to the endpoint is still there: an unrelated change (an address settling,
    // a route elsewhere) is no news, and a notice would make the engine reconnect.
    if (by_endpoint_route && was_connected) {
        return;
    }
    if (notify_) {
        notify_(connected ? VPN_NS_CONNECTED : VPN_NS_NOT_CONNECTED);
    }
}

bool AutoNetworkMonitor::start() {
    stop();
    loop_ = vpn_event_loop_create();
    VpnEventLoop* loop = loop_;
    thread_ = std::thread([loop] { vpn_event_loop_run(loop); });
    // A stop that comes before the run starts would be lost: wait until the loop runs.
    vpn_event_loop_dispatch_sync(loop_, nullptr, nullptr);

    bool fixed = !bound_interface_.empty();
    connected_ = true;
    monitor_.reset();
    monitor_ = utils::NetworkMonitor::create(
        [this, fixed](const std::string& name, bool connected) { on_change(name, connected, fixed); });

    if (fixed) {
        unsigned index = if_nametoindex(bound_interface_.c_str());
        if (index == 0) {
            return false;
        }
        vpn_network_manager_set_outbound_interface(index);
    }
    struct Start {
        AutoNetworkMonitor* self;
        bool fixed;
    } start{this, fixed};
    vpn_event_loop_dispatch_sync(
        loop_,
        [](void* arg) {
            auto* s = static_cast<Start*>(arg);
            s->self->monitor_->start(vpn_event_loop_get_base(s->self->loop_));
            if (!s->fixed) {
                // Judged as every later change is: without a default route, the way to
                // the endpoint.
                std::string name = s->self->monitor_->get_interface_name();
                set_outbound_interface(name.empty() ? s->self->endpoint_interface() : name);
            }
        },
        &start);
    return true;
}

void AutoNetworkMonitor::stop() {
    if (loop_ == nullptr) {
        return;
    }
    if (monitor_) {
        vpn_event_loop_dispatch_sync(
            loop_, [](void* arg) { static_cast<utils::NetworkMonitor*>(arg)->stop(); }, monitor_.get());
    }
    vpn_event_loop_stop(loop_);
    if (thread_.joinable()) {
        thread_.join();
    }
    vpn_event_loop_destroy(loop_);
    loop_ = nullptr;
}

}  // namespace hc
