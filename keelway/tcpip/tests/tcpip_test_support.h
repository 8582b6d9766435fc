// Test helpers of the TCP/IP stack: hand-built IP packets with correct checksums, a parser for the
// packets the stack emits, a recording owner, a stack whose loop the test thread pumps, and a TUN
// device moved into a network namespace of the test, where the kernel plays the client.
#pragma once

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keelway/common/vpn_event_loop.h"
#include "keelway/tcpip/tcpip.h"
#include "tcpip_internal.h"
#include "test_support.h"
#include <gtest/gtest.h>

namespace hc::tcpiptest {

using Bytes = std::vector<uint8_t>;

// An address in network byte order. IPv4 fills the first four bytes and leaves the rest zero, so
// code that copies or sums it has to go by size().
struct Ip {
    bool v6 = false;
    std::array<uint8_t, 16> a{};
    size_t size() const { return v6 ? 16 : 4; }
};

// A colon decides the family. Takes address literals only, as inet_pton does not resolve names.
inline Ip ip(const char* text) {
    Ip out;
    out.v6 = std::strchr(text, ':') != nullptr;
    inet_pton(out.v6 ? AF_INET6 : AF_INET, text, out.a.data());
    return out;
}

// Gives the short form inet_ntop writes, such as 2001:db8::30. Tests compare addresses as text, so
// they have to spell them the same way.
inline std::string ip_text(const uint8_t* bytes, bool v6) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof(buf));
    return buf;
}

// Adds big-endian 16-bit words without folding, so that several pieces can be chained through
// `sum`. Only the last piece may have an odd length, because its final byte is padded with a zero
// as the low half. 32 bits are enough for a packet of 65535 bytes.
inline uint32_t sum16(const uint8_t* d, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
    }
    if (n % 2 != 0) {
        sum += static_cast<uint32_t>(d[n - 1] << 8);
    }
    return sum;
}

// Adds the carries back in until none is left, then inverts. One round may not do: 0x2fffe becomes
// 0x10000, then 0x0001, and the result is 0xfffe.
inline uint16_t fold(uint32_t sum) {
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum & 0xffff);
}

// Writes network byte order one byte at a time, so neither the host's order nor the alignment of
// `p` matters.
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// IPv4 names these in its protocol field and IPv6 in its next-header field, from the same number
// space.
constexpr uint8_t PROTO_ICMP = 1;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;
constexpr uint8_t PROTO_GRE = 47;
constexpr uint8_t PROTO_ICMP6 = 58;

// Fills in the transport checksum (TCP, UDP, ICMP, ICMPv6) of `l4` for the given addresses.
inline void set_l4_checksum(const Ip& src, const Ip& dst, uint8_t proto, Bytes& l4) {
    // Offset of the checksum within each header. Whatever is neither TCP nor UDP is treated like
    // ICMP, so this suits only the four protocols named above.
    size_t at = proto == PROTO_TCP ? 16 : proto == PROTO_UDP ? 6 : 2;
    // A part too short to hold the field stays as it is.
    if (l4.size() < at + 2) {
        return;
    }
    // The field counts as zero while the sum is formed, so an old value has to go first.
    l4[at] = 0;
    l4[at + 1] = 0;
    uint32_t sum = 0;
    // ICMP for IPv4 covers only its own message. The others also cover the addresses, the protocol
    // and the length. The IPv6 pseudo-header has wider fields, but their upper halves are zero
    // here, so one sum serves both families.
    if (proto != PROTO_ICMP) {
        sum = sum16(src.a.data(), src.size(), sum);
        sum = sum16(dst.a.data(), dst.size(), sum);
        sum += proto;
        sum += static_cast<uint32_t>(l4.size());
    }
    sum = sum16(l4.data(), l4.size(), sum);
    uint16_t c = fold(sum);
    // In UDP a zero field means that no checksum was made, so a computed zero is sent as 0xffff,
    // which is equal in ones' complement.
    if (c == 0 && proto == PROTO_UDP) {
        c = 0xffff;
    }
    put16(&l4[at], c);
}

