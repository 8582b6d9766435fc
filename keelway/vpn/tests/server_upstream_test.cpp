#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/vpn/server_upstream.h"
#include "idle_upstream.h"

namespace hc {
namespace {

// The smallest upstream: it records the closes that the base half-close makes.
class RecordingUpstream : public test::IdleUpstream {
public:
    using IdleUpstream::IdleUpstream;
    bool open_session(std::optional<std::chrono::milliseconds>) override { return true; }
    void close_connection(uint64_t id, bool graceful, bool async) override {
        closes.push_back({id, graceful, async});
        raise(SERVER_EVENT_CONNECTION_CLOSED, &id);
    }

    struct Close {
        uint64_t id;
        bool graceful;
        bool async;
    };
    std::vector<Close> closes;
};

struct Sink {
    std::vector<std::pair<ServerEvent, uint64_t>> events;
    static void handle(void* arg, ServerEvent what, void* data) {
        static_cast<Sink*>(arg)->events.emplace_back(what, *static_cast<uint64_t*>(data));
    }
};

TEST(ServerUpstream, BaseFieldsAndSecondInitRedirectsEvents) {
    RecordingUpstream upstream(42, VpnUpstreamProtocolConfig{1, 4});
    EXPECT_EQ(upstream.id(), 42);
    EXPECT_EQ(upstream.ip_availability(), ~0u);
    EXPECT_EQ(upstream.protocol_config(), (VpnUpstreamProtocolConfig{1, 4}));
    EXPECT_EQ(upstream.vpn(), nullptr);
    EXPECT_EQ(upstream.get_key_exchange_group(), 0);

    Sink first;
    Sink second;
    EXPECT_TRUE(upstream.init(nullptr, {&Sink::handle, &first}));
    upstream.close_connection(1, true, false);
    EXPECT_TRUE(upstream.init(nullptr, {&Sink::handle, &second}));
    upstream.close_connection(2, true, false);
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0].second, 1u);
    ASSERT_EQ(second.events.size(), 1u);
    EXPECT_EQ(second.events[0].second, 2u);

    RecordingUpstream bypass(7);
    EXPECT_FALSE(bypass.protocol_config().has_value());
    bypass.set_ip_availability(IPV4_AVAILABLE);
    EXPECT_EQ(bypass.ip_availability(), uint32_t(IPV4_AVAILABLE));
}

TEST(ServerUpstream, BaseHalfCloseIsAGracefulAsyncClose) {
    RecordingUpstream upstream(1);
    upstream.shutdown_send(5);
    ASSERT_EQ(upstream.closes.size(), 1u);
    EXPECT_EQ(upstream.closes[0].id, 5u);
    EXPECT_TRUE(upstream.closes[0].graceful);
    EXPECT_TRUE(upstream.closes[0].async);
}

TEST(ServerUpstream, TunnelAddressPairsHashAndCompare) {
    TunnelAddressPair a{SocketAddress("10.0.0.1", 5000), SocketAddress("192.0.2.1", 443)};
    TunnelAddressPair b{SocketAddress("10.0.0.1", 5000), NamePort{"example.org", 443}};
    TunnelAddressPair c{SocketAddress("10.0.0.1", 5000), NamePort{"example.org", 80}};
    std::unordered_set<TunnelAddressPair> set{a, b, c};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(TunnelAddressPair{SocketAddress("10.0.0.1", 5000), NamePort{"example.org", 443}}));
    EXPECT_FALSE(set.contains(TunnelAddressPair{SocketAddress("10.0.0.2", 5000), NamePort{"example.org", 443}}));
    EXPECT_EQ(tunnel_address_to_string(b.dst), "example.org:443");
    EXPECT_EQ(fmt::format("{}", a.dst), "192.0.2.1:443");
}

}  // namespace
}  // namespace hc
