/*
 * Carries one DNS message to a server and brings one reply back, as raw bytes or as ldns packets.
 * The packet variant encodes its query, awaits the raw exchange and decodes the reply, so sockets
 * and time limits are handled in one place. The exchange clock is the shared state: it supplies
 * both the measured time and the time left after connecting.
 */
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"

#include <atomic>
#include <chrono>

#include "keelway/dns/net/aio_socket.h"
#include "keelway/dns/net/dns_framing.h"

namespace hc::dns::dnscrypt {

namespace {

// A starting capacity, not a limit: ldns enlarges the buffer while it writes a longer packet.
constexpr size_t kInitialBufferSize = 64;

std::chrono::steady_clock::time_point system_steady_now() {
    return std::chrono::steady_clock::now();
}

std::atomic<SteadyClockFn> g_exchange_clock{&system_steady_now};

// The start must come from the same clock. The cast drops fractions, so 1.9 ms counts as 1 ms.
Millis elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Millis>(g_exchange_clock.load()() - start);
}

}  // namespace

void set_exchange_clock(SteadyClockFn clock) {
    // A null pointer is never stored, so readers call the loaded function without a check.
    g_exchange_clock.store(clock != nullptr ? clock : &system_steady_now);
}

LdnsEncodeResult create_ldns_buffer(const ldns_pkt& packet) {
    ldns_buffer_ptr buffer{ldns_buffer_new(kInitialBufferSize)};
    if (buffer == nullptr) {
        return make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(LDNS_STATUS_MEM_ERR));
    }
    ldns_status status = ldns_pkt2buffer_wire(buffer.get(), &packet);
    if (status != LDNS_STATUS_OK) {
        return make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(status));
    }
    return buffer;
}

LdnsDecodeResult create_ldns_pkt(const uint8_t* data, size_t size) {
    ldns_pkt* packet = nullptr;
    // The packet is owned here only after success; on failure ldns frees what it had read, and the
    // pointer stays null.
    ldns_status status = ldns_wire2pkt(&packet, data, size);
    if (status != LDNS_STATUS_OK) {
        return make_error(DE_DECODE_ERROR, ldns_get_errorstr_by_id(status));
    }
    return ldns_pkt_ptr{packet};
}

LdnsDecodeResult create_ldns_pkt(const Result<Uint8Vector, DnsError>& reply) {
    if (reply.has_error()) {
        return reply.error();
    }
    return create_ldns_pkt(reply.value().data(), reply.value().size());
}

coro::Task<DnsExchangeUnparsedResult> dns_exchange(EventLoop& loop, Millis timeout, const SocketAddress& address,
                                                   ldns_buffer& message, const SocketFactory* factory,
                                                   SocketFactory::SocketParameters parameters) {
    const auto start = g_exchange_clock.load()();
    SocketPtr raw_socket = factory->make_socket(std::move(parameters));
    if (raw_socket == nullptr) {
        co_return make_error(DE_SOCKET_ERROR, {}, make_error(SE_INVALID_SOCKET_PARAMETERS, "Unsupported protocol"));
    }
    // The socket lives in the coroutine frame, so each way out of the task from here on releases
    // it.
    AioSocket socket{std::move(raw_socket)};
    const AddressVariant peer = address;

    // Connecting may use up the whole time-out; what it leaves over is worked out afterwards for
    // the receive.
    auto connect = socket.connect({&loop, peer, std::chrono::duration_cast<Micros>(timeout)});
    Error<SocketError> connect_error = co_await connect;
    if (connect_error != nullptr) {
        co_return make_error(DE_SOCKET_ERROR, {}, std::move(connect_error));
    }

    // With a time-out of 5000 ms and 1200 ms spent so far, 3800 ms remain. Zero or less ends the
    // task here, so the receive is not started without time to wait.
    const Millis remaining = timeout - elapsed_since(start);
    if (remaining <= Millis::zero()) {
        co_return make_error(DE_TIMED_OUT);
    }

    // The view borrows the caller's buffer, and its length is the write position, not the
    // capacity.
    Uint8View wire{ldns_buffer_begin(&message), ldns_buffer_position(&message)};
    if (Error<SocketError> send_error = send_dns_packet(&socket, wire)) {
        co_return make_error(DE_SOCKET_ERROR, {}, std::move(send_error));
    }

    auto receive = receive_dns_packet(&socket, std::chrono::duration_cast<Micros>(remaining));
    Result<Uint8Vector, SocketError> reply = co_await receive;
    if (reply.has_error()) {
        co_return make_error(DE_SOCKET_ERROR, {}, reply.error());
    }
    co_return std::pair{std::move(reply.value()), elapsed_since(start)};
}

coro::Task<DnsExchangeResult> dns_exchange_from_ldns_pkt(EventLoop& loop, Millis timeout, const SocketAddress& address,
                                                         const ldns_pkt& packet, const SocketFactory* factory,
                                                         SocketFactory::SocketParameters parameters) {
    LdnsEncodeResult encoded = create_ldns_buffer(packet);
    if (encoded.has_error()) {
        co_return encoded.error();
    }
    // The encoded buffer is a local of this frame and so outlives the exchange that refers to it.
    auto exchange = dns_exchange(loop, timeout, address, *encoded.value(), factory, std::move(parameters));
    DnsExchangeUnparsedResult reply = co_await exchange;
    if (reply.has_error()) {
        co_return reply.error();
    }
    LdnsDecodeResult decoded = create_ldns_pkt(reply->first.data(), reply->first.size());
    if (decoded.has_error()) {
        co_return decoded.error();
    }
    // Without this check a caller could take a partial answer for a complete one, such as a
    // certificate list with records left out.
    if (ldns_pkt_tc(decoded.value().get())) {
        co_return make_error(DE_RESPONSE_TRUNCATED);
    }
    co_return std::pair{std::move(decoded.value()), reply->second};
}

}  // namespace hc::dns::dnscrypt
