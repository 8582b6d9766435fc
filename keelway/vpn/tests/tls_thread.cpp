#include "tls_thread.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <openssl/ssl.h>

namespace hc::vpn::test {
namespace {

using Clock = std::chrono::steady_clock;

// Plaintext held each way: many records per wake-up.
constexpr size_t BUFFER = size_t(1) << 18;
constexpr size_t RECORD = 16384;
// The client's plaintext waiting for the loop beyond which the client is not read.
constexpr size_t UP_MAX = size_t(1) << 20;
// How long what is left for the client may take once the plaintext side has ended.
constexpr auto FLUSH_TIME = std::chrono::seconds(3);

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Ciphertext with the client through buffers of its own instead of the descriptor: one
// receive takes many records (a socket BIO reads a record's header and its body apart), and
// the records of a pass leave in one send (a socket BIO sends each record by itself). The
// sends run on a thread of their own, so that the sealing thread's core does the sealing
// only: the records gathered in out are handed over whole while the sender is idle.
constexpr size_t CIPHER_IN = size_t(1) << 18;
// Sealed records handed to the sender at once: the sealing goes on while they leave.
constexpr size_t CIPHER_HANDOFF = size_t(1) << 18;
// Encrypted bytes gathered for the sender while it is busy before SSL_write is told to wait.
constexpr size_t CIPHER_OUT_MAX = size_t(1) << 20;

struct CipherIo {
    int fd = -1;
    int wake_fd = -1;  // the sealing thread's: written when the sender goes idle or fails
    std::vector<uint8_t> in = std::vector<uint8_t>(CIPHER_IN);
    size_t in_begin = 0;
    size_t in_end = 0;
    std::vector<uint8_t> out;  // gathered by the sealing thread, not handed over yet

    CipherIo() : sender_wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    CipherIo(const CipherIo&) = delete;
    CipherIo& operator=(const CipherIo&) = delete;
    ~CipherIo() {
        stop();
        if (sender_wake_ >= 0) {
            close(sender_wake_);
        }
    }

    bool start() {
        if (sender_wake_ < 0) {
            return false;
        }
        sender_ = std::thread([this] { send_loop(); });
        return true;
    }
    // The sender ends after a last attempt at what it holds.
    void stop() {
        if (!sender_.joinable()) {
            return;
        }
        {
            std::scoped_lock lock(mutex_);
            stopping_ = true;
        }
        signal(sender_wake_);
        sender_.join();
    }

    bool failed() const { return failed_; }  // a send failed for good: the client is gone
    // Gathered or handed over, not sent yet.
    size_t pending() {
        std::scoped_lock lock(mutex_);
        return out.size() + (sending_.size() - sent_);
    }
    // Hands what was gathered to the sender when it is idle; true when something went.
    bool flush() {
        if (out.empty()) {
            return false;
        }
        {
            std::scoped_lock lock(mutex_);
            if (!sending_.empty() || failed_) {
                return false;  // its end wakes the sealing thread
            }
            std::swap(out, sending_);  // the emptied vector keeps its capacity
            sent_ = 0;
        }
        signal(sender_wake_);
        return true;
    }

private:
    static void signal(int fd) {
        uint64_t one = 1;
        (void)!write(fd, &one, sizeof(one));
    }

