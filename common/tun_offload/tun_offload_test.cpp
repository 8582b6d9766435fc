// The TUN offload layer on synthetic packets: super-packets cut into segments, partial
// checksums completed, and batches of segments merged into super-packet writes (or kept apart).
#include "tun_offload/tun_offload.h"
#include "tun_offload/tun_offload_test_packets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace varda::tun_offload {
namespace {

using namespace testpackets;

// One super-packet and the way it is cut. `total` counts TCP payload bytes without the headers, so
// the number of segments expected is `total` / `mss` rounded up.
struct SplitCase {
    std::string name;
    Tcp tcp;
    size_t mss;
    size_t total;
};

class SplitTest : public testing::TestWithParam<SplitCase> {};

// Compares each segment with the packet the test helper expects. The single-field checks before
// the whole-packet comparison are there to show which rewritten field is off when a case fails.
TEST_P(SplitTest, EverySegmentIsAnOrdinaryPacket) {
    const auto& c = GetParam();
    std::vector<uint8_t> super = SuperPacket(c.tcp, c.total);
    VnetHdr h;
    h.flags = kNeedsCsum;
    h.gsoType = c.tcp.v6 ? kGsoTcpV6 : kGsoTcpV4;
    h.gsoSize = static_cast<uint16_t>(c.mss);
    // For IPv6, Start takes the offset of the TCP header from csumStart when kNeedsCsum is set;
    // for IPv4 it uses the header length in the packet's first byte instead.
    h.csumStart = static_cast<uint16_t>(L4(super));
    h.csumOffset = 16;
    // Start does not read hdrLen; it works out the header length from the TCP data offset, so this
    // large value must make no difference.
    h.hdrLen = static_cast<uint16_t>(super.size());  // the kernel's linear part, not the header length
    const auto want = Expected(c.tcp, c.mss, c.total);

    Segmenter seg;
    ASSERT_TRUE(seg.Start(h, super));
    // One buffer serves all segments, since Next writes headers and payload afresh on each call.
    // 65535 bytes hold the longest IPv4 packet.
    std::vector<uint8_t> out(65535);
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        ASSERT_TRUE(seg.Pending());
        size_t n = seg.Next(out);
        ASSERT_EQ(n, want[i].size());
        const uint8_t* p = out.data();
        if (!c.tcp.v6) {
            EXPECT_EQ(Get16(p + 2), n);
            // The expected id, like the sequence number below, is not cut to the field's width, so
            // the test packet's starting values must leave room to count up without wrapping.
            EXPECT_EQ(Get16(p + 4), c.tcp.id + i);
            EXPECT_TRUE(Ipv4HeaderOk(p));
        } else {
            EXPECT_EQ(Get16(p + 4) + 40u, n);
        }
        const size_t l4 = L4(want[i]);
        EXPECT_EQ(Get32(p + l4 + 4), c.tcp.seq + i * c.mss);
        // CWR stays on the first segment only, PSH and FIN on the last only. With four segments
        // from ACK|PSH|FIN|CWR the flags are ACK|CWR, ACK, ACK and ACK|PSH|FIN.
        EXPECT_EQ(p[l4 + 13], want[i][l4 + 13]);
        EXPECT_TRUE(TransportOk(p, n, 6));
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(n)), want[i]);
    }
    EXPECT_FALSE(seg.Pending());
    // Next returns 0 both when nothing is left and when a segment does not fit, so a caller has to
    // ask Pending to tell the two apart.
    EXPECT_EQ(seg.Next(out), 0u);
}

// Replaces the default flags instead of adding to them, so callers pass kAck as well.
Tcp WithFlags(bool v6, uint8_t flags) {
    Tcp t;
    t.v6 = v6;
    t.flags = flags;
    return t;
}

