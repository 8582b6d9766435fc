// The tunnel device interface: the contract between the Kovex device and its packet source
// (the userspace network stack in the lab proxy, a kernel TUN device in tests).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kovex::tun {

using Error = std::optional<std::string>;

// Event bits.
inline constexpr uint32_t EventUp = 1;
inline constexpr uint32_t EventDown = 2;
inline constexpr uint32_t EventMTUUpdate = 4;

// The error text Read returns once the device is closed; the TUN reader compares against it and stays quiet.
inline constexpr const char* ErrClosed = "tun: device closed";
// The error text Write returns for a packet that is neither IPv4 nor IPv6 (EAFNOSUPPORT).
inline constexpr const char* ErrAFNotSupported = "address family not supported by protocol";

class Device {
public:
    virtual ~Device() = default;
    // The most packets one Read may deliver.
    virtual int BatchSize() = 0;
    virtual Error Close() = 0;
    // Blocks for the next event bit set; none once the event queue has ended.
    virtual std::optional<uint32_t> NextEvent() = 0;
    virtual Error MTU(int& mtu) = 0;
    virtual Error Name(std::string& name) = 0;
    // One packet into each buffer from `offset` on, its length into the matching size.
    virtual Error Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t& n) = 0;
    // Each buffer, from `offset` to its end, is one IP packet to deliver.
    virtual Error Write(std::span<std::span<uint8_t>> bufs, size_t offset, size_t& n) = 0;
};

}  // namespace kovex::tun
