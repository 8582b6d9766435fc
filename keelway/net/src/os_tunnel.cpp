/*
 * Supplies tunnels with default settings and deep copies of them, turns route texts into ranges
 * per address family, and runs external commands. Routes are parsed, reduced by the exclusions
 * through repeated halving, and whole default ranges left at the end are replaced by their halves.
 * Both command helpers go through exec_with_output, which starts a program without a shell and
 * collects its output. One only logs the outcome, the other also turns a non-zero status into an
 * error.
 */
#include "keelway/net/os_tunnel.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "keelway/common/common_utils.h"
#include "keelway/common/logger.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/text_utils.h"
#include "keelway/net/dns_constants.h"

extern char** environ;

namespace hc {

namespace {

const Logger g_log{"OS_TUNNEL"};

const char* g_default_included[] = {"0.0.0.0/0", "2000::/3"};
const char* g_default_excluded[] = {"10.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/3"};
// These pointers are used as C strings, so the constants behind them have to be null-terminated.
const char* g_default_dns[] = {OS_TUNNEL_DNS_SERVERS[0].data(), OS_TUNNEL_DNS_SERVERS[1].data()};

const VpnOsTunnelSettings g_defaults{
    .ipv4_address = "172.16.219.2",
    .ipv6_address = "fd01::2",
    .included_routes = g_default_included,
    .included_routes_count = std::size(g_default_included),
    .excluded_routes = g_default_excluded,
    .excluded_routes_count = std::size(g_default_excluded),
    .mtu = 9000,
    .dns_servers = g_default_dns,
    .dns_servers_count = std::size(g_default_dns),
    .device_name = "",
    .use_existing = false,
};

// A null array stays null, while an empty one gets one spare slot: calloc of zero elements may
// return null, which would make the two cases look alike.
const char** clone_array(const char* const* texts, size_t count) {
    if (texts == nullptr) {
        return nullptr;
    }
    auto** out = static_cast<const char**>(std::calloc(std::max<size_t>(count, 1), sizeof(char*)));
    for (size_t i = 0; i < count; ++i) {
        out[i] = safe_strdup(texts[i]);
    }
    return out;
}

// The count must be the one the array was cloned with, since it decides how many texts are freed.
void destroy_array(const char** texts, size_t count) {
    if (texts == nullptr) {
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        std::free(const_cast<char*>(texts[i]));
    }
    std::free(static_cast<void*>(texts));
}

bool has_colon(std::string_view text) {
    return text.find(':') != std::string_view::npos;
}

std::string_view view_of(const char* text) {
    return text == nullptr ? std::string_view{} : std::string_view{text};
}

}  // namespace

// Points at static data that must not be passed to the destroy function; clone it to get settings
// that can be owned.
const VpnOsTunnelSettings* vpn_os_tunnel_settings_defaults() {
    return &g_defaults;
}

// Copies the texts and arrays too, so the source may go away afterwards. The source must not be
// null, and the copy is released with vpn_os_tunnel_settings_destroy.
VpnOsTunnelSettings* vpn_os_tunnel_settings_clone(const VpnOsTunnelSettings* settings) {
    auto* copy = static_cast<VpnOsTunnelSettings*>(std::calloc(1, sizeof(VpnOsTunnelSettings)));
    copy->ipv4_address = safe_strdup(settings->ipv4_address);
    copy->ipv6_address = safe_strdup(settings->ipv6_address);
    copy->included_routes = clone_array(settings->included_routes, settings->included_routes_count);
    copy->included_routes_count = settings->included_routes_count;
    copy->excluded_routes = clone_array(settings->excluded_routes, settings->excluded_routes_count);
    copy->excluded_routes_count = settings->excluded_routes_count;
    copy->mtu = settings->mtu;
    copy->dns_servers = clone_array(settings->dns_servers, settings->dns_servers_count);
    copy->dns_servers_count = settings->dns_servers_count;
    copy->device_name = safe_strdup(settings->device_name);
    copy->use_existing = settings->use_existing;
    return copy;
}

void vpn_os_tunnel_settings_destroy(VpnOsTunnelSettings* settings) {
    if (settings == nullptr) {
        return;
    }
    std::free(const_cast<char*>(settings->ipv4_address));
    std::free(const_cast<char*>(settings->ipv6_address));
    destroy_array(settings->included_routes, settings->included_routes_count);
    destroy_array(settings->excluded_routes, settings->excluded_routes_count);
    destroy_array(settings->dns_servers, settings->dns_servers_count);
    std::free(const_cast<char*>(settings->device_name));
    std::free(settings);
}

std::optional<std::pair<CidrRange, CidrRange>> split_cidr_range(const CidrRange& range) {
    return range.split();
}

std::vector<CidrRange> subtract_cidr_ranges(std::span<const CidrRange> ranges, std::span<const CidrRange> exclusions) {
    std::vector<CidrRange> sorted(ranges.begin(), ranges.end());
    std::stable_sort(sorted.begin(), sorted.end());
    std::deque<CidrRange> work(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()));
    std::vector<CidrRange> result;
    while (!work.empty()) {
        CidrRange range = std::move(work.front());
        work.pop_front();
        bool decided = false;
        for (const CidrRange& exclusion : exclusions) {
            if (exclusion.address().size() != range.address().size()) {
                continue;
            }
            // Tested before the reverse case, so an exclusion equal to the range drops it.
            // Otherwise an equal single address would reach the split, which has no halves to
            // give.
            if (exclusion.contains(range)) {
                decided = true;
                break;
            }
            if (range.contains(exclusion)) {
                // A range that contains another one is never a single address, so it splits.
                auto halves = range.split();
                // The lower half is pushed last and so handled next, which keeps the pieces of a
                // range in address order.
                work.push_front(std::move(halves->second));
                work.push_front(std::move(halves->first));
                decided = true;
                break;
            }
        }
        if (!decided) {
            result.push_back(std::move(range));
        }
    }
    return result;
}

