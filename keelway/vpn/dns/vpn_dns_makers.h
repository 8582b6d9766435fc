// The makers through which a Tunnel gets the VPN side's DNS handler and resolver; the
// engine hands them to every session it starts.
#pragma once

#include "keelway/vpn/dns_seams.h"

namespace hc {

TunnelDnsMakers vpn_dns_makers();

}  // namespace hc
