// Synthetic TCP and UDP packets with correct checksums for the tests of the TUN offload layer: one
// segment from a description, the segments a sender cuts a super-packet into, the super-packet the
// kernel hands over for them, and flows of segments in sequence.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "tun_offload/tun_offload.h"

namespace varda::tun_offload::testpackets {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40,
                  kCwr = 0x80;

// What one TCP segment looks like; Build turns it into a packet with correct checksums.
struct Tcp {
    bool v6 = false;
    uint32_t seq = 1000;
    uint32_t ack = 77;
    uint8_t flags = kAck;
    uint16_t window = 500;
    uint16_t sport = 4000, dport = 5201;
    uint8_t srcLast = 1;
    uint16_t id = 40;
    uint32_t tsval = 123456;
    bool timestamps = true;
    std::vector<uint8_t> options;  // further TCP options after the timestamps, a multiple of 4 bytes
    bool ipOptions = false;
    size_t payload = 1000;
    uint8_t fill = 0;  // payload byte k is fill + k
};

inline size_t L4(const std::vector<uint8_t>& p) {
    return p[0] >> 4 == 4 ? static_cast<size_t>(p[0] & 0xf) * 4 : 40;
}

inline void FixChecksums(std::vector<uint8_t>& p, uint8_t proto, size_t checkAt) {
    const size_t l4 = L4(p);
    if (p[0] >> 4 == 4) {
        p[10] = p[11] = 0;
        uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(p.data(), l4, 0)));
        std::memcpy(&p[10], &c, 2);
    }
    p[l4 + checkAt] = p[l4 + checkAt + 1] = 0;
    const size_t len = p.size() - l4;
    uint16_t c =
        static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(p.data() + l4, len, PseudoHeaderSum(p.data(), proto, len))));
    if (c == 0 && proto == 17) c = 0xffff;
    std::memcpy(&p[l4 + checkAt], &c, 2);
}

inline std::vector<uint8_t> IpHeader(bool v6, bool ipOptions, uint8_t proto, size_t l4len, uint16_t id,
                                     uint8_t srcLast) {
    std::vector<uint8_t> p;
    if (!v6) {
        const size_t ihl = ipOptions ? 24 : 20;
        p.assign(ihl, 0);
        p[0] = static_cast<uint8_t>(0x40 | ihl / 4);
        Put16(&p[2], static_cast<uint16_t>(ihl + l4len));
        Put16(&p[4], id);
        p[6] = 0x40;  // DF
        p[8] = 64;
        p[9] = proto;
        const uint8_t src[4] = {10, 9, 0, srcLast}, dst[4] = {10, 9, 0, 2};
        std::memcpy(&p[12], src, 4);
        std::memcpy(&p[16], dst, 4);
        if (ipOptions) p[20] = 1;  // NOPs
        if (ipOptions) p[21] = p[22] = p[23] = 1;
    } else {
        p.assign(40, 0);
        p[0] = 0x60;
        p[1] = 0x01;
        p[3] = 0x23;
        Put16(&p[4], static_cast<uint16_t>(l4len));
        p[6] = proto;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = srcLast;
        p[24] = 0xfd;
        p[39] = 2;
    }
    return p;
}

inline std::vector<uint8_t> Build(const Tcp& t) {
    const size_t thl = (t.timestamps ? 32 : 20) + t.options.size();
    std::vector<uint8_t> p = IpHeader(t.v6, t.ipOptions, 6, thl + t.payload, t.id, t.srcLast);
    const size_t l4 = p.size();
    p.resize(l4 + thl + t.payload);
    uint8_t* th = &p[l4];
    Put16(th, t.sport);
    Put16(th + 2, t.dport);
    Put32(th + 4, t.seq);
    Put32(th + 8, t.ack);
    th[12] = static_cast<uint8_t>(thl / 4 << 4);
    th[13] = t.flags;
    Put16(th + 14, t.window);
    if (t.timestamps) {
        th[20] = th[21] = 1;
        th[22] = 8;
        th[23] = 10;
        Put32(th + 24, t.tsval);
        Put32(th + 28, 99);
    }
    if (!t.options.empty()) std::memcpy(th + thl - t.options.size(), t.options.data(), t.options.size());
    for (size_t k = 0; k < t.payload; ++k) p[l4 + thl + k] = static_cast<uint8_t>(t.fill + k);
    FixChecksums(p, 6, 16);
    return p;
}

