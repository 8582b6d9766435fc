// IP addresses as values: parsing with an optional IPv6 zone, canonical text, and address with port.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovex::netstack {

class Addr {
public:
    Addr() = default;
    static Addr V4(const uint8_t b[4]);
    static Addr V6(const uint8_t b[16]);
    // "192.0.2.1", "2001:db8::1", "fe80::1%eth0"; nullopt when the text is no address.
    static std::optional<Addr> Parse(std::string_view text);

    bool IsValid() const { return family_ != 0; }
    bool Is4() const { return family_ == 4; }
    bool Is6() const { return family_ == 6; }
    const uint8_t* Bytes() const { return b_.data(); }
    size_t Len() const { return family_ == 4 ? 4 : family_ == 6 ? 16 : 0; }
    bool IsUnspecified() const;
    // Canonical text ("invalid IP" for an invalid address), zone appended after '%'.
    std::string String() const;
    const std::string& Zone() const { return zone_; }
    bool operator==(const Addr& o) const { return family_ == o.family_ && b_ == o.b_ && zone_ == o.zone_; }

private:
    int family_ = 0;
    std::array<uint8_t, 16> b_{};
    std::string zone_;
};

struct AddrPort {
    Addr addr;
    uint16_t port = 0;
    bool IsValid() const { return addr.IsValid(); }
    // "1.2.3.4:80", "[2001:db8::1]:80".
    std::string String() const;
};

// Splits "host:port" / "[v6]:port"; false with the reason in `err` when it does not split.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port, std::string& err);

}  // namespace kovex::netstack
