#include "kovex/conn/bind.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kovex::conn {

namespace {

Status sysError(const std::string& what, int err) {
    return BindError{err, false, what + ": " + std::strerror(err)};
}

}  // namespace

// A socket shared by the bind and its receive function. Close shuts it down, which wakes a
// blocked receive; the descriptor itself is closed when the last holder lets go, so a
// receive routine never reads from a number the system has handed out again.
struct StdNetBind::Socket {
    int fd = -1;
    int family = AF_INET;
    std::atomic<bool> closed{false};
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    void Shutdown() {
        closed.store(true, std::memory_order_release);
        ::shutdown(fd, SHUT_RDWR);
    }
};

StdNetEndpoint::StdNetEndpoint(std::span<const uint8_t> addr, uint16_t port, std::string zone)
    : addr_(addr.begin(), addr.end()), port_(port), zone_(std::move(zone)) {}

std::string StdNetEndpoint::DstToString() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr_.size() == 4) {
        inet_ntop(AF_INET, addr_.data(), buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port_);
    }
    inet_ntop(AF_INET6, addr_.data(), buf, sizeof buf);
    std::string host = buf;
    if (!zone_.empty()) host += "%" + zone_;
    return "[" + host + "]:" + std::to_string(port_);
}

std::vector<uint8_t> StdNetEndpoint::DstToBytes() const {
    std::vector<uint8_t> b(addr_);
    if (addr_.size() == 16) b.insert(b.end(), zone_.begin(), zone_.end());
    b.push_back(static_cast<uint8_t>(port_));
    b.push_back(static_cast<uint8_t>(port_ >> 8));
    return b;
}

bool StdNetEndpoint::UnmarshalBinary(std::span<const uint8_t> b) {
    if (b.size() == 6) {
        addr_.assign(b.begin(), b.begin() + 4);
        zone_.clear();
    } else if (b.size() >= 18) {
        addr_.assign(b.begin(), b.begin() + 16);
        zone_.assign(b.begin() + 16, b.end() - 2);
    } else {
        return false;
    }
    port_ = static_cast<uint16_t>(b[b.size() - 2] | b[b.size() - 1] << 8);
    return true;
}

Status ParseAddrPort(std::string_view text, std::shared_ptr<StdNetEndpoint>& out) {
    std::string quoted = "\"" + std::string(text) + "\"";
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return BindError{0, false, "invalid AddrPort " + quoted + ": missing port"};
    std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
    bool bracketed = !host.empty() && host.front() == '[';
    if (bracketed) {
        if (host.back() != ']') return BindError{0, false, "invalid AddrPort " + quoted + ": bad brackets"};
        host = host.substr(1, host.size() - 2);
    }
    if (portText.empty() || portText.size() > 5) {
        return BindError{0, false, "invalid AddrPort " + quoted + ": invalid port"};
    }
    uint32_t port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return BindError{0, false, "invalid AddrPort " + quoted + ": invalid port"};
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return BindError{0, false, "invalid AddrPort " + quoted + ": invalid port"};
    std::string zone;
    std::string h(host);
    if (bracketed) {
        auto pct = h.find('%');
        if (pct != std::string::npos) {
            zone = h.substr(pct + 1);
            h = h.substr(0, pct);
            if (zone.empty()) return BindError{0, false, "invalid AddrPort " + quoted + ": empty zone"};
        }
        uint8_t a6[16];
        if (inet_pton(AF_INET6, h.c_str(), a6) != 1) {
            return BindError{0, false, "invalid AddrPort " + quoted + ": not an IPv6 address"};
        }
        out = std::make_shared<StdNetEndpoint>(std::span<const uint8_t>(a6, 16), static_cast<uint16_t>(port), zone);
        return std::nullopt;
    }
    uint8_t a4[4];
    if (inet_pton(AF_INET, h.c_str(), a4) != 1) {
        return BindError{0, false, "invalid AddrPort " + quoted + ": not an IP address with port"};
    }
    out = std::make_shared<StdNetEndpoint>(std::span<const uint8_t>(a4, 4), static_cast<uint16_t>(port));
    return std::nullopt;
}

StdNetBind::StdNetBind()
    : factory_([](int family) { return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }) {}

StdNetBind::~StdNetBind() {
    Close();
}

Status StdNetBind::listenNet(int family, uint16_t port, std::shared_ptr<Socket>& out, uint16_t& bound) {
    int fd = factory_(family);
    if (fd < 0) return sysError(family == AF_INET ? "listen udp4" : "listen udp6", errno);
    auto sock = std::make_shared<Socket>();
    sock->fd = fd;
    sock->family = family;
    int size = SocketBufferSize;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (family == AF_INET6) {
        int one = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return sysError("listen udp6", errno);
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        len = sizeof *sin6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        return sysError(family == AF_INET ? "listen udp4" : "listen udp6", errno);
    }
    socklen_t got = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0) return sysError("getsockname", errno);
    bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    out = std::move(sock);
    return std::nullopt;
}

namespace {

ReceiveFunc makeReceive(std::shared_ptr<StdNetBind::Socket> sock, const char* name);

}  // namespace