std::vector<CidrRange> exclude_cidr_range(std::span<const CidrRange> ranges, const CidrRange& exclusion) {
    return subtract_cidr_ranges(ranges, std::span<const CidrRange>(&exclusion, 1));
}

// Removes every copy of the range and appends one pair of halves per copy at the end of the list,
// so the list is no longer sorted.
void replace_with_halves(std::vector<CidrRange>& list, const CidrRange& range) {
    size_t removed = size_t(std::erase(list, range));
    if (removed == 0) {
        return;
    }
    auto halves = range.split();
    if (!halves.has_value()) {
        return;
    }
    for (size_t i = 0; i < removed; ++i) {
        list.push_back(halves->first);
        list.push_back(halves->second);
    }
}

// Does not report texts that fail to parse; the Linux tunnel's setup_routes checks all of them
// before calling.
TunnelRoutes compute_tunnel_routes(const char* const* included, size_t included_count, const char* const* excluded,
                                   size_t excluded_count) {
    TunnelRoutes routes;
    auto& [ipv4, ipv6] = routes;
    for (size_t i = 0; i < included_count; ++i) {
        std::string_view text = view_of(included[i]);
        // A colon alone decides the family, so a null or empty text lands in the IPv4 list.
        if (!has_colon(text)) {
            ipv4.emplace_back(text);
        } else {
            // Narrows the IPv6 default to the global unicast block. Only this exact spelling is
            // matched.
            ipv6.emplace_back(text == "::/0" ? std::string_view{"2000::/3"} : text);
        }
    }
    for (size_t i = 0; i < excluded_count; ++i) {
        std::string_view text = view_of(excluded[i]);
        auto& list = has_colon(text) ? ipv6 : ipv4;
        // Each exclusion works on what the previous ones left, and only on the list of its own
        // family.
        list = exclude_cidr_range(list, CidrRange(text));
    }
    replace_with_halves(ipv4, CidrRange("0.0.0.0/0"));
    replace_with_halves(ipv6, CidrRange("2000::/3"));
    return routes;
}

std::string_view code_text(ExecError code) {
    switch (code) {
        case EE_POPEN:
            return "popen()";
        case EE_PCLOSE:
            return "pclose()";
    }
    return "Unknown error";
}

// Imitates the shell prompt of the superuser or an ordinary user; it only decorates log lines.
std::string_view command_prompt() {
    return geteuid() == 0 ? "#" : "$";
}

