// The socket of DNS over TLS: a TLS client (TlsCodec) run over another socket that it
// owns (a TCP stream or a proxied socket). Its user sends and receives plaintext.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keelway/dns/net/socket.h"
#include "keelway/dns/net/tls_codec.h"

namespace hc::dns {

class SecuredSocket : public Socket {
public:
    enum State {
        SS_CREATED = 0,
        SS_CONNECTING = 1,
        SS_HANDSHAKING = 2,
        SS_ESTABLISHED = 3,
    };

    // `verifier` is not owned and must outlive the socket (as the request's session cache).
    SecuredSocket(SocketPtr underlying, const CertificateVerifier* verifier,
                  SocketFactory::SecureSocketParameters parameters);
    ~SecuredSocket() override;

    std::optional<std::string> get_alpn() const override;
    std::optional<int> get_fd() const override;
    Error<SocketError> connect(ConnectParameters params) override;
    Error<SocketError> send(std::span<const uint8_t> data) override;
    bool set_timeout(std::chrono::microseconds timeout) override;
    Error<SocketError> set_callbacks(Callbacks callbacks) override;

    Error<SocketError> flush_pending_encrypted_data();
    // Whether the TLS session of this connection was resumed from the session cache.
    bool session_reused() const { return codec_.session_reused(); }

private:
    static void on_connected(void* arg);
    static void on_read(void* arg, std::span<const uint8_t> data);
    static void on_close(void* arg, Error<SocketError> error);

    Callbacks get_callbacks() const;
    void report_close(Error<SocketError> error) const;
    // Encrypts what send collected during this pass of the loop and hands it on.
    Error<SocketError> write_unsent();
    Error<SocketError> encrypt_and_send(std::span<const uint8_t> data);

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    State state_ = SS_CREATED;
    mutable std::mutex mutex_;
    Callbacks callbacks_;
    SocketPtr underlying_;
    TlsCodec codec_;
    std::string server_name_;
    std::vector<std::string> alpn_;
    bool post_quantum_ = false;
    EventLoop* loop_ = nullptr;
    // Plaintext sent during this pass of the loop: one TLS record for all of it once the
    // pass's callbacks are done. A record per query cost a seal, a fresh record buffer
    // and a send of its own each.
    std::vector<uint8_t> unsent_;
};

}  // namespace hc::dns
