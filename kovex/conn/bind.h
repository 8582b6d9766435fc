// The UDP bind: the device's only contact with the real network. StdNetBind owns one
// IPv4 and one IPv6 UDP socket on the same port; it moves several datagrams per system call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovex/conn/endpoint.h"

namespace kovex::conn {

struct BindError {
    int errnum = 0;       // errno value when the failure came from the system, else 0
    bool closed = false;  // the bind (or this socket) was closed
    std::string message;
    // False when the system's error says that trying again cannot help (a descriptor that is no
    // socket, a fault, an invalid argument); true for passing conditions (interrupted, no buffer
    // space, an unreachable or refusing destination) and for errors that do not come from the system.
    bool Temporary() const;
};
using Status = std::optional<BindError>;

// Fills entries from the first on; returns how many it filled. Entries are equally long (1 to 128).
struct ReceiveFunc {
    std::string name;  // "v4", "v6"
    std::function<Status(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<std::shared_ptr<Endpoint>> eps, size_t& n)>
        fn;
    std::string PrettyName() const { return name; }
};

class Bind {
public:
    virtual ~Bind() = default;
    virtual int BatchSize() const = 0;
    virtual Status Close() = 0;
    virtual Status Open(uint16_t port, std::vector<ReceiveFunc>& fns, uint16_t& actualPort) = 0;
    virtual Status ParseEndpoint(std::string_view text, std::shared_ptr<Endpoint>& out) = 0;
    virtual Status Send(const std::vector<std::span<const uint8_t>>& bufs, const Endpoint& ep) = 0;
    virtual Status SetMark(uint32_t mark) = 0;
};

// An IP address with port (IPv6 with an optional zone).
class StdNetEndpoint final : public Endpoint {
public:
    StdNetEndpoint() = default;
    // addr: 4 or 16 bytes in network order.
    StdNetEndpoint(std::span<const uint8_t> addr, uint16_t port, std::string zone = {});

    void ClearSrc() override {}
    std::string DstToString() const override;
    std::vector<uint8_t> DstToBytes() const override;
    std::vector<uint8_t> DstIP() const override { return addr_; }
    std::vector<uint8_t> SrcIP() const override { return {}; }
    std::string SrcToString() const override { return {}; }

    std::vector<uint8_t> MarshalBinary() const { return DstToBytes(); }
    bool UnmarshalBinary(std::span<const uint8_t> b);
    std::string String() const { return DstToString(); }
    uint16_t Port() const { return port_; }
    const std::string& Zone() const { return zone_; }
    bool IsV4() const { return addr_.size() == 4; }

private:
    std::vector<uint8_t> addr_ = std::vector<uint8_t>(4, 0);
    uint16_t port_ = 0;
    std::string zone_;
};

// "1.2.3.4:51820", "[2001:db8::1]:51820", "[fe80::1%eth0]:51820"; no name is resolved.
Status ParseAddrPort(std::string_view text, std::shared_ptr<StdNetEndpoint>& out);

inline constexpr int SocketBufferSize = 7 * 1024 * 1024;
inline constexpr size_t MaxDatagramsPerSend = 128;
// Datagrams taken from a socket per receive call (the bind's batch size).
inline constexpr size_t MaxDatagramsPerReceive = 32;

class StdNetBind : public Bind {
public:
    // Makes the socket of a family; tests replace it to simulate a host without IPv6.
    using SocketFactory = std::function<int(int family)>;

    StdNetBind();
    ~StdNetBind() override;

    int BatchSize() const override { return static_cast<int>(MaxDatagramsPerReceive); }
    Status Close() override;
    Status Open(uint16_t port, std::vector<ReceiveFunc>& fns, uint16_t& actualPort) override;
    Status ParseEndpoint(std::string_view text, std::shared_ptr<Endpoint>& out) override;
    // Sends in order and stops at the first failing datagram.
    Status Send(const std::vector<std::span<const uint8_t>>& bufs, const Endpoint& ep) override;
    Status SetMark(uint32_t) override { return std::nullopt; }

    // The IPv4 socket's descriptor, or -1 when there is none.
    int PeekLookAtSocketFd4() const;
    void SetSocketFactory(SocketFactory f) { factory_ = std::move(f); }

    struct Socket;

private:
    Status listenNet(int family, uint16_t port, std::shared_ptr<Socket>& out, uint16_t& bound);

    mutable std::mutex mu_;
    std::shared_ptr<Socket> ipv4_, ipv6_;
    SocketFactory factory_;
};

}  // namespace kovex::conn
