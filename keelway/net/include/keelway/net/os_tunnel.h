// The operating-system tunnel device that carries the whole machine's traffic into the
// client: its settings record and defaults, the device interface, the route arithmetic
// that turns included and excluded route texts into the ranges to add, and the command
// runner that starts system tools with an argument vector (never through a shell).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keelway/common/cidr_range.h"
#include "keelway/common/error.h"
#include "keelway/net/vpn_error.h"

namespace hc {

// A plain record of C strings; the caller owns what it passes, a device keeps a deep copy.
struct VpnOsTunnelSettings {
    const char* ipv4_address;  // without prefix
    const char* ipv6_address;
    const char** included_routes;  // "address[/prefix]"
    size_t included_routes_count;
    const char** excluded_routes;
    size_t excluded_routes_count;
    int32_t mtu;
    const char** dns_servers;  // empty: the system's own servers stay
    size_t dns_servers_count;
    const char* device_name;  // "" lets the kernel choose; "utun<N>" asks for that device
    bool use_existing;
};

// The static built-in defaults; never freed.
const VpnOsTunnelSettings* vpn_os_tunnel_settings_defaults();
// A heap copy with every string and array duplicated (null strings stay null).
VpnOsTunnelSettings* vpn_os_tunnel_settings_clone(const VpnOsTunnelSettings* settings);
// Frees a copy made by vpn_os_tunnel_settings_clone; null is ignored.
void vpn_os_tunnel_settings_destroy(VpnOsTunnelSettings* settings);

struct VpnOsTunnelSettingsDeleter {
    void operator()(VpnOsTunnelSettings* settings) const { vpn_os_tunnel_settings_destroy(settings); }
};
using VpnOsTunnelSettingsPtr = std::unique_ptr<VpnOsTunnelSettings, VpnOsTunnelSettingsDeleter>;

class VpnOsTunnel {
public:
    VpnOsTunnel() = default;
    VpnOsTunnel(const VpnOsTunnel&) = delete;
    VpnOsTunnel& operator=(const VpnOsTunnel&) = delete;
    virtual ~VpnOsTunnel() = default;

    // Code 0 with a null text on success, -1 with a static text on failure.
    virtual VpnError init(const VpnOsTunnelSettings* settings) = 0;
    virtual void deinit() = 0;
    // -1 before a successful init.
    virtual int32_t get_fd() = 0;
    // Empty before a successful init.
    virtual std::string get_interface_name() = 0;
    virtual bool is_system_dns_set() = 0;
};

// The platform's device, closed: fd -1, no name, no DNS override.
std::unique_ptr<VpnOsTunnel> make_vpn_os_tunnel();

// IPv4 ranges and IPv6 ranges, each in the order in which the routes are to be added.
using TunnelRoutes = std::pair<std::vector<CidrRange>, std::vector<CidrRange>>;

// Included texts become ranges of their family (the exact text "::/0" means global unicast
// space, 2000::/3); each excluded text is cut out of its family's list; a whole-space range
// left over is added as its two halves at the end.
TunnelRoutes compute_tunnel_routes(const char* const* included, size_t included_count, const char* const* excluded,
                                   size_t excluded_count);
// The ranges, sorted, with every part an exclusion covers cut away.
std::vector<CidrRange> subtract_cidr_ranges(std::span<const CidrRange> ranges, std::span<const CidrRange> exclusions);
std::vector<CidrRange> exclude_cidr_range(std::span<const CidrRange> ranges, const CidrRange& exclusion);
// Low and high half one bit longer; none for a single address.
std::optional<std::pair<CidrRange, CidrRange>> split_cidr_range(const CidrRange& range);
// Every entry equal to `range` leaves the list, and per removed entry its two halves are appended.
void replace_with_halves(std::vector<CidrRange>& list, const CidrRange& range);

enum ExecError {
    EE_POPEN = 0,   // the command could not be started
    EE_PCLOSE = 1,  // its end could not be collected
};
std::string_view code_text(ExecError code);

struct ExecResult {
    std::string output;  // standard output and standard error, through one pipe
    int32_t status = 0;  // the exit code, or 128 + the signal number when a signal ended it
};

// Runs argv[0] (looked up on PATH) with these arguments, standard input from /dev/null,
// and waits for it. No shell ever sees the arguments.
Result<ExecResult, ExecError> exec_with_output(std::vector<std::string> argv);
// exec_with_output with its outcome logged; the caller learns nothing of a failure.
void sys_cmd(const std::vector<std::string>& argv);

namespace tunnel_utils {
enum ExecError {
    EE_POPEN = 0,
    EE_PCLOSE = 1,
    EE_COMMAND_FAILURE = 2,
};
std::string_view code_text(ExecError code);

// The command's output as read; a non-zero status is EE_COMMAND_FAILURE.
Result<std::string, ExecError> sys_cmd_with_output(const std::vector<std::string>& argv);
}  // namespace tunnel_utils

// The IPv4 literals joined with "," and the IPv6 literals joined with ","; other entries are dropped.
std::pair<std::string, std::string> split_addresses_by_family(const char* const* addresses, size_t count);

// "#" for the superuser, "$" otherwise: the prompt of a command's log line.
std::string_view command_prompt();

}  // namespace hc
