#include "kovex/cmd/kvx-lab-proxy/proxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kovex::labproxy {
namespace {

using Clock = std::chrono::steady_clock;

// How long a refused client is given to stop sending before its connection is closed.
constexpr std::chrono::seconds kRefusalDrain{2};

std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return r;
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool sendText(int fd, const std::string& s) {
    return sendAll(fd, s.data(), s.size());
}

std::string plainResponse(int code, const char* reason, const std::string& body, bool close) {
    std::string r = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
    r += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) r += "Connection: close\r\n";
    return r + "\r\n" + body;
}

// Waits until fd is readable or the deadline passes (Clock::time_point{}: no deadline).
bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != Clock::time_point{}) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            timeout = static_cast<int>(left);
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (r == 0) return false;
    }
}

// Ends a connection whose request is refused while the client may still be sending it: closing with unread
// bytes queued would make the kernel answer with a reset, which fails the client's sending and may destroy the
// answer before the client reads it. So end the writing side (the answer is followed by an orderly end), read
// and discard for a short bounded time until the client ends too, then close.
void lingeringClose(int fd) {
    shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + kRefusalDrain;
    std::vector<char> sink(16 * 1024);
    while (waitReadable(fd, deadline)) {
        ssize_t r = recv(fd, sink.data(), sink.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
    }
    close(fd);
}

// Answers a refused request and ends the connection.
void refuse(int fd, int code, const char* reason) {
    const std::string text = std::to_string(code) + " " + reason;
    sendText(fd, plainResponse(code, reason, text, true));
    lingeringClose(fd);
}

// Relay buffers exist only while bytes flow, so an idle relayed connection holds none.
constexpr size_t kRelayBuffer = 64 * 1024;

// A thread for `fn`, or none when the system refuses one (threads, memory): the caller does without
// or gives the connection up, and the process goes on.
template <typename Fn>
std::optional<std::thread> tryThread(Fn&& fn) {
    try {
        return std::thread(std::forward<Fn>(fn));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void relay(int fd, std::unique_ptr<netstack::Conn> tunnel, std::string pending) {
    netstack::Conn* t = tunnel.get();
    auto up = tryThread([fd, t, pending = std::move(pending)]() mutable {
        size_t n;
        bool ok = true;
        if (!pending.empty())
            ok = !t->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pending.data()), pending.size()),
                           n);
        std::string().swap(pending);
        std::unique_ptr<uint8_t[]> buf;
        while (ok) {
            if (!buf) {
                if (!waitReadable(fd, Clock::time_point{})) break;
                buf.reset(new uint8_t[kRelayBuffer]);
            }
            ssize_t r = recv(fd, buf.get(), kRelayBuffer, MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                buf.reset();
                continue;
            }
            if (r <= 0) break;
            if (t->Write(std::span<const uint8_t>(buf.get(), static_cast<size_t>(r)), n)) break;
        }
        t->Close();
    });
    if (!up) {
        t->Close();
        close(fd);
        return;
    }
    std::unique_ptr<uint8_t[]> buf;
    for (;;) {
        size_t n = 0;
        if (!buf) {
            // An empty read waits for bytes (or the end) without taking any.
            if (t->Read(std::span<uint8_t>(), n)) break;
            buf.reset(new uint8_t[kRelayBuffer]);
        }
        auto st = t->Read(std::span<uint8_t>(buf.get(), kRelayBuffer), n);
        if (n > 0 && !sendAll(fd, reinterpret_cast<const char*>(buf.get()), n)) break;
        if (st) break;
        if (n < kRelayBuffer) buf.reset();  // the stack had no more: idle until the next bytes
    }
    // No half-close: the first direction to end closes both.
    shutdown(fd, SHUT_RDWR);
    t->Close();
    up->join();
    close(fd);
}

}  // namespace

std::optional<RequestHead> ParseRequestHead(std::string_view head) {
    RequestHead h;
    auto eol = head.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = trimOWS(head.substr(0, eol));
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2) return std::nullopt;
    h.method = std::string(line.substr(0, sp1));
    h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    h.version = std::string(line.substr(sp2 + 1));
    if (h.method.empty() || h.target.empty() || h.target.find(' ') != std::string::npos) return std::nullopt;
    if (h.version != "HTTP/1.1" && h.version != "HTTP/1.0") return std::nullopt;
    h.close = h.version == "HTTP/1.0";
    std::string_view rest = head.substr(eol + 1);
    while (!rest.empty()) {
        auto e = rest.find('\n');
        std::string_view l = trimOWS(rest.substr(0, e));
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 1);
        if (l.empty()) break;
        auto colon = l.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        std::string name = lower(l.substr(0, colon));
        if (name.find(' ') != std::string::npos || name.find('\t') != std::string::npos) return std::nullopt;
        std::string value(trimOWS(l.substr(colon + 1)));
        if (name == "content-length") {
            if (value.empty() || value.size() > 18) return std::nullopt;
            size_t v = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return std::nullopt;
                v = v * 10 + static_cast<size_t>(c - '0');
            }
            if (h.contentLength && *h.contentLength != v) return std::nullopt;
            h.contentLength = v;
        } else if (name == "transfer-encoding") {
            if (lower(value).find("chunked") != std::string::npos) h.chunked = true;
        } else if (name == "connection") {
            std::string v = lower(value);
            if (v.find("close") != std::string::npos) h.close = true;
            if (v.find("keep-alive") != std::string::npos && h.version == "HTTP/1.0") h.close = false;
        }
    }
    return h;
}

