// The TLS of one accepted connection on a thread of its own, so that a busy test endpoint
// spreads its work over two cores: the handshake and the records with the client on the
// client's descriptor, the plaintext on one end of a socket pair that the endpoint's loop
// reads and writes as a plain socket. The client's end of stream (or close_notify) ends
// the plaintext side's input; the plaintext side's end flushes what is left to the client
// (for at most a few seconds) and closes it, abortively when asked before.
#pragma once

#include <atomic>
#include <thread>

#include <openssl/base.h>

namespace hc::vpn::test {

class TlsThread {
public:
    // Takes both descriptors; the TLS object is made from ctx, which must outlive the thread.
    TlsThread(SSL_CTX* ctx, int client_fd, int plain_fd);
    ~TlsThread();  // joins the thread
    TlsThread(const TlsThread&) = delete;
    TlsThread& operator=(const TlsThread&) = delete;

    // The client is closed with a reset once the plaintext side ends.
    void set_abortive() { abortive_ = true; }
    bool done() const { return done_; }

    // A socket pair whose ends take a relay's worth of bytes; false when none can be had.
    static bool make_pair(int (&fds)[2]);

private:
    void run(SSL_CTX* ctx);

    int client_fd_;
    int plain_fd_;
    std::atomic<bool> abortive_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace hc::vpn::test
