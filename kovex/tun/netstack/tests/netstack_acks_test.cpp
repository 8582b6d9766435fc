// The stack's acknowledgements of inbound batches, seen from the far end of the tunnel: the test plays the
// far TCP peer packet by packet through the device face, so it decides what arrives in one batch while a reader
// takes outbound packets as fast as they come.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "common/tun_offload/tun_offload_test_packets.h"
#include "kovex/tun/netstack/netstack.h"
#include "kovex/tun/netstack/ping.h"
#include "kovex/tun/netstack/stack.h"

using namespace kovex::netstack;
namespace offload = varda::tun_offload;
namespace pk = varda::tun_offload::testpackets;

namespace {

// The test packets' addresses: the far peer is 10.9.0.1, the stack 10.9.0.2.
constexpr uint16_t FarPort = 80;
constexpr uint32_t FarIsn = 7000, DataStart = FarIsn + 1;
constexpr size_t SegLen = 1000;

pk::Tcp farTcp(uint16_t dport, uint32_t seq, uint32_t ack) {
    pk::Tcp t;
    t.sport = FarPort;
    t.dport = dport;
    t.seq = seq;
    t.ack = ack;
    t.window = 0xffff;
    t.timestamps = false;
    t.payload = 0;
    return t;
}

// The far peer's segment of the bytes from `at` on; byte i of the stream is i modulo 256.
std::vector<uint8_t> farData(uint16_t dport, uint32_t ack, uint32_t at) {
    pk::Tcp t = farTcp(dport, DataStart + at, ack);
    t.payload = SegLen;
    t.fill = static_cast<uint8_t>(at);
    return pk::Build(t);
}

struct Outbound {
    bool tcp = false, bareAck = false;
    uint32_t ack = 0;
    uint16_t sport = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
};

Outbound parse(std::span<const uint8_t> p) {
    Outbound o;
    if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) return o;
    const uint8_t* t = p.data() + 20;
    o.tcp = true;
    o.sport = offload::Get16(t);
    o.seq = offload::Get32(t + 4);
    o.ack = offload::Get32(t + 8);
    o.flags = t[13];
    o.bareAck = p.size() == 40 && t[12] == 0x50 && t[13] == 0x10;
    return o;
}

// Takes every outbound packet as soon as it is there, as the device's TUN reader does, and keeps the TCP ones.
class Reader {
public:
    explicit Reader(NetTun& t) : t_(t), th_([this] { run(); }) {}
    ~Reader() { th_.join(); }  // ends with the device's close

    std::vector<Outbound> Take() {
        std::lock_guard<std::mutex> lk(mu_);
        return std::exchange(seen_, {});
    }
    // Waits until a packet for which `pred` holds has been seen (bounded).
    template <typename Pred>
    bool WaitFor(Pred pred) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> lk(mu_);
                for (const auto& o : seen_)
                    if (pred(o)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    void run() {
        std::vector<uint8_t> buf(2048);
        for (;;) {
            std::span<uint8_t> b(buf);
            size_t size = 0, n = 0;
            if (t_.Read(std::span<std::span<uint8_t>>(&b, 1), std::span<size_t>(&size, 1), 0, n)) return;
            Outbound o = parse(std::span<const uint8_t>(buf.data(), size));
            if (!o.tcp) continue;
            std::lock_guard<std::mutex> lk(mu_);
            seen_.push_back(o);
        }
    }
    NetTun& t_;
    std::mutex mu_;
    std::vector<Outbound> seen_;
    std::thread th_;
};

void writeBatch(NetTun& t, std::vector<std::vector<uint8_t>>& pkts) {
    std::vector<std::span<uint8_t>> spans(pkts.begin(), pkts.end());
    size_t n = 0;
    ASSERT_FALSE(t.Write(spans, 0, n));
    ASSERT_EQ(n, pkts.size());
}

// Runs `write` while the stack thread is held, so that everything it writes reaches the stack as one batch.
template <typename F>
void asOneBatch(F write) {
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    StackPost([held] { held.wait(); });
    write();
    go.set_value();
    StackCall([] {});  // the batch has been taken when this runs
}

}  // namespace

