#include "tun_offload/tun_offload.h"

#include <algorithm>
#include <cstring>

namespace varda::tun_offload {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kTcpCheck = 16;
constexpr size_t kMaxIpLen = 65535;

uint16_t GetLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// A checksum as computed by ChecksumFold goes into the packet in host order (see ChecksumAdd).
void StoreSum(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

// Host-order value of the network-order 16-bit word `v`, for adding constants to a ChecksumAdd sum.
uint64_t Word(uint16_t v) {
    uint8_t b[2];
    Put16(b, v);
    uint16_t w;
    std::memcpy(&w, b, 2);
    return w;
}

void Ipv4HeaderChecksum(uint8_t* ip, size_t ihl) {
    ip[10] = ip[11] = 0;
    StoreSum(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(ip, ihl, 0))));
}

}  // namespace

VnetHdr DecodeVnetHdr(const uint8_t* p) {
    VnetHdr h;
    h.flags = p[0];
    h.gsoType = p[1];
    h.hdrLen = GetLe16(p + 2);
    h.gsoSize = GetLe16(p + 4);
    h.csumStart = GetLe16(p + 6);
    h.csumOffset = GetLe16(p + 8);
    return h;
}

void EncodeVnetHdr(const VnetHdr& h, uint8_t* p) {
    p[0] = h.flags;
    p[1] = h.gsoType;
    PutLe16(p + 2, h.hdrLen);
    PutLe16(p + 4, h.gsoSize);
    PutLe16(p + 6, h.csumStart);
    PutLe16(p + 8, h.csumOffset);
}

uint64_t ChecksumAdd(const uint8_t* p, size_t n, uint64_t acc) {
    // 32-bit words into a 64-bit accumulator: no carry is lost below 2^32 words.
    uint64_t a = 0, b = 0;
    for (; n >= 8; p += 8, n -= 8) {
        uint32_t x, y;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + 4, 4);
        a += x;
        b += y;
    }
    acc += a + b;
    if (n >= 4) {
        uint32_t x;
        std::memcpy(&x, p, 4);
        acc += x;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        acc += x;
        p += 2;
        n -= 2;
    }
    if (n) {
        // The odd byte is the high-order byte of a word padded with zero.
        uint16_t x = 0;
        std::memcpy(&x, p, 1);
        acc += x;
    }
    return acc;
}

uint16_t ChecksumFold(uint64_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(acc);
}

uint64_t PseudoHeaderSum(const uint8_t* ip, uint8_t proto, size_t l4len) {
    uint64_t acc = Word(proto) + Word(static_cast<uint16_t>(l4len)) + Word(static_cast<uint16_t>(l4len >> 16));
    if (ip[0] >> 4 == 4) return ChecksumAdd(ip + 12, 8, acc);
    return ChecksumAdd(ip + 8, 32, acc);
}

bool CompleteChecksum(std::span<uint8_t> pkt, size_t csumStart, size_t csumOffset) {
    if (csumStart + csumOffset + 2 > pkt.size()) return false;
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(pkt.data() + csumStart, pkt.size() - csumStart, 0)));
    // Zero means "no checksum" to UDP; 0xffff is the same value in one's complement.
    if (c == 0) c = 0xffff;
    StoreSum(pkt.data() + csumStart + csumOffset, c);
    return true;
}