// Blocks until the command closes its output and exits. A command that ran and failed is still a
// result with a non-zero status; errors are kept for failing to start it (EE_POPEN) or to wait for
// it (EE_PCLOSE).
Result<ExecResult, ExecError> exec_with_output(std::vector<std::string> argv) {
    if (argv.empty()) {
        return make_error(EE_POPEN, "empty argument vector");
    }
    int fds[2];
    // Close-on-exec keeps the pipe ends out of other children started meanwhile; a stray write end
    // there would delay end of file. The duplicates made on stdout and stderr do not carry the
    // flag, so they survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return make_error(EE_POPEN, fmt::format("pipe: {}", std::strerror(errno)));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A command that reads its input sees end of file at once instead of waiting on the caller's
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // The child starts with the default signal dispositions and an empty mask, whatever the caller set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attr, &signals);
    sigfillset(&signals);
    // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set
    // to reset.
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attr, &signals);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer into argv, which must stay unchanged until the spawn. Taking argv by
    // value gives the mutable strings that posix_spawnp's signature wants.
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawn_error = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end has to go before the read loop, or the loop would never see end of
    // file.
    close(fds[1]);
    if (spawn_error != 0) {
        close(fds[0]);
        return make_error(EE_POPEN, fmt::format("{}: {}", argv[0], std::strerror(spawn_error)));
    }

    ExecResult result;
    char chunk[4096];
    // Output is drained before waiting: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both sides. A read error other than EINTR ends the loop and keeps
    // what was collected.
    for (;;) {
        ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n > 0) {
            result.output.append(chunk, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);

    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // This happens, for example, when the process ignores SIGCHLD: the kernel then reaps children
    // itself and waitpid fails with ECHILD.
    if (waited < 0) {
        return make_error(EE_PCLOSE, std::strerror(errno));
    }
    // Follows the shell's convention: an exit code is kept as it is, and a death by signal becomes
    // 128 plus its number, so SIGKILL (9) gives 137.
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A killed command did not do its work: report it like a failing one.
        result.status = 128 + WTERMSIG(status);
    } else {
        result.status = 128;
    }
    return result;
}

namespace {

std::string_view trim_end(std::string_view text) {
    // The cast matters for bytes above 127, since isspace is undefined for negative values.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

void log_command(const char* function, const std::vector<std::string>& argv) {
    // Checked first so that the arguments are not joined when nobody will see the line.
    if (g_log.is_enabled(LOG_LEVEL_DEBUG)) {
        g_log.log(LOG_LEVEL_DEBUG, "{}: {} {}", function, command_prompt(), utils::join(argv, " "));
    }
}

void log_output(const char* function, const ExecResult& result) {
    if (!g_log.is_enabled(LOG_LEVEL_DEBUG)) {
        return;
    }
    if (!result.output.empty()) {
        g_log.log(LOG_LEVEL_DEBUG, "{}: {}", function, trim_end(result.output));
    }
    if (result.status != 0) {
        g_log.log(LOG_LEVEL_DEBUG, "{}: Exit code: {}", function, result.status);
    }
}

}  // namespace

// Best effort: the caller learns nothing about a failure, which shows up only in the debug log.
// The Linux tunnel's setup_if therefore carries on when an ip command fails.
void sys_cmd(const std::vector<std::string>& argv) {
    log_command("sys_cmd", argv);
    auto result = exec_with_output(argv);
    if (result.has_error()) {
        dbglog(g_log, "{}", result.error()->str());
        return;
    }
    log_output("sys_cmd", *result);
}

namespace tunnel_utils {

// This ExecError is a separate type from the one in hc and hides it here, which is why the code
// below writes hc::EE_POPEN for the outer value.
std::string_view code_text(ExecError code) {
    switch (code) {
        case EE_POPEN:
            return "popen()";
        case EE_PCLOSE:
            return "pclose()";
        case EE_COMMAND_FAILURE:
            return "Command failure";
    }
    return "Unknown error";
}

// Success means exit status 0. On any other status the output goes only to the debug log, and the
// returned error carries just the code.
Result<std::string, ExecError> sys_cmd_with_output(const std::vector<std::string>& argv) {
    log_command("sys_cmd_with_output", argv);
    auto result = hc::exec_with_output(argv);
    if (result.has_error()) {
        dbglog(g_log, "{}", result.error()->str());
        if (result.error()->code() == hc::EE_POPEN) {
            return make_error(EE_POPEN, fmt::format("popen() failed: {}", result.error()->str()));
        }
        return make_error(EE_PCLOSE, fmt::format("pclose() failed: {}", result.error()->str()));
    }
    log_output("sys_cmd_with_output", *result);
    if (result->status != 0) {
        return make_error(EE_COMMAND_FAILURE, fmt::format("Command failed: Non-zero exit code: {}", result->status));
    }
    return std::move(result->output);
}

}  // namespace tunnel_utils

std::pair<std::string, std::string> split_addresses_by_family(const char* const* addresses, size_t count) {
    std::vector<std::string_view> ipv4;
    std::vector<std::string_view> ipv6;
    for (size_t i = 0; i < count; ++i) {
        std::string_view text = view_of(addresses[i]);
        if (utils::is_valid_ip4(text)) {
            ipv4.push_back(text);
        } else if (utils::is_valid_ip6(text)) {
            ipv6.push_back(text);
        }
    }
    return {utils::join(ipv4, ","), utils::join(ipv6, ",")};
}

}  // namespace hc
