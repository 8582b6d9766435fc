// Device side of the stack: reading the TUN descriptor in batches into pooled buffers handed to lwIP
// without copying, writing every packet lwIP emits with one vectored write, packet-mode input and
// output through the owner, and the optional pcap capture of both directions.
// With TUN offloads (a descriptor opened with IFF_VNET_HDR) every packet on the descriptor has a
// virtio-net header: the kernel's TCP super-packets go to lwIP whole, as one large segment (read into
// a pooled buffer, unchecked and acknowledged at once), other packets with a partial checksum are
// completed into ordinary packets (a capture sees every super-packet cut into its segments), and
// lwIP's output is queued for the rest of the loop turn and then written in order, runs of
// consecutive segments of one TCP flow as one super-packet that the kernel receives in one pass. Without a capture lwIP
// leaves the TCP checksums to the kernel: each TCP packet goes out with the pseudo-header sum and a partial-checksum
// header.
#include <event2/event.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "tcpip_internal.h"
#include "tun_offload/tun_offload.h"

namespace hc {

// Buffers of one size kept for reuse; a buffer that lwIP still holds when the pool goes is freed
// when it comes back.
struct TcpipPoolControl {
    size_t references = 0;
    bool alive = true;
    TcpipBufferPool* pool = nullptr;
};

struct TcpipBufferPool {
    size_t buffer_size = 0;
    size_t max_free = 0;
    std::vector<uint8_t*> free_list;
    TcpipPoolControl* control = nullptr;
};

namespace offload = varda::tun_offload;

// One packet of lwIP's output, copied: lwIP rewrites the headers of a segment it sends again, and a
// queued packet must stay as it was sent. A TCP segment larger than the MTU has only its headers
// copied: its payload, which lwIP never rewrites, stays in lwIP's buffers, held until it is written.
// Its pieces are taken when it is queued: lwIP may trim or extend the chain of a segment it sends
// again in the same loop turn, never the bytes already sent.
struct OutputPacket {
    std::vector<uint8_t> bytes;
    // Of a segment larger than the MTU: the pieces of its payload and lwIP's buffers that hold them
    // (referenced).
    std::vector<iovec> payload;
    std::vector<pbuf*> held;
    // Of a TCP packet whose checksum field holds only the pseudo-header sum: where the TCP header
    // starts, for the kernel to complete the sum from there; 0 for a complete packet.
    size_t partial_checksum_start = 0;
    // Of a TCP segment larger than the MTU: the payload of each packet the kernel cuts it into; 0
    // for a packet within the MTU.
    uint16_t segment_size = 0;
};

using PacketBatch = std::vector<OutputPacket>;

struct TcpipTunOffload {
    // Buffers for one packet as the kernel hands it over: its virtio-net header and up to 64 KiB.
    TcpipBufferPool* read_pool = nullptr;
    offload::Segmenter segmenter;
    // Output of the current loop turn.
    PacketBatch queued;
    // Written packets' buffers, for the next packets.
    PacketBatch spare;
    event* flush_event = nullptr;
    // lwIP leaves TCP checksums to the kernel (loop thread).
    bool partial_tcp_checksums = false;

