#include "tls_thread.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    bssl::UniquePtr<SSL> ssl(SSL_new(ctx));
    if (ssl != nullptr && SSL_set_fd(ssl.get(), client_fd_) == 1) {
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
            if (!handshaken) {
                int r = SSL_do_handshake(ssl.get());
                if (r == 1) {
                    handshaken = true;
                } else if (!wait_for(r)) {
                    break;
                }
            }
            bool failed = false;
            bool moved = false;  // bytes went somewhere: look again before waiting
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
                if (down_begin == down_end) {
                    down_begin = down_end = 0;
                    if (plain_ended) {
                        break;  // everything the plaintext side sent has left
                    }
                }
            }
            if (failed) {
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
    if (abortive_) {
        linger reset{1, 0};
        setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    close(client_fd_);
    close(plain_fd_);
}

}  // namespace hc::vpn::test
