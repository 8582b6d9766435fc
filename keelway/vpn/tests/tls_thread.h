// The TLS of one accepted connection on a thread of its own, so that a busy test endpoint
// spreads its work over more cores: the handshake and the records with the client on the
// client's descriptor (the sealed records sent by a second thread, so that the first one
// only seals), the plaintext handed to and from the endpoint's loop in memory (a
// socket pair between the two cost two kernel copies of every byte). The client's end of
// stream (or close_notify, or its failure) ends the plaintext side's input; the plaintext
// side's end flushes what is left to the client (for at most a few seconds) and closes it,
// abortively when asked before.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/base.h>

namespace hc::vpn::test {

class TlsThread {
public:
    // Takes the client's descriptor; the TLS object is made from ctx, which must outlive the
    // thread. wake runs on the TLS thread when plaintext (or the client's end) waits to be
    // taken and was not waiting before; it is not called once close_plain has returned.
    TlsThread(SSL_CTX* ctx, int client_fd, std::function<void()> wake);
    ~TlsThread();  // joins the thread
    TlsThread(const TlsThread&) = delete;
    TlsThread& operator=(const TlsThread&) = delete;

    // From the plaintext side (the loop): bytes for the client, in order; bytes is left empty.
    void send_plain(std::vector<uint8_t>& bytes);
    // Moves what the client sent into out (emptied first); true once the client's side has
    // ended and out holds its last bytes.
    bool take_plain(std::vector<uint8_t>& out);
    // The plaintext side has ended: what it sent is flushed and the client closed.
    void close_plain();

    // The client is closed with a reset once the plaintext side ends.
    void set_abortive() { abortive_ = true; }
    // The thread has ended and so has the plaintext side: the object may go.
    bool done() const { return done_ && plain_closed_; }

private:
    void run(SSL_CTX* ctx);
    void wake_thread();

    int client_fd_;
    int wake_fd_;  // an eventfd the thread polls beside the client
    std::function<void()> wake_;
    std::mutex mutex_;
    // Under mutex_:
    std::vector<uint8_t> down_;  // from the loop, for the client
    std::vector<uint8_t> up_;    // from the client, for the loop
    bool client_ended_ = false;  // up_ holds the client's last bytes
    bool wake_pending_ = false;  // wake ran and take_plain has not
    bool up_full_ = false;       // the thread stopped reading the client until up_ is taken
    std::atomic<bool> plain_closed_{false};
    std::atomic<bool> abortive_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace hc::vpn::test
