// The answers of the upstreams, kept per question and DNSSEC-related flags so that a
// repeated query is answered with the remaining TTL instead of going upstream. Each
// stored answer is kept in wire form, which a hit parses and re-stamps for the new
// request: a copy of the ldns packet to store, and freeing the packet of each entry the
// cache evicts, cost a few dozen allocations per answer that a miss stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keelway/common/logger.h"
#include "keelway/common/lru_cache.h"
#include "keelway/dns/common/ldns.h"

namespace hc::dns {

struct CachedResponse {
    ldns_pkt_ptr response;  // none on a miss
    std::optional<int32_t> upstream_id;
    bool expired = false;  // its records then carry TTL 1
    // The request's key, made once for the lookup and kept for the `put` of its answer.
    std::string key;
};

class ResponseCache {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
    using NowFn = Clock::time_point (*)();

    struct Value {
        // The answer as received, in wire form (its question and AA flag are replaced on a
        // hit). Never changed once stored: a lookup shares it and parses it outside the
        // cache's mutex.
        std::shared_ptr<const Uint8Vector> response;
        TimePoint expires;
        std::optional<int32_t> upstream_id;
    };

    static constexpr size_t kInitialCapacity = 128;

    // `now` is the monotonic clock the entries' lifetimes are measured on.
    explicit ResponseCache(NowFn now = &Clock::now) : now_(now) {}
    ResponseCache(const ResponseCache&) = delete;
    ResponseCache& operator=(const ResponseCache&) = delete;

    // "{type}|{class}|{DO}{CD}|" and the first question's name in lower case, each label
    // followed by "."; a "." or "\" inside a label is written "\." or "\\". Empty for a
    // request without a question.
    static std::string make_key(const ldns_pkt* request);

    // A re-stamped copy of the entry for this request, or an empty result.
    CachedResponse get(const ldns_pkt* request);
    // Stores the response when it may be cached (see the gates in the source).
    void put(const ldns_pkt* request, const ldns_pkt* response, std::optional<int32_t> upstream_id);
    void put(const ldns_pkt* request, const ldns_pkt_ptr& response, std::optional<int32_t> upstream_id) {
        put(request, response.get(), upstream_id);
    }
    // The same under a key made before (by `get`): the key is made once per request.
    void put(std::string key, const ldns_pkt* response, std::optional<int32_t> upstream_id);

    LruCache<std::string, Value>& lru() { return cache_; }

private:
    Logger log_{"ResponseCache"};
    LruCache<std::string, Value> cache_{kInitialCapacity};
    NowFn now_;
};

}  // namespace hc::dns
