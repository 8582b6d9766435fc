#include "keelway/net/linux_tunnel.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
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
constexpr const char* kTunDevice = "/dev/net/tun";

std::string_view view_of(const char* text) {
    return text == nullptr ? std::string_view{} : std::string_view{text};
}

}  // namespace

std::unique_ptr<VpnOsTunnel> make_vpn_os_tunnel() {
    return std::make_unique<VpnLinuxTunnel>();
}

CidrRange make_host_range(const char* text) {
    CidrRange range(view_of(text));
    if (!range.valid()) {
        return range;
    }
    return CidrRange(Uint8View(range.address()), 8 * range.address().size());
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
    int fd = open(kTunDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        errlog(log_, "Failed to open {}: ({}) {}", kTunDevice, error, std::strerror(error));
        return -1;
    }
    ifreq request_record{};
    request_record.ifr_flags = IFF_TUN | IFF_NO_PI;
    bool exact = !device_name.empty();
    if (exact) {
        // A name in use fails instead of attaching to somebody else's device.
        request_record.ifr_flags |= IFF_TUN_EXCL;
    }
    std::memcpy(request_record.ifr_name, request->data(), std::min(request->size(), size_t(IFNAMSIZ - 1)));
    if (ioctl(fd, TUNSETIFF, &request_record) != 0) {
        int error = errno;
        if (exact && error == EBUSY) {
            errlog(log_, "Requested utun device {} is busy", device_name);
        } else {
            errlog(log_, "Failed to create the TUN interface: ({}) {}", error, std::strerror(error));
        }
        close(fd);
        return -1;
    }
    request_record.ifr_name[IFNAMSIZ - 1] = '\0';
    fd_ = fd;
    name_ = request_record.ifr_name;
    infolog(log_, "Device {} opened", name_);
    return fd_;
}

void VpnLinuxTunnel::setup_if() {
    sys_cmd({"ip", "link", "set", "dev", name_, "mtu", std::to_string(settings_->mtu), "up"});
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
    for (const auto* list : {&ipv4, &ipv6}) {
        for (const CidrRange& range : *list) {
            if (add_route(range)) {
                continue;
            }
            auto halves = split_cidr_range(range);
            if (!halves.has_value() || !add_route(halves->first) || !add_route(halves->second)) {
                return false;
            }
        }
    }
    return true;
}

bool VpnLinuxTunnel::add_route(const CidrRange& range) {
    if (!range.valid()) {
        return false;
    }
    if (range.address().size() == 4) {
        return sys_cmd_bool({"ip", "route", "add", range.to_string(), "dev", name_});
    }
    return sys_cmd_bool({"ip", "-6", "route", "add", range.to_string(), "dev", name_});
}

bool VpnLinuxTunnel::sys_cmd_bool(const std::vector<std::string>& argv) {
    dbglog(log_, "{} {}", command_prompt(), utils::join(argv, " "));
    auto result = exec_with_output(argv);
    if (result.has_error()) {
        dbglog(log_, "{}", result.error()->str());
        return false;
    }
    std::string_view output = result->output;
    if (!output.empty()) {
        std::string_view trimmed = output;
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) {
            trimmed.remove_suffix(1);
        }
        dbglog(log_, "{}", trimmed);
    }
    if (result->status != 0) {
        dbglog(log_, "Exit code: {}", result->status);
        return false;
    }
    if (output.find("route: ") != std::string_view::npos) {
        dbglog(log_, "Route error detected in command output");
        return false;
    }
    return true;
}

void VpnLinuxTunnel::deinit() {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
    dns_set_ = false;
    if (activity_token_ != 0) {
        vpn_network_manager_release_tunnel_activity(activity_token_);
        activity_token_ = 0;
    }
}

}  // namespace hc