// An IP packet around an already complete upper part (`ext` holds IPv6 extension headers whose
// first next-header value is `first_nexth`).
inline Bytes ip_packet(const Ip& src, const Ip& dst, uint8_t proto, const Bytes& upper, uint8_t ttl = 64,
                       uint16_t ident = 1, uint16_t frag = 0) {
    Bytes out;
    // The source alone picks the family, so the destination has to be of the same one.
    if (!src.v6) {
        out.resize(20);
        // Version 4 and a header of 5 words, or 20 bytes. The total length includes it, which
        // leaves at most 65515 bytes for `upper`.
        out[0] = 0x45;
        put16(&out[2], static_cast<uint16_t>(20 + upper.size()));
        put16(&out[4], ident);
        // The raw field, with flags in the top three bits and the offset in units of 8 bytes:
        // 0x2000 marks a first fragment with more to follow. `ident` and `frag` have no effect for
        // IPv6.
        put16(&out[6], frag);
        out[8] = ttl;
        out[9] = proto;
        std::memcpy(&out[12], src.a.data(), 4);
        std::memcpy(&out[16], dst.a.data(), 4);
        // Comes last because it covers the other header fields. Its own two bytes are still zero
        // from resize.
        put16(&out[10], fold(sum16(out.data(), 20)));
    } else {
        out.resize(40);
        out[0] = 0x60;
        // Unlike in IPv4, the length leaves out the 40 header bytes but counts extension headers,
        // which travel in `upper`. IPv6 has no header checksum.
        put16(&out[4], static_cast<uint16_t>(upper.size()));
        out[6] = proto;
        out[7] = ttl;
        std::memcpy(&out[8], src.a.data(), 16);
        std::memcpy(&out[24], dst.a.data(), 16);
    }
    out.insert(out.end(), upper.begin(), upper.end());
    return out;
}

