/*
 * Handles the text and system side of addresses, interfaces and DNS settings. Host and port
 * strings are split, joined and turned into socket addresses; sockets are bound to an interface by
 * index or name; and getifaddrs is walked to pick ordinary or tunnel interfaces. The system's DNS
 * servers are found by reading a resolver configuration into memory and passing its lines to two
 * parsers that fill one SystemDnsServers. Failures come back as error results, empty optionals or
 * empty values.
 */
#include "keelway/common/net_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <cstring>

#include <unordered_set>

#include <fmt/ranges.h>

#include "keelway/common/text_utils.h"

namespace hc {

static const Logger g_log{"NET_UTILS"};

std::string_view code_text(RetrieveSystemDnsError code) {
    switch (code) {
        case RSDE_RES_NINIT_FAILED:
            return "res_ninit()";
    }
    return {};
}

namespace utils {

std::string_view code_text(NetUtilsError code) {
    switch (code) {
        case NUE_IF_INDEXTONAME:
            return "if_indextoname() error";
        case NUE_UNSUPPORTED_FAMILY:
            return "Unsupported socket family";
        case NUE_BIND_FAILED:
            return "Failed to bind";
        case NUE_INVALID_IF_NAME:
            return "Invalid interface name";
        case NUE_IPV6_EMPTY_PORT:
            return "Port after colon is empty in IPv6 address";
        case NUE_IPV6_NO_CLOSING_BRACKET:
            return "IPv6 address contains `[` but not contains `]`";
        case NUE_IPV6_NOT_IN_BRACKETS:
            return "IPv6 address not in square brackets";
        case NUE_IPV4_EMPTY_PORT:
            return "Port after colon is empty in IPv4 address";
    }
    return {};
}

// The brackets and the number of colons decide the form. A leading '[' means a bracketed host, one
// colon means host and port, and two or more without brackets mean a bare IPv6 address, which
// cannot carry a port.
Result<HostPortPair, NetUtilsError> split_host_port(std::string_view address, bool require_ipv6_brackets,
                                                    bool require_non_empty_port) {
    if (!address.empty() && address.front() == '[') {
        size_t j = address.find("]:");
        if (j != std::string_view::npos) {
            std::string_view port = address.substr(j + 2);
            if (port.empty() && require_non_empty_port) {
                return make_error(NUE_IPV6_EMPTY_PORT);
            }
            // "[::1]:53" has "]:" at 4, so the host is the 3 characters from 1, "::1", and the
            // port starts at 6.
            return HostPortPair{address.substr(1, j - 1), port};
        }
        // "[::1]" gives the host without a port. require_non_empty_port accepts this, as that flag
        // only rejects a colon with nothing after it.
        if (address.size() >= 2 && address.back() == ']') {
            return HostPortPair{address.substr(1, address.size() - 2), std::string_view{}};
        }
        return make_error(NUE_IPV6_NO_CLOSING_BRACKET);
    }
    size_t first = address.find(':');
    if (first == std::string_view::npos) {
        return HostPortPair{address, std::string_view{}};
    }
    if (first == address.rfind(':')) {
        std::string_view port = address.substr(first + 1);
        if (port.empty() && require_non_empty_port) {
            return make_error(NUE_IPV4_EMPTY_PORT);
        }
        return HostPortPair{address.substr(0, first), port};
    }
    if (require_ipv6_brackets) {
        return make_error(NUE_IPV6_NOT_IN_BRACKETS);
    }
    return HostPortPair{address, std::string_view{}};
}

std::string join_host_port(std::string_view host, std::string_view port) {
    // A colon in the host would blur where the port starts, so it gets brackets. The host must
    // come without its own, or they are doubled.
    if (host.find(':') != std::string_view::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

std::string addr_to_str(std::span<const uint8_t> addr) {
    int family;
    // The length alone tells the family: 4 bytes are IPv4, 16 are IPv6, and other lengths give an
    // empty string.
    if (addr.size() == 4) {
        family = AF_INET;
    } else if (addr.size() == 16) {
        family = AF_INET6;
    } else {
        return {};
    }
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(family, addr.data(), buf, sizeof(buf)) == nullptr) {
        return {};
    }
    return buf;
}

SocketAddress str_to_socket_address(std::string_view address) {
    auto split = split_host_port(address, false, false);
    if (split.has_error()) {
        return {};
    }
    auto [host, port_text] = split.value();
    // A missing port and an empty one after a colon both become port 0.
    if (port_text.empty()) {
        return SocketAddress(host, 0);
    }
    std::string port_copy{port_text};
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(port_copy.c_str(), &end, 10);
    // The whole text must be consumed, so "80x" fails. The unsigned cast turns a negative number
    // into a huge one, so one comparison rejects -1 and 65536 alike; an overflowing number is
    // capped by strtoll and fails too.
    if (end != port_copy.c_str() + port_copy.size() || static_cast<unsigned long long>(value) >= 65536) {
        return {};
    }
    return SocketAddress(host, static_cast<uint16_t>(value));
}

Error<NetUtilsError> bind_socket_to_if(int fd, int family, uint32_t if_index) {
    if (family != AF_INET && family != AF_INET6) {
        return make_error(NUE_UNSUPPORTED_FAMILY, fmt::format("family: {}", family));
    }
    // Linux binds a socket to an interface for both families with one socket-level option.
    int index = static_cast<int>(if_index);
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof(index)) != 0) {
        // Saved at once, because if_indextoname may overwrite errno.
        int err = errno;
        const char* text = strerror(err);
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(if_index, name) != nullptr) {
            return make_error(NUE_BIND_FAILED, fmt::format("fd {} to interface {}: ({}) {}", fd, name, err, text));
        }
        return make_error(NUE_BIND_FAILED, fmt::format("fd {} to interface {}: {}: {}", fd, if_index, err, text));
    }
    return nullptr;
}

