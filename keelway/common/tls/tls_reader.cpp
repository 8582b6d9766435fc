#include "keelway/common/tls_reader.h"

#include <openssl/asn1.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/x509.h>

namespace hc {

namespace {

constexpr uint8_t RECORD_HANDSHAKE = 22;
constexpr uint8_t HS_CLIENT_HELLO = 1;
constexpr uint8_t HS_SERVER_HELLO = 2;
constexpr uint8_t HS_CERTIFICATE = 11;
constexpr uint8_t HS_SERVER_KEY_EXCHANGE = 12;
constexpr uint8_t HS_CERTIFICATE_REQUEST = 13;
constexpr uint8_t HS_SERVER_HELLO_DONE = 14;
constexpr uint16_t EXT_SERVER_NAME = 0;
constexpr uint8_t NAME_TYPE_HOST_NAME = 0;

uint32_t be16(const uint8_t* p) {
    return (uint32_t(p[0]) << 8) | p[1];
}
uint32_t be24(const uint8_t* p) {
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

void advance(TlsReader::Cursor& c, size_t n) {
    c.data += n;
    c.len -= n;
}

// Result of one state: a result ends the step, NEXT runs the (new) state.
constexpr int32_t NEXT = 0;

int32_t read_record(TlsReader& r) {
    if (r.in.len < 2) {
        return TLS_READ_NEED_MORE;
    }
    if (r.in.data[0] != RECORD_HANDSHAKE) {
        return TLS_READ_ERROR;
    }
    if (r.in.len < 5) {
        return TLS_READ_NEED_MORE;
    }
    size_t body = be16(r.in.data + 3);
    if (r.in.len < 5 + body) {
        return TLS_READ_NEED_MORE;
    }
    if (be16(r.in.data + 1) < 0x0301) {
        return TLS_READ_ERROR;
    }
    r.rec = {r.in.data + 5, body};
    advance(r.in, 5 + body);
    r.state = TLS_STATE_HANDSHAKE;
    return NEXT;
}

int32_t read_handshake(TlsReader& r) {
    if (r.rec.len == 0) {
        r.state = TLS_STATE_RECORD;
        return TLS_READ_CONTINUE;
    }
    if (r.rec.len < 4) {
        return TLS_READ_ERROR;
    }
    uint8_t type = r.rec.data[0];
    size_t body = be24(r.rec.data + 1);
    if (body > r.rec.len - 4) {
        return TLS_READ_ERROR;  // a message split over records is not followed
    }
    r.msg = {r.rec.data + 4, body};
    advance(r.rec, 4 + body);
    switch (type) {
        case HS_CLIENT_HELLO:
            r.state = TLS_STATE_CLIENT_HELLO;
            return NEXT;
        case HS_SERVER_HELLO:
            return TLS_READ_SERVER_HELLO;
        case HS_CERTIFICATE:
            r.state = TLS_STATE_CERTIFICATE;
            return NEXT;
        case HS_SERVER_KEY_EXCHANGE:
        case HS_CERTIFICATE_REQUEST:
        case HS_SERVER_HELLO_DONE:
            return TLS_READ_CONTINUE;
        default:
            return TLS_READ_ERROR;
    }
}

int32_t read_client_hello(TlsReader& r) {
    const uint8_t* p = r.msg.data;
    size_t len = r.msg.len;
    if (len < 35) {
        return TLS_READ_ERROR;
    }
    size_t s = p[34];  // after version (2) and random (32)
    if (35 + s + 2 > len) {
        return TLS_READ_ERROR;
    }
    size_t c = be16(p + 35 + s);
    if (len <= 37 + s + c) {  // the compression methods length byte must be there
        return TLS_READ_ERROR;
    }
    size_t k = p[37 + s + c];
    if (38 + s + c + k > len) {
        return TLS_READ_ERROR;
    }
    advance(r.msg, 38 + s + c + k);
    r.state = TLS_STATE_EXTENSIONS_LENGTH;
    return TLS_READ_CLIENT_HELLO;
}

int32_t read_extensions_length(TlsReader& r) {
    if (r.msg.len < 2 || be16(r.msg.data) > r.msg.len - 2) {
        return TLS_READ_ERROR;
    }
    advance(r.msg, 2);
    r.state = TLS_STATE_EXTENSIONS;
    return NEXT;
}

int32_t read_extension(TlsReader& r) {
    if (r.msg.len == 0) {
        r.state = TLS_STATE_HANDSHAKE;
        return NEXT;
    }
    if (r.msg.len < 4) {
        return TLS_READ_ERROR;
    }
    uint32_t type = be16(r.msg.data);
    size_t body_len = be16(r.msg.data + 2);
    if (body_len > r.msg.len - 4) {
        return TLS_READ_ERROR;
    }
    const uint8_t* body = r.msg.data + 4;
    advance(r.msg, 4 + body_len);  // every outcome below steps over the extension
    if (type != EXT_SERVER_NAME) {
        return NEXT;
    }
    if (body_len < 2 || be16(body) > body_len - 2) {
        return TLS_READ_ERROR;
    }
    const uint8_t* entry = body + 2;
    size_t left = be16(body);
    while (left >= 3) {
        uint8_t name_type = entry[0];
        size_t name_len = be16(entry + 1);
        if (name_len > left - 3) {
            return TLS_READ_ERROR;
        }
        if (name_type == NAME_TYPE_HOST_NAME) {
            r.server_name = reinterpret_cast<const char*>(entry + 3);
            r.server_name_len = name_len;
            return TLS_READ_SERVER_NAME;
        }
        entry += 3 + name_len;
        left -= 3 + name_len;
    }
    return NEXT;
}

int32_t read_certificate(TlsReader& r) {
    if (r.msg.len < 3) {
        return TLS_READ_ERROR;
    }
    size_t list_len = be24(r.msg.data);
    if (list_len < 3 || list_len > r.msg.len - 3) {
        return TLS_READ_ERROR;
    }
    size_t cert_len = be24(r.msg.data + 3);
    if (cert_len > list_len - 3) {
        return TLS_READ_ERROR;
    }
    const uint8_t* der = r.msg.data + 6;
    X509* cert = d2i_X509(nullptr, &der, long(cert_len));
    if (cert == nullptr) {
        return TLS_READ_ERROR;
    }
    int32_t result = TLS_READ_ERROR;
    X509_NAME* subject = X509_get_subject_name(cert);
    if (subject != nullptr) {
        int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        X509_NAME_ENTRY* entry = index >= 0 ? X509_NAME_get_entry(subject, index) : nullptr;
        unsigned char* utf8 = nullptr;
        int n = entry != nullptr ? ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry)) : -1;
        if (n >= 0) {
            r.common_name.assign(reinterpret_cast<const char*>(utf8), size_t(n));
            r.state = TLS_STATE_HANDSHAKE;
            result = TLS_READ_COMMON_NAME;
        } else {
            r.common_name.clear();
        }
        OPENSSL_free(utf8);
    }
    X509_free(cert);
    return result;
}

}  // namespace

TlsParseResult tls_parse_client_hello(TlsReader* reader) {
    TlsReader& r = *reader;
    for (;;) {
        int32_t result = TLS_READ_ERROR;
        switch (r.state) {
            case TLS_STATE_RECORD:
                result = read_record(r);
                break;
            case TLS_STATE_HANDSHAKE:
                result = read_handshake(r);
                break;
            case TLS_STATE_CLIENT_HELLO:
                result = read_client_hello(r);
                break;
            case TLS_STATE_EXTENSIONS_LENGTH:
                result = read_extensions_length(r);
                break;
            case TLS_STATE_EXTENSIONS:
                result = read_extension(r);
                break;
            case TLS_STATE_CERTIFICATE:
                result = read_certificate(r);
                break;
            default:
                break;
        }
        if (result != NEXT) {
            return TlsParseResult(result);
        }
    }
}

}  // namespace hc
