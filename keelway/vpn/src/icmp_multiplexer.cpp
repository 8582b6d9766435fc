/*
 * Carries ICMP echo traffic over one shared stream, which the first request opens and later
 * requests reuse until a reset. Incoming bytes may be split anywhere, so they are reassembled into
 * fixed-size reply records, and each complete record is decoded and passed to the upstream's
 * handler.
 */
#include "keelway/vpn/icmp_multiplexer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "keelway/vpn/connect_request.h"

namespace hc {

bool IcmpMultiplexer::send_request(const IcmpEchoRequestEvent& event) {
    if (!stream_open_) {
        std::optional<uint64_t> stream = hooks_.open_stream(
            hooks_.owner, NamePort{std::string(ICMP_STREAM_PSEUDO_HOST), 0}, ICMP_STREAM_PSEUDO_HOST);
        if (!stream.has_value()) {
            return false;
        }
        stream_open_ = true;
        stream_id_ = *stream;
    }
    IcmpRequestRecord record = encode_icmp_echo_request(event.request);
    return hooks_.send(hooks_.owner, stream_id_, record.data(), record.size()) == 0;
}

void IcmpMultiplexer::deliver(const uint8_t* record) {
    IcmpEchoReply reply = decode_icmp_echo_reply(record);
    const ServerHandler& handler = upstream_.handler();
    if (handler.func != nullptr) {
        handler.func(handler.arg, SERVER_EVENT_ECHO_REPLY, &reply);
    }
}

int IcmpMultiplexer::process_read_event(const uint8_t* data, size_t length) {
    bool was_open = stream_open_;
    uint64_t stream = stream_id_;
    size_t at = 0;
    while (at < length) {
        if (partial_size_ == 0 && length - at >= ICMP_REPLY_RECORD_SIZE) {
            deliver(data + at);
            at += ICMP_REPLY_RECORD_SIZE;
            continue;
        }
        size_t take = std::min(ICMP_REPLY_RECORD_SIZE - partial_size_, length - at);
        std::memcpy(partial_.data() + partial_size_, data + at, take);
        partial_size_ += take;
        at += take;
        if (partial_size_ < ICMP_REPLY_RECORD_SIZE) {
            break;
        }
        // Cleared before delivery so that the buffer already counts as empty if the handler calls
        // back into this object.
        partial_size_ = 0;
        deliver(partial_.data());
    }
    // The handler may have reset or reopened the stream during delivery, so the bytes are credited
    // only to the stream they arrived on.
    if (was_open && stream_open_ && stream_id_ == stream) {
        hooks_.consume(hooks_.owner, stream, length);
    }
    return 0;
}

void IcmpMultiplexer::reset() {
    stream_open_ = false;
    stream_id_ = 0;
    // Dropping a half-received record keeps its bytes from being joined to data of a later stream.
    partial_size_ = 0;
}

}  // namespace hc