Status StdNetBind::Open(uint16_t port, std::vector<ReceiveFunc>& fns, uint16_t& actualPort) {
    std::lock_guard lk(mu_);
    if (ipv4_ || ipv6_) return BindError{0, false, "bind is already open"};
    std::shared_ptr<Socket> v4, v6;
    uint16_t bound = port;
    for (int attempt = 0; attempt <= 100; ++attempt) {
        v4.reset();
        v6.reset();
        uint16_t p4 = 0;
        auto err = listenNet(AF_INET, port, v4, p4);
        if (err && err->errnum != EAFNOSUPPORT) return err;
        if (err) v4.reset();
        uint16_t want6 = v4 ? p4 : port;
        uint16_t p6 = 0;
        err = listenNet(AF_INET6, want6, v6, p6);
        if (err && port == 0 && err->errnum == EADDRINUSE && v4) continue;
        if (err && err->errnum != EAFNOSUPPORT) return err;
        if (err) v6.reset();
        bound = v4 ? p4 : p6;
        break;
    }
    if (!v4 && !v6) return BindError{EAFNOSUPPORT, false, std::strerror(EAFNOSUPPORT)};
    fns.clear();
    if (v4) fns.push_back(makeReceive(v4, "v4"));
    if (v6) fns.push_back(makeReceive(v6, "v6"));
    ipv4_ = std::move(v4);
    ipv6_ = std::move(v6);
    actualPort = bound;
    return std::nullopt;
}

namespace {

ReceiveFunc makeReceive(std::shared_ptr<StdNetBind::Socket> sock, const char* name) {
    ReceiveFunc rf;
    rf.name = name;
    rf.fn = [sock](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   std::span<std::shared_ptr<Endpoint>> eps, size_t& n) -> Status {
        n = 0;
        if (bufs.empty()) return std::nullopt;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t got;
        do {
            got = ::recvfrom(sock->fd, bufs[0].data(), bufs[0].size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        } while (got < 0 && errno == EINTR && !sock->closed.load(std::memory_order_acquire));
        // A shut-down socket reads as an empty datagram; the flag tells it apart from one.
        if (sock->closed.load(std::memory_order_acquire))
            return BindError{EBADF, true, "use of closed network connection"};
        if (got < 0) return sysError("read udp", errno);
        sizes[0] = static_cast<size_t>(got);
        if (got != 0) {
            if (from.ss_family == AF_INET) {
                auto* sin = reinterpret_cast<sockaddr_in*>(&from);
                eps[0] = std::make_shared<StdNetEndpoint>(
                    std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&sin->sin_addr), 4), ntohs(sin->sin_port));
            } else {
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(&from);
                std::string zone;
                if (sin6->sin6_scope_id != 0) {
                    char ifname[IF_NAMESIZE] = {};
                    zone = if_indextoname(sin6->sin6_scope_id, ifname) ? ifname : std::to_string(sin6->sin6_scope_id);
                }
                eps[0] = std::make_shared<StdNetEndpoint>(
                    std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&sin6->sin6_addr), 16), ntohs(sin6->sin6_port),
                    zone);
            }
        }
        n = 1;
        return std::nullopt;
    };
    return rf;
}

}  // namespace

Status StdNetBind::Close() {
    std::lock_guard lk(mu_);
    if (ipv4_) ipv4_->Shutdown();
    if (ipv6_) ipv6_->Shutdown();
    ipv4_.reset();
    ipv6_.reset();
    return std::nullopt;
}

Status StdNetBind::ParseEndpoint(std::string_view text, std::shared_ptr<Endpoint>& out) {
    std::shared_ptr<StdNetEndpoint> ep;
    if (auto err = ParseAddrPort(text, ep)) return err;
    out = std::move(ep);
    return std::nullopt;
}

Status StdNetBind::Send(const std::vector<std::span<const uint8_t>>& bufs, const Endpoint& ep) {
    auto* sep = dynamic_cast<const StdNetEndpoint*>(&ep);
    if (!sep) return BindError{EINVAL, false, "wrong endpoint type"};
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard lk(mu_);
        sock = sep->IsV4() ? ipv4_ : ipv6_;
    }
    if (!sock) return BindError{EAFNOSUPPORT, false, std::strerror(EAFNOSUPPORT)};
    sockaddr_storage ss{};
    socklen_t len;
    auto ip = sep->DstIP();
    if (sep->IsV4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(sep->Port());
        std::memcpy(&sin->sin_addr, ip.data(), 4);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(sep->Port());
        std::memcpy(&sin6->sin6_addr, ip.data(), 16);
        if (!sep->Zone().empty()) sin6->sin6_scope_id = if_nametoindex(sep->Zone().c_str());
        len = sizeof *sin6;
    }
    // One datagram per system call, in order; any number of datagrams, stopping at the first failure.
    for (const auto& b : bufs) {
        ssize_t n;
        do {
            n = ::sendto(sock->fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return sysError("write udp", errno);
    }
    return std::nullopt;
}

int StdNetBind::PeekLookAtSocketFd4() const {
    std::lock_guard lk(mu_);
    return ipv4_ ? ipv4_->fd : -1;
}

}  // namespace kovex::conn
