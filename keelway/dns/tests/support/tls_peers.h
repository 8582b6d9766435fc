// TLS peers for the DNS library's TLS tests: an in-process BoringSSL server over memory
// buffers (driven by the test, byte for byte) and a reader of ClientHello extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "keelway/dns/tests/support/test_pki.h"

namespace hc::dns::test {

using Bytes = std::vector<uint8_t>;

class MemoryTlsServer {
public:
    // Serves `cert` with the intermediate of `pki`; selects "h2" when the client offers it.
    MemoryTlsServer(const TestPki& pki, const hc::test::TestCert& cert) : ctx_(SSL_CTX_new(TLS_method())) {
        SSL_CTX_use_certificate(ctx_.get(), cert.cert.get());
        SSL_CTX_use_PrivateKey(ctx_.get(), cert.key.get());
        SSL_CTX_add1_chain_cert(ctx_.get(), pki.inter.cert.get());
        SSL_CTX_set_alpn_select_cb(
            ctx_.get(),
            [](SSL*, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len, void*) {
                for (unsigned i = 0; i < in_len; i += 1 + in[i]) {
                    if (in[i] == 2 && i + 2 < in_len && in[i + 1] == 'h' && in[i + 2] == '2') {
                        *out = in + i + 1;
                        *out_len = 2;
                        return SSL_TLSEXT_ERR_OK;
                    }
                }
                return SSL_TLSEXT_ERR_NOACK;
            },
            nullptr);
        reset();
    }

    // A new connection (the context keeps its ticket keys, so resumption works across).
    void reset() {
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_accept_state(ssl_.get());
        SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        received.clear();
    }

    // Takes client bytes; advances the handshake or reads plaintext into `received`.
    void feed(const Bytes& bytes) {
        if (!bytes.empty()) {
            BIO_write(SSL_get_rbio(ssl_.get()), bytes.data(), int(bytes.size()));
        }
        if (!SSL_is_init_finished(ssl_.get())) {
            SSL_do_handshake(ssl_.get());
            if (!SSL_is_init_finished(ssl_.get())) {
                return;
            }
        }
        uint8_t buf[4096];
        int n = 0;
        while ((n = SSL_read(ssl_.get(), buf, sizeof buf)) > 0) {
            received.append(reinterpret_cast<char*>(buf), size_t(n));
        }
    }
    // What the server wants to send.
    Bytes take() {
        BIO* out = SSL_get_wbio(ssl_.get());
        Bytes bytes(BIO_pending(out));
        if (!bytes.empty()) {
            BIO_read(out, bytes.data(), int(bytes.size()));
        }
        return bytes;
    }
    void write(const std::string& text) { SSL_write(ssl_.get(), text.data(), int(text.size())); }
    void close_notify() { SSL_shutdown(ssl_.get()); }
    bool done() const { return SSL_is_init_finished(ssl_.get()); }

    std::string received;

private:
    bssl::UniquePtr<SSL_CTX> ctx_;
    bssl::UniquePtr<SSL> ssl_;
};

// The body of extension `type` in the ClientHello that starts `flight`; nothing when absent.
inline std::optional<Bytes> hello_extension(const Bytes& flight, uint16_t type) {
    auto u16 = [&](size_t at) { return size_t((flight[at] << 8) | flight[at + 1]); };
    // record header 5, handshake header 4, version 2, random 32
    size_t at = 5 + 4 + 2 + 32;
    if (flight.size() < at + 1) {
        return std::nullopt;
    }
    at += 1 + flight[at];  // session id
    at += 2 + u16(at);     // cipher suites
    at += 1 + flight[at];  // compression methods
    size_t end = at + 2 + u16(at);
    at += 2;
    while (at + 4 <= end && end <= flight.size()) {
        size_t ext = u16(at);
        size_t len = u16(at + 2);
        if (ext == type) {
            return Bytes(flight.begin() + long(at + 4), flight.begin() + long(at + 4 + len));
        }
        at += 4 + len;
    }
    return std::nullopt;
}

}  // namespace hc::dns::test