// In order, the payloads give 4 segments (the last of 500 bytes), 4 full ones with no empty fifth,
// 48 (the last of 1187 bytes) from an IPv4 packet of exactly 65,535 bytes, 3 (the last of a single
// byte), and 1 that is both first and last and so keeps its PSH.
INSTANTIATE_TEST_SUITE_P(
    Offload, SplitTest,
    testing::Values(SplitCase{"v4_push_fin_cwr", WithFlags(false, kAck | kPsh | kFin | kCwr), 1368, 3 * 1368 + 500},
                    SplitCase{"v4_full_segments", WithFlags(false, kAck), 1000, 4000},
                    SplitCase{"v4_near_64k", WithFlags(false, kAck | kPsh), 1368, 65535 - 52},
                    SplitCase{"v6_push_fin_cwr", WithFlags(true, kAck | kPsh | kFin | kCwr), 1348, 2 * 1348 + 1},
                    SplitCase{"v6_one_short_segment", WithFlags(true, kAck | kPsh), 1348, 700}),
    [](const auto& i) { return i.param.name; });

// Next advances its index before it checks the size of the buffer, so a segment that does not fit
// is used up and cannot be asked for again. Of the three segments here, the first is lost and the
// other two come out at 20 + 32 + 1000 = 1052 bytes.
TEST(OffloadSplit, SegmentThatDoesNotFitIsDroppedAndTheRestFollows) {
    Tcp t;
    std::vector<uint8_t> super = SuperPacket(t, 3000);
    VnetHdr h{kNeedsCsum, kGsoTcpV4, 0, 1000, 20, 16};
    Segmenter seg;
    ASSERT_TRUE(seg.Start(h, super));
    std::vector<uint8_t> small(100), out(2000);
    EXPECT_EQ(seg.Next(small), 0u);
    EXPECT_EQ(seg.Next(out), 1052u);
    EXPECT_EQ(seg.Next(out), 1052u);
    EXPECT_FALSE(seg.Pending());
}

// Each header breaks one condition of Start: an unsupported GSO type, a segment size of zero
// (which would be a divisor), an IP version that contradicts the GSO type, and a checksum field
// outside the packet (20 + 16 + 2 = 38 bytes needed, 30 present).
TEST(OffloadSplit, RejectsWhatItCannotCut) {
    Tcp t;
    std::vector<uint8_t> super = SuperPacket(t, 3000);
    Segmenter seg;
    EXPECT_FALSE(seg.Start(VnetHdr{kNeedsCsum, 3 /* UDP fragmentation */, 0, 1000, 20, 6}, super));
    EXPECT_FALSE(seg.Start(VnetHdr{kNeedsCsum, kGsoTcpV4, 0, 0, 20, 16}, super));
    EXPECT_FALSE(seg.Start(VnetHdr{kNeedsCsum, kGsoTcpV6, 0, 1000, 20, 16}, super));  // an IPv4 packet
    EXPECT_FALSE(seg.Start(VnetHdr{kNeedsCsum, kGsoNone, 0, 0, 20, 16}, std::span<uint8_t>(super.data(), 30)));
    // Start clears its counters before it checks anything, so a rejected packet leaves no segments
    // pending, not even from an earlier one.
    EXPECT_FALSE(seg.Pending());
}

// A packet with only the pseudo-header sum in its checksum field, as the kernel hands it over.
struct PartialCase {
    std::string name;
    std::vector<uint8_t> pkt;
    uint8_t proto;
    // Distance of the checksum field from the start of the transport header: 6 for UDP, 16 for
    // TCP.
    uint16_t csumOffset;
};

// With no payload the checksum covers just the TCP header and the pseudo-header.
Tcp AckOnly6() {
    Tcp t;
    t.v6 = true;
    t.payload = 0;
    return t;
}

class PartialTest : public testing::TestWithParam<PartialCase> {};