    // Whether runs are merged; off once the kernel has refused a super-packet. Segments larger than
    // the MTU are cut here from then on.
    bool merge = true;
    std::vector<std::span<uint8_t>> views;
    std::vector<uint8_t> cut_buffer;
};

namespace {

constexpr int READS_PER_EVENT = 64;
// Queued output packets that are written at once rather than at the end of the loop turn, and the
// written buffers kept for reuse.
constexpr size_t OUTPUT_BATCH = 128;
constexpr size_t SPARE_BUFFERS = 256;
// Enough for the IP and TCP headers of any segment.
constexpr size_t LARGE_SEGMENT_HEADERS = 120;
constexpr size_t OFFLOAD_READ_SIZE = offload::kVnetHdrLen + 65535;
// Read buffers kept: a wake-up's reads of a busy upload, most of them given back by its end.
constexpr size_t OFFLOAD_READ_BUFFERS = 16;
constexpr uint16_t TCP_CHECKSUM_OFFSET = 16;
constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;
constexpr uint32_t PCAP_SNAPLEN = 9000;
constexpr uint32_t PCAP_LINKTYPE_RAW = 101;

// Every pooled buffer starts with a pointer to the control block; the packet bytes follow.
struct PoolBufferHeader {
    TcpipPoolControl* control;
};
constexpr size_t POOL_HEADER = (sizeof(PoolBufferHeader) + 15) & ~size_t{15};

uint8_t* pool_buffer_data(uint8_t* block) {
    return block + POOL_HEADER;
}
uint8_t* pool_block_of(uint8_t* data) {
    return data - POOL_HEADER;
}

uint8_t* pool_take(TcpipBufferPool* pool) {
    uint8_t* block;
    if (!pool->free_list.empty()) {
        block = pool->free_list.back();
        pool->free_list.pop_back();
    } else {
        block = static_cast<uint8_t*>(std::malloc(POOL_HEADER + pool->buffer_size));
        if (block == nullptr) {
            return nullptr;
        }
        reinterpret_cast<PoolBufferHeader*>(block)->control = pool->control;
        ++pool->control->references;
    }
    return pool_buffer_data(block);
}

void pool_give_back(void*, uint8_t* data) {
    uint8_t* block = pool_block_of(data);
    TcpipPoolControl* control = reinterpret_cast<PoolBufferHeader*>(block)->control;
    if (control->alive && control->pool->free_list.size() < control->pool->max_free) {
        control->pool->free_list.push_back(block);
        return;
    }
    std::free(block);
    if (--control->references == 0 && !control->alive) {
        delete control;
    }
}

struct PacketWrapper {
    pbuf_custom custom;
    TcpipPacket packet;
};

void packet_wrapper_free(pbuf* p) {
    auto* wrapper = reinterpret_cast<PacketWrapper*>(p);
    if (wrapper->packet.release != nullptr) {
        wrapper->packet.release(wrapper->packet.release_arg, wrapper->packet.data);
    }
    delete wrapper;
}

void capture_failed(TcpipCtx* ctx) {
    dbglog(ctx->log, "pcap: failed to write packet to file");
    close_pcap_file(ctx);
}

timeval loop_time(const TcpipCtx* ctx) {
    timeval tv{};
    event_base_gettimeofday_cached(vpn_event_loop_get_base(ctx->params.event_loop), &tv);
    return tv;
}

void put_be32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

}  // namespace

TcpipBufferPool* tcpip_buffer_pool_create(size_t buffer_size, size_t count) {
    auto* pool = new (std::nothrow) TcpipBufferPool;
    if (pool == nullptr) {
        return nullptr;
    }
    pool->buffer_size = buffer_size;
    pool->max_free = count;
    pool->control = new (std::nothrow) TcpipPoolControl;
    if (pool->control == nullptr) {
        delete pool;
        return nullptr;
    }
    pool->control->pool = pool;
    pool->free_list.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint8_t* data = pool_take(pool);
        if (data == nullptr) {
            break;
        }
        pool->free_list.push_back(pool_block_of(data));
    }
    return pool;
}

void tcpip_buffer_pool_destroy(TcpipBufferPool* pool) {
    TcpipPoolControl* control = pool->control;
    control->alive = false;
    control->pool = nullptr;
    for (uint8_t* block : pool->free_list) {
        std::free(block);
        --control->references;
    }
    if (control->references == 0) {
        delete control;
    }
    delete pool;
}

