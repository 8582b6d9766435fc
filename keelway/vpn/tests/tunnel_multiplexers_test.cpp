// The UDP and ICMP multiplexers with a fake owner that implements the three stream
// hooks and records the events raised through its handler. Everything runs on the
// loop thread, where the multiplexers' tasks and timers run too.
#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "idle_upstream.h"
#include "keelway/common/text_utils.h"
#include "keelway/net/vpn_client.h"
#include "keelway/vpn/connect_request.h"
#include "keelway/vpn/icmp_multiplexer.h"
#include "keelway/vpn/udp_multiplexer.h"
#include "net_test_support.h"
#include "test_support.h"

namespace hc {
namespace {

// The owning upstream as the multiplexers see it: stream hooks and a handler (nothing
// else of an upstream is used by them).
class FakeOwner : public test::IdleUpstream {
public:
    // init gets the address of client_ and of this object, so it runs in the body, once client_ is
    // constructed, and the owner must stay at one address. The fixtures keep it behind a
    // unique_ptr.
    explicit FakeOwner(VpnEventLoop* loop) : IdleUpstream(1), client_(VpnClient::Parameters{loop}) {
        init(&client_, ServerHandler{&FakeOwner::on_event, this});
    }

    // The table carries a plain pointer to this owner, which each hook casts back through self().
    // A multiplexer holding it must therefore be destroyed before the owner.
    TunnelStreamHooks hooks() { return TunnelStreamHooks{this, &open_stream_hook, &send_hook, &consume_hook}; }

    std::vector<std::string> events;
    // One entry per stream opened, so its size shows whether flows shared a stream or a new one
    // was made.
    std::vector<std::string> streams;      // "id destination app"
    std::map<uint64_t, std::string> sent;  // bytes per stream
    std::map<uint64_t, std::vector<size_t>> consumed;
    // A key appears only when a payload is delivered. Tests use empty(), size() and count() to
    // prove that a flow got nothing, so look a flow up with operator[] only after such checks.
    std::map<uint64_t, std::string> payloads;  // SERVER_EVENT_READ bytes per flow
    std::vector<IcmpEchoReply> replies;
    bool refuse_streams = false;
    // What send_hook returns. With 0 the bytes are recorded in sent; with another value the hook
    // returns it and records nothing.
    int send_result = 0;
    uint64_t next_stream = 1;

private:
    static FakeOwner* self(void* owner) { return static_cast<FakeOwner*>(owner); }
    static std::optional<uint64_t> open_stream_hook(void* owner, const TunnelAddress& dst, std::string_view app) {
        auto* o = self(owner);
        // A refusal returns before next_stream moves, so it uses up no id: the first stream
        // accepted after a refusal is still 1.
        if (o->refuse_streams) {
            return std::nullopt;
        }
        uint64_t id = o->next_stream;
        // Ids run 1, 3, 5, odd like the streams an HTTP/2 client opens. A second stream in a test
        // is therefore expected as 3.
        o->next_stream += 2;
        o->streams.push_back(fmt::format("{} {} {}", id, tunnel_addr_to_str(dst), app));
        return id;
    }
    static int send_hook(void* owner, uint64_t stream, const uint8_t* data, size_t length) {
        auto* o = self(owner);
        if (o->send_result == 0) {
            o->sent[stream].append(reinterpret_cast<const char*>(data), length);
        }
        return o->send_result;
    }
    static void consume_hook(void* owner, uint64_t stream, size_t length) {
        self(owner)->consumed[stream].push_back(length);
    }
    // The type behind data depends on the event: a bare id for opened and closed, a struct for the
    // others handled here. Each case copies what it needs into strings or records, so no test
    // depends on the pointer after the callback.
    static void on_event(void* arg, ServerEvent what, void* data) {
        auto* o = self(arg);
        switch (what) {
            case SERVER_EVENT_CONNECTION_OPENED:
                o->events.push_back(fmt::format("opened {}", *static_cast<uint64_t*>(data)));
                break;
            case SERVER_EVENT_CONNECTION_CLOSED:
                o->events.push_back(fmt::format("closed {}", *static_cast<uint64_t*>(data)));
                break;
            case SERVER_EVENT_READ: {
                auto* e = static_cast<ServerReadEvent*>(data);
                o->payloads[e->id].append(reinterpret_cast<const char*>(e->data), e->length);
                o->events.push_back(fmt::format("read {} {}", e->id, e->length));
                break;
            }
            case SERVER_EVENT_DATA_SENT: {
                auto* e = static_cast<ServerDataSentEvent*>(data);
                o->events.push_back(fmt::format("sent {} {}", e->id, e->length));
                break;
            }
            case SERVER_EVENT_ERROR: {
                auto* e = static_cast<ServerError*>(data);
                o->events.push_back(fmt::format("error {} {} {}", e->id, e->error.code, e->error.text));
                break;
            }
            case SERVER_EVENT_ECHO_REPLY:
                // Replies are kept whole and apart from events, because the ICMP tests compare
                // their fields one by one.
                o->replies.push_back(*static_cast<IcmpEchoReply*>(data));
                break;
            default:
                // An event no test expects still leaves an entry, so it breaks the exact
                // comparisons of the event list instead of passing unnoticed.
                o->events.push_back(fmt::format("event {}", int(what)));
        }
    }

