// DNS messages read from arbitrary bytes as the DNSCrypt client reads replies: whatever
// reads as a packet is written back and must read again. Seeds: bench/keelway/corpus/dns_wire.
#include <cstddef>
#include <cstdint>

#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hc::dns::dnscrypt::LdnsDecodeResult packet = hc::dns::dnscrypt::create_ldns_pkt(data, size);
    if (packet.has_error()) {
        return 0;
    }
    hc::dns::dnscrypt::LdnsEncodeResult wire = hc::dns::dnscrypt::create_ldns_buffer(*packet.value());
    if (wire.has_error()) {
        return 0;
    }
    ldns_buffer* buffer = wire.value().get();
    if (hc::dns::dnscrypt::create_ldns_pkt(ldns_buffer_begin(buffer), ldns_buffer_position(buffer)).has_error()) {
        __builtin_trap();
    }
    return 0;
}