void open_pcap_file(TcpipCtx* ctx, const char* name) {
    if (name == nullptr) {
        return;
    }
    // The capture holds the user's tunnel traffic in clear: only the user may read it.
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        errlog(ctx->log, "pcap: can't open output file: {}", std::strerror(errno));
        return;
    }
    // An existing file keeps its mode on open; a regular one is made private as well.
    if (struct stat st{}; fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) {
        fchmod(fd, 0600);
    }
    uint8_t header[24];
    const uint32_t magic = PCAP_MAGIC;
    const uint16_t major = 2;
    const uint16_t minor = 4;
    const uint32_t zero = 0;
    const uint32_t snaplen = PCAP_SNAPLEN;
    const uint32_t linktype = PCAP_LINKTYPE_RAW;
    std::memcpy(header, &magic, 4);
    std::memcpy(header + 4, &major, 2);
    std::memcpy(header + 6, &minor, 2);
    std::memcpy(header + 8, &zero, 4);
    std::memcpy(header + 12, &zero, 4);
    std::memcpy(header + 16, &snaplen, 4);
    std::memcpy(header + 20, &linktype, 4);
    if (write(fd, header, sizeof(header)) < 0) {
        errlog(ctx->log, "pcap: failed to write file header: {}", std::strerror(errno));
        close(fd);
        return;
    }
    ctx->pcap_fd = fd;
    infolog(ctx->log, "started pcap capture");
}

void close_pcap_file(TcpipCtx* ctx) {
    if (ctx->pcap_fd >= 0) {
        close(ctx->pcap_fd);
        ctx->pcap_fd = -1;
    }
}

ssize_t dump_packet_iovec_to_pcap(int fd, const timeval& tv, const iovec* chunks, size_t count) {
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        length += chunks[i].iov_len;
    }
    uint32_t record[4] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec),
                          static_cast<uint32_t>(length), static_cast<uint32_t>(length)};
    std::vector<iovec> iov;
    iov.reserve(count + 1);
    iov.push_back(iovec{record, sizeof(record)});
    iov.insert(iov.end(), chunks, chunks + count);
    return writev(fd, iov.data(), static_cast<int>(iov.size()));
}

ssize_t dump_packet_to_pcap(int fd, const timeval& tv, const uint8_t* data, size_t length) {
    const iovec chunk{const_cast<uint8_t*>(data), length};
    return dump_packet_iovec_to_pcap(fd, tv, &chunk, 1);
}

void process_input_packet(TcpipCtx* ctx, const TcpipPacket& packet, bool super_packet) {
    if (ctx->pcap_fd >= 0 && dump_packet_to_pcap(ctx->pcap_fd, loop_time(ctx), packet.data, packet.size) < 0) {
        capture_failed(ctx);
    }
    // lwIP reads a whole fixed header (version word, length fields) before it checks the packet's
    // length: a packet shorter than the header of its version never reaches it.
    const size_t header = packet.size > 0 && (packet.data[0] >> 4) == 6 ? 40 : 20;
    auto* wrapper = packet.size < header ? nullptr : new (std::nothrow) PacketWrapper;
    if (wrapper == nullptr) {
        if (packet.release != nullptr) {
            packet.release(packet.release_arg, packet.data);
        }
        return;
    }
    wrapper->packet = packet;
    wrapper->custom.custom_free_function = packet_wrapper_free;
    pbuf* p = pbuf_alloced_custom(PBUF_RAW, packet.size, PBUF_REF, &wrapper->custom, packet.data, packet.size);
    const u8_t checks = ctx->nif->chksum_flags;
    if (super_packet) {
        // Several segments' worth: acknowledged at once, as a receiver acknowledges every second
        // full segment; its checksum is the kernel's partial sum over bytes that never left the host.
        p->flags |= PBUF_FLAG_PUSH;
        NETIF_SET_CHECKSUM_CTRL(ctx->nif, checks & ~NETIF_CHECKSUM_CHECK_TCP);
    }
    err_t err = netif_input(p, ctx->nif);
    NETIF_SET_CHECKSUM_CTRL(ctx->nif, checks);
    if (err != ERR_OK) {
        pbuf_free(p);
        errlog(ctx->log, "data from TUN: netif_input failed ({})", err);
    }
}

