/*
 * Holds small helpers for default settings, endpoint name resolution, process-wide switches, text
 * formatting, system error text, time and socket addresses. The resolver is the involved one: it
 * answers address literals at once, starts a detached thread for each remaining well-formed host
 * and port, then collects the answers against one common deadline. The other helpers are short and
 * hardly depend on each other.
 */
#include "keelway/common/common_utils.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <thread>

#include "keelway/common/logger.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/text_utils.h"

namespace hc {

static const Logger g_log{"COMMON_UTILS"};

namespace {
bool g_profiling_enabled = false;
bool g_post_quantum_group_enabled = true;
constexpr uint32_t kProfilingThresholdNs = 5'000'000;

// Blocks until the system resolver answers. A failure gives an empty list, just like a host
// without usable addresses. The stream hint keeps getaddrinfo from listing an address once per
// socket type.
std::vector<SocketAddress> resolve_worker(const std::string& host, const std::string& port) {
    std::vector<SocketAddress> out;
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &result) != 0) {
        return out;
    }
    for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
        if (it->ai_addr != nullptr && (it->ai_family == AF_INET || it->ai_family == AF_INET6)) {
            out.emplace_back(it->ai_addr);
        }
    }
    freeaddrinfo(result);
    return out;
}
}  // namespace

VpnCoreSettings* VpnCoreSettings::create_default() {
    // Memory from malloc starts uninitialised and no constructor runs, so a field added to the
    // struct needs its default set here. It must be released with destroy, which uses free.
    auto* settings = static_cast<VpnCoreSettings*>(std::malloc(sizeof(VpnCoreSettings)));
    if (settings == nullptr) {
        return nullptr;
    }
    settings->post_quantum_group_enabled = true;
    settings->reserved_flag = false;
    settings->exclusions_tcp_early_ack_enabled = false;
    settings->exclusions_preresolve_enabled = true;
    settings->exclusions_preresolve_max_queries = 50;
    settings->exclusions_scannable_ports = "443,80,8080,8008,853";
    return settings;
}

void VpnCoreSettings::destroy(VpnCoreSettings* settings) {
    std::free(settings);
}

// The result stays parallel to names: a name that is empty, malformed, unresolvable or late leaves
// an empty list at its own index.
std::vector<std::vector<SocketAddress>> resolve_endpoint_addresses(const std::vector<std::string>& names,
                                                                   uint64_t deadline_s) {
    struct Pending {
        size_t index;
        std::future<std::vector<SocketAddress>> future;
    };
    std::vector<std::vector<SocketAddress>> result(names.size());
    std::vector<Pending> pending;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.empty()) {
            continue;
        }
        SocketAddress literal(std::string_view{name});
        if (literal.valid()) {
            // A literal with port 0 yields an empty list and does not go on to the resolver.
            if (literal.port() != 0) {
                result[i].push_back(literal);
            }
            continue;
        }
        auto split = utils::split_host_port(name, false, false);
        if (split.has_error() || split->first.empty() || split->second.empty()) {
            continue;
        }
        // The worker may outlive this call, since getaddrinfo cannot be cancelled. It therefore
        // owns the promise and copies of both strings, and the future is taken before the promise
        // moves away. Dropping a future made from a promise does not wait for the worker, unlike
        // one from std::async.
        std::promise<std::vector<SocketAddress>> promise;
        auto future = promise.get_future();
        try {
            std::thread([promise = std::move(promise), host = std::string{split->first},
                         port = std::string{split->second}]() mutable {
                promise.set_value(resolve_worker(host, port));
            }).detach();
        } catch (const std::system_error&) {
            continue;  // no thread could be started: the name gets no address
        }
        pending.push_back(Pending{i, std::move(future)});
    }
    // One deadline covers the whole batch: with 5 s and three hanging hosts the loop ends after
    // about 5 s, not 15.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_s);
    for (Pending& entry : pending) {
        if (entry.future.wait_until(deadline) == std::future_status::ready) {
            result[entry.index] = entry.future.get();
        } else {
            warnlog(g_log, "Timed out resolving '{}' within the {}s batch deadline", names[entry.index], deadline_s);
        }
    }
    return result;
}

std::vector<SocketAddress> resolve_endpoint_address(const char* name, uint64_t deadline_s) {
    if (name == nullptr || *name == '\0') {
        return {};
    }
    auto result = resolve_endpoint_addresses({std::string{name}}, deadline_s);
    return std::move(result.front());
}

void set_profiling_enabled(bool enabled) {
    g_profiling_enabled = enabled;
}
bool is_profiling_enabled() {
    return g_profiling_enabled;
}
uint32_t get_profiling_threshold_ns() {
    return kProfilingThresholdNs;
}
void set_post_quantum_group_enabled(bool enabled) {
    g_post_quantum_group_enabled = enabled;
}
bool is_post_quantum_group_enabled() {
    return g_post_quantum_group_enabled;
}

std::string str_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the second pass needs its own copy, which is ended on
    // both paths.
    va_list copy;
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (size < 0) {
        va_end(copy);
        return {};
    }
    // vsnprintf also writes a terminating NUL, hence the extra byte that the resize below drops: a
    // text of 2 characters needs a buffer of 3 and ends as 2.
    std::string out(size_t(size) + 1, '\0');
    int written = std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    if (written < 0) {
        return {};
    }
    out.resize(std::min(size_t(written), size_t(size)));
    return out;
}

std::string encode_to_hex(std::span<const uint8_t> data) {
    return utils::encode_to_hex(data);
}

std::string printable_text(std::span<const uint8_t> data) {
    std::string out;
    out.reserve(data.size());
    for (uint8_t b : data) {
        out.push_back(std::isprint(b) ? char(b) : '?');
    }
    return out;
}

// The copy comes from malloc, so the caller releases it with free.
char* safe_strdup(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

std::pair<int, std::string> last_error() {
    return sys_error(errno);
}

std::pair<int, std::string> sys_error(int error) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(error, buf, sizeof(buf));
    return {error, text};
}

int64_t monotonic_time_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Fit for measuring differences only: the clock's zero point is arbitrary, and setting the
    // wall clock does not move it.
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool case_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        char c1 = lower(a[i]);
        char c2 = lower(b[i]);
        if (c1 != c2) {
            return false;
        }
        // Both strings have a NUL here. What follows it is ignored, though the total lengths had
        // to agree.
        if (c1 == '\0') {
            break;
        }
    }
    return true;
}

// Reverses the low three bytes and drops the top one: 0x010203 becomes 0x030201.
uint32_t ntoh24(uint32_t value) {
    uint32_t b0 = value & 0xff;
    uint32_t b1 = (value >> 8) & 0xff;
    uint32_t b2 = (value >> 16) & 0xff;
    return b0 << 16 | b1 << 8 | b2;
}

namespace {
template <typename Call>
SocketAddress descriptor_address(int fd, Call call) {
    // Large enough for an IPv4 or IPv6 address, and aligned so that it can be read as either. A
    // failed call gives a default SocketAddress.
    alignas(sockaddr_in6) uint8_t buf[sizeof(sockaddr_in6)] = {};
    socklen_t len = sizeof(buf);
    if (call(fd, reinterpret_cast<sockaddr*>(buf), &len) != 0) {
        return {};
    }
    return SocketAddress(reinterpret_cast<const sockaddr*>(buf));
}
}  // namespace

SocketAddress local_sockaddr(int fd) {
    return descriptor_address(fd, ::getsockname);
}

SocketAddress remote_sockaddr(int fd) {
    return descriptor_address(fd, ::getpeername);
}

}  // namespace hc
