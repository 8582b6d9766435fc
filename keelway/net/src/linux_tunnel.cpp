#include "keelway/net/linux_tunnel.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "keelway/common/common_utils.h"
#include "keelway/common/text_utils.h"
#include "keelway/net/linux_dns_settings_manager.h"
#include "keelway/net/network_manager.h"

namespace hc {

namespace {

constexpr std::string_view kTunPrefix = "utun";
// Packets the kernel queues for the stack's reads. Its default of 500 is less than a burst of new
// UDP flows (a browser's QUIC connections, a resolver's queries) that arrives while the stack is
// still busy with the packets it read: what does not fit is dropped at the device.
constexpr int kTxQueueLength = 8192;
constexpr const char* kTunDevice = "/dev/net/tun";
// sizeof(struct virtio_net_hdr)
constexpr size_t kVnetHeaderSize = 10;

std::string_view view_of(const char* text) {
    return text == nullptr ? std::string_view{} : std::string_view{text};
}

// Checksum and TCP segmentation offloads of a descriptor opened with IFF_VNET_HDR: the basic
// 10-byte header, little-endian (the host's order wherever TUNSETVNETLE is missing).
bool enable_offloads(int fd) {
    int header_size = static_cast<int>(kVnetHeaderSize);
    if (ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0) {
        return false;
    }
    int little_endian = 1;
    if (ioctl(fd, TUNSETVNETLE, &little_endian) != 0 && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) {
        return false;
    }
    return ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0;
}

}  // namespace

// Adds routes over one rtnetlink socket: a request per route, answered by the kernel's
// acknowledgement, so each verdict is the kernel's own error number.
class VpnLinuxTunnel::RouteSocket {
public:
    RouteSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (fd_ >= 0) {
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
            if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    ~RouteSocket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    // 0, or the error number of the refusal.
    int add(const CidrRange& range, unsigned if_index) {
        if (fd_ < 0) {
            return EBADF;
        }
        struct {
            nlmsghdr header;
            rtmsg route;
            char attributes[64];
        } request{};
        const auto& address = range.address();
        request.header.nlmsg_type = RTM_NEWROUTE;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
        request.header.nlmsg_seq = ++sequence_;
        request.route.rtm_family = address.size() == 4 ? AF_INET : AF_INET6;
        request.route.rtm_dst_len = uint8_t(range.prefix_len());
        request.route.rtm_table = RT_TABLE_MAIN;
        request.route.rtm_protocol = RTPROT_BOOT;
        request.route.rtm_scope = RT_SCOPE_LINK;
        request.route.rtm_type = RTN_UNICAST;
        size_t length = NLMSG_LENGTH(sizeof(rtmsg));
        auto put = [&](uint16_t type, const void* data, size_t size) {
            auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(length));
            attribute->rta_type = type;
            attribute->rta_len = uint16_t(RTA_LENGTH(size));
            std::memcpy(RTA_DATA(attribute), data, size);
            length = NLMSG_ALIGN(length) + RTA_ALIGN(attribute->rta_len);
        };
        put(RTA_DST, address.data(), address.size());
        uint32_t oif = if_index;
        put(RTA_OIF, &oif, sizeof(oif));
        request.header.nlmsg_len = uint32_t(length);

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(fd_, &request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
            return errno;
        }
        alignas(nlmsghdr) char answer[4096];
        for (;;) {
            ssize_t n = recv(fd_, answer, sizeof(answer), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return errno;
            }
            for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_seq != sequence_ || h->nlmsg_type != NLMSG_ERROR) {
                    continue;
                }
                return -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
            }
        }
    }

private:
    int fd_;
    uint32_t sequence_ = 0;
};

std::unique_ptr<VpnOsTunnel> make_vpn_os_tunnel() {
    return std::make_unique<VpnLinuxTunnel>();
}

CidrRange make_host_range(const char* text) {
    CidrRange range(view_of(text));
    if (!range.valid()) {
        return range;
    }
    // The address as written, host bits kept: "172.16.219.2/24" names the host 172.16.219.2,
    // not its network.
    auto [address_text, prefix_text] = utils::split2_by(utils::trim(view_of(text)), '/', true);
    auto address = CidrRange::get_address_from_string(address_text);
    if (address.has_error()) {
        return range;
    }
    return CidrRange(Uint8View(*address), 8 * address->size());
}

std::optional<std::string> tun_name_request(std::string_view device_name) {
    if (device_name.empty()) {
        return fmt::format("{}%d", kTunPrefix);
    }
    if (!device_name.starts_with(kTunPrefix) || device_name.size() == kTunPrefix.size()) {
        return std::nullopt;
    }
    std::string_view digits = device_name.substr(kTunPrefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    uint32_t unit = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), unit);
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return fmt::format("{}{}", kTunPrefix, unit);
}

VpnLinuxTunnel::VpnLinuxTunnel() : resolver_file_path_(utils::kResolvConfPath) {}

VpnLinuxTunnel::~VpnLinuxTunnel() {
    // Gives the resolver file back to the system.
    dns_manager_.reset();
    // The owner calls deinit first; a device dropped without it still gives its descriptor back.
    if (fd_ >= 0) {
        close(fd_);
    }
}

VpnError VpnLinuxTunnel::init(const VpnOsTunnelSettings* settings) {
    settings_.reset(vpn_os_tunnel_settings_clone(settings));
    if (tun_open() == -1) {
        return {-1, "Failed to init tunnel"};
    }
    setup_if();
    if (activity_token_ == 0) {
        activity_token_ = vpn_network_manager_acquire_tunnel_activity();
    }
    setup_dns();
    if (!setup_routes()) {
        return {-1, "Unable to setup routes for mactun session"};
    }
    return {};
}