// One batch of 64 in-order segments leaves as two cumulative acknowledgements, not one per second segment, even
// when the stack answers a datagram to a closed port after every segment and a reader takes every packet at once;
// duplicate acknowledgements of segments beyond a hole still go out one by one (they drive the far sender's fast
// retransmit); the last acknowledgement covers everything, and the application reads every byte in order.
TEST(NetTunAcks, InboundBatchesAreAcknowledgedTogether) {
    std::shared_ptr<NetTun> t;
    ASSERT_FALSE(CreateNetTUN({*Addr::Parse("10.9.0.2")}, {*Addr::Parse("10.9.0.53")}, 1420, t));
    ASSERT_EQ(t->NextEvent(), std::optional<uint32_t>(kovex::tun::EventUp));
    Reader reader(*t);

    std::unique_ptr<Conn> conn;
    std::thread dialer([&] {
        ASSERT_FALSE(
            t->DialContextTCPAddrPort(Context::Background(), AddrPort{*Addr::Parse("10.9.0.1"), FarPort}, conn));
    });
    ASSERT_TRUE(reader.WaitFor([](const Outbound& o) { return o.flags == 0x02; }));
    const Outbound syn = reader.Take().front();
    // MSS 1380, window scale 7: the stack's 2 MiB window is open, no SACK.
    {
        pk::Tcp sa = farTcp(syn.sport, FarIsn, syn.seq + 1);
        sa.flags = pk::kSyn | pk::kAck;
        sa.options = {2, 4, 0x05, 0x64, 1, 3, 3, 7};
        std::vector<std::vector<uint8_t>> synAck{pk::Build(sa)};
        writeBatch(*t, synAck);
    }
    dialer.join();
    ASSERT_TRUE(conn);
    const uint16_t port = syn.sport;
    (void)reader.Take();

    // Ten batches of 64 segments.
    constexpr int Batches = 10, PerBatch = 64;
    uint32_t sent = 0;
    for (int b = 0; b < Batches; ++b) {
        asOneBatch([&] {
            std::vector<std::vector<uint8_t>> pkts;
            for (int i = 0; i < PerBatch; ++i, sent += SegLen) {
                pkts.push_back(farData(port, syn.seq + 1, sent));
                pkts.push_back(pk::Udp(false, 16));  // to a closed port: answered with an ICMP error
            }
            writeBatch(*t, pkts);
        });
    }
    const uint32_t inOrderEnd = DataStart + sent;
    ASSERT_TRUE(reader.WaitFor([&](const Outbound& o) { return o.ack == inOrderEnd; }));
    std::vector<Outbound> acks = reader.Take();
    size_t bare = 0;
    for (const auto& o : acks) {
        bare += o.bareAck;
        EXPECT_LE(o.ack, inOrderEnd);
    }
    // One per 32 segments: 20, where the stack acknowledges every second segment (320).
    EXPECT_LE(bare, static_cast<size_t>(Batches * (PerBatch / 32 + 1)));
    EXPECT_EQ(acks.back().ack, inOrderEnd);

    // A hole: five segments beyond it, then the missing one.
    const uint32_t hole = sent;
    sent += SegLen;
    asOneBatch([&] {
        std::vector<std::vector<uint8_t>> pkts;
        for (int i = 0; i < 5; ++i, sent += SegLen) pkts.push_back(farData(port, syn.seq + 1, sent));
        writeBatch(*t, pkts);
    });
    const uint32_t end = DataStart + sent;
    asOneBatch([&] {
        std::vector<std::vector<uint8_t>> pkts{farData(port, syn.seq + 1, hole)};
        writeBatch(*t, pkts);
    });
    ASSERT_TRUE(reader.WaitFor([&](const Outbound& o) { return o.ack == end; }));
    size_t dups = 0;
    for (const auto& o : reader.Take()) dups += o.bareAck && o.ack == inOrderEnd;
    EXPECT_EQ(dups, 5u);

    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(65536);
    while (got.size() < sent) {
        size_t n = 0;
        ASSERT_FALSE(conn->Read(buf, n));
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    }
    ASSERT_EQ(got.size(), sent);
    for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i)) << "byte " << i;
    conn.reset();
    t->Close();
}