    VpnClient client_;
};

// Atomic because the test thread moves the clock while the sweep timer reads it on the loop
// thread. It is global and keeps its value from one test to the next.
std::atomic<int64_t> g_clock_offset_s{0};
// The base is taken once, at the first call, so this clock stands still until the offset changes.
// Real time spent in sleeps or on a slow machine brings no flow closer to its idle deadline.
std::chrono::steady_clock::time_point test_now() {
    static const auto base = std::chrono::steady_clock::now();
    return base + std::chrono::seconds(g_clock_offset_s.load());
}

// Returns a view, not a copy: the text must outlive its use. The string literals passed here do,
// and so do the strings held in owner_->sent while they are left unchanged.
Uint8View bytes(std::string_view s) {
    return utils::as_bytes(s);
}

const SocketAddress CLIENT4("127.0.0.1", 5000);
const SocketAddress REMOTE4("127.0.0.1", 53);

class UdpMultiplexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop_.run([this] {
            owner_ = std::make_unique<FakeOwner>(loop_.get());
            UdpMultiplexerTiming timing;
            timing.now = &test_now;
            // Sweeps run on a real 20 ms timer while the deadlines they check follow test_now.
            // Tests thus see a sweep soon after moving the clock. The idle timeout keeps its
            // default.
            timing.sweep_period = std::chrono::milliseconds(20);
            mux_ = std::make_unique<UdpMultiplexer>(*owner_, owner_->hooks(), timing);
        });
    }
    void TearDown() override {
        loop_.run([this] {
            // The multiplexer goes first because it refers to the owner and its hooks. Both go on
            // the loop thread, where a task or timer cannot be running at the same moment.
            mux_.reset();
            owner_.reset();
        });
    }
    // Runs fn on the loop, then lets the tasks it posted run.
    void on_loop(const std::function<void()>& fn) {
        loop_.run(fn);
        // The empty second run queues behind the tasks fn posted, such as the announcing of new
        // flows, so their events are in place when this returns.
        loop_.run([] {});
    }
    std::vector<std::string> events() {
        // Copies the list on the loop thread. The test thread would otherwise read the vector
        // while a sweep may be appending to it.
        return loop_.get<std::vector<std::string>>([this] { return owner_->events; });
    }
    void feed(const Uint8Vector& frame) {
        // The lambda refers to the caller's frame without copying it, so it has to finish before
        // run returns.
        loop_.run([&] { mux_->process_read_event(frame.data(), frame.size()); });
    }

    // Declared first and so destroyed last: the loop outlives the owner and the multiplexer that
    // use it.
    test::LoopThread loop_;
    std::unique_ptr<FakeOwner> owner_;
    std::unique_ptr<UdpMultiplexer> mux_;
};