bool Segmenter::Start(const VnetHdr& h, std::span<uint8_t> pkt) {
    pkt_ = pkt;
    next_ = count_ = 0;
    split_ = false;
    const uint8_t gso = h.gsoType & static_cast<uint8_t>(~kGsoEcn);
    if (gso == kGsoNone) {
        if ((h.flags & kNeedsCsum) && !CompleteChecksum(pkt, h.csumStart, h.csumOffset)) return false;
        count_ = 1;
        return true;
    }
    if ((gso != kGsoTcpV4 && gso != kGsoTcpV6) || h.gsoSize == 0 || pkt.size() < 20) return false;
    const uint8_t* p = pkt.data();
    if (gso == kGsoTcpV4) {
        l4_ = static_cast<size_t>(p[0] & 0x0f) * 4;
        if (p[0] >> 4 != 4 || l4_ < 20 || p[9] != kProtoTcp) return false;
    } else {
        if (p[0] >> 4 != 6) return false;
        // Extension headers in front of TCP: the kernel's checksum start says where TCP begins.
        l4_ = (h.flags & kNeedsCsum) ? h.csumStart : 40;
        if (l4_ < 40 || (l4_ == 40 && pkt.size() > 6 && p[6] != kProtoTcp)) return false;
    }
    if (pkt.size() < l4_ + 20) return false;
    hlen_ = l4_ + static_cast<size_t>(p[l4_ + 12] >> 4) * 4;
    if (hlen_ < l4_ + 20 || pkt.size() < hlen_) return false;
    mss_ = h.gsoSize;
    count_ = std::max<size_t>(1, (pkt.size() - hlen_ + mss_ - 1) / mss_);
    split_ = true;
    return true;
}

size_t Segmenter::Next(std::span<uint8_t> out) {
    if (!Pending()) return 0;
    const size_t i = next_++;
    if (!split_) {
        if (out.size() < pkt_.size()) return 0;
        std::memcpy(out.data(), pkt_.data(), pkt_.size());
        return pkt_.size();
    }
    const size_t off = i * mss_;
    const size_t len = std::min(mss_, pkt_.size() - hlen_ - off);
    const size_t total = hlen_ + len;
    if (out.size() < total) return 0;
    uint8_t* s = out.data();
    std::memcpy(s, pkt_.data(), hlen_);
    std::memcpy(s + hlen_, pkt_.data() + hlen_ + off, len);
    if (s[0] >> 4 == 4) {
        Put16(s + 2, static_cast<uint16_t>(total));
        Put16(s + 4, static_cast<uint16_t>(Get16(s + 4) + i));
        Ipv4HeaderChecksum(s, l4_);
    } else {
        Put16(s + 4, static_cast<uint16_t>(total - 40));
    }
    uint8_t* th = s + l4_;
    Put32(th + 4, Get32(th + 4) + static_cast<uint32_t>(off));
    if (i + 1 < count_) th[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (i > 0) th[13] &= static_cast<uint8_t>(~kTcpCwr);
    th[kTcpCheck] = th[kTcpCheck + 1] = 0;
    const size_t l4len = total - l4_;
    StoreSum(th + kTcpCheck,
             static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(th, l4len, PseudoHeaderSum(s, kProtoTcp, l4len)))));
    return total;
}

namespace {

// A TCP segment that may take part in a merged write.
struct Segment {
    uint8_t* p = nullptr;
    size_t len = 0;
    size_t l4 = 0;
    size_t hlen = 0;
    size_t payload = 0;
    uint32_t seq = 0;
    uint8_t flags = 0;
};

// Plain IPv4 (no options, no fragment) or IPv6 (no extension headers) TCP with data whose IP length
// is the buffer's, and only ACK, perhaps with PSH.
bool ParseSegment(std::span<uint8_t> b, Segment& s) {
    uint8_t* p = b.data();
    s.p = p;
    s.len = b.size();
    if (s.len < 40) return false;
    if (p[0] == 0x45) {
        if (p[9] != kProtoTcp || Get16(p + 2) != s.len || (Get16(p + 6) & 0x3fff) != 0) return false;
        s.l4 = 20;
    } else if (p[0] >> 4 == 6) {
        if (s.len < 60 || p[6] != kProtoTcp || Get16(p + 4) + 40u != s.len) return false;
        s.l4 = 40;
    } else {
        return false;
    }
    s.hlen = s.l4 + static_cast<size_t>(p[s.l4 + 12] >> 4) * 4;
    if (s.hlen < s.l4 + 20 || s.hlen >= s.len) return false;
    s.payload = s.len - s.hlen;
    s.seq = Get32(p + s.l4 + 4);
    s.flags = p[s.l4 + 13];
    return (s.flags & ~(kTcpAck | kTcpPsh)) == 0 && (s.flags & kTcpAck);
}

// Same flow and same headers but for the fields each segment has its own of (IP length, id and
// checksum; TCP sequence number, PSH and checksum).
bool SameHeaders(const Segment& a, const Segment& b) {
    if (a.l4 != b.l4 || a.hlen != b.hlen) return false;
    const uint8_t* x = a.p;
    const uint8_t* y = b.p;
    if (a.l4 == 20) {
        // TOS (ECN marks too), fragment field (DF), TTL, protocol, addresses.
        if (x[1] != y[1] || std::memcmp(x + 6, y + 6, 4) != 0 || std::memcmp(x + 12, y + 12, 8) != 0) return false;
    } else {
        // Traffic class and flow label, next header and hop limit, addresses.
        if (std::memcmp(x, y, 4) != 0 || std::memcmp(x + 6, y + 6, 34) != 0) return false;
    }
    x += a.l4;
    y += b.l4;
    // Ports; acknowledgment number; data offset; window; options (time stamps must agree).
    return std::memcmp(x, y, 4) == 0 && std::memcmp(x + 8, y + 8, 5) == 0 && std::memcmp(x + 14, y + 14, 2) == 0 &&
           std::memcmp(x + 20, y + 20, a.hlen - a.l4 - 20) == 0;
}

}  // namespace

