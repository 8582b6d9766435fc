/*
 * Deep-copies, compares and frees the VPN endpoint, relay, location and upstream config records,
 * whose text, byte buffers and arrays belong to the record holding them. That memory comes from
 * and returns to one process-wide allocator pair, so a record must be destroyed under the pair
 * that was set when it was cloned. A clone empties its destination, then copies part by part; when
 * a part fails, whatever was copied is freed, relying on unset pointers being null. Destroying a
 * record also resets it, so a second destroy finds nothing to free.
 */
#include "keelway/vpn/vpn_records.h"

#include <cstdlib>
#include <cstring>

#include <openssl/mem.h>

namespace hc {

namespace {

// Read without a lock by the copies and frees below, so a new pair has to be set before other
// threads use the records.
VpnRecordAllocator g_allocator{&std::malloc, &std::free};

void* record_alloc(size_t size) {
    return g_allocator.alloc(size);
}

void record_free(const void* ptr) {
    if (ptr != nullptr) {
        g_allocator.release(const_cast<void*>(ptr));
    }
}

// A null source succeeds with a null copy, while an empty string gets its own one-byte copy, so
// the two stay distinct, as they are in text_equals. A false return means only that the allocation
// failed.
bool dup_text(const char** dst, const char* src) {
    *dst = nullptr;
    if (src == nullptr) {
        return true;
    }
    size_t size = std::strlen(src) + 1;
    auto* copy = static_cast<char*>(record_alloc(size));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, src, size);
    *dst = copy;
    return true;
}

// An empty source (null pointer or zero length) gives an empty copy.
bool dup_bytes(VpnBytes* dst, const VpnBytes& src) {
    *dst = {};
    if (src.data == nullptr || src.size == 0) {
        return true;
    }
    auto* copy = static_cast<uint8_t*>(record_alloc(src.size));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, src.data, src.size);
    *dst = {copy, src.size};
    return true;
}

void free_bytes(VpnBytes* bytes) {
    record_free(bytes->data);
    *bytes = {};
}

// The bytes are wiped while the pointer and size are still set, since free_bytes clears both.
// OPENSSL_cleanse is used because a plain memset just before a free may be optimised away.
void free_secret(VpnBytes* bytes) {
    if (bytes->data != nullptr) {
        OPENSSL_cleanse(const_cast<uint8_t*>(bytes->data), bytes->size);
    }
    free_bytes(bytes);
}

bool text_equals(const char* lhs, const char* rhs) {
    if (lhs == nullptr || rhs == nullptr) {
        return lhs == rhs;
    }
    return std::strcmp(lhs, rhs) == 0;
}

// Equal lengths, then the bytes compared as text: up to the length or the first zero byte.
bool bytes_text_equal(const VpnBytes& lhs, const VpnBytes& rhs) {
    if (lhs.size != rhs.size) {
        return false;
    }
    for (uint32_t i = 0; i < lhs.size; ++i) {
        if (lhs.data[i] != rhs.data[i]) {
            return false;
        }
        // Both sides hold zero here, so what follows is ignored: 1,0,2 equals 1,0,3.
        if (lhs.data[i] == 0) {
            break;
        }
    }
    return true;
}

// A zero length on the left requires a zero length on the right.
bool client_random_part_equals(const VpnBytes& lhs, const VpnBytes& rhs) {
    if (lhs.size == 0) {
        return rhs.size == 0;
    }
    return bytes_text_equal(lhs, rhs);
}

bool auth_key_equals(const VpnBytes& lhs, const VpnBytes& rhs) {
    if (lhs.size == 0 || rhs.size == 0) {
        return lhs.size == 0 && rhs.size == 0;
    }
    return bytes_text_equal(lhs, rhs);
}

}  // namespace

// If either function is missing, both fall back to the C library, so a lone custom function is not
// mixed with malloc or free.
void vpn_set_record_allocator(VpnRecordAllocator allocator) {
    if (allocator.alloc == nullptr || allocator.release == nullptr) {
        allocator = {&std::malloc, &std::free};
    }
    g_allocator = allocator;
}

// Anything dst held before is overwritten without being freed, so pass a new or destroyed record.
bool vpn_endpoint_clone(VpnEndpoint* dst, const VpnEndpoint* src) {
    *dst = {};
    dst->address = src->address;
    dst->has_ipv6 = src->has_ipv6;
    dst->protocol = src->protocol;
    dst->tls_profile = src->tls_profile;
    // The chain stops at the first failed copy; the later members keep the empty values set above,
    // which lets destroy run on a half-filled record.
    bool ok = dup_text(&dst->name, src->name) && dup_text(&dst->remote_id, src->remote_id) &&
              dup_bytes(&dst->client_random, src->client_random) &&
              dup_bytes(&dst->client_random_prefix, src->client_random_prefix) &&
              dup_bytes(&dst->client_random_mask, src->client_random_mask) &&
              dup_bytes(&dst->client_random_auth_key, src->client_random_auth_key);
    if (!ok) {
        vpn_endpoint_destroy(dst);
    }
    return ok;
}

void vpn_endpoint_destroy(VpnEndpoint* endpoint) {
    if (endpoint == nullptr) {
        return;
    }
    record_free(endpoint->name);
    record_free(endpoint->remote_id);
    free_bytes(&endpoint->client_random);
    free_bytes(&endpoint->client_random_prefix);
    free_bytes(&endpoint->client_random_mask);
    free_secret(&endpoint->client_random_auth_key);
    *endpoint = {};
}

