// Server bytes of a DNS-over-HTTPS connection after a completed handshake: the first
// input byte picks the session the server's ALPN would give (HTTP/2 or HTTP/1.1), the
// rest is fed to Http1Or2Connection's read callback in chunks whose sizes come from the
// input, with reply waiters on the first streams, so that the session parsers, the
// stream handlers, reply assembly and the body cap all see arbitrary server output.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/upstream/doh_upstream.h"

namespace {

struct World {
    hc::dns::EventLoopPtr loop = hc::dns::EventLoop::create();
    std::unique_ptr<hc::dns::SocketFactory> sockets;
    std::unique_ptr<hc::dns::UpstreamFactoryConfig> config;
    World() {
        loop->start();
        sockets = std::make_unique<hc::dns::SocketFactory>(hc::dns::SocketFactory::Parameters{.loop = *loop});
        config = std::make_unique<hc::dns::UpstreamFactoryConfig>(hc::dns::UpstreamFactoryConfig{
            .loop = *loop, .socket_factory = sockets.get(), .timeout = std::chrono::milliseconds(1000)});
    }
};

World& world() {
    static World* w = new World;
    return *w;
}

}  // namespace

namespace {

int one_input(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    World& w = world();
    hc::dns::UpstreamOptions options;
    options.address = "https://127.0.0.1/dns-query";
    auto upstream = std::make_shared<hc::dns::DohUpstream>(options, *w.config, std::vector<hc::dns::CertFingerprint>{});
    {
        hc::dns::Http1Or2Connection connection{upstream.get()};
        const bool h2 = (data[0] & 1) != 0;
        if (connection.make_session(h2 ? std::optional<std::string>{"h2"} : std::nullopt) != nullptr) {
            return 0;
        }
        for (uint64_t stream : h2 ? std::vector<uint64_t>{1, 3, 5} : std::vector<uint64_t>{1, 2, 3}) {
            upstream->reply_waiters().emplace(stream, std::make_unique<hc::dns::DohUpstream::ReplyWaiter>(stream));
        }
        size_t pos = 1;
        while (pos < size) {
            const size_t chunk = std::min<size_t>(size - pos, 1 + data[pos] % 251);
            if (!hc::dns::Http1Or2Connection::on_socket_read(&connection, hc::Uint8View{data + pos, chunk})) {
                break;
            }
            pos += chunk;
        }
        for (auto& [stream, waiter] : upstream->reply_waiters()) {
            if (waiter->body.size() > hc::dns::DohUpstream::kMaxBodySize) {
                std::abort();
            }
        }
        upstream->reply_waiters().clear();
    }
    return 0;
}

}  // namespace

// Everything of an upstream runs on its loop thread; so does each input here, and the
// tasks it posts run after it on that thread.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return world().loop->async<int>(std::function<int()>([data, size] { return one_input(data, size); })).get();
}
