/*
 * Answers what the client may expect of an engine run as a separate program: whether it is one of
 * the four known ones, whether UDP relaying is requested from it, and whether the relay address it
 * reports is usable.
 */
#include "outside_engines.h"

#include "engines.h"

namespace vc {

bool isOutsideEngine(std::string_view program) {
    return program == "xray" || program == "sing-box" || program == "mieru" || program == "naive";
}

bool offersUdpAssociate(const profile& p) {
    // Builds the profile's command just to learn which program it would run; nothing is started
    // here.
    EngineCommand c = command(p, "");
    return c.program == "xray" || c.program == "mieru";
}

std::optional<asio::ip::udp::endpoint> usableUdpRelay(const common::IpAddress& address, uint16_t port) {
    if (port == 0 || !address.valid()) return std::nullopt;
    common::IpAddress a = address.unmap();
    // Must come before the loopback test, which an unspecified address would fail. The reply's
    // port is kept, and "::" also becomes the IPv4 loopback address.
    if (a.isUnspecified()) return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port);
    if (!a.isLoopback()) return std::nullopt;
    if (a.is4()) return asio::ip::udp::endpoint(asio::ip::address_v4(a.v4HostOrder()), port);
    asio::ip::address_v6::bytes_type b;
    std::copy(a.bytes16().begin(), a.bytes16().end(), b.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
}

}  // namespace vc
