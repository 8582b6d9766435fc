/*
 * Pins down the contract between the engine and a client-side listener, together with the plain
 * values that travel along it: settings, id counters, enumerations, errors and ICMP records. No
 * real traffic is involved. A recording listener is given an engine and a handler by init, raises
 * events by hand, and the handler receives them with its own argument. Calls in the other
 * direction go through the base class and are kept as strings for the test to compare.
 */
#include "keelway/net/client_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keelway/net/vpn_client.h"
#include "keelway/net/vpn_error.h"

namespace hc {
namespace {

// Zero is replaced while the settings are stored: 7 * 24 * 3600 * 1000 ms = 604'800'000. A value
// of 1500 is kept as it is, even though the same client was given zero before.
TEST(VpnClient, ListenerTimeoutOfZeroMeansSevenDays) {
    VpnClient client;
    client.set_listener_settings({std::chrono::milliseconds(0)});
    EXPECT_EQ(client.listener_settings.timeout.count(), 604'800'000);
    client.set_listener_settings({std::chrono::milliseconds(1500)});
    EXPECT_EQ(client.listener_settings.timeout.count(), 1500);
}

TEST(VpnClient, IdCountersStartAtOneAndAdvanceByStep) {
    VpnClient client;
    EXPECT_EQ(client.listener_client_id.step, 1u);
    EXPECT_EQ(client.listener_client_id.next, 1u);
    EXPECT_EQ(client.server_connection_id.next, 1u);
    EXPECT_EQ(client.listener_client_id.take(), 1u);
    EXPECT_EQ(client.listener_client_id.take(), 2u);
    EXPECT_EQ(client.server_connection_id.take(), 1u);  // a counter of its own
    // The step comes first, then the next id. take() returns the current value and advances
    // afterwards: 10 is handed out and 10 + 4 = 14 is left.
    ConnectionIdCounter wide{4, 10};
    EXPECT_EQ(wide.take(), 10u);
    EXPECT_EQ(wide.next, 14u);
}

// A listener that only records what the engine asks of it.
class RecordingListener : public ClientListener {
public:
    void deinit() override { calls.push_back("deinit"); }
    // The result is recorded by its enumerator name, so the expected strings in the tests depend
    // on enum_name as well as on the call itself.
    void complete_connect_request(uint64_t id, ClientConnectResult r) override {
        calls.push_back("complete " + std::to_string(id) + " " + std::string(enum_name(r)));
    }
    void close_connection(uint64_t id, bool, bool) override { calls.push_back("close " + std::to_string(id)); }
    void close_connection_unreachable(uint64_t) override {}
    ssize_t send(uint64_t, const uint8_t*, size_t length) override { return ssize_t(length); }
    void consume(uint64_t, size_t) override {}
    TcpFlowCtrlInfo flow_control_info(uint64_t) override { return {}; }
    void turn_read(uint64_t, bool) override {}
    int process_client_packets(ClientPackets) override { return -1; }
    void handle_icmp_echo_reply(const IcmpEchoReply&) override {}

    // Raises a connect request and then a read shutdown for the same id. Both payloads are locals
    // of this method, so a handler has to copy what it needs before raise returns.
    void announce(uint64_t id) {
        SocketAddress src{"127.0.0.1:1000"};
        TunnelAddress dst{NamePort{"example.org", 443}};
        ClientConnectRequestEvent event{id, 6, &src, &dst, "app", false};
        raise(CLIENT_EVENT_CONNECT_REQUEST, &event);
        uint64_t shut = id;
        raise(CLIENT_EVENT_READ_SHUTDOWN, &shut);
    }
    VpnClient* engine() const { return engine_; }

    std::vector<std::string> calls;
};

TEST(ClientListener, InitKeepsEngineAndHandlerAndEventsReachIt) {
    struct Seen {
        std::vector<std::pair<ClientEvent, uint64_t>> events;
    } seen;
    VpnClient client;
    RecordingListener listener;
    // The lambda captures nothing and reaches the list through arg, which is the second member of
    // the handler.
    ClientHandler handler{[](void* arg, ClientEvent what, void* data) {
                              // The type behind data depends on the event: a connect request
                              // carries a whole structure, while the read shutdown carries a bare
                              // id. The event has to be checked before the cast.
                              uint64_t id = what == CLIENT_EVENT_CONNECT_REQUEST
                                                ? static_cast<ClientConnectRequestEvent*>(data)->id
                                                : *static_cast<uint64_t*>(data);
                              static_cast<Seen*>(arg)->events.emplace_back(what, id);
                          },
                          &seen};
    ASSERT_EQ(listener.init(&client, handler), ClientListener::InitResult_SUCCESS);
    EXPECT_EQ(listener.engine(), &client);
    // The client is new, so its counter hands out 1, which is the id expected in both events.
    listener.announce(client.listener_client_id.take());
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0], std::make_pair(CLIENT_EVENT_CONNECT_REQUEST, uint64_t(1)));
    EXPECT_EQ(seen.events[1], std::make_pair(CLIENT_EVENT_READ_SHUTDOWN, uint64_t(1)));
    // The engine knows a listener by its base type, so the answer is sent that way and has to
    // arrive in the override.
    ClientListener* base = &listener;
    base->complete_connect_request(1, CCR_UNREACH);
    EXPECT_EQ(listener.calls.back(), "complete 1 CCR_UNREACH");
}

