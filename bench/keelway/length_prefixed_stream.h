// For the fuzz targets that feed a stream of DNS messages, each behind its 2-byte length,
// in arbitrary pieces and compare what comes out with a reader of the whole stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hc::fuzz {

// The whole messages of the stream, read at once, in order; a cut-off one at the end is left out.
inline std::vector<std::vector<uint8_t>> split_length_prefixed(const uint8_t* data, size_t size) {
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

// Hands the stream to piece(data, length) in order, cut into pieces of 1 to max_piece bytes
// drawn from seed.
template <typename Piece>
void feed_in_pieces(const uint8_t* data, size_t size, uint32_t seed, size_t max_piece, Piece&& piece) {
    size_t pos = 0;
    while (pos < size) {
        seed = seed * 1103515245u + 12345u;
        size_t chunk = 1 + (seed >> 16) % max_piece;
        if (chunk > size - pos) {
            chunk = size - pos;
        }
        piece(data + pos, chunk);
        pos += chunk;
    }
}

}  // namespace hc::fuzz
