#include "keelway/client/auto_network_monitor.h"

#include <net/if.h>

#include "keelway/net/network_manager.h"

namespace hc {

AutoNetworkMonitor::AutoNetworkMonitor(std::function<void(VpnNetworkState)> notify, std::string bound_interface)
    : notify_(std::move(notify)), bound_interface_(std::move(bound_interface)) {}

AutoNetworkMonitor::~AutoNetworkMonitor() {
    stop();
    monitor_.reset();
}

bool AutoNetworkMonitor::start() {
    stop();
    loop_ = vpn_event_loop_create();
    VpnEventLoop* loop = loop_;
    thread_ = std::thread([loop] { vpn_event_loop_run(loop); });
    // A stop that comes before the run starts would be lost: wait until the loop runs.
    vpn_event_loop_dispatch_sync(loop_, nullptr, nullptr);

    bool fixed = !bound_interface_.empty();
    monitor_.reset();
    monitor_ = utils::NetworkMonitor::create([this, fixed](const std::string& name, bool connected) {
        if (!fixed) {
            if (unsigned index = if_nametoindex(name.c_str()); index != 0) {
                vpn_network_manager_set_outbound_interface(index);
            }
        }
        if (notify_) {
            notify_(connected ? VPN_NS_CONNECTED : VPN_NS_NOT_CONNECTED);
        }
    });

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
                std::string name = s->self->monitor_->get_interface_name();
                if (unsigned index = name.empty() ? 0 : if_nametoindex(name.c_str()); index != 0) {
                    vpn_network_manager_set_outbound_interface(index);
                }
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