void tcpip_process_input_packets(TcpipCtx* ctx, const TcpipPacketList* packets) {
    tracelog(ctx->log, "TUN: processing {} input packets", packets->size);
    for (size_t i = 0; i < packets->size; ++i) {
        tracelog(ctx->log, "TUN: packet length {}", packets->data[i].size);
        process_input_packet(ctx, packets->data[i]);
    }
    tracelog(ctx->log, "TUN: processed {} input packets", packets->size);
}

namespace {

// A read buffer goes back to its pool from the start of its block (the packet follows the header).
void read_buffer_give_back(void* block, uint8_t*) {
    pool_give_back(nullptr, static_cast<uint8_t*>(block));
}

// Whether a packet can go to lwIP as it came: a TCP super-packet with the kernel's partial
// checksum, its IP length the packet's (lwIP's segment lengths are 16-bit).
bool whole_tcp_super_packet(const offload::VnetHdr& h, std::span<const uint8_t> packet) {
    const uint8_t gso = h.gsoType & static_cast<uint8_t>(~offload::kGsoEcn);
    if ((gso != offload::kGsoTcpV4 && gso != offload::kGsoTcpV6) || (h.flags & offload::kNeedsCsum) == 0 ||
        packet.size() < 40) {
        return false;
    }
    if (gso == offload::kGsoTcpV4) {
        return (packet[0] >> 4) == 4 && packet[9] == IP_PROTO_TCP && offload::Get16(&packet[2]) == packet.size();
    }
    return (packet[0] >> 4) == 6 && packet[6] == IP_PROTO_TCP && offload::Get16(&packet[4]) + 40u == packet.size();
}

// Reads with offloads: each packet into a pooled read buffer; a TCP super-packet goes to lwIP in it,
// every other packet is cut into segments, each copied into a pooled buffer of its own.
void read_offloaded(TcpipCtx* ctx, int fd) {
    TcpipTunOffload& o = *ctx->offload;
    for (int i = 0; i < READS_PER_EVENT; ++i) {
        uint8_t* block = pool_take(o.read_pool);
        if (block == nullptr) {
            return;
        }
        const ssize_t n = read(fd, block, OFFLOAD_READ_SIZE);
        if (n <= static_cast<ssize_t>(offload::kVnetHdrLen)) {
            const int error = errno;
            pool_give_back(nullptr, block);
            if (n < 0 && (error == EINTR || error == EAGAIN)) {
                return;
            }
            if (n <= 0) {
                errlog(ctx->log, "data from UTUN: read failed (errno={})",
                       n == 0 ? "end of file" : std::strerror(error));
                event_del(ctx->tun_event);
                return;
            }
            errlog(ctx->log, "data from UTUN: read less than header size bytes");
            continue;
        }
        tracelog(ctx->log, "data from UTUN: {} bytes", n);
        const offload::VnetHdr header = offload::DecodeVnetHdr(block);
        const std::span<uint8_t> packet(block + offload::kVnetHdrLen, static_cast<size_t>(n) - offload::kVnetHdrLen);
        if (ctx->pcap_fd < 0 && whole_tcp_super_packet(header, packet)) {
            process_input_packet(
                ctx, TcpipPacket{packet.data(), static_cast<uint16_t>(packet.size()), read_buffer_give_back, block},
                true);
            continue;
        }
        if (!o.segmenter.Start(header, packet)) {
            pool_give_back(nullptr, block);
            dbglog(ctx->log, "data from UTUN: dropped a packet of {} bytes that cannot be segmented", packet.size());
            continue;
        }
        while (o.segmenter.Pending()) {
            uint8_t* buffer = pool_take(ctx->pool);
            if (buffer == nullptr) {
                pool_give_back(nullptr, block);
                return;
            }
            const size_t length = o.segmenter.Next(std::span<uint8_t>(buffer, ctx->params.mtu));
            if (length == 0) {
                pool_give_back(nullptr, buffer);
                dbglog(ctx->log, "data from UTUN: dropped a segment longer than the MTU");
                continue;
            }
            process_input_packet(ctx, TcpipPacket{buffer, static_cast<uint16_t>(length), pool_give_back, nullptr});
        }
        pool_give_back(nullptr, block);
    }
}

void flush_callback(evutil_socket_t, short, void* arg) {
    tun_flush_output(static_cast<TcpipCtx*>(arg));
}

// Puts the pseudo-header sum into the checksum field of a TCP packet of `length` bytes whose first
// bytes are `packet`, a field lwIP left empty, for the kernel to complete; the offset of the TCP
// header, or 0 for a packet of another protocol. (lwIP never fragments a TCP segment.)
size_t start_partial_checksum(std::span<uint8_t> packet, size_t length) {
    size_t l4;
    if (packet.size() >= 20 && (packet[0] >> 4) == 4 && packet[9] == IP_PROTO_TCP &&
        (offload::Get16(&packet[6]) & 0x3fff) == 0 && (packet[0] & 0x0f) >= 5) {
        l4 = static_cast<size_t>(packet[0] & 0x0f) * 4;
    } else if (packet.size() >= 40 && (packet[0] >> 4) == 6 && packet[6] == IP_PROTO_TCP) {
        l4 = 40;
    } else {
        return 0;
    }
    if (packet.size() < l4 + TCP_CHECKSUM_OFFSET + 2) {
        return 0;
    }
    const uint16_t sum = offload::ChecksumFold(offload::PseudoHeaderSum(packet.data(), IP_PROTO_TCP, length - l4));
    std::memcpy(&packet[l4 + TCP_CHECKSUM_OFFSET], &sum, sizeof(sum));
    return l4;
}

// The IP and TCP headers' length of a TCP packet.
size_t tcp_headers_length(const OutputPacket& packet) {
    const size_t l4 = packet.partial_checksum_start;
    return l4 + static_cast<size_t>(packet.bytes[l4 + 12] >> 4) * 4;
}

// The virtio-net header of one TCP segment larger than the MTU, for the kernel to cut into packets
// of `segment_size` payload bytes (its checksum field holds the pseudo-header sum).
offload::VnetHdr large_segment_header(const OutputPacket& packet) {
    const size_t l4 = packet.partial_checksum_start;
    offload::VnetHdr h;
    h.flags = offload::kNeedsCsum;
    h.gsoType = (packet.bytes[0] >> 4) == 4 ? offload::kGsoTcpV4 : offload::kGsoTcpV6;
    h.hdrLen = static_cast<uint16_t>(tcp_headers_length(packet));
    h.gsoSize = packet.segment_size;
    h.csumStart = static_cast<uint16_t>(l4);
    h.csumOffset = TCP_CHECKSUM_OFFSET;
    return h;
}

// Takes the payload of a segment in lwIP's buffers, from `offset` to the packet's end, holding
// every buffer it lies in.
void hold_payload(OutputPacket& packet, pbuf* p, size_t offset) {
    size_t left = p->tot_len - offset;
    for (pbuf* q = p; q != nullptr && left > 0; q = q->next) {
        if (offset >= q->len) {
            offset -= q->len;
            continue;
        }
        const size_t length = std::min<size_t>(q->len - offset, left);
        packet.payload.push_back(iovec{static_cast<uint8_t*>(q->payload) + offset, length});
        pbuf_ref(q);
        packet.held.push_back(q);
        left -= length;
        offset = 0;
    }
}

void release_payload(OutputPacket& packet) {
    // In the chain's order: a buffer that goes takes the chain's hold on the next one with it.
    for (pbuf* q : packet.held) {
        pbuf_free(q);
    }
    packet.held.clear();
    packet.payload.clear();
}

// Writes a segment larger than the MTU as the packets the kernel would have cut it into, for a kernel
// that refuses super-packets.
void write_cut(TcpipCtx* ctx, TcpipTunOffload& o, OutputPacket& packet) {
    for (const iovec& piece : packet.payload) {
        const auto* bytes = static_cast<const uint8_t*>(piece.iov_base);
        packet.bytes.insert(packet.bytes.end(), bytes, bytes + piece.iov_len);
    }
    if (!o.segmenter.Start(large_segment_header(packet), packet.bytes)) {
        dbglog(ctx->log, "TUN output: dropped a segment of {} bytes that cannot be cut", packet.bytes.size());
        return;
    }
    o.cut_buffer.resize(offload::kVnetHdrLen + ctx->nif->mtu);
    std::memset(o.cut_buffer.data(), 0, offload::kVnetHdrLen);
    while (o.segmenter.Pending()) {
        const size_t length = o.segmenter.Next(std::span<uint8_t>(o.cut_buffer).subspan(offload::kVnetHdrLen));
        ssize_t n;
        do {
            n = write(ctx->params.tun_fd, o.cut_buffer.data(), offload::kVnetHdrLen + length);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            dbglog(ctx->log, "TUN output: write of {} bytes failed: {}", length, std::strerror(errno));
        }
    }
}

void queue_output(TcpipCtx* ctx, pbuf* p) {
    TcpipTunOffload& o = *ctx->offload;
    if (o.spare.empty()) {
        o.queued.emplace_back();
    } else {
        o.queued.push_back(std::move(o.spare.back()));
        o.spare.pop_back();
    }
    OutputPacket& packet = o.queued.back();
    // Only TCP segments exceed the MTU (lwIP fragments the rest).
    const bool large = p->tot_len > ctx->nif->mtu && o.partial_tcp_checksums;
    packet.bytes.resize(large ? std::min<size_t>(p->tot_len, LARGE_SEGMENT_HEADERS) : p->tot_len);
    pbuf_copy_partial(p, packet.bytes.data(), static_cast<u16_t>(packet.bytes.size()), 0);
    packet.partial_checksum_start = o.partial_tcp_checksums ? start_partial_checksum(packet.bytes, p->tot_len) : 0;
    packet.segment_size = 0;
    if (large && packet.partial_checksum_start != 0) {
        const size_t headers = tcp_headers_length(packet);
        packet.segment_size = static_cast<uint16_t>(ctx->nif->mtu - headers);
        packet.bytes.resize(headers);
        hold_payload(packet, p, headers);
    } else if (large) {
        packet.bytes.resize(p->tot_len);
        pbuf_copy_partial(p, packet.bytes.data(), p->tot_len, 0);
    }
    if (o.queued.size() == 1) {
        event_active(o.flush_event, EV_TIMEOUT, 0);
    }
    if (o.queued.size() >= OUTPUT_BATCH) {
        tun_flush_output(ctx);
    }
}

// Writes one batch, runs of one TCP flow merged.
void write_batch(TcpipCtx* ctx, TcpipTunOffload& o, PacketBatch& batch) {
    o.views.clear();
    for (auto& packet : batch) {
        o.views.emplace_back(packet.bytes);
    }
    iovec iov[offload::kMaxRunSegments + 1];
    for (size_t i = 0; i < o.views.size();) {
        offload::WritePlan plan;
        if (batch[i].segment_size != 0) {
            // A segment larger than the MTU goes by itself: its headers here, its payload in lwIP's
            // buffers.
            if (!o.merge) {
                write_cut(ctx, o, batch[i]);
                ++i;
                continue;
            }
            plan.hdr = large_segment_header(batch[i]);
        } else if (o.merge) {
            plan = offload::PlanRun(o.views, 0, i);
        }
        if (plan.count == 1 && batch[i].segment_size == 0 && batch[i].partial_checksum_start != 0) {
            plan.hdr.flags = offload::kNeedsCsum;
            plan.hdr.csumStart = static_cast<uint16_t>(batch[i].partial_checksum_start);
            plan.hdr.csumOffset = TCP_CHECKSUM_OFFSET;
        }
        uint8_t header[offload::kVnetHdrLen];
        offload::EncodeVnetHdr(plan.hdr, header);
        size_t count = 0;
        iov[count++] = iovec{header, sizeof(header)};
        iov[count++] = iovec{o.views[i].data(), o.views[i].size()};
        for (size_t k = 1; k < plan.count; ++k) {
            const std::span<uint8_t> next = o.views[i + k];
            iov[count++] = iovec{next.data() + plan.headerLen, next.size() - plan.headerLen};
        }
        for (const iovec& piece : batch[i].payload) {
            if (count < std::size(iov)) {
                iov[count++] = piece;
            }
        }
        ssize_t n;
        do {
            n = writev(ctx->params.tun_fd, iov, static_cast<int>(count));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && plan.hdr.gsoType != offload::kGsoNone) {
            // A kernel that refuses our super-packets gets the packets one by one from now on.
            warnlog(ctx->log, "TUN output: a TCP super-packet was refused ({}); packets go one by one",
                    std::strerror(errno));
            offload::UndoRun(plan, o.views[i]);
            o.merge = false;
            continue;
        }
        if (n < 0) {
            dbglog(ctx->log, "TUN output: write of {} bytes failed: {}", o.views[i].size(), std::strerror(errno));
        }
        i += plan.count;
    }
}

}  // namespace

