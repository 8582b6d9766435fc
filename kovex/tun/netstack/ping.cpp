/*
 * Sends ICMP messages and receives echo replies through raw lwIP endpoints, one per connection.
 * Dialling creates the endpoint on the stack thread and hands a shared state block to the
 * connection object. Writes run as calls on the stack thread, while replies arrive there in a
 * callback that queues them under a mutex and wakes readers blocked on a condition variable. The
 * endpoint pointer belongs to the stack thread; the queue, the deadline and the closed flag belong
 * to the mutex. Closing marks the state first, then removes the endpoint on the stack thread.
 */
#include "kovex/tun/netstack/ping.h"

#include <cstring>
#include <deque>

#include "kovex/tun/netstack/lwip_glue.h"
#include "kovex/tun/netstack/stack.h"

extern "C" {
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/raw.h"
}

namespace kovex::netstack {

struct PingState {
    std::mutex mu;
    std::condition_variable cv;
    raw_pcb* pcb = nullptr;  // stack thread only
    bool v6 = false;
    bool closed = false;
    std::deque<std::pair<std::vector<uint8_t>, Addr>> rx;
    TimePoint deadline{};  // TimePoint{}: no deadline
    bool fired = false;    // the deadline was set to a time already passed, or the connection closed
    Addr laddr, raddr;

