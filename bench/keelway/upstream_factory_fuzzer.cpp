// Upstream creation on arbitrary address and pin texts: the first line is the address,
// every further line one pin. Only the factory and the kinds' init run (scheme table,
// pin decoding, stamp conversion, URL checks, bootstrapper set-up); nothing is sent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/common/logger.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/upstream/upstream_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
        hc::Logger::set_callback([](hc::LogLevel, std::string_view) {});
        return true;
    }();
    (void)quiet;
    // The loop is never started: init() only builds objects on it.
    static hc::dns::EventLoopPtr loop = hc::dns::EventLoop::create();
    static hc::dns::SocketFactory sockets{hc::dns::SocketFactory::Parameters{.loop = *loop}};

    std::string_view text{reinterpret_cast<const char*>(data), size};
    hc::dns::UpstreamOptions options;
    size_t end = text.find('\n');
    options.address = std::string{text.substr(0, end)};
    while (end != std::string_view::npos) {
        text.remove_prefix(end + 1);
        end = text.find('\n');
        options.fingerprints.emplace_back(text.substr(0, end));
    }
    options.bootstrap_servers = {"127.0.0.1:53"};
    hc::dns::UpstreamFactory factory{{.loop = *loop, .socket_factory = &sockets}};
    hc::dns::UpstreamFactory::CreateResult result = factory.create_upstream(options);
    if (result.has_error()) {
        (void)result.error()->str();
    }
    return 0;
}