Error<NetUtilsError> bind_socket_to_if(int fd, int family, const char* if_name) {
    // Index 0 names no interface, so it can stand for a null or unknown name.
    uint32_t index = if_name != nullptr ? if_nametoindex(if_name) : 0;
    if (index == 0) {
        return make_error(NUE_INVALID_IF_NAME, std::string{make_string_view(if_name)});
    }
    return bind_socket_to_if(fd, family, index);
}

namespace {
template <typename Call>
std::optional<SocketAddress> socket_name(int fd, Call call) {
    // sockaddr_storage has room and alignment for an address of whatever family the socket has.
    sockaddr_storage storage{};
    socklen_t len = sizeof(storage);
    if (call(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
        return std::nullopt;
    }
    return SocketAddress(reinterpret_cast<const sockaddr*>(&storage));
}
}  // namespace

std::optional<SocketAddress> get_peer_address(int fd) {
    return socket_name(fd, ::getpeername);
}

std::optional<SocketAddress> get_local_address(int fd) {
    return socket_name(fd, ::getsockname);
}

namespace {

// The whole file, or nothing when it cannot be read; a missing file reads as empty.
std::optional<std::string> read_resolver_config(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Without a file the caller gets default settings rather than an error.
        if (errno == ENOENT) {
            return std::string{};
        }
        return std::nullopt;
    }
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, size_t(n));
    }
    ::close(fd);
    // A read that fails midway drops the text gathered so far, so half a file is never parsed.
    if (n < 0) {
        return std::nullopt;
    }
    return text;
}

void add_nameserver_line(std::string_view line, SystemDnsServers& servers) {
    constexpr std::string_view kKeyword = "nameserver";
    // A blank must follow the keyword, so "nameservers" and a bare "nameserver" are ignored.
    if (!line.starts_with(kKeyword) || line.size() == kKeyword.size() || !is_blank(line[kKeyword.size()])) {
        return;
    }
    std::string_view value = trim(line.substr(kKeyword.size()));
    // The value ends at the first blank or comment sign: "::1#local" becomes "::1".
    value = value.substr(0, value.find_first_of(" \t#;"));
    SocketAddress addr(value, 53);
    if (!addr.valid()) {
        std::string_view function = "retrieve_system_dns_servers";
        if (g_log.is_enabled(LOG_LEVEL_WARN)) {
            g_log.log(LOG_LEVEL_WARN, "{}: Skipping invalid address: {}", function, encode_to_hex(as_bytes(value)));
        }
        return;
    }
    servers.main.push_back(SystemDnsServer{addr.host_str(false), std::nullopt});
}

// "options" takes blank-separated words; of them only "timeout:N" and "attempts:N" matter
// here, each clamped to the range the system's resolver accepts.
void add_options_line(std::string_view line, SystemDnsServers& servers) {
    constexpr std::string_view kKeyword = "options";
    if (!line.starts_with(kKeyword) || line.size() == kKeyword.size() || !is_blank(line[kKeyword.size()])) {
        return;
    }
    std::string_view rest = line.substr(kKeyword.size());
    rest = rest.substr(0, rest.find_first_of("#;"));
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        // The last word has no blank after it, so the remainder is emptied and the loop ends.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        auto number_after = [&](std::string_view name, int low, int high, int& out) {
            if (!word.starts_with(name)) {
                return;
            }
            std::string_view digits = word.substr(name.size());
            int value = 0;
            // A malformed number leaves out as it was. Four digits reach at most 9999, so value
            // cannot overflow; "timeout:99" becomes 30, "timeout:0" becomes 1, and "timeout:12345"
            // is ignored, not clamped. A repeated option overwrites the earlier one.
            if (digits.empty() || digits.size() > 4 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos) {
                return;
            }
            for (char c : digits) {
                value = value * 10 + (c - '0');
            }
            out = std::clamp(value, low, high);
        };
        number_after("timeout:", 1, 30, servers.timeout_s);
        number_after("attempts:", 1, 5, servers.attempts);
    }
}

}  // namespace