// Takes a finished packet, swaps its checksum for the partial one and expects Start to restore the
// original bytes. With kGsoNone, Start completes the checksum in place in `pkt`, and Next then
// copies the whole packet out.
TEST_P(PartialTest, ChecksumIsCompleted) {
    const auto& c = GetParam();
    std::vector<uint8_t> pkt = c.pkt;
    const size_t l4 = L4(pkt);
    // The sum is stored folded but not complemented. CompleteChecksum adds up everything from
    // csumStart, this field included, so the pseudo-header enters the result through it.
    uint16_t partial = ChecksumFold(PseudoHeaderSum(pkt.data(), c.proto, pkt.size() - l4));
    std::memcpy(&pkt[l4 + c.csumOffset], &partial, 2);
    // Makes sure the packet really is incomplete at this point; otherwise the check after Next
    // would pass without Start having done anything.
    ASSERT_FALSE(TransportOk(pkt.data(), pkt.size(), c.proto));
    Segmenter seg;
    ASSERT_TRUE(seg.Start(
        VnetHdr{kNeedsCsum, kGsoNone, static_cast<uint16_t>(l4 + 8), 0, static_cast<uint16_t>(l4), c.csumOffset}, pkt));
    std::vector<uint8_t> out(65535);
    size_t n = seg.Next(out);
    ASSERT_EQ(n, pkt.size());
    out.resize(n);
    EXPECT_TRUE(TransportOk(out.data(), n, c.proto));
    EXPECT_EQ(out, c.pkt);
    EXPECT_FALSE(seg.Pending());
}

// The odd length in udp6_odd reaches the branch of ChecksumAdd that pads a single trailing byte
// with zero.
INSTANTIATE_TEST_SUITE_P(Offload, PartialTest,
                         testing::Values(PartialCase{"udp4", Udp(false, 1252), 17, 6},
                                         PartialCase{"udp6_odd", Udp(true, 333), 17, 6},
                                         PartialCase{"tcp4", Build(Tcp{}), 6, 16},
                                         PartialCase{"tcp6_ack_only", Build(AckOnly6()), 6, 16}),
                         [](const auto& i) { return i.param.name; });

// A default VnetHdr has neither kNeedsCsum nor a GSO type, so Start must leave the bytes alone and
// offer the packet as one segment.
TEST(OffloadChecksum, PacketWithoutPartialChecksumIsLeftAlone) {
    std::vector<uint8_t> pkt = Udp(false, 100);
    Segmenter seg;
    ASSERT_TRUE(seg.Start(VnetHdr{}, pkt));
    std::vector<uint8_t> out(200);
    ASSERT_EQ(seg.Next(out), pkt.size());
    out.resize(pkt.size());
    EXPECT_EQ(out, pkt);
}

// A batch of packets in device buffers: 16 bytes of room in front of each, as the device hands them.
struct Batch {
    static constexpr size_t kOffset = 16;
    std::vector<std::vector<uint8_t>> storage;
    std::vector<std::span<uint8_t>> spans;
    explicit Batch(const std::vector<std::vector<uint8_t>>& pkts) {
        for (const auto& p : pkts) {
            // The 0xee filler makes a write in front of the packet visible; MergeTest checks that
            // it is intact after PlanRun.
            std::vector<uint8_t> b(kOffset + p.size(), 0xee);
            std::copy(p.begin(), p.end(), b.begin() + kOffset);
            storage.push_back(std::move(b));
        }
        for (auto& s : storage) spans.emplace_back(s);
    }
    // A view and not a copy, so it shows the headers as PlanRun rewrites them and UndoRun puts
    // them back.
    std::span<uint8_t> Pkt(size_t i) { return spans[i].subspan(kOffset); }
};

struct MergeCase {
    std::string name;
    std::vector<Tcp> segs;
    size_t want;  // packets in the first write
};

class MergeTest : public testing::TestWithParam<MergeCase> {};

