// ICMP echo connections on the userspace stack: raw ICMPv4 / ICMPv6 endpoints.
#pragma once

#include <memory>

#include "kovex/tun/netstack/netstack.h"

namespace kovex::netstack {

struct PingAddr {
    Addr addr;
    // "ping4", "ping6", or "ping" for an absent address.
    std::string Network() const { return addr.Is4() ? "ping4" : addr.Is6() ? "ping6" : "ping"; }
    std::string String() const { return addr.String(); }
};

struct PingState;

class PingConn final : public PacketConn {
public:
    explicit PingConn(std::shared_ptr<PingState> s);
    ~PingConn() override;

    // Writes one ICMP message (an echo request) to `to`, which must be of the connection's family.
    Status WriteTo(std::span<const uint8_t> msg, const Addr& to, size_t& n);
    // As WriteTo, with a raw address of 4 or 16 bytes (16 bytes count as IPv6).
    Status WriteToBytes(std::span<const uint8_t> msg, std::span<const uint8_t> to, size_t& n);
    Status Write(std::span<const uint8_t> msg, size_t& n) override;
    // Reads one ICMP echo reply and its sender.
    Status ReadFrom(std::span<uint8_t> buf, size_t& n, Addr& from) override;
    Status Read(std::span<uint8_t> buf, size_t& n) override;
    Status Close() override;

    std::string LocalAddr() const override;
    std::string RemoteAddr() const override;
    PingAddr LocalPingAddr() const;
    PingAddr RemotePingAddr() const;
    // A zero time clears the read deadline; a time already passed wakes a waiting reader at once.
    Status SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
    Status SetReadDeadline(TimePoint t) override;
    Status SetWriteDeadline(TimePoint t) override;

private:
    std::shared_ptr<PingState> s_;
};

}  // namespace kovex::netstack