Result<SystemDnsServers, RetrieveSystemDnsError> retrieve_system_dns_servers(const char* resolv_conf_path) {
    std::optional<std::string> text = read_resolver_config(resolv_conf_path);
    if (!text.has_value()) {
        return make_error(RSDE_RES_NINIT_FAILED);
    }
    return parse_system_dns_servers(*text);
}

SystemDnsServers parse_system_dns_servers(std::string_view resolv_conf_text) {
    SystemDnsServers servers;
    // The callback captures nothing, so servers travels through arg. A line starts with at most
    // one of the two keywords, so at most one parser acts on it, and returning true carries the
    // walk on to the last line.
    for_each_line(
        resolv_conf_text,
        [](uint32_t, std::string_view line, void* arg) {
            add_nameserver_line(line, *static_cast<SystemDnsServers*>(arg));
            add_options_line(line, *static_cast<SystemDnsServers*>(arg));
            return true;
        },
        &servers);
    return servers;
}

Result<SystemDnsServers, RetrieveSystemDnsError> retrieve_system_dns_servers() {
    return retrieve_system_dns_servers(kResolvConfPath);
}

bool is_eagain(int error) {
    return error == EAGAIN;
}

bool is_tunnel_interface_name(std::string_view name, std::string_view own_tunnel) {
    // Without the emptiness check, an empty own_tunnel would match an empty name.
    return name.starts_with("utun") || name.starts_with("ipsec") || (!own_tunnel.empty() && name == own_tunnel);
}

}  // namespace utils

// Gathers the indices of interfaces that are up, are not loopback or tunnels by name, and hold an
// IPv4 or a routable IPv6 address. The set merges the several entries getifaddrs gives one
// interface; the order of the result is unspecified.
std::vector<uint32_t> collect_usable_interface_indices() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::unordered_set<uint32_t> indices;
    indices.max_load_factor(1.0);
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if ((it->ifa_flags & IFF_UP) == 0 || it->ifa_name == nullptr) {
            continue;
        }
        std::string_view name{it->ifa_name};
        if (name.empty() || (name.size() >= 2 && name.starts_with("lo")) || name.starts_with("utun") ||
            name.starts_with("tun") || (name.size() >= 5 && name.starts_with("ipsec"))) {
            continue;
        }
        // An interface without an address is listed with a null ifa_addr, so this must come before
        // the family is read.
        if (it->ifa_addr == nullptr) {
            continue;
        }
        int family = it->ifa_addr->sa_family;
        if (family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
            uint16_t first = uint16_t(v6->sin6_addr.s6_addr[0] << 8 | v6->sin6_addr.s6_addr[1]);
            // Keeps 2000::/3, the global addresses, and fc00::/7, the unique local ones. With
            // fd12, the mask FE00 gives FC00 and it passes; fe80, link-local, gives E000 and FE00
            // and is skipped.
            if ((first & 0xE000) != 0x2000 && (first & 0xFE00) != 0xFC00) {
                continue;
            }
        } else if (family != AF_INET) {
            continue;
        }
        uint32_t index = if_nametoindex(it->ifa_name);
        // The interface may have vanished since the listing, which gives index 0.
        if (index != 0) {
            indices.insert(index);
        }
    }
    freeifaddrs(list);
    return {indices.begin(), indices.end()};
}

// Unlike the usable set, this takes an interface whatever its address, even none, and keeps the
// order of the listing. A failed listing gives an empty result, the same as finding no tunnel.
std::vector<uint32_t> collect_tunnel_interface_indices(std::string_view own_tunnel) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    // One entry per interface and address: keep the first sighting of each interface.
    std::vector<uint32_t> indices;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_name == nullptr || (it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0 ||
            !utils::is_tunnel_interface_name(it->ifa_name, own_tunnel)) {
            continue;
        }
        uint32_t index = if_nametoindex(it->ifa_name);
        if (index != 0 && std::find(indices.begin(), indices.end(), index) == indices.end()) {
            indices.push_back(index);
        }
    }
    freeifaddrs(list);
    return indices;
}

}  // namespace hc

fmt::format_context::iterator fmt::formatter<hc::SystemDnsServers>::format(const hc::SystemDnsServers& servers,
                                                                           fmt::format_context& ctx) const {
    // Builds the whole text first, so the base formatter treats it as one string.
    std::string text = fmt::format("main=[{}], fallback={}", fmt::join(servers.main, "; "), servers.fallback);
    return fmt::formatter<std::string_view>::format(text, ctx);
}
