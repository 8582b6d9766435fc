// libFuzzer target: bytes from either direction of a TLS connection through the
// handshake reader, as records and as bare handshake messages.
#include <cstddef>
#include <cstdint>

#include "keelway/common/tls_reader.h"

namespace {
void walk(hc::TlsReader& reader) {
    for (int i = 0; i < 256; ++i) {
        auto r = hc::tls_parse_client_hello(&reader);
        if (r == hc::TLS_READ_ERROR || r == hc::TLS_READ_NEED_MORE) {
            break;
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hc::TlsReader records;
    records.in = {data, size};
    walk(records);
    hc::TlsReader bare;
    bare.state = hc::TLS_STATE_HANDSHAKE;
    bare.rec = {data, size};
    walk(bare);
    return 0;
}