TEST_F(UdpMultiplexerTest, OpenSendAndFramesByteExact) {
    // Longer than the one length byte of a request frame can express, so the name is cut to 255
    // bytes.
    std::string long_name(300, 'n');
    on_loop([&] {
        EXPECT_TRUE(mux_->open_connection(10, {CLIENT4, REMOTE4}, long_name));
        EXPECT_TRUE(mux_->open_connection(12, {SocketAddress("::1", 6000), SocketAddress("::1", 53)}, ""));
        EXPECT_EQ(mux_->stream_id(), 1U);
        EXPECT_EQ(mux_->connection_count(), 2U);
        // Not yet announced: the announce task runs later.
        EXPECT_TRUE(owner_->events.empty());
    });
    loop_.run([&] {
        // Two flows, one stream. The stream is opened under the fixed name _udp2, while a flow's
        // own app name travels in its request frames.
        EXPECT_EQ(owner_->streams, (std::vector<std::string>{"1 _udp2 _udp2"}));
        std::vector<std::string> sorted = owner_->events;
        // Sorted so that the check holds whichever flow is announced first.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"opened 10", "opened 12"}));
        owner_->events.clear();

        EXPECT_EQ(mux_->send(10, bytes("abc").data(), 3), 3);
        // Size of the request: 4 length bytes, two addresses of 16 + 2 bytes and 1 name length
        // byte make 41, then 255 name bytes and 3 of payload, 299 in all. The temporary frame
        // lives to the end of the full expression, long enough for the string to copy it.
        std::string expected(
            reinterpret_cast<const char*>(make_udp_request_frame(CLIENT4, REMOTE4, long_name, bytes("abc")).data()),
            41 + 255 + 3);
        EXPECT_EQ(owner_->sent[1], expected);
        EXPECT_EQ(static_cast<uint8_t>(owner_->sent[1][40]), 255);
        owner_->sent[1].clear();
        EXPECT_EQ(mux_->send(12, bytes("xy").data(), 2), 2);
        ASSERT_EQ(owner_->sent[1].size(), 43U);
        // The length field does not count its own 4 bytes: 36 for the addresses, 1 for the empty
        // name's length and 2 of payload give 39, hex 00000027. With those 4 bytes the frame is 43
        // long.
        EXPECT_EQ(utils::encode_to_hex(bytes(owner_->sent[1]).first(4)), fmt::format("{:08x}", 37 + 2));
        EXPECT_EQ(mux_->send(99, bytes("x").data(), 1), -1);
        owner_->send_result = -1;
        EXPECT_EQ(mux_->send(10, bytes("x").data(), 1), -1);
        // A failed send reports -1 but leaves the flow open; closing it is a separate decision.
        EXPECT_TRUE(mux_->contains(10));
        owner_->send_result = 0;

        mux_->report_sent();
        std::vector<std::string> sent = owner_->events;
        std::sort(sent.begin(), sent.end());
        // Totals are per flow and count payload only. The failed one-byte send on flow 10 is not
        // in its 3. Reporting also resets the totals, so the second call below raises nothing.
        EXPECT_EQ(sent, (std::vector<std::string>{"sent 10 3", "sent 12 2"}));
        owner_->events.clear();
        mux_->report_sent();
        EXPECT_TRUE(owner_->events.empty());
    });
}