// Checks a merge in three steps: the rewritten headers and virtio header, the round trip through
// Segmenter, and the restoring by UndoRun. A case that wants 1 ends early, because PlanRun must
// then return a default plan and leave the packet as it was.
TEST_P(MergeTest, RunIsMergedOrBroken) {
    const auto& c = GetParam();
    std::vector<std::vector<uint8_t>> pkts;
    for (const auto& t : c.segs) pkts.push_back(Build(t));
    Batch batch(pkts);
    WritePlan run = PlanRun(batch.spans, Batch::kOffset, 0);
    ASSERT_EQ(run.count, c.want);
    if (c.want == 1) {
        EXPECT_EQ(run.hdr.flags, 0);
        EXPECT_EQ(run.hdr.gsoType, kGsoNone);
        EXPECT_EQ(std::vector<uint8_t>(batch.Pkt(0).begin(), batch.Pkt(0).end()), pkts[0]) << "untouched";
        return;
    }
    const Tcp& t0 = c.segs[0];
    const size_t l4 = t0.v6 ? 40 : 20;
    // The TCP header is 20 bytes, or 32 with the time stamp option and its padding.
    const size_t hlen = l4 + (t0.timestamps ? 32 : 20);
    size_t total = hlen;
    for (size_t i = 0; i < run.count; ++i) total += c.segs[i].payload;
    EXPECT_EQ(run.headerLen, hlen);
    EXPECT_EQ(run.hdr.flags, kNeedsCsum);
    EXPECT_EQ(run.hdr.gsoType, t0.v6 ? kGsoTcpV6 : kGsoTcpV4);
    // The first segment sets the size: later ones may be shorter but not longer, and a shorter one
    // ends the run, so the kernel's cuts fall on the original boundaries.
    EXPECT_EQ(run.hdr.gsoSize, t0.payload);
    EXPECT_EQ(run.hdr.hdrLen, hlen);
    EXPECT_EQ(run.hdr.csumStart, l4);
    EXPECT_EQ(run.hdr.csumOffset, 16);
    const uint8_t* p = batch.Pkt(0).data();
    if (!t0.v6) {
        EXPECT_EQ(Get16(p + 2), total);
        EXPECT_TRUE(Ipv4HeaderOk(p));
    } else {
        EXPECT_EQ(Get16(p + 4) + 40u, total);
    }
    EXPECT_EQ(Get32(p + l4 + 4), t0.seq);
    // PSH can only come from the last segment of the run, since a segment that carries it either
    // ends the run or, as the first, prevents it.
    EXPECT_EQ(p[l4 + 13], kAck | (c.segs[run.count - 1].flags & kPsh));
    uint16_t partial;
    std::memcpy(&partial, p + l4 + 16, 2);
    // Folded but not complemented, as kNeedsCsum requires. The length is that of the whole merged
    // TCP segment, header included.
    EXPECT_EQ(partial, ChecksumFold(PseudoHeaderSum(p, 6, total - l4)));
    EXPECT_EQ(std::memcmp(batch.storage[0].data(), std::vector<uint8_t>(Batch::kOffset, 0xee).data(), Batch::kOffset),
              0)
        << "the room in front of the packet is not used";

    // The super-packet as written (first packet whole, then the payloads of the others), handed back as
    // the kernel would hand it over, cuts into exactly the packets the run was made of.
    std::vector<uint8_t> super(batch.Pkt(0).begin(), batch.Pkt(0).end());
    for (size_t i = 1; i < run.count; ++i)
        super.insert(super.end(), batch.Pkt(i).begin() + static_cast<long>(run.headerLen), batch.Pkt(i).end());
    ASSERT_EQ(super.size(), total);
    Segmenter seg;
    // Start gets the plan's own header, so a wrong gsoSize, type or checksum start would show up
    // as different segments. Next numbers IPv4 ids upwards from the first packet's, and PlanRun
    // does not compare ids, so the round trip also relies on the ids in the flow rising by one.
    ASSERT_TRUE(seg.Start(run.hdr, super));
    std::vector<uint8_t> out(65535);
    for (size_t i = 0; i < run.count; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        size_t n = seg.Next(out);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(n)), pkts[i]);
    }
    EXPECT_FALSE(seg.Pending());

    // Only the first packet's headers need restoring: PlanRun does not touch payloads or the other
    // packets, and the segmenter above worked on the copy in `super`.
    UndoRun(run, batch.Pkt(0));
    EXPECT_EQ(std::vector<uint8_t>(batch.Pkt(0).begin(), batch.Pkt(0).end()), pkts[0]);
}

// Limits a change to segment `k` of a flow. Both arguments are captured by copy, because the
// returned function outlives this call.
std::function<void(size_t, Tcp&)> At(size_t k, std::function<void(Tcp&)> f) {
    return [k, f](size_t i, Tcp& t) {
        if (i == k) f(t);
    };
}