int VpnLinuxTunnel::tun_open() {
    if (fd_ >= 0) {
        // A repeated init replaces the device; the old descriptor is not left open.
        close(fd_);
        fd_ = -1;
    }
    std::string_view device_name = view_of(settings_->device_name);
    std::optional<std::string> request = tun_name_request(device_name);
    if (!request.has_value()) {
        errlog(log_, "Malformed macOS device_name '{}'; expected utun<N>", device_name);
        return -1;
    }
    offloads_ = false;
    bool offloads = offloads_wanted_;
    for (;;) {
        int fd = open(kTunDevice, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            errlog(log_, "Failed to open {}: ({}) {}", kTunDevice, error, std::strerror(error));
            return -1;
        }
        ifreq request_record{};
        request_record.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
        bool exact = !device_name.empty();
        if (exact) {
            // A name in use fails instead of attaching to somebody else's device.
            request_record.ifr_flags |= IFF_TUN_EXCL;
        }
        std::memcpy(request_record.ifr_name, request->data(), std::min(request->size(), size_t(IFNAMSIZ - 1)));
        if (ioctl(fd, TUNSETIFF, &request_record) != 0) {
            int error = errno;
            close(fd);
            if (offloads && error == EINVAL) {
                offloads = false;  // a driver without virtio-net headers: the plain device
                continue;
            }
            if (exact && error == EBUSY) {
                errlog(log_, "Requested utun device {} is busy", device_name);
            } else {
                errlog(log_, "Failed to create the TUN interface: ({}) {}", error, std::strerror(error));
            }
            return -1;
        }
        if (offloads && !enable_offloads(fd)) {
            // The device goes with its descriptor; it is made again without the header.
            dbglog(log_, "TUN offloads refused: ({}) {}", errno, std::strerror(errno));
            close(fd);
            offloads = false;
            continue;
        }
        request_record.ifr_name[IFNAMSIZ - 1] = '\0';
        fd_ = fd;
        name_ = request_record.ifr_name;
        break;
    }
    offloads_ = offloads;
    if_index_ = if_nametoindex(name_.c_str());
    infolog(log_, "Device {} opened{}", name_, offloads_ ? " with offloads" : "");
    return fd_;
}

void VpnLinuxTunnel::setup_if() {
    sys_cmd({"ip", "link", "set", "dev", name_, "mtu", std::to_string(settings_->mtu), "txqueuelen",
             std::to_string(kTxQueueLength), "up"});
    // Only a parsed address is ever printed into a command.
    CidrRange ipv4 = make_host_range(settings_->ipv4_address);
    if (ipv4.valid() && ipv4.address().size() == 4) {
        sys_cmd({"ip", "addr", "add", ipv4.to_string(), "dev", name_});
    } else {
        dbglog(log_, "No IPv4 address set: {}", ipv4.valid() ? "not an IPv4 address" : ipv4.error());
    }
    CidrRange ipv6 = make_host_range(settings_->ipv6_address);
    if (ipv6.valid() && ipv6.address().size() == 16) {
        sys_cmd({"ip", "-6", "addr", "add", ipv6.to_string(), "dev", name_});
    } else {
        dbglog(log_, "No IPv6 address set: {}", ipv6.valid() ? "not an IPv6 address" : ipv6.error());
    }
}

void VpnLinuxTunnel::setup_dns() {
    dns_set_ = false;
    std::vector<std::string_view> servers;
    for (size_t i = 0; i < settings_->dns_servers_count; ++i) {
        servers.push_back(view_of(settings_->dns_servers[i]));
    }
    // With no servers the manager still runs: it follows the system's servers.
    dns_manager_.reset();
    dns_manager_ = VpnLinuxDnsSettingsManager::create(
        servers, VpnLinuxDnsSettingsManager::Options{.path = resolver_file_path_, .tunnel_interface = name_});
    dns_set_ = dns_manager_ != nullptr;
}

bool VpnLinuxTunnel::setup_routes() {
    // A text that is no range never reaches a command: route texts can come from imported
    // links and subscriptions, and these commands run as the superuser.
    auto check = [this](const char* const* texts, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            CidrRange range(view_of(texts[i]));
            if (!range.valid()) {
                errlog(log_, "Route '{}' is not an address range: {}", view_of(texts[i]), range.error());
                return false;
            }
        }
        return true;
    };
    if (!check(settings_->included_routes, settings_->included_routes_count) ||
        !check(settings_->excluded_routes, settings_->excluded_routes_count)) {
        return false;
    }
    auto [ipv4, ipv6] = compute_tunnel_routes(settings_->included_routes, settings_->included_routes_count,
                                              settings_->excluded_routes, settings_->excluded_routes_count);
    RouteSocket socket;
    for (const auto* list : {&ipv4, &ipv6}) {
        for (const CidrRange& range : *list) {
            if (add_route(socket, range)) {
                continue;
            }
            auto halves = split_cidr_range(range);
            if (!halves.has_value() || !add_route(socket, halves->first) || !add_route(socket, halves->second)) {
                return false;
            }
        }
    }
    return true;
}

bool VpnLinuxTunnel::add_route(RouteSocket& socket, const CidrRange& range) {
    if (!range.valid()) {
        return false;
    }
    dbglog(log_, "{} route add {} dev {}", command_prompt(), range.to_string(), name_);
    int error = socket.add(range, if_index_);
    if (error != 0) {
        dbglog(log_, "RTNETLINK answers: {}", std::strerror(error));
        return false;
    }
    return true;
}

void VpnLinuxTunnel::deinit() {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
    offloads_ = false;
    dns_set_ = false;
    if (activity_token_ != 0) {
        vpn_network_manager_release_tunnel_activity(activity_token_);
        activity_token_ = 0;
    }
}

}  // namespace hc
