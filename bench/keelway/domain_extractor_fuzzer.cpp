// libFuzzer target: arbitrary first bytes of a connection through the domain
// extractor, split into pieces of both directions as the input's first bytes say, for
// TCP and for QUIC payloads.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "keelway/vpn/domain_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
        std::unique_ptr<hc::DomainExtractor> slot;
        size_t pos = 0;
        // Each piece: one control byte (direction in bit 7, length in the rest), then the bytes.
        while (pos < size) {
            uint8_t control = data[pos++];
            size_t len = std::min<size_t>(control & 0x7f, size - pos);
            if (len == 0) {
                len = size - pos;
            }
            int direction = (control & 0x80) != 0 ? hc::DOMAIN_EXTRACTOR_INCOMING : hc::DOMAIN_EXTRACTOR_OUTGOING;
            hc::DomainExtractor::proceed(slot, direction, protocol, {data + pos, len});
            pos += len;
        }
    }
    return 0;
}