std::vector<MergeCase> MergeCases() {
    std::vector<MergeCase> v;
    v.push_back({"v4_three_equal", Flow(3), 3});
    v.push_back({"v6_three_equal", Flow(3, 1000, true), 3});
    v.push_back({"v4_without_options", Flow(4, 1000, false, [](size_t, Tcp& t) { t.timestamps = false; }), 4});
    v.push_back({"last_shorter", Flow(3, 1000, false, At(2, [](Tcp& t) { t.payload = 10; })), 3});
    // A shorter segment still joins the run and then closes it, hence 2. A longer one, as in the
    // next case, is refused before it joins, which leaves 1.
    v.push_back({"shorter_ends_run", Flow(3, 1000, false, At(1, [](Tcp& t) { t.payload = 10; })), 2});
    v.push_back({"bigger_next", Flow(3, 1000, false, At(1, [](Tcp& t) { t.payload = 1001; })), 1});
    v.push_back({"push_on_last", Flow(3, 1000, false, At(2, [](Tcp& t) { t.flags |= kPsh; })), 3});
    v.push_back({"push_ends_run", Flow(4, 1000, true, At(1, [](Tcp& t) { t.flags |= kPsh; })), 2});
    // PlanRun gives up at once if the first segment has PSH, whereas PSH on a later segment lets
    // that segment in and stops after it.
    v.push_back({"push_on_first", Flow(3, 1000, false, At(0, [](Tcp& t) { t.flags |= kPsh; })), 1});
    // ParseSegment accepts ACK with or without PSH and nothing else, so each of these flags keeps
    // its segment out of a run, wherever it stands.
    for (auto [name, f] : std::vector<std::pair<std::string, uint8_t>>{
             {"syn", kSyn}, {"fin", kFin}, {"rst", kRst}, {"urg", kUrg}, {"cwr", kCwr}, {"ece", kEce}}) {
        v.push_back({"flag_" + name + "_on_second", Flow(3, 1000, false, At(1, [f = f](Tcp& t) { t.flags |= f; })), 1});
        v.push_back({"flag_" + name + "_on_first", Flow(3, 1000, false, At(0, [f = f](Tcp& t) { t.flags |= f; })), 1});
    }
    v.push_back({"no_ack", Flow(3, 1000, false, [](size_t, Tcp& t) { t.flags = 0; }), 1});
    v.push_back({"sequence_gap", Flow(3, 1000, false, At(1, [](Tcp& t) { t.seq += 1; })), 1});
    // The third segment repeats sequence numbers already covered, so it does not match the
    // expected next one and the run keeps the first two.
    v.push_back({"sequence_gap_later", Flow(4, 1000, false, At(2, [](Tcp& t) { t.seq -= 1000; })), 2});
    v.push_back({"other_port", Flow(3, 1000, false, At(1, [](Tcp& t) { t.sport++; })), 1});
    v.push_back({"other_address", Flow(3, 1000, false, At(1, [](Tcp& t) { t.srcLast = 3; })), 1});
    v.push_back({"other_address_v6", Flow(3, 1000, true, At(1, [](Tcp& t) { t.srcLast = 3; })), 1});
    v.push_back({"other_ip_version", Flow(3, 1000, false, At(1, [](Tcp& t) { t.v6 = true; })), 1});
    v.push_back({"other_ack", Flow(3, 1000, false, At(1, [](Tcp& t) { t.ack++; })), 1});
    v.push_back({"other_window", Flow(3, 1000, false, At(2, [](Tcp& t) { t.window++; })), 2});
    v.push_back({"other_timestamp", Flow(3, 1000, false, At(1, [](Tcp& t) { t.tsval++; })), 1});
    v.push_back({"other_options", Flow(3, 1000, false, At(1, [](Tcp& t) { t.timestamps = false; })), 1});
    // Every segment has the same options here, and still none merge: ParseSegment takes IPv4 only
    // with a first byte of 0x45, a header of exactly 20 bytes.
    v.push_back({"ip_options", Flow(3, 1000, false, [](size_t, Tcp& t) { t.ipOptions = true; }), 1});
    // A segment without data is not a candidate; as the first of a run it would also give a
    // gsoSize of zero.
    v.push_back({"ack_only", Flow(3, 0), 1});
    v.push_back({"ack_only_next", Flow(3, 1000, false, At(1, [](Tcp& t) { t.payload = 0; })), 1});
    // 52 header bytes + 46 * 1400 = 64,452; a 47th segment would pass 65,535.
    v.push_back({"length_limit_v4", Flow(60, 1400), 46});
    // 72 header bytes + 46 * 1400 = 64,472.
    v.push_back({"length_limit_v6", Flow(60, 1400, true), 46});
    // 52 + 32,742 + 32,741 = 65,535 exactly; one byte more does not fit.
    v.push_back({"exactly_at_limit", Flow(2, 32742, false, At(1, [](Tcp& t) { t.payload -= 1; })), 2});
    // 52 + 2 * 32,742 = 65,536, one more than the 16-bit IP length can hold.
    v.push_back({"one_byte_over_limit", Flow(2, 32742), 1});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Offload, MergeTest, testing::ValuesIn(MergeCases()),
                         [](const auto& i) { return i.param.name; });

