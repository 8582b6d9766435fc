#include "kovex/conn/bind.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kovex::conn {

bool BindError::Temporary() const {
    switch (errnum) {
        case 0:
        case EINTR:
        case EAGAIN:
        case ENOBUFS:
        case ENOMEM:
        case ETIMEDOUT:
        case ECONNREFUSED:
        case ECONNRESET:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETUNREACH:
        case ENETDOWN:
        case EMFILE:
        case ENFILE:
            return true;
        default:
            return false;
    }
}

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
    // Datagrams shorter than this may be sent as segments of one message: lowered to the shortest
    // segment size the system refused, and to 0 when it cannot segment at all.
    std::atomic<size_t> segmentBelow{SIZE_MAX};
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
    // Runs of datagrams from one sender may arrive coalesced; the receive function splits them.
    // Without it (older systems) each datagram arrives alone.
    int one = 1;
    (void)setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    if (family == AF_INET6) {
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

// The sender of a datagram as an endpoint. Consecutive datagrams usually come from one peer, so
// the last endpoint is handed out again while the sender stays the same.
struct EndpointCache {
    sockaddr_storage last{};
    socklen_t lastLen = 0;
    std::shared_ptr<Endpoint> ep;

    std::shared_ptr<Endpoint> From(const sockaddr_storage& from, socklen_t len) {
        if (ep && len == lastLen && std::memcmp(&from, &last, len) == 0) return ep;
        if (from.ss_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
            ep = std::make_shared<StdNetEndpoint>(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4), ntohs(sin->sin_port));
        } else {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
            std::string zone;
            if (sin6->sin6_scope_id != 0) {
                char ifname[IF_NAMESIZE] = {};
                zone = if_indextoname(sin6->sin6_scope_id, ifname) ? ifname : std::to_string(sin6->sin6_scope_id);
            }
            ep = std::make_shared<StdNetEndpoint>(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16),
                ntohs(sin6->sin6_port), zone);
        }
        std::memcpy(&last, &from, len);
        lastLen = len;
        return ep;
    }
};

// Receiving on a socket. The system may hand over a run of datagrams from one sender as one
// coalesced buffer (UDP_GRO); the run is split into its datagrams here, and datagrams that do not
// fit the caller's entries wait for the next call. Datagrams are taken into buffers of our own and
// copied into the caller's entries, since one received buffer can fill several entries.
class Receiver {
public:
    explicit Receiver(std::shared_ptr<StdNetBind::Socket> sock) : sock_(std::move(sock)) {}

    Status Receive(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   std::span<std::shared_ptr<Endpoint>> eps, size_t& n) {
        n = 0;
        const size_t max = std::min({bufs.size(), sizes.size(), eps.size()});
        if (max == 0) return std::nullopt;
        std::lock_guard lk(mu_);  // one receive routine per function; the lock only guards against misuse
        if (next_ == count_) {
            if (auto err = fill()) return err;
        }
        while (n < max && next_ < count_) {
            Datagram& d = pending_[next_];
            const size_t len = std::min(d.len, bufs[n].size());
            if (len != 0) std::memcpy(bufs[n].data(), d.data, len);
            sizes[n] = len;
            // An empty datagram leaves the entry's endpoint as it was.
            if (len != 0) eps[n] = d.ep;
            ++n;
            ++next_;
        }
        return std::nullopt;
    }

private:
    struct Datagram {
        const uint8_t* data = nullptr;
        size_t len = 0;
        std::shared_ptr<Endpoint> ep;
    };
    static constexpr size_t kBuffers = MaxDatagramsPerReceive;
    static constexpr size_t kBufferSize = 65536;
    static constexpr size_t kControlSize = CMSG_SPACE(sizeof(int));