bool tun_offload_open(TcpipCtx* ctx) {
    ifreq request{};
    const int fd = ctx->params.tun_fd;
    if (ctx->params.tun_frame_header_size != 0 || ioctl(fd, TUNGETIFF, &request) != 0 ||
        (request.ifr_flags & IFF_VNET_HDR) == 0) {
        return true;  // no virtio-net header on this descriptor: plain packets
    }
    // The header size is a setting of the open device the descriptor shares; ours is the basic one.
    int header_size = static_cast<int>(offload::kVnetHdrLen);
    if (ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0) {
        errlog(ctx->log, "configure: failed to set the TUN's virtio-net header size: {}", std::strerror(errno));
        return false;
    }
    auto* o = new (std::nothrow) TcpipTunOffload;
    if (o == nullptr) {
        return false;
    }
    o->read_pool = tcpip_buffer_pool_create(OFFLOAD_READ_SIZE, OFFLOAD_READ_BUFFERS);
    if (o->read_pool == nullptr) {
        delete o;
        return false;
    }
    o->flush_event = event_new(vpn_event_loop_get_base(ctx->params.event_loop), -1, 0, flush_callback, ctx);
    if (o->flush_event == nullptr) {
        tcpip_buffer_pool_destroy(o->read_pool);
        delete o;
        errlog(ctx->log, "configure: failed to create the TUN output event");
        return false;
    }
    ctx->offload = o;
    infolog(ctx->log, "TUN offloads on: super-packets are segmented on input and TCP runs merged on output");
    return true;
}

