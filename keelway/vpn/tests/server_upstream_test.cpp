#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/logger.h"
#include "keelway/vpn/connect_stream_table.h"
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

// The table keeps its last lookups: whatever changes the connections (an erase, a new
// record under the same id or stream, a clear, the client side closing the connection in
// the middle of a delivery) is seen by the next lookup as by a fresh search.
TEST(ConnectStreamTable, LookupsFollowEveryChange) {
    struct Record : ConnectStream<uint32_t> {
        int tag = 0;
    };
    struct Case {
        const char* name;
        void (*change)(ConnectStreamTable<Record>& table);
        bool one_found;
        std::optional<uint64_t> stream_1;  // the connection stream 1 leads to
        std::optional<uint64_t> stream_3;
    };
    const Case cases[] = {
        {"nothing changed", [](ConnectStreamTable<Record>&) {}, true, 1, std::nullopt},
        {"erased", [](ConnectStreamTable<Record>& t) { t.erase(1); }, false, std::nullopt, std::nullopt},
        {"erased and added on another stream",
         [](ConnectStreamTable<Record>& t) {
             t.erase(1);
             t.add(1, 3).tag = 7;
         },
         true, std::nullopt, 1},
        {"its stream given to another connection", [](ConnectStreamTable<Record>& t) { t.add(2, 1); }, true, 2,
         std::nullopt},
        {"cleared", [](ConnectStreamTable<Record>& t) { t.clear(); }, false, std::nullopt, std::nullopt},
    };
    const Logger log{"CONNECT_STREAM_TABLE_TEST"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::IdleUpstream owner(1);
        ConnectStreamTable<Record> table(owner, log);
        table.add(1, 1).tag = 5;
        // Looked up once, so that the answers are the kept ones.
        ASSERT_NE(table.find(1), nullptr);
        ASSERT_EQ(table.connection_of(1), std::optional<uint64_t>(1));
        c.change(table);
        Record* found = table.find(1);
        EXPECT_EQ(found != nullptr, c.one_found);
        if (found != nullptr) {
            EXPECT_EQ(found, &table.at(1));
            EXPECT_EQ(found->tag, c.stream_3.has_value() ? 7 : 5);
        }
        EXPECT_EQ(table.connection_of(1), c.stream_1);
        EXPECT_EQ(table.connection_of(3), c.stream_3);
    }

    // The client side closes the connection while taking a delivery.
    test::IdleUpstream owner(1);
    ConnectStreamTable<Record> table(owner, log);
    struct Closer {
        ConnectStreamTable<Record>* table;
        static void handle(void* arg, ServerEvent what, void* data) {
            if (what == SERVER_EVENT_READ) {
                auto* read = static_cast<ServerReadEvent*>(data);
                static_cast<Closer*>(arg)->table->erase(read->id);
                read->result = int(read->length / 2);
            }
        }
    } closer{&table};
    ASSERT_TRUE(owner.init(nullptr, {&Closer::handle, &closer}));
    table.add(1, 1).flags |= Record::READ_ENABLED;
    ASSERT_NE(table.find(1), nullptr);
    const uint8_t bytes[10] = {};
    Delivery delivery = table.deliver(1, bytes, sizeof(bytes));
    EXPECT_EQ(delivery.outcome, DeliveryOutcome::GONE);
    EXPECT_EQ(delivery.taken, 5u);
    EXPECT_EQ(table.find(1), nullptr);
    EXPECT_EQ(table.connection_of(1), std::nullopt);
}

}  // namespace
}  // namespace hc
