// What the varda-client test harnesses share: a profile record for an id, kind and port,
// the base of a run's event loop on a few threads with its cancellation, and a listener.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "router.h"
#include "run_context.h"

namespace vc::harness {

inline profile makeProfile(std::string id, std::string kind, int64_t port = 23400) {
    profile p;
    p.ID = std::move(id);
    p.Kind = std::move(kind);
    p.Port = port;
    return p;
}

// A run's loop on `threads` threads; cancelled, released and joined when it goes. The
// harnesses add how they wait for work on it.
class LoopBase {
public:
    explicit LoopBase(int threads) : work_(asio::make_work_guard(io)), ctx{io, cancel} {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~LoopBase() {
        cancel.cancel();
        work_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    LoopBase(const LoopBase&) = delete;
    LoopBase& operator=(const LoopBase&) = delete;

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;

public:
    Cancellation cancel;
    RunContext ctx;

private:
    std::vector<std::thread> threads_;
};

// A loopback listener on a free port. Its strand serialises the accept loop
// the test runs on it with its close, whichever loop thread each runs on.
struct TestListener {
    explicit TestListener(asio::io_context& io, const std::string& addr = "127.0.0.1")
        : strand(asio::make_strand(io)), acceptor(strand) {
        asio::ip::tcp::endpoint ep(asio::ip::make_address(addr), 0);
        acceptor.open(ep.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
    }
    void close() {
        std::promise<void> done;
        asio::post(strand, [&] {
            std::error_code ec;
            acceptor.close(ec);
            done.set_value();
        });
        done.get_future().wait();
    }
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::tcp::acceptor acceptor;
    uint16_t port = 0;
};

}  // namespace vc::harness
