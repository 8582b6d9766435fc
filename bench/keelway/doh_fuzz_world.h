// What the DNS-over-HTTPS fuzz targets share: one DNS loop with sockets and an upstream
// configuration, made at the first input and kept for the process, a fresh upstream per
// input, and the entry that runs each input on that loop's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/upstream/doh_upstream.h"

namespace keelway_fuzz {

struct DohWorld {
    hc::dns::EventLoopPtr loop = hc::dns::EventLoop::create();
    std::unique_ptr<hc::dns::SocketFactory> sockets;
    std::unique_ptr<hc::dns::UpstreamFactoryConfig> config;
    DohWorld() {
        loop->start();
        sockets = std::make_unique<hc::dns::SocketFactory>(hc::dns::SocketFactory::Parameters{.loop = *loop});
        config = std::make_unique<hc::dns::UpstreamFactoryConfig>(hc::dns::UpstreamFactoryConfig{
            .loop = *loop, .socket_factory = sockets.get(), .timeout = std::chrono::milliseconds(1000)});
    }
};

inline DohWorld& doh_world() {
    static DohWorld* w = new DohWorld;
    return *w;
}

// An upstream for https://127.0.0.1/dns-query on the world's loop (call it there).
inline std::shared_ptr<hc::dns::DohUpstream> doh_upstream() {
    hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
    hc::dns::UpstreamOptions options;
    options.address = "https://127.0.0.1/dns-query";
    return std::make_shared<hc::dns::DohUpstream>(options, *doh_world().config,
                                                  std::vector<hc::dns::CertFingerprint>{});
}

// Everything of an upstream runs on its loop thread; so does each input here, and the
// tasks it posts run after it on that thread.
inline int run_on_doh_loop(int (*one_input)(const uint8_t*, size_t), const uint8_t* data, size_t size) {
    return doh_world()
        .loop->async<int>(std::function<int()>([one_input, data, size] { return one_input(data, size); }))
        .get();
}

}  // namespace keelway_fuzz