void tun_offload_start(TcpipCtx* ctx) {
    if (ctx->offload != nullptr && ctx->pcap_fd < 0) {
        NETIF_SET_CHECKSUM_CTRL(ctx->nif, NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP);
        ctx->offload->partial_tcp_checksums = true;
        // The kernel cuts what it gets whole: lwIP's TCP segments may be larger than the MTU.
        netif_set_flags(ctx->nif, NETIF_FLAG_TCP_LARGE);
    }
}

void tun_offload_close(TcpipCtx* ctx) {
    if (ctx->offload == nullptr) {
        return;
    }
    TcpipTunOffload* o = ctx->offload;
    tun_flush_output(ctx);
    event_free(o->flush_event);
    tcpip_buffer_pool_destroy(o->read_pool);
    delete o;
    ctx->offload = nullptr;
}

void tun_flush_output(TcpipCtx* ctx) {
    if (ctx->offload == nullptr || ctx->offload->queued.empty()) {
        return;
    }
    TcpipTunOffload& o = *ctx->offload;
    write_batch(ctx, o, o.queued);
    for (auto& packet : o.queued) {
        release_payload(packet);
        if (o.spare.size() < SPARE_BUFFERS) {
            o.spare.push_back(std::move(packet));
        }
    }
    o.queued.clear();
}

