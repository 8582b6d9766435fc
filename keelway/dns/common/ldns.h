// The one way the DNS library includes ldns. ldns's common.h defines a `bool`
// macro in C++ unless <stdbool.h> came first, which breaks later headers; and the
// library must be built without OpenSSL, whose headers would clash with BoringSSL's.
#pragma once

#include <stdbool.h>  // NOLINT(modernize-deprecated-headers): must precede ldns

#include <memory>

#include <ldns/ldns.h>

#include "keelway/common/types.h"

#if !defined(LDNS_BUILD_CONFIG_HAVE_SSL) || LDNS_BUILD_CONFIG_HAVE_SSL != 0
#error "ldns must be built without OpenSSL (scripts/deps.sh builds it so)"
#endif

namespace hc::dns {

// Owning pointer to a DNS message of ldns.
using ldns_pkt_ptr = UniquePtr<ldns_pkt, &ldns_pkt_free>;

}  // namespace hc::dns
