// The TCP message reassembly fed arbitrary bytes in arbitrary chunkings, compared with a
// reference splitter that reads the whole stream at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "keelway/dns/net/dns_framing.h"
#include "length_prefixed_stream.h"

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
    hc::fuzz::feed_in_pieces(stream, stream_size, seed, 700, [&](const uint8_t* piece, size_t length) {
        hc::Uint8View rest{piece, length};
        do {
            rest = buffer.store(rest);
            if (auto m = buffer.extract_packet()) {
                got.push_back(std::move(*m));
            }
        } while (!rest.empty());
    });
    if (got != hc::fuzz::split_length_prefixed(stream, stream_size)) {
        std::abort();
    }
    return 0;
}
