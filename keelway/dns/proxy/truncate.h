// Cutting a reply to a UDP query down to the size the client accepts, whole records
// at a time, with the TC flag set when anything was cut.
#pragma once

#include <cstdint>

#include "keelway/dns/common/ldns.h"

namespace hc::dns {

// Cuts `reply` in place to at most `max_size` bytes (never below 512) as estimated
// with name compression; true when any record was removed. When the header, the
// EDNS allowance and the TSIG record alone exceed the limit, every section is emptied.
bool truncate_response(ldns_pkt* reply, uint16_t max_size);

}  // namespace hc::dns
