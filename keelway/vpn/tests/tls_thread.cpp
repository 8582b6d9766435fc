#include "tls_thread.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
// The socket pair holds a window's worth, so that the loop's writes rarely wait.
constexpr int PAIR_BUFFER = 4 << 20;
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
// the records of a pass leave in one send (a socket BIO sends each record by itself).
constexpr size_t CIPHER_IN = size_t(1) << 18;
// Encrypted bytes held for the client before SSL_write is told to wait.
constexpr size_t CIPHER_OUT_MAX = size_t(1) << 20;

struct CipherIo {
    int fd = -1;
    std::vector<uint8_t> in = std::vector<uint8_t>(CIPHER_IN);
    size_t in_begin = 0;
    size_t in_end = 0;
    std::vector<uint8_t> out;
    size_t out_begin = 0;
    bool failed = false;  // a send failed for good: the client is gone

    size_t pending() const { return out.size() - out_begin; }
    // Sends what waits; true when some of it left.
    bool flush() {
        bool moved = false;
        while (!failed && out_begin < out.size()) {
            ssize_t w = send(fd, out.data() + out_begin, out.size() - out_begin, MSG_NOSIGNAL);
            if (w > 0) {
                out_begin += size_t(w);
                moved = true;
            } else {
                failed = w < 0 && !transient(errno);
                break;
            }
        }
        if (out_begin == out.size() || failed) {
            out.clear();
            out_begin = 0;
        }
        return moved;
    }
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
    if (io->failed) {
        return -1;
    }
    if (io->pending() >= CIPHER_OUT_MAX) {
        io->flush();
        if (io->pending() >= CIPHER_OUT_MAX) {
            BIO_set_retry_write(bio);
            return -1;
        }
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

bool TlsThread::make_pair(int (&fds)[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &PAIR_BUFFER, sizeof(PAIR_BUFFER));
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &PAIR_BUFFER, sizeof(PAIR_BUFFER));
    }
    return true;
}

TlsThread::TlsThread(SSL_CTX* ctx, int client_fd, int plain_fd) : client_fd_(client_fd), plain_fd_(plain_fd) {
    thread_ = std::thread([this, ctx] {
        run(ctx);
        done_ = true;
    });
}

TlsThread::~TlsThread() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TlsThread::run(SSL_CTX* ctx) {
    set_nonblocking(client_fd_);
    set_nonblocking(plain_fd_);
    int one = 1;
    setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    CipherIo io;  // before the TLS object, whose BIO points at it
    io.fd = client_fd_;
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
    BIO* bio = ssl != nullptr ? cipher_bio(&io) : nullptr;
    if (bio != nullptr) {
        SSL_set_bio(ssl.get(), bio, bio);  // one reference for both directions
    }
    if (bio != nullptr) {
        SSL_set_accept_state(ssl.get());
        SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        std::vector<uint8_t> up(BUFFER);    // from the client, for the plaintext side
        std::vector<uint8_t> down(BUFFER);  // from the plaintext side, for the client
        size_t up_begin = 0, up_end = 0, down_begin = 0, down_end = 0;
        bool handshaken = false, client_ended = false, plain_shut = false, plain_ended = false;
        std::optional<Clock::time_point> deadline;
        for (;;) {
            short client_events = 0;
            // What the TLS object waits for; false for a failure that ends the connection.
            auto wait_for = [&](int result) {
                int error = SSL_get_error(ssl.get(), result);
                if (error == SSL_ERROR_WANT_READ) {
                    client_events |= POLLIN;
                } else if (error == SSL_ERROR_WANT_WRITE) {
                    client_events |= POLLOUT;
                } else {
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
                while (!client_ended && BUFFER - up_end >= RECORD) {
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
                if (up_begin < up_end) {
                    ssize_t w = send(plain_fd_, up.data() + up_begin, up_end - up_begin, MSG_NOSIGNAL);
                    if (w > 0) {
                        up_begin += size_t(w);
                        moved = true;
                    } else if (w < 0 && !transient(errno)) {
                        plain_ended = true;  // the loop's side is gone: nothing more goes to it
                        up_begin = up_end;
                    }
                }
                if (up_begin == up_end) {
                    up_begin = up_end = 0;
                    if (client_ended && !plain_shut) {
                        shutdown(plain_fd_, SHUT_WR);
                        plain_shut = true;
                    }
                } else if (BUFFER - up_end < RECORD) {
                    std::memmove(up.data(), up.data() + up_begin, up_end - up_begin);
                    up_end -= up_begin;
                    up_begin = 0;
                }
                if (down_begin == down_end && !plain_ended) {
                    ssize_t r = read(plain_fd_, down.data(), BUFFER);
                    if (r > 0) {
                        down_begin = 0;
                        down_end = size_t(r);
                        moved = true;
                    } else if (r == 0 || !transient(errno)) {
                        plain_ended = true;
                    }
                }
                while (down_begin < down_end) {
                    int n = SSL_write(ssl.get(), down.data() + down_begin, int(down_end - down_begin));
                    if (n > 0) {
                        down_begin += size_t(n);
                        moved = true;
                        continue;
                    }
                    failed = !wait_for(n);
                    break;
                }
                moved = io.flush() || moved;
                if (down_begin == down_end) {
                    down_begin = down_end = 0;
                    if (plain_ended && io.pending() == 0) {
                        break;  // everything the plaintext side sent has left
                    }
                }
            }
            if (failed || io.failed) {
                break;
            }
            if (io.pending() > 0) {
                client_events |= POLLOUT;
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
            pollfd fds[2] = {{client_fd_, client_events, 0}, {plain_fd_, 0, 0}};
            if (handshaken) {
                if (up_begin < up_end) {
                    fds[1].events |= POLLOUT;
                }
                if (down_begin == down_end && !plain_ended) {
                    fds[1].events |= POLLIN;
                }
            }
            if (fds[0].events == 0 && fds[1].events == 0 && timeout < 0) {
                break;  // neither side can move any more
            }
            poll(fds, 2, timeout);
        }
    }
    io.flush();  // an alert of a failed handshake, when there is room for it
    if (abortive_) {
        linger reset{1, 0};
        setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    close(client_fd_);
    close(plain_fd_);
}

}  // namespace hc::vpn::test
