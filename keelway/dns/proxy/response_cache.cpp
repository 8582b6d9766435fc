/*
 * Keeps upstream answers as wire bytes and rebuilds a packet for each hit. An answer must pass a
 * series of gates, takes its lifetime from its smallest record TTL and is stored under a key made
 * from the question and the DO and CD bits. A lookup makes the same key, takes hold of the stored
 * bytes under the cache's lock, then parses them and fits the copy to the new request outside it.
 * An expired entry is still returned, flagged as such, and the result carries the key for a later
 * store.
 */
#include "keelway/dns/proxy/response_cache.h"

#include <charconv>
#include <iterator>
#include <limits>

#include "keelway/dns/common/wire_writer.h"

namespace hc::dns {

namespace {

constexpr uint16_t kEdnsFlagsExceptDo = 0x7fff;
constexpr uint16_t kAnsweredEdnsSize = 4096;

// Extensions the cache cannot key on: options, an extended RCODE, flags other than DO.
bool has_unsupported_extensions(const ldns_pkt* pkt) {
    const ldns_rdf* options = ldns_pkt_edns_data(pkt);
    return (options != nullptr && ldns_rdf_size(options) > 0) || ldns_pkt_edns_extended_rcode(pkt) != 0 ||
           (ldns_pkt_edns_z(pkt) & kEdnsFlagsExceptDo) != 0;
}

bool has_answer_of_type(const ldns_pkt* pkt, ldns_rr_type type) {
    const ldns_rr_list* answer = ldns_pkt_answer(pkt);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        if (ldns_rr_get_type(ldns_rr_list_rr(answer, i)) == type) {
            return true;
        }
    }
    return false;
}

// Takes the smallest TTL over the three record sections, so the whole answer expires with its
// shortest-lived record. With no record at all the start value survives and 0 comes back, which
// `put` treats as not cacheable.
uint32_t min_ttl(const ldns_pkt* pkt) {
    uint32_t ttl = std::numeric_limits<uint32_t>::max();
    for (const ldns_rr_list* section : {ldns_pkt_answer(pkt), ldns_pkt_additional(pkt), ldns_pkt_authority(pkt)}) {
        for (size_t i = 0; i < ldns_rr_list_rr_count(section); ++i) {
            ttl = std::min(ttl, ldns_rr_ttl(ldns_rr_list_rr(section, i)));
        }
    }
    return ttl == std::numeric_limits<uint32_t>::max() ? 0 : ttl;
}

void append_number(std::string& out, uint32_t value) {
    // The largest 32-bit value, 4294967295, has ten digits, so the conversion cannot run out of
    // room and its error code is not looked at.
    char digits[10];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, end);
}

void set_ttls(const ldns_rr_list* section, uint32_t ttl) {
    for (size_t i = 0; i < ldns_rr_list_rr_count(section); ++i) {
        ldns_rr_set_ttl(ldns_rr_list_rr(section, i), ttl);
    }
}

}  // namespace

// Walks the wire name label by label. An A query of class IN for "Example.com" without DO or CD
// gives "1|1|00|example.com."; the root name has no labels and gives "1|1|00|.".
std::string ResponseCache::make_key(const ldns_pkt* request) {
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(request), 0);
    if (question == nullptr) {
        return {};
    }
    const ldns_rdf* owner = ldns_rr_owner(question);
    const uint8_t* data = ldns_rdf_data(owner);
    size_t size = ldns_rdf_size(owner);
    std::string key;
    key.reserve(size + 16);
    append_number(key, static_cast<uint32_t>(ldns_rr_get_type(question)));
    key.push_back('|');
    append_number(key, static_cast<uint32_t>(ldns_rr_get_class(question)));
    key.push_back('|');
    key.push_back(ldns_pkt_edns_do(request) ? '1' : '0');
    key.push_back(ldns_pkt_cd(request) ? '1' : '0');
    key.push_back('|');
    size_t pos = 0;
    bool labels = false;
    while (pos < size && data[pos] != 0) {
        size_t length = data[pos++];
        for (size_t i = 0; i < length && pos < size; ++i, ++pos) {
            char c = static_cast<char>(data[pos]);
            // Escaped, so that the label "a.b" and the labels "a", "b" give two keys.
            if (c == '.' || c == '\\') {
                key.push_back('\\');
            }
            // DNS names compare without regard to ASCII case, so all spellings of a name must
            // share one entry.
            key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        key.push_back('.');
        labels = true;
    }
    if (!labels) {
        key.push_back('.');
    }
    return key;
}

void ResponseCache::put(const ldns_pkt* request, const ldns_pkt* response, std::optional<int32_t> upstream_id) {
    if (cache_.capacity() == 0 || response == nullptr) {
        return;
    }
    put(make_key(request), response, upstream_id);
}

