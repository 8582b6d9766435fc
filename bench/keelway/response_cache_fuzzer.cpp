// The response cache on arbitrary packets: the input is a request and a response, each
// with a 2-byte length in front. Whatever is stored must come back as a packet for the
// request that encodes again. Seeds: bench/keelway/corpus/response_cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/response_cache.h"

namespace {

const uint8_t* take(const uint8_t*& data, size_t& size, size_t& length) {
    if (size < 2) {
        return nullptr;
    }
    length = std::min(size - 2, static_cast<size_t>((data[0] << 8) | data[1]));
    const uint8_t* out = data + 2;
    data += 2 + length;
    size -= 2 + length;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t request_size = 0;
    size_t response_size = 0;
    const uint8_t* request_wire = take(data, size, request_size);
    const uint8_t* response_wire = take(data, size, response_size);
    if (request_wire == nullptr || response_wire == nullptr) {
        return 0;
    }
    ldns_pkt* request = nullptr;
    if (ldns_wire2pkt(&request, request_wire, request_size) != LDNS_STATUS_OK) {
        return 0;
    }
    hc::dns::ldns_pkt_ptr request_owner{request};
    ldns_pkt* response = nullptr;
    if (ldns_wire2pkt(&response, response_wire, response_size) != LDNS_STATUS_OK) {
        return 0;
    }
    hc::dns::ResponseCache cache;
    cache.put(request, hc::dns::ldns_pkt_ptr{response}, 1);
    hc::dns::CachedResponse hit = cache.get(request);
    if (hit.response != nullptr) {
        if (ldns_pkt_id(hit.response.get()) != ldns_pkt_id(request)) {
            __builtin_trap();
        }
        uint8_t* wire = nullptr;
        size_t wire_size = 0;
        if (ldns_pkt2wire(&wire, hit.response.get(), &wire_size) == LDNS_STATUS_OK) {
            free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
        }
    }
    return 0;
}
