// What the router client expects of the outside engines (Xray, sing-box,
// mieru, NaiveProxy): each serves one profile's SOCKS5 proxy on 127.0.0.1 at
// the profile's port, without authentication or, for protected documents,
// with the user "varda" and the run's secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/ip/udp.hpp>

#include <common/ip.h>

#include "router.h"

namespace vc {

// The SOCKS5 user name of protected engine documents.
inline constexpr std::string_view kEngineSocksUser = "varda";

// The four programs that are not part of this suite.
bool isOutsideEngine(std::string_view program);

// Whether the profile's engine is asked for UDP ASSOCIATE: the Xray family
// and mieru; NaiveProxy engines never are (and the suite's own engines are
// not outside engines).
bool offersUdpAssociate(const profile& p);

// The relay endpoint of a UDP ASSOCIATE reply when it can be used: on the
// loopback interface (an unspecified address, 0.0.0.0 or ::, stands for
// 127.0.0.1) with a non-zero port. nullopt otherwise.
std::optional<asio::ip::udp::endpoint> usableUdpRelay(const common::IpAddress& address, uint16_t port);

}  // namespace vc