TEST_F(UdpMultiplexerTest, RepliesReachTheirFlows) {
    on_loop([&] {
        ASSERT_TRUE(mux_->open_connection(10, {CLIENT4, REMOTE4}, "app"));
        ASSERT_TRUE(mux_->open_connection(12, {SocketAddress("::1", 6000), SocketAddress("::1", 53)}, "app"));
        ASSERT_TRUE(mux_->open_connection(14, {SocketAddress("::ffff:127.0.0.1", 7000), REMOTE4}, "app"));
    });
    // Reading is still off: the datagram is dropped, the stream credited anyway.
    Uint8Vector to10 = make_udp_reply_frame(REMOTE4, CLIENT4, bytes("early"));
    feed(to10);
    loop_.run([&] {
        EXPECT_TRUE(owner_->payloads.empty());
        EXPECT_EQ(owner_->consumed[1], (std::vector<size_t>{to10.size()}));
        mux_->set_read_enabled(10, true);
        mux_->set_read_enabled(12, true);
        mux_->set_read_enabled(14, true);
    });
    // 12 zero bytes and 127.0.0.1 match the IPv4 flow; ::1 stays IPv6; a mapped client
    // address matches its plain form; a head in three pieces parses like one.
    Uint8Vector reply = make_udp_reply_frame(REMOTE4, CLIENT4, bytes("hello"));
    // The client address starts at byte 22, after 4 length bytes and the 16 + 2 bytes of the
    // remote address and port.
    ASSERT_EQ(utils::encode_to_hex(Uint8View{reply}.subspan(22, 16)), "0000000000000000000000007f000001");
    loop_.run([&] {
        // The cuts at 10 and 30 both fall inside the 40-byte head; the last piece brings its final
        // 10 bytes and the payload. Delivery waits for the whole frame.
        mux_->process_read_event(reply.data(), 10);
        mux_->process_read_event(reply.data() + 10, 20);
        mux_->process_read_event(reply.data() + 30, reply.size() - 30);
    });
    feed(make_udp_reply_frame(SocketAddress("::1", 53), SocketAddress("::1", 6000), bytes("six")));
    feed(make_udp_reply_frame(REMOTE4, SocketAddress("127.0.0.1", 7000), bytes("mapped")));
    // From an address no flow talks to: dropped.
    feed(make_udp_reply_frame(SocketAddress("127.0.0.1", 54), CLIENT4, bytes("stranger")));
    loop_.run([&] {
        EXPECT_EQ(owner_->payloads[10], "hello");
        EXPECT_EQ(owner_->payloads[12], "six");
        EXPECT_EQ(owner_->payloads[14], "mapped");
        EXPECT_EQ(owner_->payloads.size(), 3U);
        // Credit follows the bytes of each read call, not the frames: the split reply counts as
        // 10, 20 and 15, and the dropped stranger datagram still counts its 48.
        EXPECT_EQ(owner_->consumed[1], (std::vector<size_t>{to10.size(), 10, 20, reply.size() - 30, 43, 46, 48}));
    });

    // The longest frame is delivered, one byte more is dropped and the reader goes on
    // with the byte behind the dropped head.
    Uint8Vector big = make_udp_reply_frame(REMOTE4, CLIENT4, Uint8Vector(UDP_FRAME_MAX_PAYLOAD, 'b'));
    feed(big);
    // The 5 bytes are the earlier "hello", as payloads accumulates per flow.
    loop_.run([&] { EXPECT_EQ(owner_->payloads[10].size(), 5 + UDP_FRAME_MAX_PAYLOAD); });
    Uint8Vector too_big = make_udp_reply_frame(REMOTE4, CLIENT4, {});
    // Only the length field is changed: 0x0001001c is 65,564, which less 36 address bytes claims a
    // payload of 65,528. No such payload follows; the next frame comes straight after the 40-byte
    // head.
    too_big[1] = 0x01;
    too_big[2] = 0x00;
    too_big[3] = 0x1c;  // 65,564
    Uint8Vector after = make_udp_reply_frame(REMOTE4, CLIENT4, bytes("!"));
    too_big.insert(too_big.end(), after.begin(), after.end());
    feed(too_big);
    loop_.run([&] { EXPECT_EQ(owner_->payloads[10].back(), '!'); });
}