TEST(ClientListener, EnumerationValuesAndNames) {
    struct Case {
        int value;
        std::string_view name;
    };
    const Case events[] = {{CLIENT_EVENT_CONNECT_REQUEST, "CLIENT_EVENT_CONNECT_REQUEST"},
                           {CLIENT_EVENT_CONNECTION_ACCEPTED, "CLIENT_EVENT_CONNECTION_ACCEPTED"},
                           {CLIENT_EVENT_CONNECTION_CLOSED, "CLIENT_EVENT_CONNECTION_CLOSED"},
                           {CLIENT_EVENT_READ, "CLIENT_EVENT_READ"},
                           {CLIENT_EVENT_DATA_SENT, "CLIENT_EVENT_DATA_SENT"},
                           {CLIENT_EVENT_OUTPUT, "CLIENT_EVENT_OUTPUT"},
                           {CLIENT_EVENT_ICMP_ECHO_REQUEST, "CLIENT_EVENT_ICMP_ECHO_REQUEST"},
                           {CLIENT_EVENT_READ_SHUTDOWN, "CLIENT_EVENT_READ_SHUTDOWN"}};
    // The row index is the expected number. Reordering the enumeration or inserting an enumerator
    // in the middle fails here, while one appended at the end needs a row of its own to be
    // covered.
    for (size_t i = 0; i < std::size(events); ++i) {
        EXPECT_EQ(events[i].value, int(i));
        EXPECT_EQ(enum_name(ClientEvent(events[i].value)), events[i].name);
    }
    EXPECT_EQ(int(CCR_PASS), 0);
    EXPECT_EQ(int(CCR_DROP), 1);
    EXPECT_EQ(int(CCR_REJECT), 2);
    EXPECT_EQ(int(CCR_UNREACH), 3);
}

TEST(VpnError, CodeTable) {
    const std::pair<VpnErrorCode, std::string_view> table[] = {
        {VPN_EC_NOERROR, "VPN_EC_NOERROR"},
        {VPN_EC_ERROR, "VPN_EC_ERROR"},
        {VPN_EC_INVALID_SETTINGS, "VPN_EC_INVALID_SETTINGS"},
        {VPN_EC_ADDR_IN_USE, "VPN_EC_ADDR_IN_USE"},
        {VPN_EC_INVALID_STATE, "VPN_EC_INVALID_STATE"},
        {VPN_EC_AUTH_REQUIRED, "VPN_EC_AUTH_REQUIRED"},
        {VPN_EC_LOCATION_UNAVAILABLE, "VPN_EC_LOCATION_UNAVAILABLE"},
        {VPN_EC_CERTIFICATE_VERIFICATION_FAILED, "VPN_EC_CERTIFICATE_VERIFICATION_FAILED"},
        {VPN_EC_CERTIFICATE_NOT_YET_VALID, "VPN_EC_CERTIFICATE_NOT_YET_VALID"},
        {VPN_EC_EVENT_LOOP_FAILURE, "VPN_EC_EVENT_LOOP_FAILURE"},
        {VPN_EC_INITIAL_CONNECT_FAILED, "VPN_EC_INITIAL_CONNECT_FAILED"},
        {VPN_EC_FATAL_CONNECTIVITY_ERROR, "VPN_EC_FATAL_CONNECTIVITY_ERROR"},
    };
    // Same scheme as for the events: rows 0 to 11 fix both the number and the name of each listed
    // code.
    for (size_t i = 0; i < std::size(table); ++i) {
        EXPECT_EQ(int(table[i].first), int(i));
        EXPECT_EQ(enum_name(table[i].first), table[i].second);
    }
    // A default-constructed error means success and has a null text, so code that prints the text
    // must check for null first.
    VpnError ok;
    EXPECT_EQ(ok.code, VPN_EC_NOERROR);
    EXPECT_EQ(ok.text, nullptr);
    // Here the code is the raw errno value and not a VpnErrorCode, so the same number can mean
    // different things depending on where the error was made. The text is glibc's untranslated
    // description, which keeps the comparison independent of the locale.
    VpnError refused = make_vpn_error_from_errno(ECONNREFUSED);
    EXPECT_EQ(refused.code, ECONNREFUSED);
    EXPECT_STREQ(refused.text, "Connection refused");
}

TEST(IcmpRecords, TextFormsAndKeys) {
    IcmpEchoRequest request{SocketAddress{"2001:db8::1", 0}, 7, 9, 64, 84};
    EXPECT_EQ(fmt::format("{}", request), "peer=[2001:db8::1], id=7, seqno=9, ttl=64, data_size=84");
    IcmpEchoReply reply{SocketAddress{"192.0.2.1", 0}, 7, 9, 11, 0};
    EXPECT_EQ(fmt::format("{}", reply), "peer=192.0.2.1, id=7, seqno=9, type=11, code=0");
    // The peers differ, yet the keys are equal: a request and its reply are paired by identifier 7
    // and sequence number 9, without the address.
    EXPECT_EQ(request.key(), reply.key());
    IcmpEchoReply later{SocketAddress{}, 7, 10, 0, 0};
    IcmpEchoReply other_id{SocketAddress{}, 8, 1, 0, 0};
    // The identifier is compared before the sequence number: (7, 9) < (7, 10) < (8, 1).
    EXPECT_TRUE(reply < later);
    EXPECT_TRUE(later < other_id);
}

}  // namespace
}  // namespace hc
