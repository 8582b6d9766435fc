// libFuzzer target: a datagram through the QUIC Initial reader, and its CRYPTO data
// through the TLS handshake reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "keelway/common/quic_initial.h"
#include "keelway/common/tls_reader.h"

namespace {
void read_handshake(const std::vector<uint8_t>& crypto) {
    hc::TlsReader reader;
    reader.state = hc::TLS_STATE_HANDSHAKE;
    reader.rec = {crypto.data(), crypto.size()};
    for (int i = 0; i < 64; ++i) {
        auto r = hc::tls_parse_client_hello(&reader);
        if (r == hc::TLS_READ_ERROR || r == hc::TLS_READ_NEED_MORE) {
            break;
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hc::quic_utils;
    auto header = parse_quic_header(data, size);
    if (header.has_value() && header->type == QuicPacketType::INITIAL) {
        auto frames = decrypt_initial(data, size, *header);
        if (frames.has_value()) {
            if (auto crypto = collect_crypto_data(frames->data(), frames->size())) {
                read_handshake(*crypto);
            }
        }
    }
    // Mutated bytes rarely survive the AEAD: walk them as decrypted frames too, and
    // their CRYPTO data through the handshake reader.
    if (auto crypto = collect_crypto_data(data, size)) {
        read_handshake(*crypto);
    }
    return 0;
}