TEST_F(UdpMultiplexerTest, RefusalsAndAnnouncing) {
    loop_.run([&] {
        // A destination given by name is refused: the frame has room for a numeric address only.
        EXPECT_FALSE(mux_->open_connection(1, {CLIENT4, NamePort{"example.org", 53}}, "app"));
        owner_->refuse_streams = true;
        EXPECT_FALSE(mux_->open_connection(2, {CLIENT4, REMOTE4}, "app"));
        EXPECT_FALSE(mux_->contains(2));
        owner_->refuse_streams = false;
        EXPECT_TRUE(mux_->open_connection(3, {CLIENT4, REMOTE4}, "app"));
        // An id in use is refused even for another destination.
        EXPECT_FALSE(mux_->open_connection(3, {CLIENT4, SocketAddress("127.0.0.1", 54)}, "app"));
        // Closed before its announce task ran: closed, never opened.
        mux_->close_connection(3, false);
        // Same address pair as flow 3, which is free again because the synchronous close removed
        // that flow at once.
        EXPECT_TRUE(mux_->open_connection(5, {CLIENT4, REMOTE4}, "app"));
        EXPECT_TRUE(mux_->open_connection(7, {CLIENT4, SocketAddress("127.0.0.1", 54)}, "app"));
    });
    loop_.run([&] {
        mux_->close_connection(5, true);
        // The async close waits for its task.
        EXPECT_TRUE(mux_->contains(5));
        // Closing an unknown id is harmless and raises no event, as the final list shows.
        mux_->close_connection(404, false);
    });
    loop_.run([] {});
    EXPECT_EQ(events(), (std::vector<std::string>{"closed 3", "opened 5", "opened 7", "closed 5"}));
}

TEST_F(UdpMultiplexerTest, IdleFlowsAreSwept) {
    // Reset before the flows open, since their deadlines are counted from the clock's current
    // value.
    g_clock_offset_s = 0;
    on_loop([&] {
        ASSERT_TRUE(mux_->open_connection(10, {CLIENT4, REMOTE4}, "app"));
        ASSERT_TRUE(mux_->open_connection(12, {CLIENT4, SocketAddress("127.0.0.1", 54)}, "app"));
        mux_->set_read_enabled(12, true);
    });
    g_clock_offset_s = 299;
    // The second flow keeps busy: its payload renews its deadline.
    feed(make_udp_reply_frame(SocketAddress("127.0.0.1", 54), CLIENT4, bytes("alive")));
    // A few sweeps pass before 300 s of silence: nothing is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(events(), (std::vector<std::string>{"opened 10", "opened 12", "read 12 5"}));
    // Flow 10 has been silent since 0, so it expires at 300. Flow 12 received data at 299, which
    // moves its deadline to 299 + 300 = 599.
    g_clock_offset_s = 300;
    ASSERT_TRUE(testsupport::wait_until([&] { return events().size() == 4; }));
    EXPECT_EQ(events().back(), "closed 10");
    g_clock_offset_s = 599;
    ASSERT_TRUE(testsupport::wait_until([&] { return events().size() == 5; }));
    EXPECT_EQ(events().back(), "closed 12");
    EXPECT_EQ(UdpMultiplexerTiming::DEFAULT_SWEEP_PERIOD, std::chrono::seconds(15));
    EXPECT_EQ(UdpMultiplexerTiming::DEFAULT_IDLE_TIMEOUT, std::chrono::seconds(300));
}

