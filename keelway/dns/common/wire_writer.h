// DNS packets in wire form, written without ldns's compressing encoder where possible.
#pragma once

#include "keelway/common/error.h"
#include "keelway/common/types.h"
#include "keelway/dns/common/dns_error.h"
#include "keelway/dns/common/ldns.h"

namespace hc::dns {

// Replaces `out` with the packet in wire form, byte for byte what ldns's compressing
// encoder writes. Returns that encoder's status when the packet is left to it and it
// fails; `out` is then empty.
ldns_status packet_to_wire(const ldns_pkt& packet, Uint8Vector& out);
// The same as a result: DE_ENCODE_ERROR with ldns's reason when it fails.
Result<Uint8Vector, DnsError> encode_wire(const ldns_pkt& packet);

}  // namespace hc::dns