void ResponseCache::put(std::string key, const ldns_pkt* response, std::optional<int32_t> upstream_id) {
    if (cache_.capacity() == 0 || response == nullptr || key.empty()) {
        return;
    }
    const ldns_pkt* pkt = response;
    // Truncated answers, error codes such as NXDOMAIN and answers with EDNS features that the key
    // does not express stay out, since a hit would hand them to later requests that differ in just
    // those points.
    if (ldns_pkt_tc(pkt) || ldns_pkt_qdcount(pkt) != 1 || ldns_pkt_get_rcode(pkt) != LDNS_RCODE_NOERROR ||
        has_unsupported_extensions(pkt)) {
        return;
    }
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
    if (question == nullptr) {
        return;
    }
    ldns_rr_type qtype = ldns_rr_get_type(question);
    // A CNAME chain without the final address answers nothing a client asked for.
    if ((qtype == LDNS_RR_TYPE_A || qtype == LDNS_RR_TYPE_AAAA) && !has_answer_of_type(pkt, qtype)) {
        return;
    }
    uint32_t ttl = min_ttl(pkt);
    if (ttl == 0) {
        return;
    }
    Uint8Vector wire;
    if (packet_to_wire(*pkt, wire) != LDNS_STATUS_OK) {
        return;
    }
    TimePoint expires = TimePoint{now_()} + std::chrono::seconds(ttl);
    cache_.put(std::move(key), Value{std::make_shared<const Uint8Vector>(std::move(wire)), expires, upstream_id});
}

CachedResponse ResponseCache::get(const ldns_pkt* request) {
    CachedResponse result;
    if (cache_.capacity() == 0) {
        return result;
    }
    result.key = make_key(request);
    const std::string& key = result.key;
    if (has_unsupported_extensions(request)) {
        dbglog(log_, "Request has unsupported extensions");
        return result;
    }
    int64_t ttl = 0;
    TimePoint now{now_()};
    std::shared_ptr<const Uint8Vector> stored;
    // Under the cache's mutex only the stored packet is shared: another thread may replace
    // or evict the entry once it is released, and the copy is made outside.
    bool found = cache_.visit(key, [&](LruCache<std::string, Value>::Entry& entry) {
        const Value& value = entry.second;
        int64_t left = (value.expires - now).count();
        constexpr int64_t kNanosPerSecond = 1'000'000'000;
        // Rounds up to whole seconds: 1.2 s left gives 2, and 0.1 s gives 1 rather than an early
        // expiry. At or past the deadline the result is 0 or negative, because division truncates
        // toward zero and a negative remainder adds nothing.
        ttl = left / kNanosPerSecond + (left % kNanosPerSecond > 0 ? 1 : 0);
        stored = value.response;
        result.upstream_id = value.upstream_id;
        result.expired = ttl <= 0;
        return result.expired;  // an expired entry is the next to be evicted
    });
    if (!found) {
        dbglog(log_, "Cache miss for key {}", key);
        return result;
    }
    if (result.expired) {
        dbglog(log_, "Expired cache entry for key {}", key);
        // An expired answer is still built, with the shortest non-zero TTL, so that a client given
        // it asks again soon.
        ttl = 1;
    }
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, stored->data(), stored->size()) != LDNS_STATUS_OK || pkt == nullptr) {
        // A fresh result drops the upstream id and the expired flag filled in above, which mean
        // nothing without a packet; the key is kept for `put`.
        return CachedResponse{.key = std::move(result.key)};
    }
    result.response.reset(pkt);
    // The client matches an answer by its id, and an answer from a cache is not authoritative.
    ldns_pkt_set_id(pkt, ldns_pkt_id(request));
    ldns_pkt_set_aa(pkt, false);
    if (ldns_pkt_edns(pkt)) {
        ldns_pkt_set_edns_udp_size(pkt, kAnsweredEdnsSize);
    }
    // The stored question may differ from the request's in letter case, as the key is folded.
    // Setting a question does not free the old list, hence the free first.
    ldns_rr_list_deep_free(ldns_pkt_question(pkt));
    ldns_pkt_set_question(pkt, ldns_rr_list_clone(ldns_pkt_question(request)));
    ldns_pkt_set_qdcount(pkt, ldns_pkt_qdcount(request));
    auto ttl32 = static_cast<uint32_t>(ttl);
    set_ttls(ldns_pkt_answer(pkt), ttl32);
    set_ttls(ldns_pkt_authority(pkt), ttl32);
    set_ttls(ldns_pkt_additional(pkt), ttl32);
    return result;
}

}  // namespace hc::dns
