// The forwarder's request path on arbitrary bytes: the first byte picks a few switches,
// the rest is split into the query and the bytes that a scripted upstream answers with.
// Whatever comes back must be empty or a message that parses.
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "keelway/common/logger.h"
#include "keelway/dns/common/ldns.h"
#include "keelway/dns/proxy/dns_forwarder.h"

using namespace hc;
using namespace hc::dns;

namespace {

// Answers every query with the bytes it was given (parsed as a message) or fails.
class ScriptedUpstream : public Upstream {
public:
    ScriptedUpstream(const UpstreamFactoryConfig& config)
        : Upstream(UpstreamOptions{.address = "127.0.0.1:9", .id = 1}, config) {}
    Error<InitError> init() override { return {}; }
    coro::Task<ExchangeResult> exchange(const ldns_pkt* /*request*/, const DnsMessageInfo* /*info*/) override {
        ldns_pkt* pkt = nullptr;
        if (reply.empty() || ldns_wire2pkt(&pkt, reply.data(), reply.size()) != LDNS_STATUS_OK) {
            co_return make_error(DE_DECODE_ERROR);
        }
        co_return ldns_pkt_ptr{pkt};
    }
    hc::Uint8Vector reply;
};

struct World {
    EventLoopPtr loop = EventLoop::create();
    DnsProxySettings settings;
    DnsProxyEvents events;
    std::shared_ptr<DnsFilterManager> manager = std::make_shared<DnsFilterManager>();
    DnsForwarder forwarder;
    std::shared_ptr<ScriptedUpstream> upstream;

    World() {
        hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
        settings.upstreams.push_back(UpstreamOptions{.address = "127.0.0.1:9", .id = 1});
        settings.cache_size = 16;
        settings.blocking_ttl = 60;
        settings.filter_params.filters.push_back(DnsFilter::FilterParams{
            .id = 1,
            .data = "||blocked.test^\n||rw.test^$dnsrewrite=1.2.3.4\n||cn.test^$dnsrewrite=target.test.\n"
                    "192.0.2.1 hosts.test\n||10.0.0.1^\n",
            .in_memory = true});
        manager->init(settings);
        loop->start();
        loop->async<int>(std::function<int()>([this] {
                forwarder.init(loop, settings, events, manager);
                upstream = std::make_shared<ScriptedUpstream>(
                    UpstreamFactoryConfig{.loop = *loop, .timeout = hc::Millis{1000}});
                forwarder.replace_upstreams({upstream}, {});
                return 0;
            }))
            .get();
    }
};

coro::Task<hc::Uint8Vector> ask(DnsForwarder* f, hc::Uint8Vector query, std::optional<DnsMessageInfo> info) {
    co_return co_await f->handle_message(query, info.has_value() ? &*info : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();  // NOLINT(cppcoreguidelines-owning-memory): lives for the process
    if (size < 2) {
        return 0;
    }
    uint8_t flags = data[0];
    size_t split = 1 + (size - 1) * data[1] / 256;
    hc::Uint8Vector query(data + 2, data + std::max<size_t>(2, split));
    hc::Uint8Vector reply(data + std::max<size_t>(2, split), data + size);
    std::optional<DnsMessageInfo> info;
    if (flags & 1) {
        info = DnsMessageInfo{.proto = (flags & 2) ? hc::utils::TP_TCP : hc::utils::TP_UDP,
                              .remove_ech = (flags & 4) != 0,
                              .transparent = (flags & 8) != 0};
    }
    world->loop
        ->async<int>(std::function<int()>([&] {
            world->upstream->reply = reply;
            return 0;
        }))
        .get();
    std::future<hc::Uint8Vector> answer = coro::to_future(*world->loop, ask(&world->forwarder, query, info));
    hc::Uint8Vector bytes = answer.get();
    if (!bytes.empty()) {
        ldns_pkt* pkt = nullptr;
        if (ldns_wire2pkt(&pkt, bytes.data(), bytes.size()) == LDNS_STATUS_OK) {
            ldns_pkt_free(pkt);
        } else if (bytes.size() != 12) {
            __builtin_trap();  // only the FORMERR header may be a bare header
        }
    }
    return 0;
}
