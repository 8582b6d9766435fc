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
// The same over a socket bufferevent whose records are to be received, decrypted,
// encrypted and sent on the records thread (one for the process): the filter returned
// stands on a socket-less bufferevent of the socket's loop and carries plaintext only,
// whole chains going to and from the records thread (which runs while any connection
// needs it, one that is closed included until it has sent what is left). The socket's
// bufferevent stays idle until tls_filter_start_records, called from its loop outside its
// callbacks; it is then the records thread's, and so is ssl. Null when it cannot be made
// (ssl stays the caller's).
bufferevent* tls_filter_new_threaded(bufferevent* socket, SSL* ssl, int options, TlsFilter** filter_out,
                                     void (*refill)(void* arg, bufferevent* underlying));
bool tls_filter_start_records(TlsFilter* filter);
bool tls_filter_is_threaded(const TlsFilter* filter);
// Threaded: plaintext that waited while the owner did not read goes up now that it reads.
void tls_filter_poke(TlsFilter* filter);
// Threaded: once the filter is freed the connection closes at once, with nothing more
// sent (else what is left is sent first, for at most 30 s).
void tls_filter_close_at_once(TlsFilter* filter);
// The socket's descriptor.
int tls_filter_get_fd(const TlsFilter* filter);
// Threaded: the errno of the socket error the records thread met; 0 none.
int tls_filter_socket_error(const TlsFilter* filter);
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