    // Waits for the first buffer, then takes whatever else is already queued.
    Status fill() {
        if (!storage_) {
            // Left uninitialised: only the bytes the system writes are ever touched.
            storage_.reset(new uint8_t[kBuffers * kBufferSize]);
            controls_.resize(kBuffers * kControlSize);
            msgs_.resize(kBuffers);
            iovs_.resize(kBuffers);
            from_.resize(kBuffers);
            for (size_t i = 0; i < kBuffers; ++i) {
                iovs_[i] = {storage_.get() + i * kBufferSize, kBufferSize};
                auto& h = msgs_[i].msg_hdr;
                h.msg_name = &from_[i];
                h.msg_iov = &iovs_[i];
                h.msg_iovlen = 1;
                h.msg_control = controls_.data() + i * kControlSize;
            }
        }
        // The system shortens these to what it wrote; everything else stays as set up.
        for (auto& m : msgs_) {
            m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            m.msg_hdr.msg_controllen = kControlSize;
        }
        int got;
        do {
            got = ::recvmmsg(sock_->fd, msgs_.data(), kBuffers, MSG_WAITFORONE, nullptr);
        } while (got < 0 && errno == EINTR && !sock_->closed.load(std::memory_order_acquire));
        // A shut-down socket reads as an empty datagram; the flag tells it apart from one.
        if (sock_->closed.load(std::memory_order_acquire))
            return BindError{EBADF, true, "use of closed network connection"};
        if (got < 0) return sysError("read udp", errno);
        pending_.clear();
        next_ = 0;
        for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
            auto& h = msgs_[i].msg_hdr;
            const uint8_t* data = storage_.get() + i * kBufferSize;
            const size_t len = msgs_[i].msg_len;
            if (len == 0) {
                pending_.push_back({data, 0, nullptr});
                continue;
            }
            auto ep = cache_.From(from_[i], h.msg_namelen);
            size_t segment = len;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                    int g = 0;
                    std::memcpy(&g, CMSG_DATA(cm), sizeof g);
                    if (g > 0) segment = static_cast<size_t>(g);
                }
            }
            for (size_t off = 0; off < len; off += segment)
                pending_.push_back({data + off, std::min(segment, len - off), ep});
        }
        count_ = pending_.size();
        return std::nullopt;
    }

    std::shared_ptr<StdNetBind::Socket> sock_;
    std::mutex mu_;
    std::unique_ptr<uint8_t[]> storage_;
    std::vector<uint8_t> controls_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iovs_;
    std::vector<sockaddr_storage> from_;
    std::vector<Datagram> pending_;
    size_t next_ = 0, count_ = 0;
    EndpointCache cache_;
};

