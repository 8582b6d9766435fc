// The process-wide memory of domain scans: per address pair of a tunnel connection,
// what the domain extractor found, for 300 s and at most 300 pairs.
#pragma once

#include <chrono>
#include <cstddef>

#include "keelway/common/lru_cache.h"
#include "keelway/vpn/domain_extractor.h"
#include "keelway/vpn/server_upstream.h"

namespace hc {

inline constexpr size_t DOMAIN_LOOKUP_CACHE_CAPACITY = 300;
inline constexpr std::chrono::seconds DOMAIN_LOOKUP_CACHE_LIFETIME{300};

template <typename Clock = std::chrono::steady_clock>
using DomainLookupCache = WithMtx<LruTimeoutCache<TunnelAddressPair, DomainExtractorResult, Clock>>;

// Lives for the whole process; lock its mtx around every use of its value.
extern DomainLookupCache<> domain_lookup_cache;

}  // namespace hc