void tun_event_callback(int fd, short what, void* arg) {
    auto* ctx = static_cast<TcpipCtx*>(arg);
    tracelog(ctx->log, "tun event: socket {} - events: {}{}{}{}", fd, (what & EV_TIMEOUT) != 0 ? " timeout" : "",
             (what & EV_READ) != 0 ? " read" : "", (what & EV_WRITE) != 0 ? " write" : "",
             (what & EV_SIGNAL) != 0 ? " signal" : "");
    if (ctx->offload != nullptr) {
        read_offloaded(ctx, fd);
        return;
    }
    const size_t header_size = ctx->params.tun_frame_header_size;
    for (int i = 0; i < READS_PER_EVENT; ++i) {
        uint8_t* buffer = pool_take(ctx->pool);
        if (buffer == nullptr) {
            return;
        }
        uint8_t header[4];
        iovec iov[2] = {{header, header_size}, {buffer, ctx->params.mtu}};
        const ssize_t n = header_size == 0 ? readv(fd, iov + 1, 1) : readv(fd, iov, 2);
        if (n > 0 && static_cast<size_t>(n) >= header_size) {
            tracelog(ctx->log, "data from UTUN: {} bytes", n);
            TcpipPacket packet{buffer, static_cast<uint16_t>(static_cast<size_t>(n) - header_size), pool_give_back,
                               nullptr};
            process_input_packet(ctx, packet);
            continue;
        }
        const int error = errno;
        pool_give_back(nullptr, buffer);
        if (n > 0) {
            errlog(ctx->log, "data from UTUN: read less than header size bytes");
            continue;
        }
        if (n < 0 && (error == EINTR || error == EAGAIN)) {
            return;
        }
        errlog(ctx->log, "data from UTUN: read failed (errno={})", n == 0 ? "end of file" : std::strerror(error));
        event_del(ctx->tun_event);
        return;
    }
}