WritePlan PlanRun(std::span<std::span<uint8_t>> bufs, size_t offset, size_t first) {
    WritePlan run;
    if (first >= bufs.size() || bufs[first].size() <= offset) return run;
    Segment head;
    if (!ParseSegment(bufs[first].subspan(offset), head) || (head.flags & kTcpPsh)) return run;
    size_t payload = head.payload;
    uint32_t nextSeq = head.seq + static_cast<uint32_t>(head.payload);
    uint8_t lastFlags = head.flags;
    size_t count = 1;
    for (size_t j = first + 1; j < bufs.size() && count < kMaxRunSegments; ++j) {
        Segment s;
        if (bufs[j].size() <= offset || !ParseSegment(bufs[j].subspan(offset), s)) break;
        if (!SameHeaders(head, s) || s.seq != nextSeq || s.payload > head.payload ||
            head.hlen + payload + s.payload > kMaxIpLen)
            break;
        payload += s.payload;
        nextSeq += static_cast<uint32_t>(s.payload);
        lastFlags = s.flags;
        ++count;
        // A short segment or a push ends the run, as it would end the sender's super-packet.
        if (s.payload < head.payload || (s.flags & kTcpPsh)) break;
    }
    if (count < 2) return run;

    run.count = count;
    run.headerLen = head.hlen;
    std::memcpy(run.saved.data(), head.p, head.hlen);
    uint8_t* p = head.p;
    const size_t total = head.hlen + payload;
    if (head.l4 == 20) {
        Put16(p + 2, static_cast<uint16_t>(total));
        Ipv4HeaderChecksum(p, 20);
    } else {
        Put16(p + 4, static_cast<uint16_t>(total - 40));
    }
    uint8_t* th = p + head.l4;
    th[13] |= lastFlags & kTcpPsh;
    // The kernel completes (or segments and completes) the checksum from the pseudo-header sum.
    StoreSum(th + kTcpCheck, ChecksumFold(PseudoHeaderSum(p, kProtoTcp, total - head.l4)));
    run.hdr.flags = kNeedsCsum;
    run.hdr.gsoType = head.l4 == 20 ? kGsoTcpV4 : kGsoTcpV6;
    run.hdr.hdrLen = static_cast<uint16_t>(head.hlen);
    run.hdr.gsoSize = static_cast<uint16_t>(head.payload);
    run.hdr.csumStart = static_cast<uint16_t>(head.l4);
    run.hdr.csumOffset = static_cast<uint16_t>(kTcpCheck);
    return run;
}

void UndoRun(const WritePlan& run, std::span<uint8_t> firstPkt) {
    if (run.count < 2 || firstPkt.size() < run.headerLen) return;
    std::memcpy(firstPkt.data(), run.saved.data(), run.headerLen);
}

}  // namespace varda::tun_offload