// has_ipv6, protocol, tls_profile and client_random take no part, so endpoints differing only
// there count as equal. Addresses are compared as raw bytes, which means unused bytes and padding
// have to match too.
bool vpn_endpoint_equals(const VpnEndpoint* lhs, const VpnEndpoint* rhs) {
    return std::memcmp(&lhs->address, &rhs->address, sizeof(lhs->address)) == 0 && text_equals(lhs->name, rhs->name) &&
           text_equals(lhs->remote_id, rhs->remote_id) &&
           client_random_part_equals(lhs->client_random_prefix, rhs->client_random_prefix) &&
           client_random_part_equals(lhs->client_random_mask, rhs->client_random_mask) &&
           auth_key_equals(lhs->client_random_auth_key, rhs->client_random_auth_key);
}

// The array itself goes back through record_free, so it must come from the record allocator, not
// from new or the stack.
void vpn_endpoints_destroy(VpnEndpoint* endpoints, uint32_t count) {
    if (endpoints == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        vpn_endpoint_destroy(&endpoints[i]);
    }
    record_free(endpoints);
}

bool vpn_relay_clone(VpnRelay* dst, const VpnRelay* src) {
    *dst = {};
    dst->address = src->address;
    dst->tls_profile = src->tls_profile;
    bool ok = dup_bytes(&dst->client_random, src->client_random) &&
              dup_bytes(&dst->client_random_prefix, src->client_random_prefix) &&
              dup_bytes(&dst->client_random_mask, src->client_random_mask) &&
              dup_bytes(&dst->client_random_auth_key, src->client_random_auth_key);
    if (!ok) {
        vpn_relay_destroy(dst);
    }
    return ok;
}

void vpn_relay_destroy(VpnRelay* relay) {
    if (relay == nullptr) {
        return;
    }
    free_bytes(&relay->client_random);
    free_bytes(&relay->client_random_prefix);
    free_bytes(&relay->client_random_mask);
    free_secret(&relay->client_random_auth_key);
    *relay = {};
}

void vpn_relays_destroy(VpnRelay* relays, uint32_t count) {
    if (relays == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        vpn_relay_destroy(&relays[i]);
    }
    record_free(relays);
}

namespace {

// Each element is value-initialised because raw memory would hold stray pointers, and destroying a
// partly cloned array visits the elements that were never filled.
template <typename T>
T* alloc_array(uint32_t count) {
    auto* array = static_cast<T*>(record_alloc(sizeof(T) * count));
    if (array != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            new (&array[i]) T{};
        }
    }
    return array;
}

}  // namespace

bool vpn_location_clone(VpnLocation* dst, const VpnLocation* src) {
    *dst = {};
    if (!dup_text(&dst->location_id, src->location_id)) {
        return false;
    }
    // A null array or a zero count leaves both pointer and count empty in the copy, even if the
    // source had only one of them empty.
    if (src->endpoints != nullptr && src->endpoints_num > 0) {
        dst->endpoints = alloc_array<VpnEndpoint>(src->endpoints_num);
        if (dst->endpoints == nullptr) {
            vpn_location_destroy(dst);
            return false;
        }
        // The full count is set before the loop so that a failure frees every element. If the
        // second of three clones fails, destroy frees the first, passes over two empty elements
        // and then releases the array.
        dst->endpoints_num = src->endpoints_num;
        for (uint32_t i = 0; i < src->endpoints_num; ++i) {
            if (!vpn_endpoint_clone(&dst->endpoints[i], &src->endpoints[i])) {
                vpn_location_destroy(dst);
                return false;
            }
        }
    }
    if (src->relays != nullptr && src->relays_num > 0) {
        dst->relays = alloc_array<VpnRelay>(src->relays_num);
        if (dst->relays == nullptr) {
            vpn_location_destroy(dst);
            return false;
        }
        dst->relays_num = src->relays_num;
        for (uint32_t i = 0; i < src->relays_num; ++i) {
            if (!vpn_relay_clone(&dst->relays[i], &src->relays[i])) {
                vpn_location_destroy(dst);
                return false;
            }
        }
    }
    return true;
}

void vpn_location_destroy(VpnLocation* location) {
    if (location == nullptr) {
        return;
    }
    record_free(location->location_id);
    vpn_endpoints_destroy(location->endpoints, location->endpoints_num);
    vpn_relays_destroy(location->relays, location->relays_num);
    *location = {};
}

bool vpn_upstream_config_clone(VpnUpstreamConfig* dst, const VpnUpstreamConfig* src) {
    *dst = *src;
    // The assignment above shares the source's pointers. They are dropped before any step that can
    // fail, otherwise destroying dst would free memory that src still owns.
    dst->location = {};
    dst->username = nullptr;
    dst->password = nullptr;
    bool ok = vpn_location_clone(&dst->location, &src->location) && dup_text(&dst->username, src->username) &&
              dup_text(&dst->password, src->password);
    if (!ok) {
        vpn_upstream_config_destroy(dst);
    }
    return ok;
}

void vpn_upstream_config_destroy(VpnUpstreamConfig* config) {
    if (config == nullptr) {
        return;
    }
    vpn_location_destroy(&config->location);
    record_free(config->username);
    if (config->password != nullptr) {
        OPENSSL_cleanse(const_cast<char*>(config->password), std::strlen(config->password));
    }
    record_free(config->password);
    *config = {};
}

}  // namespace hc