err_t tun_output(netif* nif, pbuf* p, int family) {
    auto* ctx = static_cast<TcpipCtx*>(nif->state);
    if (ctx->closing) {
        return ERR_OK;
    }
    const size_t segments = pbuf_clen(p);
    iovec small[17];
    std::vector<iovec> large;
    iovec* iov = small;
    if (segments + 1 > std::size(small)) {
        large.resize(segments + 1);
        iov = large.data();
    }
    uint8_t header[4];
    put_be32(header, static_cast<uint32_t>(family));
    iov[0] = iovec{header, ctx->params.tun_frame_header_size};
    size_t count = 0;
    for (pbuf* q = p; q != nullptr && count < segments; q = q->next) {
        iov[1 + count++] = iovec{q->payload, q->len};
    }
    tracelog(ctx->log, "TUN output: {} bytes", p->tot_len);
    if (ctx->params.tun_fd < 0) {
        TcpipTunOutputEvent event{family, count, iov + 1};
        tcpip_raise(ctx, TCPIP_EVENT_TUN_OUTPUT, &event);
    } else if (ctx->offload != nullptr) {
        queue_output(ctx, p);
    } else {
        const bool framed = ctx->params.tun_frame_header_size != 0;
        const ssize_t n = framed ? writev(ctx->params.tun_fd, iov, static_cast<int>(count + 1))
                                 : writev(ctx->params.tun_fd, iov + 1, static_cast<int>(count));
        if (n < 0) {
            return errno == EAGAIN ? ERR_MEM : ERR_ABRT;
        }
    }
    if (ctx->pcap_fd >= 0 && dump_packet_iovec_to_pcap(ctx->pcap_fd, loop_time(ctx), iov + 1, count) < 0) {
        capture_failed(ctx);
    }
    return ERR_OK;
}

}  // namespace hc