inline std::vector<uint8_t> Udp(bool v6, size_t payload) {
    std::vector<uint8_t> p = IpHeader(v6, false, 17, 8 + payload, 9, 1);
    const size_t l4 = p.size();
    p.resize(l4 + 8 + payload);
    Put16(&p[l4], 53000);
    Put16(&p[l4 + 2], 53);
    Put16(&p[l4 + 4], static_cast<uint16_t>(8 + payload));
    for (size_t k = 0; k < payload; ++k) p[l4 + 8 + k] = static_cast<uint8_t>(3 * k + 1);
    FixChecksums(p, 17, 6);
    return p;
}

inline bool Ipv4HeaderOk(const uint8_t* p) {
    return ChecksumFold(ChecksumAdd(p, static_cast<size_t>(p[0] & 0xf) * 4, 0)) == 0xffff;
}
inline bool TransportOk(const uint8_t* p, size_t len, uint8_t proto) {
    const size_t l4 = p[0] >> 4 == 4 ? static_cast<size_t>(p[0] & 0xf) * 4 : 40;
    return ChecksumFold(ChecksumAdd(p + l4, len - l4, PseudoHeaderSum(p, proto, len - l4))) == 0xffff;
}

// The segments a sender would have cut one super-packet of `total` payload bytes into.
inline std::vector<std::vector<uint8_t>> Expected(Tcp t, size_t mss, size_t total) {
    std::vector<std::vector<uint8_t>> out;
    const uint8_t flags = t.flags;
    const uint32_t seq = t.seq;
    const uint16_t id = t.id;
    for (size_t off = 0, i = 0; off < total; off += mss, ++i) {
        t.seq = seq + static_cast<uint32_t>(off);
        t.id = static_cast<uint16_t>(id + i);
        t.payload = std::min(mss, total - off);
        t.fill = static_cast<uint8_t>(off);
        t.flags = flags;
        if (off + mss < total) t.flags &= static_cast<uint8_t>(~(kFin | kPsh));
        if (i > 0) t.flags &= static_cast<uint8_t>(~kCwr);
        out.push_back(Build(t));
    }
    return out;
}

// The super-packet the kernel hands the TUN for those segments: one header, the whole payload, the
// TCP checksum field holding only the pseudo-header sum.
inline std::vector<uint8_t> SuperPacket(const Tcp& t, size_t total) {
    Tcp big = t;
    big.payload = total;
    std::vector<uint8_t> p = Build(big);
    const size_t l4 = L4(p);
    uint16_t partial = ChecksumFold(PseudoHeaderSum(p.data(), 6, p.size() - l4));
    std::memcpy(&p[l4 + 16], &partial, 2);
    return p;
}

// `n` segments of one flow in sequence, each `payload` bytes; `edit` changes one of them.
inline std::vector<Tcp> Flow(size_t n, size_t payload = 1000, bool v6 = false,
                             const std::function<void(size_t, Tcp&)>& edit = nullptr) {
    std::vector<Tcp> v;
    uint32_t seq = 1000;
    for (size_t i = 0; i < n; ++i) {
        Tcp t;
        t.v6 = v6;
        t.seq = seq;
        t.id = static_cast<uint16_t>(40 + i);
        t.payload = payload;
        t.fill = static_cast<uint8_t>(i * payload);
        if (edit) edit(i, t);
        seq = t.seq + static_cast<uint32_t>(t.payload);
        v.push_back(t);
    }
    return v;
}

}  // namespace varda::tun_offload::testpackets
