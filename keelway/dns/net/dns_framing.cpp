/*
 * Frames outgoing DNS messages for the socket's transport and collects incoming ones in a read
 * callback. Both receive coroutines keep a state object in their own frame and hand its address to
 * the socket as the callback argument; the callback fills in the result and returns false once it
 * has what is wanted, or true to go on reading. On TCP, store() must be followed by
 * extract_packet(), because store() takes no more bytes while a finished message is still waiting.
 */
#include "keelway/dns/net/dns_framing.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace hc::dns {

namespace {
constexpr size_t kMinReserve = 512;

// Needs 2 readable bytes at p; both calls below come after a size check.
size_t be16(const uint8_t* p) {
    return (size_t{p[0]} << 8) | p[1];
}
}  // namespace

std::span<const uint8_t> TcpDnsBuffer::store(std::span<const uint8_t> chunk) {
    if (!expected_.has_value()) {
        // Reads the prefix in place only when none of it is buffered: with one byte already held,
        // the chunk's first byte is the low half of the length.
        if (buffer_.empty() && chunk.size() >= 2) {
            expected_ = be16(chunk.data());
            chunk = chunk.subspan(2);
        } else {
            if (buffer_.capacity() < kMinReserve) {
                // Serves the body too: clear() below keeps the allocation, so a message of up to
                // 512 bytes needs no second one.
                buffer_.reserve(kMinReserve);
            }
            // Only what completes the prefix: for a message of length 0 the byte after
            // the prefix already starts the next one.
            size_t take = std::min(2 - buffer_.size(), chunk.size());
            buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(take));
            chunk = chunk.subspan(take);
            // With chunks {0x00} and {0x03, a, b, c, 0x00}, the first call stops here holding one
            // byte. The second takes 0x03, sets expected_ to 3, stores a, b, c and returns the
            // last 0x00.
            if (buffer_.size() < 2) {
                return {};
            }
            expected_ = be16(buffer_.data());
            buffer_.clear();
        }
    }
    size_t want = std::max(*expected_, kMinReserve);
    if (buffer_.capacity() < want) {
        buffer_.reserve(want);
    }
    // buffer_ never outgrows expected_, so the subtraction cannot wrap. It gives 0 for a complete
    // message not yet extracted, and the chunk is then returned whole.
    size_t take = std::min(*expected_ - buffer_.size(), chunk.size());
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(take));
    return chunk.subspan(take);
}

std::optional<std::vector<uint8_t>> TcpDnsBuffer::extract_packet() {
    // A message of length 0 is complete once its prefix is read and comes out as an empty vector,
    // not as nullopt.
    if (!expected_.has_value() || buffer_.size() != *expected_) {
        return std::nullopt;
    }
    std::vector<uint8_t> message = std::exchange(buffer_, {});
    expected_.reset();
    return message;
}

Error<SocketError> send_dns_packet(Socket* socket, std::span<const uint8_t> message) {
    switch (socket->get_protocol()) {
        case utils::TP_TCP: {
            if (message.size() > kMaxTcpDnsMessage) {
                // The prefix cannot announce it: sending it would corrupt the stream's framing.
                return make_error(SE_INVALID_SOCKET_PARAMETERS,
                                  fmt::format("DNS message of {} bytes is longer than 65535", message.size()));
            }
            std::vector<uint8_t> framed(message.size() + 2);
            // For 300 bytes, 300 >> 8 is 1 and the narrowing cast below keeps 300 - 256 = 44, so
            // the prefix is 0x01 0x2C.
            framed[0] = static_cast<uint8_t>(message.size() >> 8);
            framed[1] = static_cast<uint8_t>(message.size());
            std::copy(message.begin(), message.end(), framed.begin() + 2);
            return socket->send(framed);
        }
        case utils::TP_UDP:
            return socket->send(message);
    }
    return {};
}

Error<SocketError> send_dns_packet(AioSocket* socket, std::span<const uint8_t> message) {
    return send_dns_packet(socket->get_underlying(), message);
}

namespace {

struct ReceiveState {
    utils::TransportProtocol proto;
    TcpDnsBuffer buffer;
    std::vector<uint8_t> result;
};

bool on_receive_chunk(void* arg, std::span<const uint8_t> data) {
    auto* state = static_cast<ReceiveState*>(arg);
    switch (state->proto) {
        case utils::TP_UDP:
            state->result.assign(data.begin(), data.end());
            return false;
        case utils::TP_TCP:
            state->buffer.store(data);  // bytes after the message are not kept: one is wanted
            if (auto message = state->buffer.extract_packet()) {
                state->result = std::move(*message);
                return false;
            }
            return true;
    }
    return true;
}

struct DecodeState {
    utils::TransportProtocol proto;
    TcpDnsBuffer buffer;
    ldns_pkt_ptr result;
    DnsDecodeFunction decode;
};

bool on_decode_chunk(void* arg, std::span<const uint8_t> data) {
    auto* state = static_cast<DecodeState*>(arg);
    switch (state->proto) {
        case utils::TP_UDP:
            if (ldns_pkt_ptr pkt = state->decode(std::vector<uint8_t>(data.begin(), data.end()))) {
                state->result = std::move(pkt);
                return false;
            }
            return true;
        case utils::TP_TCP:
            // One chunk may hold several messages. Each round takes at least one byte, so the loop
            // ends, and a partial message stays in the buffer for the next chunk.
            while (!data.empty()) {
                data = state->buffer.store(data);
                std::optional<std::vector<uint8_t>> message = state->buffer.extract_packet();
                if (!message.has_value()) {
                    continue;
                }
                if (ldns_pkt_ptr pkt = state->decode(std::move(*message))) {
                    state->result = std::move(pkt);
                    return false;
                }
            }
            return true;
    }
    return true;
}

}  // namespace

coro::Task<Result<std::vector<uint8_t>, SocketError>> receive_dns_packet(
    AioSocket* socket, std::optional<std::chrono::microseconds> timeout) {
    // The callback gets a raw pointer to this local, so it has to live until the awaited receive
    // has finished.
    ReceiveState state{socket->get_underlying()->get_protocol(), {}, {}};
    AioSocket::OnReadCallback on_read{&on_receive_chunk, &state};
    auto receive = socket->receive<Error<SocketError>>(on_read, timeout);
    Error<SocketError> error = co_await receive;
    if (error != nullptr) {
        co_return error;
    }
    co_return std::move(state.result);
}

coro::Task<Result<ldns_pkt_ptr, SocketError>> receive_and_decode_dns_packet(
    AioSocket* socket, std::optional<std::chrono::microseconds> timeout, DnsDecodeFunction decode) {
    if (!decode) {
        throw std::bad_function_call();  // a caller error: ends the process through the task
    }
    DecodeState state{socket->get_underlying()->get_protocol(), {}, nullptr, std::move(decode)};
    AioSocket::OnReadCallback on_read{&on_decode_chunk, &state};
    auto receive = socket->receive<Error<SocketError>>(on_read, timeout);
    Error<SocketError> error = co_await receive;
    if (error != nullptr) {
        co_return error;
    }
    co_return std::move(state.result);
}

}  // namespace hc::dns
