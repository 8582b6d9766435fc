// A listener's TCP connection fed arbitrary bytes in arbitrary read splits: each
// split length is one input byte, followed by that many stream bytes. Every framed
// message must reach the handler whole, whatever the splits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "keelway/dns/proxy/dns_proxy_listener.h"

namespace {

// Echoes a message now and then, so that writes are queued as well.
hc::coro::Task<hc::Uint8Vector> answer(hc::Uint8Vector request) {
    if (!request.empty() && (request[0] & 1)) {
        co_return request;
    }
    co_return hc::Uint8Vector{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    bool persistent = data[0] & 1;
    hc::dns::EventLoopPtr loop = hc::dns::EventLoop::create();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    size_t framed_bytes = 0;
    {
        auto connection = std::make_unique<hc::dns::TcpDnsConnection>(1);
        uv_tcp_init(loop->handle(), connection->socket());
        uv_tcp_open(connection->socket(), fds[0]);
        bool closed = false;
        connection->start(
            loop.get(),
            [&framed_bytes](hc::Uint8View request, const hc::dns::DnsMessageInfo*) {
                framed_bytes += request.size() + 2;
                return answer(hc::Uint8Vector(request.begin(), request.end()));
            },
            persistent, hc::Millis{1000}, [&closed](uint64_t) { closed = true; });
        size_t fed = 0;
        size_t i = 1;
        while (i < size && !closed) {
            size_t split = data[i++];
            size_t n = split < size - i ? split : size - i;
            connection->on_data({data + i, n});
            fed += n;
            i += n;
        }
        if (framed_bytes > fed) {
            __builtin_trap();
        }
    }
    // The handles close on the loop; a later loop turn frees them.
    uv_run(loop->handle(), UV_RUN_NOWAIT);
    ::close(fds[1]);
    return 0;
}
