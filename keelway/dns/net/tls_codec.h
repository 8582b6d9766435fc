// The DNS library's TLS client, detached from any socket: one TLS object whose input
// and output are memory buffers. The owner pours received bytes in, pulls bytes to send
// out, and reads and writes plaintext; the codec never blocks and never closes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <openssl/ssl.h>

#include "keelway/common/error.h"
#include "keelway/common/logger.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/net/tls_session_cache.h"

namespace hc::dns {

class TlsCodec {
public:
    enum TlsError {
        TLS_E_INVALID_STATE = 0,
        TLS_E_CONNECTION_CLOSED = 1,
        TLS_E_SSL_CREATE_FAILED = 2,
        TLS_E_GET_BUFFERED_FAILED = 3,
        TLS_E_WRITE_FAILED = 4,
        TLS_E_READ_FAILED = 5,
        TLS_E_HANDSHAKE_FAILED = 6,
    };
    // The library's error kinds as SSL_get_error answers them.
    enum OSslError : int {
        OSSL_NONE = SSL_ERROR_NONE,
        OSSL_SSL = SSL_ERROR_SSL,
        OSSL_WANT_READ = SSL_ERROR_WANT_READ,
        OSSL_WANT_WRITE = SSL_ERROR_WANT_WRITE,
        OSSL_SYSCALL = SSL_ERROR_SYSCALL,
        OSSL_ZERO_RETURN = SSL_ERROR_ZERO_RETURN,
    };

    using SendEncryptedResult = std::variant<std::vector<uint8_t>, Error<TlsError>>;
    using ReadDecryptedResult = std::variant<std::vector<uint8_t>, Error<TlsError>>;
    using WriteDecryptedResult = std::variant<size_t, Error<TlsError>>;

    static constexpr size_t kMaxEncryptedPiece = 4096;
    static constexpr size_t kMaxDecryptedPiece = 512;

    // `verifier` may be null (every handshake then fails) and must outlive the codec;
    // `session_cache` is copied (it names the sessions' place in the table); without one
    // no session is resumed or saved.
    TlsCodec(const CertificateVerifier* verifier, TlsSessionCache* session_cache,
             std::vector<CertFingerprint> fingerprints);
    TlsCodec(const TlsCodec&) = delete;
    TlsCodec& operator=(const TlsCodec&) = delete;
    ~TlsCodec() = default;

    // Starts a new client handshake (replacing any previous one); the ClientHello is then
    // pending as encrypted output. An empty server name sends no SNI.
    Error<TlsError> connect(const std::string& server_name, std::vector<std::string> alpn, bool post_quantum);
    Error<TlsError> proceed_handshake();
    // At most 4096 bytes the TLS engine wants to send (possibly none).
    SendEncryptedResult send_encrypted();
    Error<TlsError> recv_encrypted(std::span<const uint8_t> data);
    // At most 512 plaintext bytes (possibly none).
    ReadDecryptedResult read_decrypted();
    WriteDecryptedResult write_decrypted(std::span<const uint8_t> data);

    bool has_pending_encrypted_data() const;
    bool has_pending_decrypted_data() const;
    bool is_handshake_done() const;
    std::optional<std::string> get_alpn_selected() const;
    // Whether the current connection resumed a cached session.
    bool session_reused() const;

    static int ssl_verify_callback(X509_STORE_CTX* ctx, void* arg);

private:
    const CertificateVerifier* verifier_;
    std::optional<TlsSessionCache> session_cache_;
    bssl::UniquePtr<SSL> ssl_;
    Logger log_{"TlsCodec"};
    std::vector<CertFingerprint> fingerprints_;
    std::string server_name_;
};

std::string_view code_text(TlsCodec::TlsError code);
std::string code_text(TlsCodec::OSslError code);

}  // namespace hc::dns
