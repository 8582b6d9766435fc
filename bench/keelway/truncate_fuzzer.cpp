// Replies decoded from arbitrary bytes and cut to a size taken from the first two
// bytes: every cut reply must encode again. Seeds: bench/keelway/corpus/dns_wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/truncate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    auto max_size = uint16_t((data[0] << 8) | data[1]);
    ldns_pkt* parsed = nullptr;
    if (ldns_wire2pkt(&parsed, data + 2, size - 2) != LDNS_STATUS_OK) {
        return 0;
    }
    hc::dns::ldns_pkt_ptr reply{parsed};
    bool truncated = hc::dns::truncate_response(reply.get(), max_size);
    if (truncated && !ldns_pkt_tc(reply.get())) {
        __builtin_trap();
    }
    uint8_t* wire = nullptr;
    size_t wire_size = 0;
    if (ldns_pkt2wire(&wire, reply.get(), &wire_size) != LDNS_STATUS_OK) {
        __builtin_trap();
    }
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    return 0;
}