TEST_F(UdpMultiplexerTest, CloseReportsTheStreamsFate) {
    on_loop([&] {
        ASSERT_TRUE(mux_->open_connection(10, {CLIENT4, REMOTE4}, "app"));
        ASSERT_TRUE(mux_->open_connection(12, {CLIENT4, SocketAddress("127.0.0.1", 54)}, "app"));
    });
    loop_.run([&] {
        HttpHeaders refused;
        refused.status = 403;
        // The refusal is remembered until the stream closes. It then outranks the close code:
        // closing with 0 still gives each flow ECONNREFUSED, and the second response does not
        // alter that.
        mux_->handle_response(refused);
        HttpHeaders later;
        later.status = 500;
        mux_->handle_response(later);
        owner_->events.clear();
        mux_->close(VpnError{0, "NO_ERROR"});
        std::vector<std::string> sorted = owner_->events;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted,
                  (std::vector<std::string>{fmt::format("error 10 {} HTTP stream creation failed", ECONNREFUSED),
                                            fmt::format("error 12 {} HTTP stream creation failed", ECONNREFUSED)}));
        EXPECT_EQ(mux_->stream_id(), std::nullopt);
        EXPECT_EQ(mux_->connection_count(), 0U);
    });
    // The next flow opens a new stream, which inherits no refusal.
    on_loop([&] { ASSERT_TRUE(mux_->open_connection(14, {CLIENT4, REMOTE4}, "app")); });
    loop_.run([&] {
        EXPECT_EQ(owner_->streams, (std::vector<std::string>{"1 _udp2 _udp2", "3 _udp2 _udp2"}));
        owner_->events.clear();
        HttpHeaders ok;
        ok.status = 200;
        mux_->handle_response(ok);
        // After a 200 the close code decides: 0 ends the flow with a plain closed event, while the
        // nonzero code below reaches the flow as an error with its code and text.
        mux_->close(VpnError{0, nullptr});
        EXPECT_EQ(owner_->events, (std::vector<std::string>{"closed 14"}));
        ASSERT_TRUE(mux_->open_connection(16, {CLIENT4, REMOTE4}, "app"));
        owner_->events.clear();
        mux_->close(VpnError{ECONNREFUSED, "CANCEL"});
        EXPECT_EQ(owner_->events, (std::vector<std::string>{fmt::format("error 16 {} CANCEL", ECONNREFUSED)}));
    });
    // The announce task of a flow closed with its stream does not run.
    loop_.run([] {});
    EXPECT_EQ(events(), (std::vector<std::string>{fmt::format("error 16 {} CANCEL", ECONNREFUSED)}));
}

TEST_F(UdpMultiplexerTest, FlowClosedDuringItsPayload) {
    on_loop([&] {
        ASSERT_TRUE(mux_->open_connection(10, {CLIENT4, REMOTE4}, "app"));
        mux_->set_read_enabled(10, true);
    });
    Uint8Vector one = make_udp_reply_frame(REMOTE4, CLIENT4, bytes("0123456789"));
    Uint8Vector two = make_udp_reply_frame(REMOTE4, CLIENT4, bytes("next"));
    loop_.run([&] {
        // 45 bytes are the 40-byte head and half of the ten-byte payload. The flow then closes and
        // another takes over the same address pair while the frame is still incomplete.
        mux_->process_read_event(one.data(), 45);
        mux_->close_connection(10, false);
        ASSERT_TRUE(mux_->open_connection(12, {CLIENT4, REMOTE4}, "app"));
    });
    loop_.run([&] {
        mux_->set_read_enabled(12, true);
        // The remaining 5 bytes belong to the closed flow's datagram. They must be skipped,
        // neither handed to flow 12 nor taken for the start of a head, or "next" would not arrive
        // intact.
        mux_->process_read_event(one.data() + 45, one.size() - 45);
        mux_->process_read_event(two.data(), two.size());
        EXPECT_EQ(owner_->payloads.count(10), 0U);
        EXPECT_EQ(owner_->payloads[12], "next");
    });
}

// ---- ICMP ----

class IcmpMultiplexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop_.run([this] {
            owner_ = std::make_unique<FakeOwner>(loop_.get());
            mux_ = std::make_unique<IcmpMultiplexer>(*owner_, owner_->hooks());
        });
    }
    void TearDown() override {
        loop_.run([this] {
            // Same order as in the UDP fixture: the multiplexer holds the owner's hooks and goes
            // before it.
            mux_.reset();
            owner_.reset();
        });
    }
    test::LoopThread loop_;
    std::unique_ptr<FakeOwner> owner_;
    std::unique_ptr<IcmpMultiplexer> mux_;
};

IcmpEchoRequestEvent request(const char* peer, uint16_t id, uint16_t seqno) {
    IcmpEchoRequestEvent e;
    e.request.peer = SocketAddress(peer, 0);
    e.request.id = id;
    e.request.seqno = seqno;
    e.request.ttl = 64;
    e.request.data_size = 56;
    return e;
}