ReceiveFunc makeReceive(std::shared_ptr<StdNetBind::Socket> sock, const char* name) {
    auto receiver = std::make_shared<Receiver>(std::move(sock));
    ReceiveFunc rf;
    rf.name = name;
    rf.fn = [receiver](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                       std::span<std::shared_ptr<Endpoint>> eps,
                       size_t& n) -> Status { return receiver->Receive(bufs, sizes, eps, n); };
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

namespace {

// A run of datagrams sent as one message: `count` datagrams from bufs[first], each `segment`
// bytes long except the last, which may be shorter.
struct Run {
    size_t first = 0;
    size_t count = 1;
    size_t segment = 0;
};

// The most segments and bytes one segmented message may carry (the system's limits; both stay
// below the largest IPv4 datagram, 65,507 bytes).
constexpr size_t MaxSegments = 64;
constexpr size_t MaxSegmentedBytes = 65000;

// Datagrams shorter than `below` may be grouped (0: none).
void planRuns(const std::vector<std::span<const uint8_t>>& bufs, size_t below, std::vector<Run>& runs) {
    runs.clear();
    for (size_t i = 0; i < bufs.size();) {
        Run r{i, 1, bufs[i].size()};
        if (r.segment > 0 && r.segment < below) {
            size_t total = r.segment;
            while (i + r.count < bufs.size() && r.count < MaxSegments) {
                const size_t next = bufs[i + r.count].size();
                if (next == 0 || next > r.segment || total + next > MaxSegmentedBytes) break;
                total += next;
                ++r.count;
                if (next < r.segment) break;  // a shorter datagram ends the run
            }
        }
        runs.push_back(r);
        i += r.count;
    }
}

}  // namespace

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
    // In order, many datagrams per system call. Runs of equally long datagrams go out as one
    // segmented message where the system offers it (UDP_SEGMENT), which costs one pass through the
    // network stack instead of one per datagram. A call that stops short is resumed at the message
    // it stopped at, so the first failing datagram's error is the one returned and nothing after it
    // is sent.
    // Reused by each sending thread: this is the data path's per-batch call.
    thread_local std::vector<Run> runs;
    thread_local std::vector<mmsghdr> msgs;
    thread_local std::vector<iovec> iovs;
    thread_local std::vector<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>> controls;
    planRuns(bufs, sock->segmentBelow.load(std::memory_order_relaxed), runs);
    msgs.resize(std::min(runs.size(), MaxDatagramsPerSend));
    controls.resize(msgs.size());
    for (size_t done = 0; done < runs.size();) {
        const size_t k = std::min(runs.size() - done, msgs.size());
        size_t iovCount = 0;
        for (size_t i = 0; i < k; ++i) iovCount += runs[done + i].count;
        iovs.resize(iovCount);
        size_t iv = 0;
        for (size_t i = 0; i < k; ++i) {
            const Run& r = runs[done + i];
            msgs[i] = mmsghdr{};
            auto& h = msgs[i].msg_hdr;
            h.msg_name = &ss;
            h.msg_namelen = len;
            h.msg_iov = &iovs[iv];
            h.msg_iovlen = r.count;
            for (size_t j = 0; j < r.count; ++j) {
                const auto& b = bufs[r.first + j];
                iovs[iv++] = {const_cast<uint8_t*>(b.data()), b.size()};
            }
            if (r.count > 1) {
                h.msg_control = controls[i].data();
                h.msg_controllen = controls[i].size();
                cmsghdr* cm = CMSG_FIRSTHDR(&h);
                cm->cmsg_level = SOL_UDP;
                cm->cmsg_type = UDP_SEGMENT;
                cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto seg = static_cast<uint16_t>(r.segment);
                std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
            }
        }
        int sent = ::sendmmsg(sock->fd, msgs.data(), static_cast<unsigned>(k), 0);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) {
            const int err = errno;
            if (runs[done].count > 1 && (err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT)) {
                // Refused as a segmented message. EIO and ENOPROTOOPT mean the route's device or
                // the system cannot segment at all: this socket sends one by one from now on.
                // EINVAL and EMSGSIZE concern the segment size (a datagram longer than the route's
                // MTU is fragmented when sent alone, but cannot be a segment): the failing run goes
                // one by one, and datagrams this long are no longer grouped.
                const bool never = err == EIO || err == ENOPROTOOPT;
                const size_t below = never ? 0 : runs[done].segment;
                size_t limit = sock->segmentBelow.load(std::memory_order_relaxed);
                while (below < limit &&
                       !sock->segmentBelow.compare_exchange_weak(limit, below, std::memory_order_relaxed)) {
                }
                std::vector<Run> rest;
                for (size_t i = done; i < runs.size(); ++i) {
                    if (i == done || never) {
                        for (size_t j = 0; j < runs[i].count; ++j)
                            rest.push_back({runs[i].first + j, 1, bufs[runs[i].first + j].size()});
                    } else {
                        rest.push_back(runs[i]);
                    }
                }
                runs = std::move(rest);
                done = 0;
                msgs.resize(std::min(runs.size(), MaxDatagramsPerSend));
                controls.resize(msgs.size());
                continue;
            }
            return sysError("write udp", err);
        }
        done += static_cast<size_t>(sent);
    }
    return std::nullopt;
}

int StdNetBind::PeekLookAtSocketFd4() const {
    std::lock_guard lk(mu_);
    return ipv4_ ? ipv4_->fd : -1;
}

}  // namespace kovex::conn
