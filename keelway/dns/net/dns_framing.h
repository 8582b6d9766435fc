// Moving one DNS message over a socket. On a stream each message is preceded by its
// length as a 2-byte big-endian number; a datagram carries one message as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "keelway/common/error.h"
#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/net/aio_socket.h"
#include "keelway/dns/net/socket.h"

namespace hc::dns {

// Reassembles length-prefixed DNS messages from the chunks of a stream.
class TcpDnsBuffer {
public:
    // Consumes bytes of the chunk and returns the part after the end of the current message.
    std::span<const uint8_t> store(std::span<const uint8_t> chunk);
    // The complete message, once all its announced bytes are stored; the next byte then
    // starts a new length prefix.
    std::optional<std::vector<uint8_t>> extract_packet();
    // The room reserved for the message being collected.
    size_t capacity() const { return buffer_.capacity(); }

private:
    std::optional<size_t> expected_;
    // The first byte of a split prefix, then the message bytes received so far.
    std::vector<uint8_t> buffer_;
};

// The largest message the 2-byte length prefix can announce.
inline constexpr size_t kMaxTcpDnsMessage = 65535;

// On TCP: the length prefix and the message in one send (a message longer than 65535
// bytes is refused with code 17 and nothing is sent); on UDP the message unchanged.
Error<SocketError> send_dns_packet(Socket* socket, std::span<const uint8_t> message);
Error<SocketError> send_dns_packet(AioSocket* socket, std::span<const uint8_t> message);

// One message (empty when the socket closed without error before a whole message came).
coro::Task<Result<std::vector<uint8_t>, SocketError>> receive_dns_packet(
    AioSocket* socket, std::optional<std::chrono::microseconds> timeout);

// Reads until `decode` turns a message into a packet (it returns null for messages that
// are not the wanted reply); null when the socket closed without error before that.
using DnsDecodeFunction = std::function<ldns_pkt_ptr(std::vector<uint8_t>)>;
coro::Task<Result<ldns_pkt_ptr, SocketError>> receive_and_decode_dns_packet(
    AioSocket* socket, std::optional<std::chrono::microseconds> timeout, DnsDecodeFunction decode);

}  // namespace hc::dns
