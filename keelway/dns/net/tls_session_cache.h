// The process-wide in-memory table of TLS sessions for DNS servers: the last few
// sessions per server name, each handed out for one resumption, newest first, for a
// bounded number of server names (the one saved to longest ago makes room).
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace hc::dns {

class TlsSessionCache {
public:
    static constexpr size_t kMaxSessions = 5;
    static constexpr size_t kMaxServerNames = 64;

    explicit TlsSessionCache(std::string server_name) : server_name_(std::move(server_name)) {}

    // Takes the newest session of this server name out of the table; null when none.
    bssl::UniquePtr<SSL_SESSION> get_session();
    // Makes `ssl` save the sessions it receives under this cache's server name; `ssl`
    // keeps the name itself, so it may outlive this object.
    void prepare_ssl(SSL* ssl);
    // The library's new-session callback: 1 when the table took ownership of `session`.
    static int session_new_cb(SSL* ssl, SSL_SESSION* session);
    static int save_session(SSL* ssl, SSL_SESSION* session);

    const std::string& server_name() const { return server_name_; }

private:
    std::string server_name_;
};

}  // namespace hc::dns
