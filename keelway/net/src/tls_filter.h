// A TLS stream as a libevent filter bufferevent on BoringSSL: the TLS object reads its
// records from the underlying bufferevent's input and writes them into blocks for its
// output through BIOs of the filter's own; the input filter reads plaintext, the output
// filter writes plaintext with SSL_write.
#pragma once

#include <openssl/ssl.h>

#include <optional>

#include "keelway/net/bulk_block.h"
#include "keelway/net/vpn_error.h"

struct bufferevent;
struct evbuffer;

namespace hc {

struct TlsFilter;

// A filter in the open state over `underlying` (whose callbacks it takes) for an SSL
// object whose handshake is complete and whose BIOs are memory BIOs (what they still
// hold is read or sent first, then the filter's BIOs replace them). On success the
// filter owns ssl and *filter_out names its state; null when it cannot be made (ssl
// stays the caller's).
bufferevent* tls_filter_new(bufferevent* underlying, SSL* ssl, int options, TlsFilter** filter_out);
SSL* tls_filter_get_ssl(const TlsFilter* filter);
// Called once per input pass when the ciphertext below ran out, to take more of what
// waits on the descriptor than one read of the bufferevent does.
void tls_filter_set_refill(TlsFilter* filter, void (*refill)(void* arg, bufferevent* underlying), void* arg);
// The most recent TLS error the filter met, skipping a bare error category (SSL_ERROR_SSL,
// SSL_ERROR_WANT_X509_LOOKUP, SSL_ERROR_SYSCALL) in favour of the record before it.
std::optional<VpnError> tls_filter_last_error(const TlsFilter* filter);
// Bytes the filter has encrypted that still wait in the underlying output buffer.
size_t tls_filter_pending_ciphertext(const TlsFilter* filter);

// The TLS library's static text for an error code.
const char* tls_error_text(unsigned long code);

}  // namespace hc
