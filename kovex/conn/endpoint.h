// The address of a peer as the device sees it; the UDP bind provides the implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovex::conn {

class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Forget the remembered local source.
    virtual void ClearSrc() = 0;
    // The peer's address and port as text; IPv6 in brackets.
    virtual std::string DstToString() const = 0;
    // The byte form from which cookies are derived: address, then the port least significant first.
    virtual std::vector<uint8_t> DstToBytes() const = 0;
    // The peer's IP address (4 or 16 bytes).
    virtual std::vector<uint8_t> DstIP() const = 0;
    virtual std::vector<uint8_t> SrcIP() const = 0;
    virtual std::string SrcToString() const = 0;
};

}  // namespace kovex::conn