    void send_loop() {
        for (;;) {
            const uint8_t* data = nullptr;
            size_t left = 0;
            bool stopping = false;
            {
                std::scoped_lock lock(mutex_);
                data = sending_.data() + sent_;
                left = sending_.size() - sent_;
                stopping = stopping_;
            }
            bool writable_wait = false;
            while (left > 0) {
                ssize_t w = send(fd, data, left, MSG_NOSIGNAL);
                if (w > 0) {
                    data += w;
                    left -= size_t(w);
                    std::scoped_lock lock(mutex_);
                    sent_ += size_t(w);
                    continue;
                }
                if (w < 0 && !transient(errno)) {
                    failed_ = true;
                    left = 0;
                }
                writable_wait = left > 0;
                break;
            }
            if (left == 0) {
                bool finished = false;  // a batch has left (or failed): the sealing thread may hand over
                {
                    std::scoped_lock lock(mutex_);
                    finished = !sending_.empty();
                    sending_.clear();
                    sent_ = 0;
                }
                if (finished && wake_fd >= 0) {
                    signal(wake_fd);
                }
            }
            if (stopping) {
                return;
            }
            // The descriptor is watched only while a send waits for room: a hung-up or failed
            // descriptor is always reported, and would otherwise wake an idle sender at once.
            pollfd fds[2] = {{writable_wait ? fd : -1, POLLOUT, 0}, {sender_wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                (void)!read(sender_wake_, &count, sizeof(count));
            }
        }
    }

    int sender_wake_;
    std::mutex mutex_;
    // Under mutex_:
    std::vector<uint8_t> sending_;  // the sender's: empty while it is idle
    size_t sent_ = 0;
    bool stopping_ = false;
    std::atomic<bool> failed_{false};
    std::thread sender_;
};

int cipher_read(BIO* bio, char* dst, int length) {
    BIO_clear_retry_flags(bio);
    auto* io = static_cast<CipherIo*>(BIO_get_data(bio));
    if (io->in_begin == io->in_end) {
        ssize_t r = recv(io->fd, io->in.data(), io->in.size(), 0);
        if (r <= 0) {
            if (r < 0 && transient(errno)) {
                BIO_set_retry_read(bio);
            }
            return r == 0 ? 0 : -1;  // the end of the stream, or a failure
        }
        io->in_begin = 0;
        io->in_end = size_t(r);
    }
    size_t n = std::min(size_t(length), io->in_end - io->in_begin);
    std::memcpy(dst, io->in.data() + io->in_begin, n);
    io->in_begin += n;
    return int(n);
}

int cipher_write(BIO* bio, const char* src, int length) {
    BIO_clear_retry_flags(bio);
    auto* io = static_cast<CipherIo*>(BIO_get_data(bio));
    if (io->failed()) {
        return -1;
    }
    if (io->out.size() >= CIPHER_HANDOFF) {
        io->flush();
    }
    if (io->out.size() >= CIPHER_OUT_MAX) {
        BIO_set_retry_write(bio);  // the sender's end of its batch wakes the thread
        return -1;
    }
    io->out.insert(io->out.end(), src, src + length);
    return length;
}

long cipher_ctrl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;  // the loop sends what waits before it polls
}

BIO* cipher_bio(CipherIo* io) {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOURCE_SINK, "tls thread");
        if (m != nullptr) {
            BIO_meth_set_read(m, cipher_read);
            BIO_meth_set_write(m, cipher_write);
            BIO_meth_set_ctrl(m, cipher_ctrl);
        }
        return m;
    }();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio != nullptr) {
        BIO_set_data(bio, io);
        BIO_set_init(bio, 1);
    }
    return bio;
}

}  // namespace

