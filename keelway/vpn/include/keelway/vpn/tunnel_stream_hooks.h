// How the UDP and ICMP multiplexers reach the one HTTP stream their owning endpoint
// upstream opened for them: they know nothing of HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "keelway/net/client_listener.h"

namespace hc {

struct TunnelStreamHooks {
    void* owner = nullptr;
    // Sends the CONNECT for the destination; the new stream's id, none on failure.
    std::optional<uint64_t> (*open_stream)(void* owner, const TunnelAddress& destination,
                                           std::string_view app_name) = nullptr;
    // 0 when the bytes were queued on the stream.
    int (*send)(void* owner, uint64_t stream_id, const uint8_t* data, size_t length) = nullptr;
    // Gives the stream's flow-control credit back for bytes read from it.
    void (*consume)(void* owner, uint64_t stream_id, size_t length) = nullptr;
};

}  // namespace hc
