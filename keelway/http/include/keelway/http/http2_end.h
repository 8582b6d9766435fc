// When an nghttp2 session is over. The library never closes a connection itself: once
// it has sent the GOAWAY of a connection error it detected, or once every stream a
// received GOAWAY left has finished, it wants neither to read nor to write, and the
// owner has to close the connection.
#pragma once

#include <cstdint>
#include <optional>

#include <nghttp2/nghttp2.h>

namespace hc::http {

class Http2EndWatch {
public:
    void frame_sent(const nghttp2_frame& frame) {
        if (frame.hd.type == NGHTTP2_GOAWAY) {
            sent_ = frame.goaway.error_code;
        }
    }
    void frame_received(const nghttp2_frame& frame) {
        if (frame.hd.type == NGHTTP2_GOAWAY) {
            received_ = frame.goaway.error_code;
        }
    }
    // Once the session is over (and from then on): the code of the GOAWAY that ended it,
    // ours for a connection error, otherwise the peer's.
    std::optional<uint32_t> check(nghttp2_session* session) {
        if (!code_.has_value() && nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) {
            if (connection_error()) {
                code_ = sent_;
            } else {
                code_ = received_.has_value() ? *received_ : sent_.value_or(NGHTTP2_INTERNAL_ERROR);
            }
        }
        return code_;
    }
    bool over() const { return code_.has_value(); }
    // This side found the peer at fault and said so in its GOAWAY.
    bool connection_error() const { return sent_.has_value() && *sent_ != NGHTTP2_NO_ERROR; }

private:
    std::optional<uint32_t> sent_;
    std::optional<uint32_t> received_;
    std::optional<uint32_t> code_;
};

}  // namespace hc::http