// The starting points 0, 1, 4, 5 and 6 are the ones a caller reaches by moving on by `count` after
// each plan. UDP packets yield a count of 1, and index 6, past the end of the batch, yields the
// default plan too.
TEST(OffloadMerge, OtherPacketsAreNotMergedAndRunsStartAnywhere) {
    auto flow = Flow(3);
    std::vector<std::vector<uint8_t>> pkts = {Udp(false, 1000), Build(flow[0]),   Build(flow[1]),
                                              Build(flow[2]),   Udp(false, 1000), Udp(false, 1000)};
    Batch batch(pkts);
    EXPECT_EQ(PlanRun(batch.spans, Batch::kOffset, 0).count, 1u);
    WritePlan r = PlanRun(batch.spans, Batch::kOffset, 1);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.hdr.gsoType, kGsoTcpV4);
    EXPECT_EQ(PlanRun(batch.spans, Batch::kOffset, 4).count, 1u);
    EXPECT_EQ(PlanRun(batch.spans, Batch::kOffset, 5).count, 1u);
    EXPECT_EQ(PlanRun(batch.spans, Batch::kOffset, 6).count, 1u);
}

// The buffer must be exactly as long as the IP header says. In a merged write the extra byte would
// land between the two payloads and shift the rest of the stream.
TEST(OffloadMerge, TruncatedOrPaddedPacketsAreWrittenAsTheyAre) {
    auto flow = Flow(2);
    std::vector<std::vector<uint8_t>> pkts = {Build(flow[0]), Build(flow[1])};
    pkts[0].push_back(0);  // one byte beyond the IP length
    Batch batch(pkts);
    EXPECT_EQ(PlanRun(batch.spans, Batch::kOffset, 0).count, 1u);
}

// Every byte of the four 16-bit fields is different, so a swapped byte order or a mixed-up field
// cannot go unnoticed: 0x0102 has to appear as 2, 1.
TEST(OffloadVnetHdr, LittleEndianOnTheWire) {
    VnetHdr h{kNeedsCsum, kGsoTcpV6, 0x0102, 0x0304, 0x0506, 0x0708};
    uint8_t b[kVnetHdrLen];
    EncodeVnetHdr(h, b);
    const uint8_t want[kVnetHdrLen] = {1, 4, 2, 1, 4, 3, 6, 5, 8, 7};
    EXPECT_EQ(std::memcmp(b, want, kVnetHdrLen), 0);
    VnetHdr d = DecodeVnetHdr(b);
    EXPECT_EQ(d.hdrLen, 0x0102);
    EXPECT_EQ(d.gsoSize, 0x0304);
    EXPECT_EQ(d.csumStart, 0x0506);
    EXPECT_EQ(d.csumOffset, 0x0708);
}

}  // namespace
}  // namespace varda::tun_offload
