// ICMP echo of an endpoint session in one "_icmp" stream: the stream is opened with the
// first request, each request goes out as a 23-byte record, and the returning bytes are
// cut into 22-byte replies raised through the owning upstream's handler. Replies carry
// no connection id: the Tunnel matches them by identifier and sequence number.
// Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "keelway/http/http_codec.h"
#include "keelway/vpn/icmp_records.h"
#include "keelway/vpn/server_upstream.h"
#include "keelway/vpn/tunnel_stream_hooks.h"

namespace hc {

class IcmpMultiplexer {
public:
    IcmpMultiplexer(ServerUpstream& upstream, TunnelStreamHooks hooks) : upstream_(upstream), hooks_(hooks) {}

    // Opens the stream when there is none and writes the request's record.
    bool send_request(const IcmpEchoRequestEvent& event);
    std::optional<uint64_t> stream_id() const { return stream_open_ ? std::optional{stream_id_} : std::nullopt; }
    int process_read_event(const uint8_t* data, size_t length);
    // The endpoint's answer to the "_icmp" CONNECT is not looked at: a refused stream
    // shows when it ends.
    void handle_response(const HttpHeaders& /*response*/) {}
    // The stream ended: the next request opens a new one.
    void reset();

private:
    void deliver(const uint8_t* record);

    ServerUpstream& upstream_;
    TunnelStreamHooks hooks_;
    bool stream_open_ = false;
    uint64_t stream_id_ = 0;
    IcmpReplyRecord partial_{};
    size_t partial_size_ = 0;
};

}  // namespace hc
