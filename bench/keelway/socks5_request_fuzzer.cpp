// SOCKS5 request address fields from local clients: the length computation and the
// destination parser, fed ATYP and the bytes that follow it.
#include <cstddef>
#include <cstdint>

#include "keelway/net/socks5_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint8_t atyp = data[0];
    const uint8_t* rest = data + 1;
    size_t rest_size = size - 1;
    hc::socks5::AddressField field = hc::socks5::address_field_length(atyp, rest, rest_size);
    hc::socks5::ParsedDestination parsed = hc::socks5::parse_destination(atyp, rest, rest_size);
    if (!field.complete || field.length < 0 || rest_size < size_t(field.length) + 2) {
        // Nothing may be made of an incomplete or unknown field.
        if (!parsed.app_name.empty() || !parsed.destination.name.empty() || parsed.destination.address.valid()) {
            __builtin_trap();
        }
        return 0;
    }
    // What was parsed lies inside the field.
    if (parsed.app_name.size() + parsed.destination.name.size() > size_t(field.length)) {
        __builtin_trap();
    }
    if (parsed.destination.kind == 0 && !parsed.destination.address.valid()) {
        __builtin_trap();
    }
    return 0;
}
