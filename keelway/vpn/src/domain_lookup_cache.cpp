/*
 * Defines the global lookup cache, its capacity and lifetime set by constants.
 */
#include "keelway/vpn/domain_lookup_cache.h"

namespace hc {

DomainLookupCache<> domain_lookup_cache{DOMAIN_LOOKUP_CACHE_CAPACITY,
                                        std::chrono::nanoseconds{DOMAIN_LOOKUP_CACHE_LIFETIME}};

}  // namespace hc