TlsThread::TlsThread(SSL_CTX* ctx, int client_fd, std::function<void()> wake)
    : client_fd_(client_fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake_(std::move(wake)) {
    thread_ = std::thread([this, ctx] {
        run(ctx);
        done_ = true;
    });
}

TlsThread::~TlsThread() {
    close_plain();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
}

void TlsThread::wake_thread() {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
}

void TlsThread::send_plain(std::vector<uint8_t>& bytes) {
    if (bytes.empty()) {
        return;
    }
    bool was_empty = false;
    {
        std::scoped_lock lock(mutex_);
        if (!plain_closed_) {
            was_empty = down_.empty();
            if (was_empty) {
                std::swap(bytes, down_);  // the emptied vector keeps its capacity for the caller
            } else {
                down_.insert(down_.end(), bytes.begin(), bytes.end());
            }
        }
    }
    bytes.clear();
    if (was_empty) {
        wake_thread();  // it takes all that waits, so a wake-up per batch is enough
    }
}

bool TlsThread::take_plain(std::vector<uint8_t>& out) {
    out.clear();
    bool ended = false;
    bool resume = false;
    {
        std::scoped_lock lock(mutex_);
        std::swap(out, up_);  // the emptied vector keeps its capacity for the thread
        ended = client_ended_;
        wake_pending_ = false;
        resume = up_full_;
        up_full_ = false;
    }
    if (resume) {
        wake_thread();
    }
    return ended;
}

void TlsThread::close_plain() {
    {
        std::scoped_lock lock(mutex_);
        if (plain_closed_) {
            return;
        }
        plain_closed_ = true;
    }
    wake_thread();
}

void TlsThread::run(SSL_CTX* ctx) {
    set_nonblocking(client_fd_);
    int one = 1;
    setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    CipherIo io;  // before the TLS object, whose BIO points at it
    io.fd = client_fd_;
    io.wake_fd = wake_fd_;
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
    BIO* bio = ssl != nullptr && wake_fd_ >= 0 && io.start() ? cipher_bio(&io) : nullptr;
    if (bio != nullptr) {
        SSL_set_bio(ssl.get(), bio, bio);  // one reference for both directions
    }
    // The client's plaintext handed to the loop, and the wake-up it needs; under mutex_.
    auto hand_up = [&](const uint8_t* data, size_t length, bool ended) {
        if (length > 0) {
            up_.insert(up_.end(), data, data + length);
        }
        client_ended_ = client_ended_ || ended;
        if (!plain_closed_ && !wake_pending_ && (!up_.empty() || client_ended_)) {
            wake_pending_ = true;
            wake_();
        }
    };
    if (bio != nullptr) {
        SSL_set_accept_state(ssl.get());
        SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        std::vector<uint8_t> up(BUFFER);  // from the client, not handed to the loop yet
        size_t up_end = 0;
        std::vector<uint8_t> down;  // taken from the loop, for the client
        size_t down_begin = 0;
        bool handshaken = false, client_ended = false, handed_end = false, plain_ended = false;
        std::optional<Clock::time_point> deadline;
        for (;;) {
            short client_events = 0;
            // What the TLS object waits for; false for a failure that ends the connection.
            auto wait_for = [&](int result) {
                int error = SSL_get_error(ssl.get(), result);
                if (error == SSL_ERROR_WANT_READ) {
                    client_events |= POLLIN;
                } else if (error != SSL_ERROR_WANT_WRITE) {  // the sender's end wakes the thread
                    return false;
                }
                return true;
            };
            bool moved = false;  // bytes went somewhere: look again before waiting
            if (!handshaken) {
                int r = SSL_do_handshake(ssl.get());
                if (r == 1) {
                    handshaken = true;
                } else if (!wait_for(r)) {
                    break;
                }
                moved = io.flush();
            }
            bool failed = false;
            if (handshaken) {
                // The client is read once what was read before has gone to the loop.
                for (bool reading = up_end == 0; reading && !client_ended && BUFFER - up_end >= RECORD;) {
                    int n = SSL_read(ssl.get(), up.data() + up_end, int(BUFFER - up_end));
                    if (n > 0) {
                        up_end += size_t(n);
                        moved = true;
                        continue;
                    }
                    int error = SSL_get_error(ssl.get(), n);
                    if (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) {
                        client_ended = true;  // close_notify or the end of the stream
                    } else if (!wait_for(n)) {
                        failed = true;
                    }
                    break;
                }
                if (up_end > 0 || (client_ended && !handed_end)) {
                    std::scoped_lock lock(mutex_);
                    if (up_.size() < UP_MAX) {
                        hand_up(up.data(), up_end, client_ended);
                        up_end = 0;
                        handed_end = client_ended;
                    } else {
                        up_full_ = true;  // the loop's take wakes the thread
                    }
                }
                if (down_begin == down.size()) {
                    down.clear();
                    down_begin = 0;
                    std::scoped_lock lock(mutex_);
                    std::swap(down, down_);
                    plain_ended = plain_closed_;  // with every byte sent before the close
                }
                while (down_begin < down.size()) {
                    int n =
                        SSL_write(ssl.get(), down.data() + down_begin, int(std::min(down.size() - down_begin, BUFFER)));
                    if (n > 0) {
                        down_begin += size_t(n);
                        moved = true;
                        continue;
                    }
                    failed = !wait_for(n);
                    break;
                }
                moved = io.flush() || moved;
                if (down_begin == down.size() && plain_ended && io.pending() == 0) {
                    break;  // everything the plaintext side sent has left
                }
            }
            if (failed || io.failed()) {
                break;
            }
            if (moved) {
                continue;
            }
            if (plain_ended && !deadline.has_value()) {
                deadline = Clock::now() + FLUSH_TIME;
            }
            int timeout = -1;
            if (deadline.has_value()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0) {
                    break;
                }
                timeout = int(left);
            }
            pollfd fds[2] = {{client_fd_, client_events, 0}, {wake_fd_, POLLIN, 0}};
            if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                (void)!read(wake_fd_, &count, sizeof(count));
            }
        }
    }
    {
        std::scoped_lock lock(mutex_);
        hand_up(nullptr, 0, true);  // the loop hears of the end, whatever it was
    }
    io.flush();  // an alert of a failed handshake, when there is room for it
    io.stop();
    if (abortive_) {
        linger reset{1, 0};
        setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    close(client_fd_);
}

}  // namespace hc::vpn::test
