// The OS tunnel on Linux: a TUN device named utun<N> (so that every name filter of the
// runtime treats it as a tunnel), with TUN offloads where the kernel has them, its MTU and addresses set with `ip`
// started from an argument vector, its routes added over rtnetlink, and optionally the resolver file pointed at fixed
// servers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/cidr_range.h"
#include "keelway/common/logger.h"
#include "keelway/net/os_tunnel.h"

namespace hc {

class VpnLinuxDnsSettingsManager;

// The range of the address as written with the full prefix (32 or 128), whatever prefix the
// text gave; the unparsed range when the text is no address (a null text counts as empty).
CidrRange make_host_range(const char* text);

// The kernel's name pattern for a device name setting: "utun%d" for the empty name,
// "utun<N>" with N normalised for "utun" and decimal digits that fit 32 bits; none otherwise.
std::optional<std::string> tun_name_request(std::string_view device_name);

class VpnLinuxTunnel : public VpnOsTunnel {
public:
    VpnLinuxTunnel();
    ~VpnLinuxTunnel() override;

    VpnError init(const VpnOsTunnelSettings* settings) override;
    void deinit() override;
    int32_t get_fd() override { return fd_; }
    std::string get_interface_name() override { return name_; }
    bool is_system_dns_set() override { return dns_set_; }

    // The resolver file the DNS override manages (the system's unless set before init).
    void set_resolver_file_path(std::string path) { resolver_file_path_ = std::move(path); }
    // TUN offloads (IFF_VNET_HDR with checksum and TCP segmentation offloads), asked for at init
    // unless switched off before it. A driver that refuses them gives the plain device.
    void set_offloads(bool on) { offloads_wanted_ = on; }
    // Whether the open device has them: every packet on the descriptor then carries a virtio-net
    // header, and the TCP/IP stack reading it segments and merges super-packets.
    bool has_offloads() const { return offloads_; }

private:
    int tun_open();
    void setup_if();
    void setup_dns();
    bool setup_routes();
    class RouteSocket;
    bool add_route(RouteSocket& socket, const CidrRange& range);

    Logger log_{"OS_TUNNEL_LINUX"};
    VpnOsTunnelSettingsPtr settings_;
    bool dns_set_ = false;
    uint64_t activity_token_ = 0;
    int32_t fd_ = -1;
    std::string name_;
    unsigned if_index_ = 0;
    std::string resolver_file_path_;
    bool offloads_wanted_ = true;
    bool offloads_ = false;
    // Runs from init until the device is destroyed.
    std::unique_ptr<VpnLinuxDnsSettingsManager> dns_manager_;
};

}  // namespace hc