TEST_F(IcmpMultiplexerTest, RequestsAndReplies) {
    loop_.run([&] {
        EXPECT_TRUE(mux_->send_request(request("192.0.2.1", 0x1234, 7)));
        EXPECT_TRUE(mux_->send_request(request("2001:db8::1", 1, 2)));
        EXPECT_EQ(owner_->streams, (std::vector<std::string>{"1 _icmp _icmp"}));
        EXPECT_EQ(mux_->stream_id(), 1U);
        std::string first = owner_->sent[1].substr(0, ICMP_REQUEST_RECORD_SIZE);
        // A request record is 23 bytes: id 1234, the address in 16 bytes with IPv4 in the last
        // four (c0000201), sequence number 0007, TTL 40 and data size 0038.
        EXPECT_EQ(utils::encode_to_hex(utils::as_bytes(first)),
                  "1234000000000000000000000000c000020100074000"
                  "38");
        EXPECT_EQ(owner_->sent[1].size(), 2 * ICMP_REQUEST_RECORD_SIZE);

        IcmpEchoReply a;
        a.peer = SocketAddress("192.0.2.1", 0);
        a.id = 0x1234;
        a.seqno = 7;
        a.type = 0;
        IcmpEchoReply b;
        b.id = 9;
        b.seqno = 10;
        b.type = 11;
        b.code = 0;
        IcmpReplyRecord ra = encode_icmp_echo_reply(a);
        IcmpReplyRecord rb{};  // all zero address: IPv4 0.0.0.0
        // Multi-byte fields are big-endian, so small values go in the low byte: id in bytes 0-1,
        // type at 18, sequence number in 20-21. The address fills bytes 2-17.
        rb[1] = 9;
        rb[18] = 11;
        rb[21] = 10;
        std::vector<uint8_t> both(ra.begin(), ra.end());
        both.insert(both.end(), rb.begin(), rb.end());
        mux_->process_read_event(both.data(), both.size());
        ASSERT_EQ(owner_->replies.size(), 2U);
        EXPECT_EQ(owner_->replies[0].peer, a.peer);
        EXPECT_EQ(owner_->replies[0].id, 0x1234);
        EXPECT_EQ(owner_->replies[0].seqno, 7);
        EXPECT_EQ(owner_->replies[1].peer.str(), "0.0.0.0:0");
        EXPECT_EQ(owner_->replies[1].id, 9);
        EXPECT_EQ(owner_->replies[1].seqno, 10);
        EXPECT_EQ(owner_->replies[1].type, 11);

        owner_->replies.clear();
        // A reply record is 22 bytes. The first 10 raise nothing, the other 12 complete it, and
        // each call is credited separately.
        mux_->process_read_event(ra.data(), 10);
        EXPECT_TRUE(owner_->replies.empty());
        mux_->process_read_event(ra.data() + 10, 12);
        ASSERT_EQ(owner_->replies.size(), 1U);
        EXPECT_EQ(owner_->replies[0].id, 0x1234);
        EXPECT_EQ(owner_->consumed[1], (std::vector<size_t>{44, 10, 12}));
    });
}

TEST_F(IcmpMultiplexerTest, StreamEndsAndFailures) {
    loop_.run([&] {
        owner_->refuse_streams = true;
        EXPECT_FALSE(mux_->send_request(request("192.0.2.1", 1, 1)));
        owner_->refuse_streams = false;
        EXPECT_TRUE(mux_->send_request(request("192.0.2.1", 1, 1)));
        IcmpReplyRecord r{};
        mux_->process_read_event(r.data(), 5);  // a partial record, forgotten with the stream
        mux_->reset();
        EXPECT_EQ(mux_->stream_id(), std::nullopt);
        owner_->send_result = -1;
        EXPECT_FALSE(mux_->send_request(request("192.0.2.1", 1, 2)));
        owner_->send_result = 0;
        // The stream is opened before the record is sent, so the failed send still leaves stream 3
        // in the list, while the refused attempt left no entry.
        EXPECT_EQ(owner_->streams, (std::vector<std::string>{"1 _icmp _icmp", "3 _icmp _icmp"}));
        mux_->process_read_event(r.data(), r.size());
        EXPECT_EQ(owner_->replies.size(), 1U);
    });
}

}  // namespace
}  // namespace hc
