// What a listener knows about one query besides its bytes, handed to the proxy's
// request path with the query.
#pragma once

#include <optional>

#include "keelway/common/net_utils.h"
#include "keelway/common/socket_address.h"

namespace hc::dns {

struct DnsMessageInfo {
    utils::TransportProtocol proto = utils::TP_UDP;
    SocketAddress peername;
    // Overrides the proxy's setting for removing ECH parameters, for this query only.
    std::optional<bool> remove_ech;
    // The query is filtered but never forwarded upstream by the proxy itself.
    bool transparent = false;
};

}  // namespace hc::dns
