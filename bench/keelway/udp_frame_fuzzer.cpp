// The UDP tunnel frame reader fed arbitrary endpoint bytes in arbitrary chunks, with
// flows that come and go while frames are read, and the endpoint's decoder of client
// frames over the same bytes.
#include <cstddef>
#include <cstdint>

#include "keelway/vpn/udp_frame.h"

namespace {

struct Owner {
    hc::UdpFrameReader* reader = nullptr;
    uint64_t heads = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    size_t step = size_t{data[0]} * 3 + 1;
    ++data;
    --size;
    (void)hc::decode_udp_request_frame({data, size});

    Owner owner;
    hc::UdpFrameReader reader{hc::UdpFrameReader::Handler{
        &owner,
        [](void* arg, const hc::UdpReplyHead& head) -> std::optional<uint64_t> {
            auto* o = static_cast<Owner*>(arg);
            ++o->heads;
            // Deliver to a flow named by the client port, skip odd ports.
            if (head.client.port() % 2 != 0) {
                return std::nullopt;
            }
            return uint64_t{head.client.port()};
        },
        [](void* arg, uint64_t flow) {
            auto* o = static_cast<Owner*>(arg);
            if (flow % 7 == 0) {
                o->reader->forget_flow(flow);
            }
        },
        [](void* arg, uint64_t flow, hc::Uint8View payload) {
            auto* o = static_cast<Owner*>(arg);
            volatile uint8_t sink = payload.empty() ? 0 : payload.back();
            (void)sink;
            if (flow % 11 == 0) {
                o->reader->reset();
            }
        },
        [](void*, uint32_t) {},
    }};
    owner.reader = &reader;
    for (size_t at = 0; at < size; at += step) {
        reader.feed({data + at, std::min(step, size - at)});
    }
    return 0;
}
