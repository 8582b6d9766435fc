// One local listener of the DNS proxy: where it listens, over which transport, and
// how its TCP connections behave.
#pragma once

#include <cstdint>
#include <string>

#include "keelway/common/net_utils.h"
#include "keelway/common/types.h"

namespace hc::dns {

struct ListenerSettings {
    std::string address;  // numeric IPv4 or IPv6 address; ignored when `fd` is given
    uint16_t port = 0;    // 0: the system chooses, read back through the listener
    utils::TransportProtocol protocol = utils::TP_UDP;
    bool persistent = false;  // TCP: a connection serves many requests
    Millis idle_timeout{0};   // TCP: 0 means 30 s
    int32_t fd = -1;          // an open socket to use instead of binding
};

}  // namespace hc::dns
