#include "relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "process.h"

namespace vc {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Released buffers kept for the next ones (1 MiB): a burst of sessions copying at once takes as
// many as it needs, but afterwards no more than these stay with the process.
constexpr std::size_t kPoolCap = 16;
// Each pooled pipe keeps two descriptors open, so only a few are kept.
constexpr std::size_t kPipePoolCap = 32;

// Copy buffers are taken only while data flows, so an idle session costs no
// buffer; released ones are kept for the next burst.
class BufferPool {
public:
    std::unique_ptr<char[]> get() {
        inUse_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(mu_);
        if (free_.empty()) return std::make_unique<char[]>(kBufferSize);
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void put(std::unique_ptr<char[]> b) {
        if (!b) return;
        inUse_.fetch_sub(1, std::memory_order_relaxed);
        std::lock_guard lock(mu_);
        if (free_.size() < kPoolCap) free_.push_back(std::move(b));
    }
    std::size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }
    std::size_t pooled() {
        std::lock_guard lock(mu_);
        return free_.size();
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<char[]>> free_;
    std::atomic<std::size_t> inUse_{0};
};

BufferPool& pool() {
    static BufferPool* p = new BufferPool;  // outlives every relay, also at exit
    return *p;
}

struct Held {
    std::unique_ptr<char[]> buf;
    ~Held() { pool().put(std::move(buf)); }
};

// Kernel pipes for moving bytes socket to socket without copying them
// through this process (splice). Like the buffers they are held only while
// data flows; a pipe goes back to the pool only when it is empty.
struct Pipe {
    int r = -1, w = -1;
};

class PipePool {
public:
    bool get(Pipe& p) {
        {
            std::lock_guard lock(mu_);
            if (!free_.empty()) {
                p = free_.back();
                free_.pop_back();
                inUse_.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kBufferSize * 4));
        p = {fds[0], fds[1]};
        inUse_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    void put(Pipe& p) {
        if (p.r < 0) return;
        inUse_.fetch_sub(1, std::memory_order_relaxed);
        std::lock_guard lock(mu_);
        if (free_.size() < kPipePoolCap) {
            free_.push_back(p);
        } else {
            ::close(p.r);
            ::close(p.w);
        }
        p = {};
    }
    // For a pipe that may still hold bytes of a connection that is gone.
    void discard(Pipe& p) {
        if (p.r < 0) return;
        inUse_.fetch_sub(1, std::memory_order_relaxed);
        ::close(p.r);
        ::close(p.w);
        p = {};
    }
    std::size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }
    std::size_t pooled() {
        std::lock_guard lock(mu_);
        return free_.size();
    }

private:
    std::mutex mu_;
    std::vector<Pipe> free_;
    std::atomic<std::size_t> inUse_{0};
};

PipePool& pipes() {
    static PipePool* p = new PipePool;
    return *p;
}

std::atomic<bool> useSplice{true};

struct HeldPipe {
    Pipe p;
    bool dirty = false;  // holds bytes not yet sent
    ~HeldPipe() {
        if (dirty)
            pipes().discard(p);
        else
            pipes().put(p);
    }
};

enum class SpliceResult { done, unsupported };

// Moves src to dst through a pipe. Returns `unsupported` when the kernel
// refuses splice between these descriptors before any byte has moved.
asio::awaitable<SpliceResult> spliceCopy(asio::ip::tcp::socket& in, asio::ip::tcp::socket& out, const bool& stopped) {
    // splice has no MSG_NOSIGNAL: a reset peer would raise SIGPIPE.
    ignoreSigpipeOnce();
    std::error_code ec;
    in.non_blocking(true, ec);
    if (!ec) out.non_blocking(true, ec);
    if (ec) co_return SpliceResult::done;
    HeldPipe held;
    bool moved = false;
    for (;;) {
        if (stopped) co_return SpliceResult::done;
        if (held.p.r < 0) {
            co_await in.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || stopped) co_return SpliceResult::done;
            // No descriptor for a pipe now: nothing is in flight, so the
            // copy goes on through a buffer.
            if (!pipes().get(held.p)) co_return SpliceResult::unsupported;
        }
        ssize_t n = ::splice(in.native_handle(), nullptr, held.p.w, nullptr, kBufferSize * 4,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pipes().put(held.p);  // empty: every byte taken in was sent
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS) && !moved) co_return SpliceResult::unsupported;
        if (n <= 0) co_return SpliceResult::done;  // end of stream or error
        moved = true;
        held.dirty = true;
        while (n > 0) {
            ssize_t m = ::splice(held.p.r, nullptr, out.native_handle(), nullptr, static_cast<std::size_t>(n),
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (m > 0) {
                n -= m;
                continue;
            }
            if (m < 0 && errno == EINTR) continue;
            if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                co_await out.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
                if (ec || stopped) co_return SpliceResult::done;
                continue;
            }
            co_return SpliceResult::done;  // the peer is gone; the pipe is discarded
        }
        held.dirty = false;
    }
}

// Copies src to dst until src's end of stream, an error, or `stopped`.
asio::awaitable<void> copy(bufferedConn& src, bufferedConn& dst, const bool& stopped) {
    std::error_code ec;
    if (!src.readAhead().empty()) {
        std::string first = src.readAhead();
        src.setReadAhead({});
        co_await asio::async_write(dst.socket(), asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
    if (useSplice.load(std::memory_order_relaxed) &&
        co_await spliceCopy(src.socket(), dst.socket(), stopped) == SpliceResult::done)
        co_return;
    auto& in = src.socket();
    in.non_blocking(true, ec);
    if (ec) co_return;
    Held held;
    for (;;) {
        if (stopped) co_return;
        if (!held.buf) {
            co_await in.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || stopped) co_return;
            held.buf = pool().get();
        }
        std::size_t n = in.read_some(asio::buffer(held.buf.get(), kBufferSize), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Drained: give the buffer back while the connection is idle.
            pool().put(std::move(held.buf));
            continue;
        }
        if (ec || n == 0) co_return;  // end of stream or error
        co_await asio::async_write(dst.socket(), asio::buffer(held.buf.get(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

}  // namespace

std::size_t relayBuffersInUse() {
    return pool().inUse();
}
std::size_t relayBufferBytesPooled() {
    return pool().pooled() * kBufferSize;
}
std::size_t relayPipesInUse() {
    return pipes().inUse();
}
std::size_t relayPipesPooled() {
    return pipes().pooled();
}
std::size_t relayPipePoolCap() {
    return kPipePoolCap;
}
void relayUseSplice(bool on) {
    useSplice.store(on, std::memory_order_relaxed);
}

asio::awaitable<void> relay(bufferedConn& client, bufferedConn& upstream, bool halfCloseUpstream) {
    auto exec = co_await asio::this_coro::executor;
    bool stopped = false;
    bool clientDone = false;
    asio::steady_timer signal(exec, asio::steady_timer::time_point::max());

    asio::co_spawn(
        exec,
        [&]() -> asio::awaitable<void> {
            co_await copy(client, upstream, stopped);
            if (halfCloseUpstream && !stopped) {
                std::error_code ignored;
                upstream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
            }
            clientDone = true;
            signal.cancel();
        },
        asio::detached);

    co_await copy(upstream, client, stopped);

    // The upstream is finished: end the other direction too.
    stopped = true;
    std::error_code ignored;
    client.socket().cancel(ignored);
    upstream.socket().cancel(ignored);
    while (!clientDone) {
        std::error_code ec;
        co_await signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace vc
