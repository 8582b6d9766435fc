/*
 * Runs a client TLS connection over two in-memory BIOs, leaving all socket work to the owner.
 * connect creates the SSL object and queues the first handshake bytes; after that the owner
 * alternates recv_encrypted, which also advances an unfinished handshake, with send_encrypted,
 * which drains the queued output. Once is_handshake_done answers true, read_decrypted and
 * write_decrypted pass plaintext through the same two BIOs. The certificate is judged inside the
 * handshake, by ssl_verify_callback.
 */
#include "keelway/dns/net/tls_codec.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include "keelway/common/tls_helpers.h"

namespace hc::dns {

// There is no default case, so a new enumerator without its own case gets the text after the
// switch.
std::string_view code_text(TlsCodec::TlsError code) {
    switch (code) {
        case TlsCodec::TLS_E_INVALID_STATE:
            return "Invalid state";
        case TlsCodec::TLS_E_CONNECTION_CLOSED:
            return "Remote server unexpectedly closed TLS connection";
        case TlsCodec::TLS_E_SSL_CREATE_FAILED:
            return "Failed to create the SSL object";
        case TlsCodec::TLS_E_GET_BUFFERED_FAILED:
            return "Failed to get buffered data";
        case TlsCodec::TLS_E_WRITE_FAILED:
            return "Failed to write received data in crypto buffer";
        case TlsCodec::TLS_E_READ_FAILED:
            return "Failed to read from TLS connection";
        case TlsCodec::TLS_E_HANDSHAKE_FAILED:
            return "TLS handshake failed";
    }
    return "Unknown error";
}

std::string code_text(TlsCodec::OSslError code) {
    if (const char* text = SSL_error_description(static_cast<int>(code)); text != nullptr) {
        return text;
    }
    return fmt::format("Unknown error: {}", static_cast<int>(code));
}

TlsCodec::TlsCodec(const CertificateVerifier* verifier, TlsSessionCache* session_cache,
                   std::vector<CertFingerprint> fingerprints)
    : verifier_(verifier), fingerprints_(std::move(fingerprints)) {
    if (session_cache != nullptr) {
        session_cache_.emplace(*session_cache);
    }
}

// Checks and encodes the ALPN list before asking the session cache, so a bad name does not use up
// a cached session. Success means only that the handshake has begun: the owner must now send the
// pending output.
Error<TlsCodec::TlsError> TlsCodec::connect(const std::string& server_name, std::vector<std::string> alpn,
                                            bool post_quantum) {
    server_name_ = server_name;
    // The ALPN wire form puts a length byte before each name, so "h2" and "http/1.1" need 3 + 9 =
    // 12 bytes.
    size_t total = 0;
    for (const std::string& name : alpn) {
        total += 1 + name.size();
    }
    std::vector<uint8_t> wire;
    wire.reserve(total);
    for (const std::string& name : alpn) {
        // The length must fit the one-byte prefix, and an empty name is no protocol.
        if (name.empty() || name.size() > 255) {
            return make_error(TLS_E_SSL_CREATE_FAILED, "Invalid ALPN protocol name");
        }
        wire.push_back(static_cast<uint8_t>(name.size()));
        wire.insert(wire.end(), name.begin(), name.end());
    }
    // The session leaves the cache here and is not put back if the connection fails. This pointer
    // keeps it alive while the parameters hold only a raw one.
    bssl::UniquePtr<SSL_SESSION> session = session_cache_.has_value() ? session_cache_->get_session() : nullptr;
    tls::SslParameters parameters;
    parameters.profile = tls::CHROME;
    parameters.quic = 0;
    parameters.alpn = wire;
    parameters.server_name = server_name_.empty() ? nullptr : server_name_.c_str();
    parameters.verify_callback = &TlsCodec::ssl_verify_callback;
    parameters.verify_arg = this;
    parameters.post_quantum = post_quantum;
    // Set even without a cache: an SSL object that prepare_ssl never touched carries no name, and
    // save_session then declines the session.
    parameters.new_session_callback = &TlsSessionCache::session_new_cb;
    parameters.session = session.get();
    tls::CreateSslResult created = tls::create_ssl(parameters);
    session.reset();
    if (auto* text = std::get_if<std::string>(&created)) {
        dbglog(log_, "Failed to create SSL: {}", *text);
        return make_error(TLS_E_SSL_CREATE_FAILED, *text);
    }
    ssl_ = std::move(std::get<tls::SslPtr>(created));
    // The name must be attached before the handshake runs, or a session that arrives would have no
    // place in the table.
    if (session_cache_.has_value()) {
        session_cache_->prepare_ssl(ssl_.get());
    }
    // The SSL object takes ownership of both BIOs, the first for input and the second for output.
    // An empty memory BIO asks for a retry instead of reporting end of stream, so missing input
    // shows up as SSL_ERROR_WANT_READ.
    SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    return proceed_handshake();
}

// An empty error means that nothing has failed so far, including when the handshake waits for the
// server; is_handshake_done tells whether it is complete.
Error<TlsCodec::TlsError> TlsCodec::proceed_handshake() {
    if (ssl_ == nullptr) {
        return make_error(TLS_E_INVALID_STATE);
    }
    int r = SSL_do_handshake(ssl_.get());
    if (r >= 0) {
        return {};
    }
    int kind = SSL_get_error(ssl_.get(), r);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        return {};
    }
    std::string lines;
    const char* file = nullptr;
    int line = 0;
    // Each call removes one entry from the thread's error queue, so the loop gathers the details
    // and leaves the queue empty.
    while (uint32_t code = ERR_get_error_line(&file, &line)) {
        std::string_view name = file != nullptr ? file : "";
        if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
            name.remove_prefix(slash + 1);
        } else if (size_t back = name.rfind('\\'); back != std::string_view::npos) {
            name.remove_prefix(back + 1);
        }
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        lines += fmt::format("\t{}:{}:{}\n", name, line, text);
    }
    return make_error(TLS_E_HANDSHAKE_FAILED, fmt::format("TLS handshake failed (\n{})", lines));
}

