// DNSCrypt responses decrypted from arbitrary bytes, over either transport (the second
// bit of the first byte). The client nonce half is taken from the response itself, so
// inputs get past the nonce check to the opening.
#include <cstddef>
#include <cstdint>

#include "keelway/dns/dnscrypt/dnscrypt_server_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hc::dns::dnscrypt::ServerInfo info;
    info.server_cert.construction = size > 0 && (data[0] & 1) != 0
                                        ? hc::dns::dnscrypt::CryptoConstruction::X_CHACHA_20_POLY_1305
                                        : hc::dns::dnscrypt::CryptoConstruction::X_SALSA_20_POLY_1305;
    info.server_cert.shared_key.fill(0x24);
    hc::Uint8View response{data, size};
    hc::Uint8View nonce = size >= 20 ? response.subspan(8, 12) : response;
    const hc::utils::TransportProtocol protocol =
        size > 0 && (data[0] & 2) != 0 ? hc::utils::TP_TCP : hc::utils::TP_UDP;
    auto plain = info.decrypt(protocol, response, nonce);
    if (plain.has_value() && plain->size() <= 16) {
        __builtin_trap();
    }
    return 0;
}
