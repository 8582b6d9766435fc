// The process-wide cache of TLS sessions per server name and transport, the
// builder of endpoint TLS objects that offers them, and its on-disk form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "keelway/common/tls_helpers.h"

namespace hc {

// Sessions of one cache entry, newest at the front, at most max_sessions.
struct SessionAccumulator {
    size_t max_sessions = 9;
    std::list<bssl::UniquePtr<SSL_SESSION>> sessions;

    void push(bssl::UniquePtr<SSL_SESSION> session);
    // The first usable session (the caller owns it); unusable ones are freed. Null when none.
    bssl::UniquePtr<SSL_SESSION> pop();
};

// Usable at now_us (wall clock, microseconds): not older than one day and within its own lifetime.
bool is_session_usable(const SSL_SESSION* session, int64_t now_us);

// 64 upper-case hex digits of SHA-256(server name) followed by "Q" (QUIC) or "T".
std::string make_session_cache_key(const char* server_name, bool quic);

// An endpoint TLS object: one cached session offered, client random from the auth key
// (which wins over a prefix), the process-wide post-quantum switch. kind 1 is QUIC.
tls::CreateSslResult make_ssl(tls::VerifyCallback verify_callback, void* verify_arg, const uint8_t* alpn,
                              size_t alpn_len, const char* server_name, int32_t kind,
                              std::span<const uint8_t> client_random, std::span<const uint8_t> client_random_mask,
                              std::span<const uint8_t> client_random_auth_key, tls::TlsClientProfile profile);

// New-session callbacks installed by make_ssl.
int cache_session_tcp(SSL* ssl, SSL_SESSION* session);
int cache_session_quic(SSL* ssl, SSL_SESSION* session);
// 1 when the cache took the session's reference, 0 when not (no server name).
int cache_session(SSL* ssl, SSL_SESSION* session, bool quic);

void tls_session_cache_load(std::string_view path);
void tls_session_cache_save(std::string_view path);
void load_ssl_cache(const std::string& path);
void save_ssl_cache(const std::string& path);

// For tests and diagnostics: sessions held for (name, transport), -1 without an entry.
long tls_session_cache_count(const char* server_name, bool quic);
// The keys in recency order (most recently used first).
std::vector<std::string> tls_session_cache_keys();
void tls_session_cache_clear();

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and 169.254.0.0/16; four bytes in network order.
bool is_private_ipv4(const uint8_t* addr);

}  // namespace hc