void ServeConn(int fd, const DialFunc& dial, const ProxyOptions& opt) {
    std::string buf;
    auto start = Clock::now();
    bool first = true;
    std::vector<char> rd(16 * 1024);
    for (;;) {
        // The head clock runs from the connection's start for the first request, from its first byte later.
        Clock::time_point deadline{};
        if (first)
            deadline = start + opt.headTimeout;
        else if (!buf.empty())  // the next request's first bytes came in with the previous one
            deadline = Clock::now() + opt.headTimeout;
        size_t headEnd = std::string::npos;
        for (;;) {
            auto p = buf.find("\r\n\r\n");
            auto q = buf.find("\n\n");
            if (p != std::string::npos && (q == std::string::npos || p + 2 <= q))
                headEnd = p + 4;
            else if (q != std::string::npos)
                headEnd = q + 2;
            if (headEnd != std::string::npos) break;
            if (buf.size() > opt.maxHeadBytes) {
                refuse(fd, 431, "Request Header Fields Too Large");
                return;
            }
            if (!waitReadable(fd, deadline)) {
                close(fd);
                return;
            }
            ssize_t r = recv(fd, rd.data(), rd.size(), 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                close(fd);
                return;
            }
            if (buf.empty() && deadline == Clock::time_point{}) deadline = Clock::now() + opt.headTimeout;
            buf.append(rd.data(), static_cast<size_t>(r));
        }
        if (headEnd > opt.maxHeadBytes) {
            refuse(fd, 431, "Request Header Fields Too Large");
            return;
        }
        first = false;
        auto head = ParseRequestHead(std::string_view(buf).substr(0, headEnd));
        if (!head) {
            refuse(fd, 400, "Bad Request");
            return;
        }
        buf.erase(0, headEnd);

        if (head->method != "CONNECT") {
            bool close_ = head->close || head->chunked;  // a chunked body is not skipped: end the connection
            if (!close_ && head->contentLength) {
                size_t left = *head->contentLength;
                size_t take = left < buf.size() ? left : buf.size();
                buf.erase(0, take);
                left -= take;
                while (left > 0) {
                    ssize_t r = recv(fd, rd.data(), left < rd.size() ? left : rd.size(), 0);
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) {
                        close(fd);
                        return;
                    }
                    left -= static_cast<size_t>(r);
                }
            }
            if (!sendText(fd, plainResponse(405, "Method Not Allowed", "CONNECT required\n", close_)) || close_) {
                close(fd);
                return;
            }
            continue;
        }

        // The request's context ends when the client goes away during the dial.
        auto ctx = netstack::Context::WithCancel(netstack::Context::Background());
        int wake = eventfd(0, EFD_CLOEXEC);
        // Without a watcher (no descriptor to wake it, or no thread) the dial still ends, by the
        // stack's connect time-out.
        std::optional<std::thread> watch;
        if (wake >= 0)
            watch = tryThread([&] {
                pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
                for (;;) {
                    int r = poll(p, 2, -1);
                    if (r < 0 && errno == EINTR) continue;
                    if (r < 0 || (p[1].revents & POLLIN)) return;
                    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                        ctx->Cancel();
                        return;
                    }
                }
            });
        std::unique_ptr<netstack::Conn> tunnel;
        auto st = dial(ctx, "tcp", head->target, tunnel);
        if (watch) {
            uint64_t one = 1;
            [[maybe_unused]] auto w = write(wake, &one, sizeof one);
            watch->join();
        }
        if (wake >= 0) close(wake);
        if (st) {
            if (!sendText(fd, plainResponse(502, "Bad Gateway", "tunnel connection unavailable\n", head->close)) ||
                head->close) {
                close(fd);
                return;
            }
            continue;
        }
        if (!sendText(fd, "HTTP/1.1 200 Connection Established\r\n\r\n")) {
            tunnel->Close();
            close(fd);
            return;
        }
        std::vector<char>().swap(rd);  // the head buffer is not needed while relaying
        relay(fd, std::move(tunnel), std::move(buf));
        return;
    }
}

std::string Serve(int listenFd, DialFunc dial, ProxyOptions opt) {
    auto shared = std::make_shared<DialFunc>(std::move(dial));
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
                errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return std::string("accept: ") + std::strerror(errno);
        }
        if (auto conn = tryThread([fd, shared, opt] { ServeConn(fd, *shared, opt); })) {
            conn->detach();
        } else {
            // No thread for the connection: it is refused, and accepting waits a moment as when
            // descriptors run out.
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace kovex::labproxy
