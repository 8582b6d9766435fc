/*
 * Turns a DNS stamp into a ServerInfo ready for queries, then runs encrypted queries against it.
 * Dialling from text parses the stamp and passes it to the overload that makes the keys, completes
 * the address and name and awaits the certificate. An exchange encodes, encrypts, sends, decrypts
 * and decodes, and needs the keys and certificate that dialling stored. Both paths put protocol_
 * into their own copy of the socket parameters.
 */
#include "keelway/dns/dnscrypt/dnscrypt_client.h"

#include <sodium.h>

#include <chrono>

#include "keelway/common/socket_address.h"
#include "keelway/dns/dnscrypt/dnscrypt_exchange.h"

namespace hc::dns::dnscrypt {

namespace {
// The DNSCrypt port when a stamp's address has none.
constexpr uint16_t kDefaultPort = 443;
}  // namespace

std::string_view code_text(Client::DialError code) {
    switch (code) {
        case Client::DLE_STAMP_PARSE:
            return "Failed to parse DNS stamp";
        case Client::DLE_NOT_DNSCRYPT:
            return "Stamp is not for a DNSCrypt server";
        case Client::DLE_KEYPAIR:
            return "Can not generate keypair";
        case Client::DLE_EMPTY_PROVIDER_NAME:
            return "Provider name is empty";
        case Client::DLE_FETCH_CERT:
            return "Error fetching DNSCrypt cert";
    }
    return {};
}

coro::Task<Client::DialResult> Client::dial(std::string_view stamp_text, EventLoop& loop, Millis timeout,
                                            const SocketFactory* factory,
                                            SocketFactory::SocketParameters parameters) const {
    ServerStamp::FromStringResult stamp = ServerStamp::from_string(stamp_text);
    if (stamp.has_error()) {
        co_return make_error(DLE_STAMP_PARSE, {}, stamp.error());
    }
    if (stamp->proto != DNSCRYPT) {
        co_return make_error(DLE_NOT_DNSCRYPT);
    }
    // The inner task keeps a reference to the stamp, which lives in this coroutine's frame until
    // the await ends.
    auto dialling = dial(stamp.value(), loop, timeout, factory, std::move(parameters));
    co_return co_await dialling;
}

coro::Task<Client::DialResult> Client::dial(const ServerStamp& stamp, EventLoop& loop, Millis timeout,
                                            const SocketFactory* factory,
                                            SocketFactory::SocketParameters parameters) const {
    ServerInfo info;
    // The pair must exist before the fetch, which combines the secret key with the resolver's key
    // into shared_key.
    if (crypto_box_keypair(info.public_key.data(), info.secret_key.data()) != 0) {
        co_return make_error(DLE_KEYPAIR);
    }
    // A key that is not 32 bytes long is refused by the fetch below and surfaces as
    // DLE_FETCH_CERT.
    info.server_public_key = stamp.server_pk;

    info.server_address = stamp.server_addr_str;
    // Port 0 counts as missing and becomes 443; an address with port 8443 stays as it is, and so
    // does text that does not parse.
    if (SocketAddress parsed = utils::str_to_socket_address(info.server_address);
        parsed.valid() && parsed.port() == 0) {
        info.server_address = utils::join_host_port(parsed.host_str(), std::to_string(kDefaultPort));
    }

    info.provider_name = stamp.provider_name;
    if (info.provider_name.empty()) {
        co_return make_error(DLE_EMPTY_PROVIDER_NAME);
    }
    // back() needs a non-empty string, so the check above must come first.
    if (info.provider_name.back() != '.') {
        info.provider_name.push_back('.');
    }

    parameters.proto = protocol_;
    auto fetch = info.fetch_current_dnscrypt_cert(loop, timeout, factory, std::move(parameters));
    ServerInfo::FetchResult cert = co_await fetch;
    if (cert.has_error()) {
        co_return make_error(DLE_FETCH_CERT, {}, cert.error());
    }
    // The fetch is const and reads info while suspended, so the certificate is stored here, after
    // the await.
    info.server_cert = cert->first;
    co_return std::pair{std::move(info), cert->second};
}

coro::Task<Client::ExchangeResult> Client::exchange(const ldns_pkt& query, const ServerInfo& server_info,
                                                    EventLoop& loop, Millis timeout, const SocketFactory* factory,
                                                    SocketFactory::SocketParameters parameters) const {
    // Taken before encoding, so the reported time covers the cryptography and decoding as well as
    // the network.
    const auto start = std::chrono::steady_clock::now();
    LdnsEncodeResult plain = create_ldns_buffer(query);
    if (plain.has_error()) {
        co_return plain.error();
    }
    ldns_buffer* wire = plain.value().get();
    // The pair holds the bytes to send and the nonce half that decrypt needs later. Over UDP a
    // 40-byte query plus 68 bytes of overhead makes 108, which is raised to the minimum of 256.
    ServerInfo::EncryptResult encrypted =
        server_info.encrypt(protocol_, Uint8View{ldns_buffer_begin(wire), ldns_buffer_position(wire)});
    if (encrypted.has_error()) {
        co_return make_error(DE_ENCRYPT_ERROR, {}, encrypted.error());
    }

    ldns_buffer_ptr message{ldns_buffer_new(encrypted->first.size())};
    if (message == nullptr) {
        co_return make_error(DE_ENCODE_ERROR, ldns_get_errorstr_by_id(LDNS_STATUS_MEM_ERR));
    }
    // Writing moves the position to the end of the data, and dns_exchange takes the position as
    // the message length.
    ldns_buffer_write(message.get(), encrypted->first.data(), encrypted->first.size());
    parameters.proto = protocol_;
    const SocketAddress address = utils::str_to_socket_address(server_info.server_address);
    // The raw exchange is used because the reply is still encrypted and can not be parsed as a
    // packet yet.
    auto sending = dns_exchange(loop, timeout, address, *message, factory, std::move(parameters));
    DnsExchangeUnparsedResult reply = co_await sending;
    if (reply.has_error()) {
        co_return make_error(DE_NESTED_DNS_ERROR, {}, reply.error());
    }

    // Passing back this query's nonce half makes a response to another query fail with
    // DE_UNEXPECTED_NONCE inside DE_DECRYPT_ERROR.
    ServerInfo::DecryptResult decrypted = server_info.decrypt(protocol_, reply->first, encrypted->second);
    if (decrypted.has_error()) {
        co_return make_error(DE_DECRYPT_ERROR, {}, decrypted.error());
    }
    LdnsDecodeResult packet = create_ldns_pkt(decrypted->data(), decrypted->size());
    if (packet.has_error()) {
        co_return packet.error();
    }
    co_return std::pair{std::move(packet.value()),
                        std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start)};
}

}  // namespace hc::dns::dnscrypt
