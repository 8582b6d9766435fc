// The TCP message reassembly fed arbitrary bytes in arbitrary chunkings, compared with a
// reference splitter that reads the whole stream at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "keelway/dns/net/dns_framing.h"

namespace {

std::vector<std::vector<uint8_t>> reference_split(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> out;
    size_t pos = 0;
    while (size - pos >= 2) {
        size_t len = (size_t{data[pos]} << 8) | data[pos + 1];
        if (size - pos - 2 < len) {
            break;
        }
        out.emplace_back(data + pos + 2, data + pos + 2 + len);
        pos += 2 + len;
    }
    return out;
}

}  // namespace

// The first byte seeds the chunk sizes; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint32_t seed = data[0] | 1u;
    const uint8_t* stream = data + 1;
    size_t stream_size = size - 1;

    hc::dns::TcpDnsBuffer buffer;
    std::vector<std::vector<uint8_t>> got;
    size_t pos = 0;
    while (pos < stream_size) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % 700;
        if (chunk > stream_size - pos) {
            chunk = stream_size - pos;
        }
        hc::Uint8View rest{stream + pos, chunk};
        pos += chunk;
        do {
            rest = buffer.store(rest);
            if (auto m = buffer.extract_packet()) {
                got.push_back(std::move(*m));
            }
        } while (!rest.empty());
    }
    if (got != reference_split(stream, stream_size)) {
        std::abort();
    }
    return 0;
}
