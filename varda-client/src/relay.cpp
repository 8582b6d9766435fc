#include "relay.h"

#include <atomic>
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

namespace vc {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kPoolCap = 256;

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

// Copies src to dst until src's end of stream, an error, or `stopped`.
asio::awaitable<void> copy(bufferedConn& src, bufferedConn& dst, const bool& stopped) {
    std::error_code ec;
    if (!src.readAhead().empty()) {
        std::string first = src.readAhead();
        src.setReadAhead({});
        co_await asio::async_write(dst.socket(), asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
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
