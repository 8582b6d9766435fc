// The userspace network of the lab proxy: an lwIP stack driven by one thread, seen from two sides.
// As a tun::Device the Kovex device reads the stack's outbound IP packets and writes inbound ones;
// as a Net the lab proxy dials TCP, UDP and ping connections that leave only through the tunnel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kovex/tun/netstack/addr.h"
#include "kovex/tun/netstack/context.h"
#include "kovex/tun/netstack/events.h"
#include "kovex/tun/spin_wait.h"
#include "kovex/tun/tun.h"

namespace kovex::netstack {

// A connection of the stack: TCP stream, UDP datagrams or ICMP echo messages.
class Conn {
public:
    virtual ~Conn() = default;
    // Stream: some bytes, or an error with eof set at the end; with an empty buffer it waits until bytes are
    // ready (or the end) and takes none. Datagram: one message (cut to the buffer).
    virtual Status Read(std::span<uint8_t> buf, size_t& n) = 0;
    virtual Status Write(std::span<const uint8_t> buf, size_t& n) = 0;
    virtual Status Close() = 0;
    virtual std::string LocalAddr() const = 0;
    virtual std::string RemoteAddr() const = 0;
    // TimePoint{} clears a deadline.
    virtual Status SetDeadline(TimePoint t) = 0;
    virtual Status SetReadDeadline(TimePoint t) = 0;
    virtual Status SetWriteDeadline(TimePoint t) = 0;
};

// Datagram connection (UDP, ping) with addressed reads and writes.
class PacketConn : public Conn {
public:
    virtual Status ReadFrom(std::span<uint8_t> buf, size_t& n, Addr& from) = 0;
};

class PingConn;  // ping.h

class NetTun final : public tun::Device, public std::enable_shared_from_this<NetTun> {
public:
    static constexpr size_t OutboundQueueLen = 1024;

    ~NetTun() override;

    // tun::Device
    int BatchSize() override { return 1; }
    tun::Error Close() override;
    // The up event queued at creation, then nothing until Close ends the queue.
    std::optional<uint32_t> NextEvent() override;
    tun::Error MTU(int& mtu) override {
        mtu = mtu_;
        return std::nullopt;
    }
    tun::Error Name(std::string& name) override {
        name = "netstack";
        return std::nullopt;
    }
    // After Close: tun::ErrClosed.
    tun::Error Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t& n) override;
    // A packet whose version is neither 4 nor 6 ends the call with tun::ErrAFNotSupported.
    tun::Error Write(std::span<std::span<uint8_t>> bufs, size_t offset, size_t& n) override;
    std::shared_ptr<EventQueue> Events() { return events_; }

    // Net
    Status DialContextTCPAddrPort(const Ctx& ctx, const AddrPort& addr, std::unique_ptr<Conn>& out);
    Status DialUDPAddrPort(const AddrPort& laddr, const AddrPort& raddr, std::unique_ptr<PacketConn>& out);
    Status DialContext(const Ctx& ctx, const std::string& network, const std::string& address,
                       std::unique_ptr<Conn>& out);
    Status LookupContextHost(const Ctx& ctx, const std::string& host, std::vector<std::string>& out);
    Status DialPingAddr(const Addr& laddr, const Addr& raddr, std::unique_ptr<PingConn>& out);

    bool HasV4() const { return hasV4_; }
    bool HasV6() const { return hasV6_; }
    const std::vector<Addr>& DNSServers() const { return dnsServers_; }

    // Packets dropped because the outbound queue was full (the stack saw "no buffer space").
    uint64_t OutboundDrops() const;

private:
    friend Status CreateNetTUN(const std::vector<Addr>&, const std::vector<Addr>&, int, std::shared_ptr<NetTun>&);
    friend struct NetTunAccess;
    NetTun() = default;

    int mtu_ = 0;
    std::vector<Addr> dnsServers_;
    bool hasV4_ = false, hasV6_ = false;
    std::shared_ptr<EventQueue> events_;

    // Outbound packets, filled on the stack thread, drained by Read.
    mutable SpinMutex outMu_;
    // Wake-ups of a Read that sleeps for the next packet, and whether one sleeps (under outMu_): an event count
    // rather than a condition variable, so that the stack thread's wake-up never waits for the reader to run.
    std::atomic<uint32_t> outWakeups_{0};
    bool readSleeping_ = false;
    std::deque<std::vector<uint8_t>> outbound_;
    std::atomic<size_t> outPending_{0};  // outbound_.size(), for Read's watch without the lock
    // Buffers of packets Read has taken, kept for the next outbound packets instead of freed.
    static constexpr size_t SpareBuffers = 256;
    std::vector<std::vector<uint8_t>> spare_;
    void recycleLocked(std::vector<uint8_t>&& b) {
        if (b.capacity() != 0 && spare_.size() < SpareBuffers && !closed_) spare_.push_back(std::move(b));
    }
    // The buffer Read copied its last packet from (Read's only), and the one push fills next (the stack thread's
    // only): each is copied outside outMu_ and changes hands under it.
    std::vector<uint8_t> readHeld_;
    std::vector<uint8_t> pushSpare_;
    // Bare acknowledgements sent during the current inbound batch, not yet queued (the stack thread's only), at
    // most one per connection; one that has replaced HeldAckCover others (32 segments acknowledged) goes out.
    struct HeldAck {
        std::vector<uint8_t> pkt;
        int replaced = 0;
    };
    static constexpr int HeldAckCover = 15;
    std::vector<HeldAck> heldAcks_;
    bool closed_ = false;
    uint64_t outDrops_ = 0;
    uint64_t writeDrops_ = 0;
};

// True when the outbound packet `next` makes the queued `prev` redundant: both are bare TCP acknowledgements
// (no payload, no options) of the same connection with the same sequence number, and `next` acknowledges more.
// Equal acknowledgement numbers stay apart: duplicate acknowledgements drive the sender's fast retransmit.
bool AckSupersedes(const std::vector<uint8_t>& next, const std::vector<uint8_t>& prev);

// Builds the stack with the given local addresses (each as /32 or /128 with a default route of its family),
// the name servers that lookups ask, and the interface MTU. Queues the up event. One at a time per process.
Status CreateNetTUN(const std::vector<Addr>& localAddresses, const std::vector<Addr>& dnsServers, int mtu,
                    std::shared_ptr<NetTun>& out);

}  // namespace kovex::netstack