TlsCodec::SendEncryptedResult TlsCodec::send_encrypted() {
    if (ssl_ == nullptr) {
        return make_error(TLS_E_INVALID_STATE);
    }
    BIO* out = SSL_get_wbio(ssl_.get());
    // With 10000 bytes pending, successive calls return 4096, 4096 and 1808 bytes, so the owner
    // repeats until nothing is pending.
    size_t size = std::min(BIO_pending(out), kMaxEncryptedPiece);
    std::vector<uint8_t> bytes(size);
    if (size == 0) {
        return bytes;
    }
    int n = BIO_read(out, bytes.data(), static_cast<int>(size));
    if (n <= 0) {
        if (!BIO_should_retry(out)) {
            return make_error(TLS_E_GET_BUFFERED_FAILED);
        }
        return std::vector<uint8_t>{};
    }
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

Error<TlsCodec::TlsError> TlsCodec::recv_encrypted(std::span<const uint8_t> data) {
    if (ssl_ == nullptr) {
        return make_error(TLS_E_INVALID_STATE);
    }
    // Empty input skips the write but still lets an unfinished handshake advance.
    if (!data.empty() && BIO_write(SSL_get_rbio(ssl_.get()), data.data(), static_cast<int>(data.size())) < 0) {
        return make_error(TLS_E_WRITE_FAILED);
    }
    // After the handshake the bytes just wait in the input BIO; read_decrypted does the
    // decryption.
    if (SSL_is_init_finished(ssl_.get())) {
        return {};
    }
    return proceed_handshake();
}

TlsCodec::ReadDecryptedResult TlsCodec::read_decrypted() {
    if (!is_handshake_done()) {
        return make_error(TLS_E_INVALID_STATE);
    }
    // A record with 1300 bytes of plaintext comes out as 512, 512 and 276; the SSL object keeps
    // the rest between calls.
    std::vector<uint8_t> bytes(kMaxDecryptedPiece);
    int n = SSL_read(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) {
        bytes.resize(static_cast<size_t>(n));
        return bytes;
    }
    int kind = SSL_get_error(ssl_.get(), n);
    switch (kind) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return std::vector<uint8_t>{};
        // The peer ended the stream with a close_notify alert.
        case SSL_ERROR_ZERO_RETURN:
            return make_error(TLS_E_CONNECTION_CLOSED);
        default:
            // The error queue belongs to the thread, not to this connection, so it is emptied once
            // the kind has been read.
            ERR_clear_error();
            return make_error(TLS_E_READ_FAILED, std::to_string(kind));
    }
}

TlsCodec::WriteDecryptedResult TlsCodec::write_decrypted(std::span<const uint8_t> data) {
    if (!is_handshake_done()) {
        return make_error(TLS_E_INVALID_STATE);
    }
    // The encrypted record lands in the output BIO; nothing reaches the peer until the owner
    // drains send_encrypted.
    int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    if (n > 0) {
        return static_cast<size_t>(n);
    }
    int kind = SSL_get_error(ssl_.get(), n);
    ERR_clear_error();
    if (kind == SSL_ERROR_ZERO_RETURN) {
        return make_error(TLS_E_CONNECTION_CLOSED);
    }
    return make_error(TLS_E_WRITE_FAILED, std::string{}, make_error(static_cast<OSslError>(kind)));
}

bool TlsCodec::has_pending_encrypted_data() const {
    return ssl_ != nullptr && BIO_pending(SSL_get_wbio(ssl_.get())) > 0;
}

bool TlsCodec::has_pending_decrypted_data() const {
    // Raw input counts too and may be only part of a record, so read_decrypted can still return an
    // empty vector after a true answer.
    return is_handshake_done() && (BIO_pending(SSL_get_rbio(ssl_.get())) > 0 || SSL_pending(ssl_.get()) > 0);
}

bool TlsCodec::is_handshake_done() const {
    return ssl_ != nullptr && SSL_is_init_finished(ssl_.get());
}

std::optional<std::string> TlsCodec::get_alpn_selected() const {
    if (ssl_ == nullptr) {
        return std::nullopt;
    }
    const uint8_t* name = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &name, &len);
    if (name == nullptr || len == 0) {
        return std::nullopt;
    }
    // The name lies in memory of the SSL object and has no terminator, so it is copied by length.
    return std::string{reinterpret_cast<const char*>(name), len};
}

bool TlsCodec::session_reused() const {
    return ssl_ != nullptr && SSL_session_reused(ssl_.get()) == 1;
}

// Returning 0 makes the handshake fail, 1 accepts the chain. The argument is the pointer to the
// codec that connect stored, so the codec must stay at its address while the SSL object lives.
int TlsCodec::ssl_verify_callback(X509_STORE_CTX* ctx, void* arg) {
    auto* self = static_cast<TlsCodec*>(arg);
    if (self->verifier_ == nullptr) {
        warnlog(self->log_, "Cannot verify certificate for '{}' due to verifier is not set", self->server_name_);
        return 0;
    }
    std::optional<std::string> error = self->verifier_->verify(ctx, self->server_name_, self->fingerprints_);
    if (!error.has_value()) {
        tracelog(self->log_, "Verified successfully");
        return 1;
    }
    warnlog(self->log_, "Failed to verify certificate for '{}': {}", self->server_name_, *error);
    warnlog(self->log_, "  {}", describe_certificate_chain(ctx));
    return 0;
}

}  // namespace hc::dns
