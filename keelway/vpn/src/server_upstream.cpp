/*
 * Prints and hashes tunnel destinations, which hold either a socket address or a host name with a
 * port, for use in text and as hash keys.
 */
#include "keelway/vpn/server_upstream.h"

#include <fmt/format.h>

namespace hc {

std::string tunnel_address_to_string(const TunnelAddress& address) {
    if (const auto* addr = std::get_if<SocketAddress>(&address)) {
        return addr->str();
    }
    const auto& [name, port] = std::get<NamePort>(address);
    return fmt::format("{}:{}", name, port);
}

}  // namespace hc

size_t std::hash<hc::TunnelAddress>::operator()(const hc::TunnelAddress& address) const {
    if (const auto* addr = std::get_if<hc::SocketAddress>(&address)) {
        return addr->hash();
    }
    // Hashed as text, without resolving, so a host's name and its address are different keys.
    const auto& [name, port] = std::get<hc::NamePort>(address);
    return size_t(hc::hash_combine(std::hash<std::string>{}(name), port));
}

size_t std::hash<hc::TunnelAddressPair>::operator()(const hc::TunnelAddressPair& pair) const {
    return size_t(hc::hash_combine(pair.src.hash(), std::hash<hc::TunnelAddress>{}(pair.dst)));
}