// The checksum stays zero here and is filled in by packet(), which knows the addresses.
inline Bytes udp_datagram(uint16_t sport, uint16_t dport, const Bytes& data) {
    Bytes out(8);
    put16(&out[0], sport);
    put16(&out[2], dport);
    put16(&out[4], static_cast<uint16_t>(8 + data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

constexpr uint8_t TCP_FIN_FLAG = 0x01;
constexpr uint8_t TCP_SYN_FLAG = 0x02;
constexpr uint8_t TCP_RST_FLAG = 0x04;
constexpr uint8_t TCP_PSH_FLAG = 0x08;
constexpr uint8_t TCP_ACK_FLAG = 0x10;

// The options have to be padded to a multiple of 4 bytes, 40 at most, since the header length is
// counted in words. The checksum is left zero for packet() to fill in.
inline Bytes tcp_segment(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                         uint16_t window = 65535, const Bytes& options = {}, const Bytes& data = {}) {
    Bytes out(20);
    put16(&out[0], sport);
    put16(&out[2], dport);
    put16(&out[4], static_cast<uint16_t>(seq >> 16));
    put16(&out[6], static_cast<uint16_t>(seq));
    put16(&out[8], static_cast<uint16_t>(ack >> 16));
    put16(&out[10], static_cast<uint16_t>(ack));
    out.insert(out.end(), options.begin(), options.end());
    // The header length in 32-bit words goes into the upper four bits: with 4 bytes of options, 24
    // / 4 = 6 gives 0x60.
    out[12] = static_cast<uint8_t>(((20 + options.size()) / 4) << 4);
    out[13] = flags;
    put16(&out[14], window);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline Bytes icmp_echo(bool v6, std::array<uint8_t, 2> id, std::array<uint8_t, 2> seq, const Bytes& data = {}) {
    Bytes out(8);
    // The type numbers of an echo request, with the code left at 0. The checksum has to come from
    // packet(), as ICMPv6 includes the addresses.
    out[0] = v6 ? 128 : 8;
    out[4] = id[0];
    out[5] = id[1];
    out[6] = seq[0];
    out[7] = seq[1];
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A whole packet: transport part with its checksum, then the IP header.
inline Bytes packet(const Ip& src, const Ip& dst, uint8_t proto, Bytes l4, uint8_t ttl = 64) {
    // `l4` is a copy, so the caller's bytes stay unchanged and can be used for another pair of
    // addresses.
    set_l4_checksum(src, dst, proto, l4);
    return ip_packet(src, dst, proto, l4, ttl);
}

inline Bytes udp_packet(const char* src, uint16_t sport, const char* dst, uint16_t dport, const Bytes& data) {
    return packet(ip(src), ip(dst), PROTO_UDP, udp_datagram(sport, dport, data));
}

// The packets the stack emitted, parsed far enough for the checks.
struct Parsed {
    bool v6 = false;
    uint8_t proto = 0;
    uint8_t ttl = 0;
    std::string src;
    std::string dst;
    // Everything behind the IP header. With IPv6 extension headers it starts with the first of
    // them, and `proto` then names that header and not the transport.
    Bytes l4;
    // The accessors index `l4` without checking its length, so look at `proto` or the size first.
    // A packet that could not be parsed has an empty `l4`.
    uint16_t sport() const { return get16(&l4[0]); }
    uint16_t dport() const { return get16(&l4[2]); }
    uint8_t tcp_flags() const { return l4[13]; }
    uint16_t tcp_window() const { return get16(&l4[14]); }
    uint32_t tcp_seq() const { return uint32_t{get16(&l4[4])} << 16 | get16(&l4[6]); }
    uint32_t tcp_ack() const { return uint32_t{get16(&l4[8])} << 16 | get16(&l4[10]); }
    // Turns the word count into bytes: 0x60 gives 6 * 4 = 24. The payload starts there.
    size_t tcp_data_offset() const { return (l4[12] >> 4) * 4u; }
    uint8_t icmp_type() const { return l4[0]; }
    uint8_t icmp_code() const { return l4[1]; }
};

inline Parsed parse(const Bytes& pkt) {
    Parsed out;
    if (pkt.empty()) {
        return out;
    }
    out.v6 = (pkt[0] >> 4) == 6;
    // IPv6 has a fixed header, while IPv4 states its length in words in the low four bits.
    size_t hlen = out.v6 ? 40 : (pkt[0] & 0x0f) * 4u;
    // What is returned here has protocol 0 and empty addresses, so the filters by address and by
    // TCP flag pass over it.
    if (pkt.size() < hlen) {
        return out;
    }
    out.proto = out.v6 ? pkt[6] : pkt[9];
    out.ttl = out.v6 ? pkt[7] : pkt[8];
    out.src = ip_text(&pkt[out.v6 ? 8 : 12], out.v6);
    out.dst = ip_text(&pkt[out.v6 ? 24 : 16], out.v6);
    // Runs to the end of the buffer without looking at the length field in the IP header, so
    // payload sizes are right only if `pkt` holds exactly one packet.
    out.l4.assign(pkt.begin() + static_cast<long>(hlen), pkt.end());
    return out;
}

// Records everything the stack tells its owner; reactions are set per test.
struct Owner {
    // Holds the endpoints as text, so a test can compare them after the event is over.
    struct Request {
        uint64_t id;
        int protocol;
        std::string source;
        std::string destination;
    };
    // Set only while the stack is open. With null the READ event is still recorded but nothing is
    // consumed.
    TcpipCtx* ctx = nullptr;
    // Starts at 1 so that 0 can stand for no connection, as in TunRig::wait_request.
    uint64_t next_id = 1;
    std::vector<Request> requests;
    std::vector<uint64_t> accepted;
    std::vector<uint64_t> closed;
    std::vector<uint64_t> read_shutdowns;
    std::map<uint64_t, std::string> received;
    // Number of READ events per connection, whatever their size.
    std::map<uint64_t, size_t> read_events;
    // Sum of the lengths reported by DATA_SENT, not the number of events.
    std::map<uint64_t, size_t> sent;
    std::vector<std::pair<int, Bytes>> outputs;
    std::vector<IcmpEchoRequest> echo_requests;
    // Returned for each READ. A negative value refuses the data and also keeps the owner from
    // consuming it.
    int read_result = 0;
    int echo_result = 0;
    bool consume_reads = true;
    bool record_data = true;  // keep what READ delivers in `received`
    // Called after the event has been recorded and its result filled in, so it sees the updated
    // lists and may still overwrite the result.
    std::function<void(TcpipEvent, void*)> on_event;

    // The stack gets a plain function pointer, and `arg` leads back to the Owner, which therefore
    // must not move while the stack is open.
    static void handler(void* arg, TcpipEvent event, void* data) { static_cast<Owner*>(arg)->handle(event, data); }

    void handle(TcpipEvent event, void* data) {
        switch (event) {
            case TCPIP_EVENT_GENERATE_CONN_ID:
                // The answer goes back through the event itself: the stack takes the connection's
                // id from here.
                static_cast<TcpipConnDescriptor*>(data)->id = next_id++;
                break;
            case TCPIP_EVENT_CONNECT_REQUEST: {
                auto* r = static_cast<TcpipConnectRequest*>(data);
                requests.push_back({r->id, r->protocol, r->source->str(), r->destination->str()});
                break;
            }
            case TCPIP_EVENT_CONNECTION_ACCEPTED:
                accepted.push_back(static_cast<TcpipConnDescriptor*>(data)->id);
                break;
            case TCPIP_EVENT_READ: {
                auto* r = static_cast<TcpipReadEvent*>(data);
                size_t n = 0;
                for (size_t i = 0; i < r->count; ++i) {
                    if (record_data) {
                        received[r->id].append(static_cast<const char*>(r->chunks[i].iov_base), r->chunks[i].iov_len);
                    }
                    // Counted even when the data is not recorded, so the consumed amount matches
                    // what was delivered.
                    n += r->chunks[i].iov_len;
                }
                ++read_events[r->id];
                r->result = read_result;
                if (read_result >= 0 && consume_reads && ctx != nullptr) {
                    // Consumes inside the event. With consume_reads off the bytes stay
                    // outstanding, which decides between FIN and RST at a graceful close.
                    tcpip_consume(ctx, r->id, n);
                }
                break;
            }
            case TCPIP_EVENT_DATA_SENT: {
                auto* s = static_cast<TcpipDataSentEvent*>(data);
                sent[s->id] += s->length;
                break;
            }
            case TCPIP_EVENT_CONNECTION_CLOSED:
                closed.push_back(static_cast<TcpipConnDescriptor*>(data)->id);
                break;
            case TCPIP_EVENT_TUN_OUTPUT: {
                auto* o = static_cast<TcpipTunOutputEvent*>(data);
                // The stack passes a packet as a list of chunks. They are joined so that parse()
                // sees one contiguous packet.
                Bytes pkt;
                for (size_t i = 0; i < o->count; ++i) {
                    const auto* b = static_cast<const uint8_t*>(o->chunks[i].iov_base);
                    pkt.insert(pkt.end(), b, b + o->chunks[i].iov_len);
                }
                outputs.emplace_back(o->family, std::move(pkt));
                break;
            }
            case TCPIP_EVENT_ICMP_ECHO_REQUEST: {
                auto* e = static_cast<IcmpEchoRequestEvent*>(data);
                echo_requests.push_back(e->request);
                e->result = echo_result;
                break;
            }
            case TCPIP_EVENT_READ_SHUTDOWN:
                read_shutdowns.push_back(*static_cast<uint64_t*>(data));
                break;
        }
        if (on_event) {
            on_event(event, data);
        }
    }

    bool is_closed(uint64_t id) const { return std::find(closed.begin(), closed.end(), id) != closed.end(); }
};

// Input buffers handed to the stack: copies that count their releases.
struct Packets {
    // Lets a test compare the number of buffers given back with the number it handed in.
    size_t released = 0;
    // delete[] matches the new[] in make(), and `arg` is the Packets object, which has to outlive
    // the buffers it made.
    static void release(void* arg, uint8_t* data) {
        ++static_cast<Packets*>(arg)->released;
        delete[] data;
    }
    TcpipPacket make(const Bytes& bytes) {
        // At least one byte is allocated, so an empty packet has a real buffer to release as well.
        auto* data = new uint8_t[bytes.size() == 0 ? 1 : bytes.size()];
        if (!bytes.empty()) {
            std::memcpy(data, bytes.data(), bytes.size());
        }
        // The size field has 16 bits, so `bytes` may hold at most 65535.
        return TcpipPacket{data, static_cast<uint16_t>(bytes.size()), release, this};
    }
};

// A stack on a loop that the test thread runs itself (pump), so owner events arrive on the test
// thread and need no locks.
class Stack {
public:
    // Creates the loop but does not open the stack, so a test can still change `params` before
    // open(). The stack receives a pointer to `owner`, one reason why copying is deleted.
    Stack() : loop_(vpn_event_loop_create()) {
        owner.ctx = nullptr;
        params.event_loop = loop_;
        params.handler = Owner::handler;
        params.handler_arg = &owner;
        // Keeps each pump step short even when nothing else is pending.
        wake_ = event_new(
            vpn_event_loop_get_base(loop_), -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
        // 20 ms. EVLOOP_ONCE blocks until some event fires, so this timer bounds how late
        // pump_until notices its deadline or a condition that changed outside the loop, such as a
        // client's exit.
        const timeval tv{0, 20000};
        event_add(wake_, &tv);
    }
    // The order matters: the stack and the timer use the loop, so both go before it is destroyed.
    ~Stack() {
        close();
        event_free(wake_);
        vpn_event_loop_destroy(loop_);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    TcpipCtx* open() {
        ctx = tcpip_open(&params);
        // Set only once tcpip_open has returned, and null if it failed.
        owner.ctx = ctx;
        return ctx;
    }
    void close() {
        // Makes a second call harmless, so a test may close early and the destructor still runs.
        // The owner keeps its ctx until tcpip_close has returned.
        if (ctx != nullptr) {
            tcpip_close(ctx);
            ctx = nullptr;
            owner.ctx = nullptr;
        }
    }
    void input(const Bytes& bytes) {
        // The packet and list structs live only for this call, while the data buffer is the
        // stack's until it calls release.
        TcpipPacket p = packets.make(bytes);
        TcpipPacketList list{&p, 1};
        tcpip_tun_input(ctx, &list);
    }
    event_base* base() const { return vpn_event_loop_get_base(loop_); }
    void pump_once() { event_base_loop(base(), EVLOOP_ONCE); }
    bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // The condition is tested before the deadline, so one that already holds needs no loop
        // run, and one met by the last step still counts. The timeout is real time and unaffected
        // by advance_and_tick.
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            pump_once();
        }
        return true;
    }
    void pump_for(std::chrono::milliseconds d) {
        pump_until([] { return false; }, d);
    }
    // Moves the stack's clock forward and runs the housekeeping of both managers.
    void advance_and_tick(int64_t seconds) {
        // The offset adds up over calls: 26 and then 4 make 30 s. Only the stack's clock moves, so
        // the client's kernel keeps its own pace. The ticks are called directly and need no loop
        // run.
        ctx->clock_offset_sec += seconds;
        tcp_cm_timer_tick(ctx);
        udp_cm_timer_tick(ctx);
    }

    TcpipParameters params;
    TcpipCtx* ctx = nullptr;
    Owner owner;
    Packets packets;

private:
    VpnEventLoop* loop_;
    event* wake_;
};

// A TUN device (IFF_NO_PI) made in this process and moved into a namespace of the test, addressed
// 10.20.0.1/32 and fd20::1/128 there, with default routes through it. With `offloads` it has the
// checksum and TCP segmentation offloads the tunnel client's device has (IFF_VNET_HDR).
class TunNamespace {
public:
    explicit TunNamespace(uint32_t mtu = 1500, bool offloads = false) : ns_("tcpip") {
        fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            // Leaves name_ empty, which is what ok() reports as failure.
            return;
        }
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0);
        // The kernel replaces %d with a free number and writes the final name back into `ifr`,
        // which is why name_ is read only after TUNSETIFF.
        std::strncpy(ifr.ifr_name, "kwtun%d", IFNAMSIZ - 1);
        int little_endian = 1;
        // TUNSETIFF has to come first, as the other two calls act on the device it attaches. They
        // run only with offloads.
        if (ioctl(fd_, TUNSETIFF, &ifr) != 0 ||
            (offloads &&
             (ioctl(fd_, TUNSETVNETLE, &little_endian) != 0 ||
              ioctl(fd_, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) != 0))) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        name_ = ifr.ifr_name;
        // The move comes before the setup, because a device that changes its namespace goes down
        // and loses its addresses. The descriptor stays usable in this process.
        testsupport::sh("ip link set " + name_ + " netns " + ns_.name());
        ns_.sh("ip link set lo up && ip link set " + name_ + " mtu " + std::to_string(mtu) + " up && ip addr add " +
               "10.20.0.1/32 dev " + name_ + " && ip -6 addr add fd20::1/128 dev " + name_ +
               " nodad && ip route add default dev " + name_ + " && ip -6 route add default dev " + name_);
    }
    ~TunNamespace() {
        // After release_fd() this is -1 and the stack owns the descriptor, so it is not closed
        // twice.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TunNamespace(const TunNamespace&) = delete;
    TunNamespace& operator=(const TunNamespace&) = delete;

    // The descriptor for the stack, which closes it.
    int release_fd() { return std::exchange(fd_, -1); }
    // Goes by the name and not by the descriptor, so it stays true after release_fd().
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    const testsupport::NetNs& ns() const { return ns_; }
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const { return ns_.wrap(argv); }

private:
    testsupport::NetNs ns_;
    int fd_ = -1;
    std::string name_;
};

// Records of a pcap capture file: the two length fields and the bytes of each.
struct PcapRecord {
    // caplen is the number of bytes stored, len the packet's length on the wire. They differ when
    // a capture cuts packets short.
    uint32_t caplen;
    uint32_t len;
    Bytes data;
};

inline std::vector<PcapRecord> read_pcap(const std::string& bytes, std::string* header = nullptr) {
    std::vector<PcapRecord> out;
    // Without the complete 24-byte file header there are no records to read.
    if (bytes.size() < 24) {
        return out;
    }
    if (header != nullptr) {
        *header = bytes.substr(0, 24);
    }
    size_t at = 24;
    while (at + 16 <= bytes.size()) {
        // Two timestamp words, then caplen and len. They are copied in host byte order, which fits
        // a capture written on the same machine.
        uint32_t f[4];
        std::memcpy(f, bytes.data() + at, 16);
        at += 16;
        // A record that is not fully in the file yet ends the reading, and the complete ones
        // before it are kept. The file can thus be read while the stack is still writing.
        if (at + f[2] > bytes.size()) {
            break;
        }
        out.push_back(
            {f[2], f[3], Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + f[2]))});
        // `at` now stands on the next record header: a first record of 60 bytes takes it from 24
        // over 40 to 100.
        at += f[2];
    }
    return out;
}

// A stack in fd mode on a TUN device whose far side is a namespace of the test; it captures every
// packet into a file of the test.
class TunRig {
public:
    explicit TunRig(uint32_t receive_buffer = 0, uint32_t mtu = 1500, bool capture = true, bool offloads = false)
        : tun_(mtu, offloads) {
        // The stack stays unopened, so ok() of the rig is false and the test stops at its ASSERT.
        if (!tun_.ok()) {
            return;
        }
        pcap_ = (dir_ / "capture.pcap").string();
        // Ownership moves to the stack here, and the namespace object no longer closes the
        // descriptor.
        stack.params.tun_fd = tun_.release_fd();
        stack.params.mtu = mtu;
        stack.params.tcp_receive_buffer_size = receive_buffer;
        // Only the pointer is handed over, so the path has to be a member that lives as long as
        // the stack.
        stack.params.pcap_file = capture ? pcap_.c_str() : nullptr;
        stack.open();
    }
    bool ok() const { return stack.ctx != nullptr; }

    // Starts a client inside the namespace.
    std::unique_ptr<testsupport::Child> client(const std::string& shell) {
        return std::make_unique<testsupport::Child>(tun_.wrap({"sh", "-c", shell}));
    }
    // Reads the whole file again on each call, so every result is a snapshot up to now and can
    // serve as a pump_until condition.
    std::vector<PcapRecord> captured() const { return read_pcap(testsupport::read_file(pcap_)); }
    // The packets the stack sent from `src` (the address the client dialled).
    std::vector<Parsed> sent_from(const std::string& src) const {
        std::vector<Parsed> out;
        for (const PcapRecord& r : captured()) {
            Parsed p = parse(r.data);
            // Compared as text, so `src` needs the short form that ip_text gives.
            if (p.src == src) {
                out.push_back(std::move(p));
            }
        }
        return out;
    }
    // The capture holds both directions, so with the dialled address this yields what the client
    // sent, SYN retransmissions included.
    std::vector<Parsed> sent_to(const std::string& dst) const {
        std::vector<Parsed> out;
        for (const PcapRecord& r : captured()) {
            Parsed p = parse(r.data);
            if (p.dst == dst) {
                out.push_back(std::move(p));
            }
        }
        return out;
    }
    bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds t = std::chrono::seconds(20)) {
        return stack.pump_until(cond, t);
    }
    // `n` counts from 1 over all requests since the rig was opened. On a timeout the test is
    // marked as failed but runs on with id 0, which belongs to no connection.
    uint64_t wait_request(size_t n = 1) {
        EXPECT_TRUE(this->pump_until([&] { return stack.owner.requests.size() >= n; }));
        return stack.owner.requests.size() >= n ? stack.owner.requests[n - 1].id : 0;
    }
    // Forwards the n-th request and waits for its acceptance.
    uint64_t forward(size_t n = 1) {
        const uint64_t id = wait_request(n);
        tcpip_complete_connect_request(stack.ctx, id, TCPIP_ACT_FORWARD);
        // Acceptance comes only after the client's ACK has been read from the device, so the loop
        // has to run between the answer and the return.
        EXPECT_TRUE(this->pump_until([&] {
            return std::find(stack.owner.accepted.begin(), stack.owner.accepted.end(), id) !=
                   stack.owner.accepted.end();
        }));
        return id;
    }

    // Members are destroyed in reverse order, so the order here matters: the stack closes first,
    // while the path, the namespace and the directory with the capture still exist.
    testsupport::TempDir dir_{"tcpip-tun"};
    TunNamespace tun_;
    std::string pcap_;
    Stack stack;
};

}  // namespace hc::tcpiptest
