/*
 * Runs a TLS client session between a user's plaintext callbacks and a lower byte socket. connect
 * starts the lower socket with this object's static callbacks; once that connects, the codec
 * begins its handshake, and incoming bytes drive it until the user's on_connected fires. From then
 * on send gathers plaintext that a posted task encrypts, and on_read decrypts and delivers in
 * pieces. Failures met inside callbacks or the posted task go to the user's on_close, the others
 * are returned. A weak reference to alive_ tells running code that a user callback has destroyed
 * the object.
 */
#include "keelway/dns/net/secured_socket.h"

#include <utility>

#include "keelway/dns/common/event_loop.h"

namespace hc::dns {

namespace {

Error<SocketError> tls_error(Error<TlsCodec::TlsError> cause) {
    return make_error(SE_TLS_ERROR, std::string{}, std::move(cause));
}

}  // namespace

// The base class is initialised first, so the protocol is read from `underlying` before the
// pointer is moved into its member. The pointer is dereferenced here and must not be null.
SecuredSocket::SecuredSocket(SocketPtr underlying, const CertificateVerifier* verifier,
                             SocketFactory::SecureSocketParameters parameters)
    : Socket("SecuredSocket", SocketFactory::SocketParameters{underlying->get_protocol(), {}, false},
             PrepareFdCallback{}),
      underlying_(std::move(underlying)),
      codec_(verifier, parameters.session_cache, std::move(parameters.fingerprints)),
      server_name_(std::move(parameters.server_name)),
      alpn_(std::move(parameters.alpn)),
      post_quantum_(parameters.enable_post_quantum_cryptography) {}

// The last flush needs both the codec and the underlying socket, so it precedes the teardown.
// Before the handshake is done the buffer is empty and nothing is written.
SecuredSocket::~SecuredSocket() {
    // Handed on as a send made before the end would have been.
    (void)write_unsent();
    // A reader running inside its callback notices through the flag that we are gone.
    alive_.reset();
    // The underlying socket goes first: it must not call back into a half-destroyed codec.
    underlying_.reset();
}

std::optional<std::string> SecuredSocket::get_alpn() const {
    return codec_.get_alpn_selected();
}

std::optional<int> SecuredSocket::get_fd() const {
    return underlying_->get_fd();
}

// The lower socket gets this object's own callbacks, not the user's. If it refuses to start, the
// user's callbacks are not stored, the state does not change and the error is only returned.
Error<SocketError> SecuredSocket::connect(ConnectParameters params) {
    Error<SocketError> error =
        underlying_->connect({params.loop,
                              params.peer,
                              {&SecuredSocket::on_connected, &SecuredSocket::on_read, &SecuredSocket::on_close, this},
                              params.timeout});
    if (error != nullptr) {
        return error;
    }
    set_callbacks(params.callbacks);
    loop_ = params.loop;
    state_ = SS_CONNECTING;
    return {};
}

// Once established, success means only that the bytes are queued; a later failure arrives through
// on_close. Sends of 40, 50 and 60 bytes in one pass post one task, which hands 150 bytes to the
// codec. In earlier states the data goes straight to the codec and its error is returned.
Error<SocketError> SecuredSocket::send(std::span<const uint8_t> data) {
    if (state_ == SS_ESTABLISHED && loop_ != nullptr) {
        if (unsent_.empty() && !data.empty()) {
            // An empty buffer means no task is waiting for it, so the test must precede the
            // insert. The task may run after the socket is gone, hence the weak reference checked
            // before any member is touched.
            loop_->post([this, alive = std::weak_ptr<bool>(alive_)] {
                if (alive.expired()) {
                    return;
                }
                if (Error<SocketError> error = write_unsent(); error != nullptr) {
                    report_close(std::move(error));
                }
            });
        }
        unsent_.insert(unsent_.end(), data.begin(), data.end());
        return {};
    }
    return encrypt_and_send(data);
}

Error<SocketError> SecuredSocket::write_unsent() {
    // The batch is taken out before it is encrypted, so a send made meanwhile finds an empty
    // buffer and posts its own task.
    std::vector<uint8_t> unsent = std::exchange(unsent_, {});
    Error<SocketError> error = encrypt_and_send(unsent);
    // The next pass gathers into the same storage: no growing anew from nothing each pass
    // (up to a size that a burst may leave behind without holding much memory).
    constexpr size_t kKeptCapacity = 64 * 1024;
    // Handing the storage back over a buffer that has filled again would discard the newer
    // plaintext.
    if (unsent_.empty() && unsent.capacity() <= kKeptCapacity) {
        unsent.clear();
        unsent_ = std::move(unsent);
    }
    return error;
}

// The codec may accept only part of the data: if it takes 16384 of 20000 bytes, the next round
// offers the remaining 3616. Its output is flushed after each round, before more is written.
Error<SocketError> SecuredSocket::encrypt_and_send(std::span<const uint8_t> data) {
    while (!data.empty()) {
        TlsCodec::WriteDecryptedResult written = codec_.write_decrypted(data);
        if (auto* error = std::get_if<Error<TlsCodec::TlsError>>(&written)) {
            return tls_error(*error);
        }
        if (Error<SocketError> error = flush_pending_encrypted_data(); error != nullptr) {
            return error;
        }
        data = data.subspan(std::min(std::get<size_t>(written), data.size()));
    }
    return {};
}

bool SecuredSocket::set_timeout(std::chrono::microseconds timeout) {
    return underlying_->set_timeout(timeout);
}

// Readers copy the whole struct under the same mutex, so a function pointer is never paired with
// the `arg` of another set.
Error<SocketError> SecuredSocket::set_callbacks(Callbacks callbacks) {
    std::scoped_lock lock(mutex_);
    callbacks_ = callbacks;
    return {};
}

// Must follow each codec step that can produce output: starting the handshake, taking in received
// bytes, writing plaintext. An empty piece ends the loop even if the codec still reports pending
// data.
Error<SocketError> SecuredSocket::flush_pending_encrypted_data() {
    while (codec_.has_pending_encrypted_data()) {
        TlsCodec::SendEncryptedResult piece = codec_.send_encrypted();
        if (auto* error = std::get_if<Error<TlsCodec::TlsError>>(&piece)) {
            return tls_error(*error);
        }
        const auto& bytes = std::get<std::vector<uint8_t>>(piece);
        if (bytes.empty()) {
            break;
        }
        if (Error<SocketError> error = underlying_->send(bytes); error != nullptr) {
            return error;
        }
    }
    return {};
}

Socket::Callbacks SecuredSocket::get_callbacks() const {
    std::scoped_lock lock(mutex_);
    return callbacks_;
}

// The callback runs on a copy, outside the lock, because it may call set_callbacks, which takes
// the same mutex. It may also destroy the socket, so callers return without touching members
// afterwards.
void SecuredSocket::report_close(Error<SocketError> error) const {
    Callbacks cbs = get_callbacks();
    if (cbs.on_close != nullptr) {
        cbs.on_close(cbs.arg, std::move(error));
    }
}

void SecuredSocket::on_connected(void* arg) {
    auto* self = static_cast<SecuredSocket*>(arg);
    if (Error<TlsCodec::TlsError> error = self->codec_.connect(self->server_name_, self->alpn_, self->post_quantum_);
        error != nullptr) {
        self->report_close(tls_error(std::move(error)));
        return;
    }
    if (Error<SocketError> error = self->flush_pending_encrypted_data(); error != nullptr) {
        self->report_close(std::move(error));
        return;
    }
    self->state_ = SS_HANDSHAKING;
}

void SecuredSocket::on_read(void* arg, std::span<const uint8_t> data) {
    auto* self = static_cast<SecuredSocket*>(arg);
    if (Error<TlsCodec::TlsError> error = self->codec_.recv_encrypted(data); error != nullptr) {
        self->report_close(tls_error(std::move(error)));
        return;
    }
    // Handshake replies have to leave even when the received bytes yield no plaintext.
    if (Error<SocketError> error = self->flush_pending_encrypted_data(); error != nullptr) {
        self->report_close(std::move(error));
        return;
    }
    std::weak_ptr<bool> alive = self->alive_;
    if (self->state_ == SS_HANDSHAKING) {
        if (!self->codec_.is_handshake_done()) {
            return;
        }
        // Set before the callback, so that a send made inside on_connected is already queued. The
        // code then falls through to reading, as the bytes that finished the handshake may also
        // carry application data.
        self->state_ = SS_ESTABLISHED;
        Callbacks cbs = self->get_callbacks();
        if (cbs.on_connected != nullptr) {
            cbs.on_connected(cbs.arg);
            if (alive.expired()) {
                return;
            }
        }
    }
    bool more = self->codec_.has_pending_decrypted_data();
    while (more) {
        TlsCodec::ReadDecryptedResult piece;
        {
            std::scoped_lock lock(self->mutex_);
            if (self->callbacks_.on_read == nullptr) {
                // Stays in the codec until a reader is installed and bytes arrive again.
                return;
            }
            piece = self->codec_.read_decrypted();
            more = self->codec_.has_pending_decrypted_data();
        }
        if (auto* error = std::get_if<Error<TlsCodec::TlsError>>(&piece)) {
            self->report_close(tls_error(*error));
            return;
        }
        const auto& bytes = std::get<std::vector<uint8_t>>(piece);
        // The reader may have been replaced or removed since the lock was released, so it is
        // fetched again. The piece has already left the codec and cannot be put back.
        Callbacks cbs = self->get_callbacks();
        if (cbs.on_read == nullptr) {
            if (!bytes.empty()) {
                HC_LOG(self->log_, LOG_LEVEL_DEBUG, "{} bytes were dropped", bytes.size());
            }
            continue;
        }
        cbs.on_read(cbs.arg, bytes);
        if (alive.expired()) {
            return;
        }
    }
}

void SecuredSocket::on_close(void* arg, Error<SocketError> error) {
    static_cast<SecuredSocket*>(arg)->report_close(std::move(error));
}

}  // namespace hc::dns
