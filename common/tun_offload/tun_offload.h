// TUN offloads (IFF_VNET_HDR): every read and write on a kernel TUN carries a virtio_net_hdr in front
// of the packet. The kernel then hands over TCP super-packets of up to 64 KiB and packets whose
// transport checksum is only partial; the Segmenter turns them back into ordinary complete IP packets
// for a userspace consumer. In the other direction PlanRun finds runs of consecutive segments of one
// TCP flow in a batch and merges them into one super-packet write, so that the kernel's TCP receive
// path runs once per run instead of once per segment. Shared by the Kovex test peer and the tunnel
// client's TCP/IP stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varda::tun_offload {

// Network-order (big-endian) header fields.
inline uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}

// sizeof(struct virtio_net_hdr), the header size we ask the TUN for (TUNSETVNETHDRSZ).
inline constexpr size_t kVnetHdrLen = 10;

// The virtio_net_hdr fields in host order; on the wire they are little-endian (TUNSETVNETLE).
struct VnetHdr {
    uint8_t flags = 0;
    uint8_t gsoType = 0;
    uint16_t hdrLen = 0;
    uint16_t gsoSize = 0;
    uint16_t csumStart = 0;
    uint16_t csumOffset = 0;
};

inline constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;    // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kGsoTcpV4 = 1;   // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kGsoTcpV6 = 4;   // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr uint8_t kGsoEcn = 0x80;  // VIRTIO_NET_HDR_GSO_ECN

VnetHdr DecodeVnetHdr(const uint8_t* p);
void EncodeVnetHdr(const VnetHdr& h, uint8_t* p);

// One's complement sum of `n` bytes added to `acc`; the bytes are summed as host-order 16-bit words,
// which yields the same folded result as network-order words once it is stored back with memcpy.
uint64_t ChecksumAdd(const uint8_t* p, size_t n, uint64_t acc);
uint16_t ChecksumFold(uint64_t acc);
// The pseudo-header sum of an IPv4 or IPv6 packet `ip` for an upper layer of `l4len` bytes.
uint64_t PseudoHeaderSum(const uint8_t* ip, uint8_t proto, size_t l4len);

// Completes a partial transport checksum (VIRTIO_NET_HDR_F_NEEDS_CSUM): the field at
// csumStart + csumOffset holds the pseudo-header sum; the complement of the sum from csumStart to the
// end goes there. False if the offsets do not lie inside the packet.
bool CompleteChecksum(std::span<uint8_t> pkt, size_t csumStart, size_t csumOffset);

// Cuts the packets the kernel reads out of the TUN into complete IP packets.
class Segmenter {
public:
    // Takes one packet as read (its virtio header decoded, `pkt` what followed it); the span must stay
    // valid until every segment is taken. False for a packet that cannot be handled (dropped).
    bool Start(const VnetHdr& h, std::span<uint8_t> pkt);
    bool Pending() const { return next_ < count_; }
    // The next segment into `out`; its length, or 0 if it does not fit (that segment is dropped).
    size_t Next(std::span<uint8_t> out);

private:
    std::span<uint8_t> pkt_;
    size_t hlen_ = 0;  // IP + TCP headers in front of every segment
    size_t l4_ = 0;    // offset of the TCP header
    size_t mss_ = 0;
    size_t count_ = 0;
    size_t next_ = 0;
    bool split_ = false;
};

// One write to the TUN, planned from a batch: `count` of the caller's packets from `first` on. For
// count > 1 the first packet's headers have been rewritten into those of the merged super-packet and
// the following packets contribute only their payloads (from `headerLen` on).
struct WritePlan {
    size_t count = 1;
    VnetHdr hdr{};
    size_t headerLen = 0;
    // The first packet's headers before they were rewritten, for Undo.
    std::array<uint8_t, 120> saved{};
};

// The most packets one merged write takes; bounds its iovecs well below IOV_MAX.
inline constexpr size_t kMaxRunSegments = 256;

// Plans the write that starts at packet `first` of `bufs` (each packet from `offset` to its end).
WritePlan PlanRun(std::span<std::span<uint8_t>> bufs, size_t offset, size_t first);
// Puts back the first packet's headers of a merged run, so that its packets can go one by one.
void UndoRun(const WritePlan& run, std::span<uint8_t> firstPkt);

}  // namespace varda::tun_offload
