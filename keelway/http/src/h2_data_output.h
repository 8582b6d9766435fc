// The pieces of an HTTP/2 DATA frame sent without nghttp2's copy (NGHTTP2_DATA_FLAG_NO_COPY):
// nghttp2 makes the 9-byte header, the owner hands the payload on from where it waits, and
// the padding (when the frame has any) follows it. out(data, length) takes each piece.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <event2/buffer.h>
#include <nghttp2/nghttp2.h>

namespace hc::http {

// The frame's header and, when padded, its pad length.
template <class Out>
void output_data_head(const nghttp2_frame& frame, const uint8_t* framehd, Out&& out) {
    out(framehd, size_t{9});
    if (frame.data.padlen > 0) {
        auto pad_length = static_cast<uint8_t>(frame.data.padlen - 1);
        out(&pad_length, size_t{1});
    }
}

// The first length bytes of buffer, piece by piece, then drained; false when the buffer
// cannot give them.
template <class Out>
bool output_buffer_front(evbuffer* buffer, size_t length, Out&& out) {
    while (length > 0) {
        evbuffer_iovec vec[8];
        int n = evbuffer_peek(buffer, static_cast<ev_ssize_t>(length), nullptr, vec, 8);
        if (n <= 0) {
            return false;
        }
        size_t drained = 0;
        for (int i = 0; i < std::min(n, 8) && drained < length; ++i) {
            size_t piece = std::min(vec[i].iov_len, length - drained);
            out(static_cast<const uint8_t*>(vec[i].iov_base), piece);
            drained += piece;
        }
        if (evbuffer_drain(buffer, drained) != 0) {
            return false;
        }
        length -= drained;
    }
    return true;
}

// The frame's padding, after its payload.
template <class Out>
void output_data_padding(const nghttp2_frame& frame, Out&& out) {
    static constexpr uint8_t ZEROS[256] = {};
    if (frame.data.padlen > 1) {
        out(ZEROS, frame.data.padlen - 1);
    }
}

}  // namespace hc::http