    // Every path returns 0, which tells lwIP the packet was not consumed: lwIP keeps ownership of
    // `p`, so it must not be freed here.
    static u8_t onRecv(void* arg, raw_pcb*, pbuf* p, const ip_addr_t* addr) {
        auto* s = static_cast<PingState*>(arg);
        // `p` still begins with the IP header, so the ICMP message starts at `hl`: an 84-byte IPv4
        // packet with a 20-byte header yields 64 bytes.
        u16_t hl = static_cast<u16_t>(ip_current_header_tot_len());
        if (!s || p->tot_len <= hl) return 0;
        uint8_t type = 0;
        pbuf_copy_partial(p, &type, 1, hl);
        if (type != (s->v6 ? 129 : 0)) return 0;  // only echo replies; the stack handles the rest
        std::lock_guard<std::mutex> lk(s->mu);
        // A full queue drops the new reply and keeps the older ones. The echo identifier is not
        // compared, so matching replies to requests is left to the caller.
        if (!s->closed && s->rx.size() < 64) {
            std::vector<uint8_t> d(p->tot_len - hl);
            pbuf_copy_partial(p, d.data(), static_cast<u16_t>(d.size()), hl);
            s->rx.emplace_back(std::move(d), FromLwip(addr));
            s->cv.notify_all();
        }
        return 0;
    }
};

Status NetTun::DialPingAddr(const Addr& laddr, const Addr& raddr, std::unique_ptr<PingConn>& out) {
    if (!laddr.IsValid() && !raddr.IsValid()) return Plain("ping dial: invalid address");
    auto s = std::make_shared<PingState>();
    s->v6 = laddr.Is6() || raddr.Is6();
    if ((s->v6 && !hasV6_) || (!s->v6 && !hasV4_)) return Plain("ping dial: " + StackError(ERR_RTE).String());
    if (laddr.IsValid()) {
        s->laddr = laddr;
    } else {
        // The zero address gives WriteTo a family to compare against. The endpoint itself stays
        // unbound, because the bind below tests the caller's `laddr`.
        uint8_t zero[16] = {};
        s->laddr = s->v6 ? Addr::V6(zero) : Addr::V4(zero);
    }
    s->raddr = raddr;
    Status st;
    StackCall([&] {
        raw_pcb* pcb = raw_new_ip_type(s->v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4, s->v6 ? 58 : 1);
        if (!pcb) {
            st = Plain("ping socket: endpoint: " + StackError(ERR_MEM).String());
            return;
        }
        if (s->v6) {
            pcb->chksum_reqd = 1;
            pcb->chksum_offset = 2;
        }
        if (laddr.IsValid()) {
            ip_addr_t ip = ToLwip(laddr);
            if (err_t e = raw_bind(pcb, &ip); e != ERR_OK) {
                raw_remove(pcb);
                st = Plain("ping bind: " + StackError(e).String());
                return;
            }
        }
        if (raddr.IsValid()) {
            ip_addr_t ip = ToLwip(raddr);
            if (err_t e = raw_connect(pcb, &ip); e != ERR_OK) {
                raw_remove(pcb);
                st = Plain("ping connect: " + StackError(e).String());
                return;
            }
        }
        // lwIP keeps a bare pointer that holds no reference, so the state must outlive the
        // endpoint; Close detaches the callback before the connection lets go of its share.
        raw_recv(pcb, PingState::onRecv, s.get());
        s->pcb = pcb;
    });
    if (st) return st;
    out = std::make_unique<PingConn>(s);
    return std::nullopt;
}

PingConn::PingConn(std::shared_ptr<PingState> s) : s_(std::move(s)) {}

PingConn::~PingConn() {
    Close();
}

Status PingConn::WriteToBytes(std::span<const uint8_t> msg, std::span<const uint8_t> to, size_t& n) {
    Addr a;
    // Any other length leaves `a` default-constructed, and WriteTo's address check decides the
    // result.
    if (to.size() == 4)
        a = Addr::V4(to.data());
    else if (to.size() == 16)
        a = Addr::V6(to.data());
    return WriteTo(msg, a, n);
}

Status PingConn::WriteTo(std::span<const uint8_t> msg, const Addr& to, size_t& n) {
    n = 0;
    // An invalid address is not IPv6 either, so on an IPv4 connection only the IsValid test stops
    // it. Write on a connection dialled without a remote address ends here too.
    if (to.Is6() != s_->laddr.Is6() || !to.IsValid()) return Plain("ping write: mismatched protocols");
    // The lower bound covers the 8-byte echo header, so the checksum bytes at 2 and 3 exist; the
    // upper one, 65487, keeps the size within lwIP's 16-bit lengths.
    if (msg.size() < 8 || msg.size() > 0xffff - 48) return Plain("ping write: invalid message length");
    std::vector<uint8_t> data(msg.begin(), msg.end());
    if (!s_->v6) {
        // The ICMPv4 checksum is ours to fill in (ICMPv6's covers a pseudo header and the stack computes it).
        data[2] = data[3] = 0;
        // The sum must see zeros in its own field. For 08 00 00 00 00 01 00 01 the words add to
        // 0x0802, whose complement gives f7 fd. inet_chksum returns network order, so the bytes
        // are copied unswapped.
        u16_t c = inet_chksum(data.data(), static_cast<u16_t>(data.size()));
        std::memcpy(&data[2], &c, 2);
    }
    Status st;
    auto s = s_;
    StackCall([&] {
        // Tested on the stack thread because Close clears the pointer there and may have run
        // first.
        if (!s->pcb) {
            st = Plain("ping write: endpoint closed");
            return;
        }
        pbuf* p = pbuf_alloc(PBUF_IP, static_cast<u16_t>(data.size()), PBUF_RAM);
        if (!p) {
            st = Plain("ping write: " + StackError(ERR_MEM).String());
            return;
        }
        pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
        ip_addr_t ip = ToLwip(to);
        err_t e = raw_sendto(s->pcb, p, &ip);
        // raw_sendto does not take over the caller's reference, so it is released on success and
        // failure alike.
        pbuf_free(p);
        if (e != ERR_OK) st = Plain("ping write: " + StackError(e).String());
    });
    if (!st) n = msg.size();
    return st;
}

Status PingConn::Write(std::span<const uint8_t> msg, size_t& n) {
    return WriteTo(msg, s_->raddr, n);
}

Status PingConn::ReadFrom(std::span<uint8_t> buf, size_t& n, Addr& from) {
    n = 0;
    std::unique_lock<std::mutex> lk(s_->mu);
    for (;;) {
        // The queue is checked before the deadline and the closed flag, so replies already
        // received can still be read afterwards. A 100-byte reply read into 60 bytes gives n = 60
        // and loses the rest.
        if (!s_->rx.empty()) {
            auto& [d, a] = s_->rx.front();
            n = d.size() < buf.size() ? d.size() : buf.size();
            std::memcpy(buf.data(), d.data(), n);
            from = a;
            s_->rx.pop_front();
            return std::nullopt;
        }
        if (s_->fired || s_->closed) return ErrDeadlineExceeded();
        if (s_->deadline != TimePoint{}) {
            if (Clock::now() >= s_->deadline) return ErrDeadlineExceeded();
            s_->cv.wait_until(lk, s_->deadline);
        } else {
            s_->cv.wait(lk);
        }
    }
}

Status PingConn::Read(std::span<uint8_t> buf, size_t& n) {
    Addr from;
    return ReadFrom(buf, n, from);
}

Status PingConn::Close() {
    {
        std::lock_guard<std::mutex> lk(s_->mu);
        if (s_->closed) return std::nullopt;
        s_->closed = true;
        s_->cv.notify_all();
    }
    // The mutex is released by now: holding it across StackCall could deadlock with onRecv waiting
    // for it on the stack thread.
    auto s = s_;
    StackCall([s] {
        if (s->pcb) {
            raw_recv(s->pcb, nullptr, nullptr);
            raw_remove(s->pcb);
            s->pcb = nullptr;
        }
    });
    return std::nullopt;
}

Status PingConn::SetReadDeadline(TimePoint t) {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->deadline = t;
    // Recomputed on every call, so a later or zero deadline makes reads wait again, except after
    // Close, whose own flag still ends them. The wake-up makes a waiting reader pick up the new
    // deadline.
    s_->fired = t != TimePoint{} && t <= Clock::now();
    s_->cv.notify_all();
    return std::nullopt;
}

Status PingConn::SetWriteDeadline(TimePoint) {
    return Plain("not implemented");
}

std::string PingConn::LocalAddr() const {
    return s_->laddr.String();
}
std::string PingConn::RemoteAddr() const {
    return s_->raddr.String();
}
PingAddr PingConn::LocalPingAddr() const {
    return PingAddr{s_->laddr};
}
PingAddr PingConn::RemotePingAddr() const {
    return PingAddr{s_->raddr};
}

}  // namespace kovex::netstack
