// The removal of the SOCKS5 UDP header from received datagrams, against a reference
// reading of the header layout: the payload is always the datagram's tail, and a
// datagram shorter than its header or of an unknown address type gives none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "keelway/dns/net/socks_oproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hc::Uint8View datagram{data, size};
    std::optional<hc::Uint8View> payload = hc::dns::socks5_udp_payload(datagram);
    std::optional<size_t> header;
    if (size >= 4) {
        switch (data[3]) {
            case 1:
                header = 10;
                break;
            case 4:
                header = 22;
                break;
            case 3:
                if (size >= 5) {
                    header = 7 + size_t{data[4]};
                }
                break;
            default:
                break;
        }
    }
    if (header.has_value() && *header > size) {
        header.reset();
    }
    if (payload.has_value() != header.has_value()) {
        std::abort();
    }
    if (payload.has_value() && (payload->data() != data + *header || payload->size() != size - *header)) {
        std::abort();
    }
    return 0;
}
