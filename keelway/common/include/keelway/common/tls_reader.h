// A resumable, copy-free reader of TLS handshake bytes that stops at the server name
// of a ClientHello and at the common name of a server certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hc {

enum TlsReaderState : int32_t {
    TLS_STATE_RECORD = 0,             // expects a record header in the input
    TLS_STATE_HANDSHAKE = 1,          // expects the next handshake message in the record bytes
    TLS_STATE_CLIENT_HELLO = 2,       // inside a ClientHello, before its extensions
    TLS_STATE_EXTENSIONS_LENGTH = 3,  // at the two-byte extensions length
    TLS_STATE_EXTENSIONS = 4,         // walking the extensions
    TLS_STATE_CERTIFICATE = 5,        // inside a Certificate message
};

enum TlsParseResult : int32_t {
    TLS_READ_ERROR = 1,         // the bytes cannot be followed; stop
    TLS_READ_NEED_MORE = 2,     // the first record is not complete; nothing was consumed
    TLS_READ_CLIENT_HELLO = 3,  // a ClientHello was read up to its extensions
    TLS_READ_SERVER_NAME = 4,   // server_name is set
    TLS_READ_SERVER_HELLO = 5,  // a ServerHello was passed
    TLS_READ_COMMON_NAME = 6,   // common_name is set
    TLS_READ_CONTINUE = 7,      // a record was used up or an uninteresting message passed; call again
};

// Positions point into the caller's buffer, which must stay alive and unmoved.
// Set-up: value-initialise (or reset()), then point `in` at received bytes; for bare
// handshake messages (QUIC CRYPTO data) set state TLS_STATE_HANDSHAKE and point `rec`.
struct TlsReader {
    struct Cursor {
        const uint8_t* data = nullptr;
        size_t len = 0;
    };
    int32_t state = TLS_STATE_RECORD;
    Cursor in;   // bytes not yet read as records
    Cursor rec;  // handshake bytes of the current record (or of the whole CRYPTO stream)
    Cursor msg;  // bytes left inside the current handshake message
    const char* server_name = nullptr;
    size_t server_name_len = 0;
    std::string common_name;

    void reset() { *this = TlsReader{}; }
};

// Runs states until one gives a result and leaves the reader ready for the next call.
TlsParseResult tls_parse_client_hello(TlsReader* reader);

}  // namespace hc
