#include "kovex/tun/netstack/netstack.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "kovex/tun/netstack/lwip_glue.h"
#include "kovex/tun/netstack/ping.h"
#include "kovex/tun/netstack/stack.h"
#include "kovex/tun/spin_wait.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
}

namespace kovex::netstack {

// ---------------------------------------------------------------------------------------------------------------
// The interface (stack thread only).

bool NetTunAccessPush(NetTun* t, pbuf* p);
void NetTunAccessReleaseAcks(NetTun* t);

namespace {

// How long Read watches for the stack's next packet before it sleeps.
constexpr std::chrono::microseconds ReadWatch{50};

netif g_netif;
bool g_netifLive = false;  // stack thread only
std::mutex g_createMu;
bool g_created = false;  // one NetTun at a time

// Inbound packets waiting for the stack thread, which takes all of them on one wake-up: bounded so a fast
// writer is paced by the stack.
constexpr size_t InboundBacklog = 4096;
std::mutex g_inMu;
std::condition_variable g_inCv;
std::vector<pbuf*> g_inQueue;
bool g_inPosted = false;  // a drain task is on its way to the stack thread
int g_inWaiters = 0;      // writers waiting for room

// Readers whose connection received bytes during the current drain: woken once when it ends, not once per
// segment (stack thread only).
std::vector<std::function<void()>>* g_deferredWakes = nullptr;

void drainInbound() {
    std::vector<pbuf*> batch;
    {
        std::lock_guard<std::mutex> lk(g_inMu);
        batch.swap(g_inQueue);
        g_inPosted = false;
        if (g_inWaiters) g_inCv.notify_all();
    }
    std::vector<std::function<void()>> wakes;
    g_deferredWakes = &wakes;
    for (pbuf* p : batch) {
        if (!g_netifLive || g_netif.input(p, &g_netif) != ERR_OK) pbuf_free(p);
    }
    g_deferredWakes = nullptr;
    if (g_netifLive && g_netif.state) NetTunAccessReleaseAcks(static_cast<NetTun*>(g_netif.state));
    for (auto& w : wakes) w();
}

err_t outputPacket(struct netif* nif, struct pbuf* p) {
    auto* t = static_cast<NetTun*>(nif->state);
    if (!t) return ERR_IF;
    return NetTunAccessPush(t, p) ? ERR_OK : ERR_MEM;
}

err_t output4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) {
    return outputPacket(nif, p);
}

err_t output6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) {
    return outputPacket(nif, p);
}

err_t netifInit(struct netif* nif) {
    nif->name[0] = 'k';
    nif->name[1] = 'x';
    nif->output = output4;
    nif->output_ip6 = output6;
    nif->flags = 0;  // no link layer: no ARP, no neighbour discovery, no multicast
    return ERR_OK;
}

}  // namespace

namespace {

// The TCP segment of an outbound packet in the forms the stack sends: IPv4 without options and not a fragment,
// or IPv6 with the TCP header right after the fixed header.
struct TcpSeg {
    const uint8_t* flow = nullptr;  // addresses, then ports
    size_t flowLen = 0;
    bool bareAck = false;  // nothing but an acknowledgement: no payload, no options, only the ACK flag
    uint32_t seq = 0, ack = 0;
};

uint32_t load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

enum class Kind { Tcp, NotTcp, Unknown };

Kind parseTcp(const std::vector<uint8_t>& pkt, TcpSeg& out) {
    const uint8_t* p = pkt.data();
    size_t ipLen = 0;
    if (pkt.size() >= 20 && (p[0] >> 4) == 4) {
        if (p[9] != 6) return Kind::NotTcp;
        if (p[0] != 0x45 || (load32(p + 4) & 0x3fff) != 0 || pkt.size() < 40) return Kind::Unknown;
        out.flow = p + 12;
        out.flowLen = 8 + 4;
        ipLen = 20;
    } else if (pkt.size() >= 40 && (p[0] >> 4) == 6) {
        if (p[6] == 58 || p[6] == 17) return Kind::NotTcp;  // ICMPv6, UDP
        if (p[6] != 6 || pkt.size() < 60) return Kind::Unknown;
        out.flow = p + 8;
        out.flowLen = 32 + 4;
        ipLen = 40;
    } else {
        return Kind::Unknown;
    }
    const uint8_t* tcp = p + ipLen;
    out.bareAck = pkt.size() == ipLen + 20 && tcp[12] == 0x50 && tcp[13] == 0x10;
    out.seq = load32(tcp + 4);
    out.ack = load32(tcp + 8);
    return Kind::Tcp;
}

bool parsePureAck(const std::vector<uint8_t>& pkt, TcpSeg& out) {
    return parseTcp(pkt, out) == Kind::Tcp && out.bareAck;
}

bool sameFlow(const TcpSeg& a, const TcpSeg& b) {
    return a.flowLen == b.flowLen && std::memcmp(a.flow, b.flow, a.flowLen) == 0;
}

}  // namespace

bool AckSupersedes(const std::vector<uint8_t>& next, const std::vector<uint8_t>& prev) {
    TcpSeg a, b;
    if (!parsePureAck(next, a) || !parsePureAck(prev, b) || !sameFlow(a, b) || a.seq != b.seq) return false;
    return static_cast<int32_t>(a.ack - b.ack) > 0;
}

struct NetTunAccess {
    // Copies the stack's packet into one contiguous buffer, a recycled one where Read has given one back. The copy
    // runs outside the lock (only the stack thread pushes, so the order holds): Read and push each take the lock
    // once per packet, for a few pointer moves, and neither waits while the other copies.
    static bool push(NetTun* t, pbuf* p) {
        std::vector<uint8_t> pkt = std::move(t->pushSpare_);
        pkt.resize(p->tot_len);
        pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
        if (g_deferredWakes && holdAck(t, pkt)) return true;
        releaseAcksBefore(t, pkt);
        return enqueue(t, std::move(pkt));
    }

    // While the stack takes a batch of inbound packets it acknowledges every second segment, and each of those
    // bare acknowledgements would be a packet of its own through the whole tunnel. They wait here instead: a later
    // one of the same connection replaces the one held, which goes out when the batch ends or once it has replaced
    // HeldAckCover others (so the far sender still hears of its data within long batches).
    static bool holdAck(NetTun* t, std::vector<uint8_t>& pkt) {
        TcpSeg a;
        if (!parsePureAck(pkt, a)) return false;
        const size_t i = heldFor(t, a);
        if (i == t->heldAcks_.size()) {
            t->heldAcks_.push_back({std::move(pkt), 0});
        } else if (!AckSupersedes(pkt, t->heldAcks_[i].pkt)) {
            // A duplicate or a window update: both go out, in order.
            sendHeld(t, i);
            t->heldAcks_.push_back({std::move(pkt), 0});
        } else {
            auto& h = t->heldAcks_[i];
            std::swap(h.pkt, pkt);
            t->pushSpare_ = std::move(pkt);
            if (++h.replaced >= NetTun::HeldAckCover) sendHeld(t, i);
        }
        return true;
    }

    // The connection's held acknowledgement goes out before anything else the connection sends; packets of
    // other connections and protocols may pass it (the network keeps no order between flows either). A TCP packet
    // whose connection cannot be read lets all of them out first.
    static void releaseAcksBefore(NetTun* t, const std::vector<uint8_t>& pkt) {
        if (t->heldAcks_.empty()) return;
        TcpSeg s;
        switch (parseTcp(pkt, s)) {
            case Kind::NotTcp:
                return;
            case Kind::Unknown:
                return releaseAcks(t);
            case Kind::Tcp:
                break;
        }
        if (size_t i = heldFor(t, s); i != t->heldAcks_.size()) sendHeld(t, i);
    }

    // The index of the acknowledgement held for the connection of `s`, or the count of held ones.
    static size_t heldFor(NetTun* t, const TcpSeg& s) {
        for (size_t i = 0; i < t->heldAcks_.size(); ++i) {
            TcpSeg h;
            (void)parsePureAck(t->heldAcks_[i].pkt, h);
            if (sameFlow(s, h)) return i;
        }
        return t->heldAcks_.size();
    }

    static void sendHeld(NetTun* t, size_t i) {
        std::vector<uint8_t> out = std::move(t->heldAcks_[i].pkt);
        t->heldAcks_.erase(t->heldAcks_.begin() + static_cast<ptrdiff_t>(i));
        (void)enqueue(t, std::move(out));
    }

    static void releaseAcks(NetTun* t) {
        if (t->heldAcks_.empty()) return;
        for (auto& h : t->heldAcks_) (void)enqueue(t, std::move(h.pkt));
        t->heldAcks_.clear();
    }

    static bool enqueue(NetTun* t, std::vector<uint8_t>&& pkt) {
        std::unique_lock<SpinMutex> lk(t->outMu_);
        if (t->closed_) return false;
        // The buffer for the next packet is the one left over here, else one that Read gave back.
        bool queued = false;
        // The device has not taken the last acknowledgement yet: the newer one replaces it, so a reader that
        // falls behind moves fewer packets through the tunnel, not more.
        if (!t->outbound_.empty() && AckSupersedes(pkt, t->outbound_.back())) {
            std::swap(t->outbound_.back(), pkt);
            if (t->pushSpare_.capacity() == 0) t->pushSpare_ = std::move(pkt);
        } else if (t->outbound_.size() >= NetTun::OutboundQueueLen) {
            t->outDrops_++;
            if (t->pushSpare_.capacity() == 0) t->pushSpare_ = std::move(pkt);
            return false;
        } else {
            t->outbound_.push_back(std::move(pkt));
            t->outPending_.store(t->outbound_.size(), std::memory_order_relaxed);
            queued = true;
            if (t->pushSpare_.capacity() == 0 && !t->spare_.empty()) {
                t->pushSpare_ = std::move(t->spare_.back());
                t->spare_.pop_back();
            }
        }
        const bool wake = queued && t->readSleeping_;
        if (wake) t->outWakeups_.fetch_add(1, std::memory_order_release);
        lk.unlock();
        if (wake) FutexWake(t->outWakeups_, 1);
        return true;
    }
};

bool NetTunAccessPush(NetTun* t, pbuf* p) {
    return NetTunAccess::push(t, p);
}

void NetTunAccessReleaseAcks(NetTun* t) {
    NetTunAccess::releaseAcks(t);
}

Status CreateNetTUN(const std::vector<Addr>& localAddresses, const std::vector<Addr>& dnsServers, int mtu,
                    std::shared_ptr<NetTun>& out) {
    {
        std::lock_guard<std::mutex> lk(g_createMu);
        if (g_created) return Plain("CreateNIC: network interface 1 already exists");
        g_created = true;
    }
    auto t = std::shared_ptr<NetTun>(new NetTun());
    t->mtu_ = mtu;
    t->dnsServers_ = dnsServers;
    t->events_ = std::make_shared<EventQueue>(10);
    Status st;
    StackCall([&] {
        ip4_addr_t a4, mask, gw;
        ip4_addr_set_zero(&a4);
        ip4_addr_set_zero(&gw);
        IP4_ADDR(&mask, 255, 255, 255, 255);
        if (!netif_add(&g_netif, &a4, &mask, &gw, t.get(), netifInit, ip_input)) {
            st = Plain("CreateNIC: cannot add network interface");
            return;
        }
        g_netif.mtu = static_cast<u16_t>(mtu);
        g_netif.mtu6 = static_cast<u16_t>(mtu);
        for (const auto& a : localAddresses) {
            ip_addr_t ip = ToLwip(a);
            if (a.Is4()) {
                netif_set_ipaddr(&g_netif, ip_2_ip4(&ip));
                t->hasV4_ = true;
            } else if (a.Is6()) {
                s8_t idx = -1;
                if (netif_add_ip6_address(&g_netif, ip_2_ip6(&ip), &idx) != ERR_OK) {
                    st = Plain("AddProtocolAddress(" + a.String() + "): no room for another address");
                    return;
                }
                netif_ip6_addr_set_state(&g_netif, idx, IP6_ADDR_PREFERRED);
                t->hasV6_ = true;
            } else {
                st = Plain("AddProtocolAddress(" + a.String() + "): invalid address");
                return;
            }
        }
        netif_set_default(&g_netif);
        netif_set_link_up(&g_netif);
        netif_set_up(&g_netif);
        g_netifLive = true;
    });
    if (st) {
        StackCall([] {
            if (g_netif.state) netif_remove(&g_netif);
            std::memset(&g_netif, 0, sizeof g_netif);
        });
        std::lock_guard<std::mutex> lk(g_createMu);
        g_created = false;
        return st;
    }
    t->events_->TrySend(static_cast<int>(tun::EventUp));
    out = std::move(t);
    return std::nullopt;
}

NetTun::~NetTun() {
    Close();
}

uint64_t NetTun::OutboundDrops() const {
    std::lock_guard<SpinMutex> lk(outMu_);
    return outDrops_;
}

std::optional<uint32_t> NetTun::NextEvent() {
    auto ev = events_->Receive();
    if (!ev) return std::nullopt;
    return static_cast<uint32_t>(*ev);
}

tun::Error NetTun::Close() {
    {
        std::lock_guard<SpinMutex> lk(outMu_);
        if (closed_) return std::nullopt;
        closed_ = true;
        outbound_.clear();
        spare_.clear();
        outPending_.store(0, std::memory_order_relaxed);
        outWakeups_.fetch_add(1, std::memory_order_release);
    }
    FutexWake(outWakeups_, INT_MAX);
    StackCall([] {
        if (g_netifLive) {
            netif_set_down(&g_netif);
            netif_remove(&g_netif);
            std::memset(&g_netif, 0, sizeof g_netif);
            g_netifLive = false;
        }
    });
    events_->Close();
    std::lock_guard<std::mutex> lk(g_createMu);
    g_created = false;
    return std::nullopt;
}

tun::Error NetTun::Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset, size_t& n) {
    n = 0;
    // The stack sends in runs: the next packet is mostly there within microseconds, and a reader that
    // watches for it spares the stack thread the wake-up.
    SpinFor(ReadWatch, [this] { return outPending_.load(std::memory_order_relaxed) != 0; });
    std::unique_lock<SpinMutex> lk(outMu_);
    while (!closed_ && outbound_.empty()) {
        // The count is read under the lock: a packet pushed between the unlock and the sleep changes it, and the
        // sleep does not begin.
        readSleeping_ = true;
        const uint32_t seen = outWakeups_.load(std::memory_order_relaxed);
        lk.unlock();
        while (outWakeups_.load(std::memory_order_acquire) == seen) FutexWait(outWakeups_, seen);
        lk.lock();
        readSleeping_ = false;
    }
    if (closed_) return std::string(tun::ErrClosed);
    // The buffer of the packet taken last time goes back in the same locked moment that takes this one.
    recycleLocked(std::move(readHeld_));
    readHeld_ = std::move(outbound_.front());
    outbound_.pop_front();
    outPending_.store(outbound_.size(), std::memory_order_relaxed);
    lk.unlock();
    auto room = bufs[0].size() - offset;
    size_t len = readHeld_.size() < room ? readHeld_.size() : room;
    std::memcpy(bufs[0].data() + offset, readHeld_.data(), len);
    sizes[0] = len;
    n = 1;
    return std::nullopt;
}

tun::Error NetTun::Write(std::span<std::span<uint8_t>> bufs, size_t offset, size_t& n) {
    n = 0;
    for (const auto& b : bufs) {
        if (b.size() <= offset) {
            n++;
            continue;
        }
        uint8_t ver = b[offset] >> 4;
        if (ver != 4 && ver != 6) return std::string(tun::ErrAFNotSupported);
        {
            std::lock_guard<SpinMutex> lk(outMu_);
            if (closed_) {
                writeDrops_++;
                n++;
                continue;
            }
        }
        const size_t len = b.size() - offset;
        if (len > 0xffff) {
            n++;
            continue;
        }
        // The one copy of an inbound packet: straight into a buffer of the stack.
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
        if (!p) {
            n++;
            continue;
        }
        pbuf_take(p, b.data() + offset, static_cast<u16_t>(len));
        bool post = false;
        {
            std::unique_lock<std::mutex> lk(g_inMu);
            if (g_inQueue.size() >= InboundBacklog) {
                g_inWaiters++;
                g_inCv.wait(lk, [] { return g_inQueue.size() < InboundBacklog; });
                g_inWaiters--;
            }
            g_inQueue.push_back(p);
            post = !g_inPosted;
            g_inPosted = true;
        }
        if (post) StackPost(drainInbound);
        n++;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// TCP connections.

namespace {

constexpr size_t TxLimit = 512 * 1024;

struct TcpState : std::enable_shared_from_this<TcpState> {
    std::mutex mu;
    std::condition_variable cv;
    tcp_pcb* pcb = nullptr;          // touched on the stack thread only
    std::shared_ptr<TcpState> keep;  // alive while lwIP holds our pointer
    bool connected = false, connectDone = false;
    std::optional<Error> err;  // terminal error from the stack
    bool rxEof = false;
    std::vector<uint8_t> rx;
    size_t rxOff = 0;
    size_t unacked = 0;  // bytes read by the user but not yet given back to the window
    bool recvedPosted = false;
    bool wakeDeferred = false;  // the reader is woken at the end of the current inbound batch
    std::vector<uint8_t> tx;    // bytes from tx[txOff] on wait for the stack's send buffer
    size_t txOff = 0;
    bool flushPosted = false;
    bool writerWaiting = false;  // a Write waits for room in tx
    bool closing = false;        // the user closed: finish sending, then FIN
    bool userClosed = false;
    TimePoint readDeadline{}, writeDeadline{};
    AddrPort local, remote;

    void detachLocked() {
        if (!pcb) return;
        tcp_arg(pcb, nullptr);
        tcp_recv(pcb, nullptr);
        tcp_sent(pcb, nullptr);
        tcp_err(pcb, nullptr);
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
        pcb = nullptr;
    }

    // Stack thread: hands pending bytes to the stack as far as its send buffer allows.
    void flush() {
        std::shared_ptr<TcpState> hold = shared_from_this();
        std::unique_lock<std::mutex> lk(mu);
        flushPosted = false;
        if (!pcb) return;
        const size_t start = txOff;
        while (txOff < tx.size()) {
            size_t room = tcp_sndbuf(pcb);
            size_t len = tx.size() - txOff;
            if (len > room) len = room;
            if (len > 0xffff) len = 0xffff;
            if (len == 0) break;
            // Only the last run of what is pending asks the peer to push.
            u8_t flags = TCP_WRITE_FLAG_COPY | (txOff + len < tx.size() ? TCP_WRITE_FLAG_MORE : 0);
            err_t e = tcp_write(pcb, tx.data() + txOff, static_cast<u16_t>(len), flags);
            while (e == ERR_MEM && len > 1) {
                len /= 2;
                flags = TCP_WRITE_FLAG_COPY | TCP_WRITE_FLAG_MORE;
                e = tcp_write(pcb, tx.data() + txOff, static_cast<u16_t>(len), flags);
            }
            if (e != ERR_OK) break;
            txOff += len;
        }
        bool wakeWriter = false;
        if (txOff != start) {
            // Compact only when the taken part outweighs the rest, so each byte moves at most once more.
            if (txOff == tx.size()) {
                tx.clear();
                txOff = 0;
            } else if (txOff * 2 > tx.size()) {
                tx.erase(tx.begin(), tx.begin() + static_cast<ptrdiff_t>(txOff));
                txOff = 0;
            }
            // A writer waiting for room is woken once half of the limit is free, not for every acknowledgement:
            // it then hands over a large run in one go.
            wakeWriter = writerWaiting && tx.size() - txOff <= TxLimit / 2;
        }
        if (!(closing && tx.size() == txOff)) {
            // The segments go out without the lock (the pcb is the stack thread's), so a writer is not held up
            // while the stack copies them into the device's queue.
            tcp_pcb* out = pcb;
            lk.unlock();
            if (wakeWriter) cv.notify_all();
            tcp_output(out);
            return;
        }
        if (wakeWriter) cv.notify_all();
        tcp_output(pcb);
        if (closing && tx.size() == txOff) {
            detachLocked();
            lk.unlock();
            keep.reset();
        }
    }

    static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        auto* s = static_cast<TcpState*>(arg);
        if (!s) {
            if (p) {
                tcp_recved(pcb, p->tot_len);
                pbuf_free(p);
            }
            return ERR_OK;
        }
        std::lock_guard<std::mutex> lk(s->mu);
        if (!p) {
            s->rxEof = true;
        } else {
            if (s->userClosed) {
                tcp_recved(pcb, p->tot_len);
            } else {
                if (s->rxOff > 0 && s->rxOff * 2 > s->rx.size()) {
                    s->rx.erase(s->rx.begin(), s->rx.begin() + static_cast<ptrdiff_t>(s->rxOff));
                    s->rxOff = 0;
                }
                for (const pbuf* q = p; q; q = q->next) {
                    const auto* b = static_cast<const uint8_t*>(q->payload);
                    s->rx.insert(s->rx.end(), b, b + q->len);
                }
            }
            pbuf_free(p);
        }
        if (!g_deferredWakes) {
            s->cv.notify_all();
        } else if (!s->wakeDeferred) {
            s->wakeDeferred = true;
            g_deferredWakes->push_back([h = s->shared_from_this()] {
                std::lock_guard<std::mutex> lk2(h->mu);
                h->wakeDeferred = false;
                h->cv.notify_all();
            });
        }
        return ERR_OK;
    }

    static err_t onSent(void* arg, tcp_pcb*, u16_t) {
        auto* s = static_cast<TcpState*>(arg);
        if (s) s->flush();
        return ERR_OK;
    }

    static void onErr(void* arg, err_t e) {
        auto* s = static_cast<TcpState*>(arg);
        if (!s) return;
        std::shared_ptr<TcpState> hold;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            s->pcb = nullptr;
            if (!s->err) s->err = StackError(e, !s->connected);
            s->connectDone = true;
            s->cv.notify_all();
            hold = std::move(s->keep);
        }
    }

    static err_t onConnected(void* arg, tcp_pcb* pcb, err_t) {
        auto* s = static_cast<TcpState*>(arg);
        if (!s) return ERR_OK;
        std::lock_guard<std::mutex> lk(s->mu);
        s->connected = true;
        s->connectDone = true;
        s->local.addr = FromLwip(&pcb->local_ip);
        s->local.port = pcb->local_port;
        s->cv.notify_all();
        return ERR_OK;
    }
};

class TcpConn final : public Conn {
public:
    explicit TcpConn(std::shared_ptr<TcpState> s) : s_(std::move(s)) {}
    ~TcpConn() override { Close(); }

    Status Read(std::span<uint8_t> buf, size_t& n) override {
        n = 0;
        std::unique_lock<std::mutex> lk(s_->mu);
        for (;;) {
            if (s_->userClosed) return OpError("read", ClosedConnError());
            size_t avail = s_->rx.size() - s_->rxOff;
            if (avail > 0) {
                if (buf.empty()) return std::nullopt;
                n = avail < buf.size() ? avail : buf.size();
                std::memcpy(buf.data(), s_->rx.data() + s_->rxOff, n);
                s_->rxOff += n;
                if (s_->rxOff == s_->rx.size()) {
                    s_->rx.clear();
                    s_->rxOff = 0;
                }
                s_->unacked += n;
                if (!s_->recvedPosted) {
                    s_->recvedPosted = true;
                    auto s = s_;
                    StackPost([s] {
                        std::lock_guard<std::mutex> lk2(s->mu);
                        s->recvedPosted = false;
                        size_t k = s->unacked;
                        s->unacked = 0;
                        while (s->pcb && k > 0) {
                            u16_t c = k > 0xffff ? 0xffff : static_cast<u16_t>(k);
                            tcp_recved(s->pcb, c);
                            k -= c;
                        }
                    });
                }
                return std::nullopt;
            }
            if (s_->rxEof) return EOFError();
            if (s_->err) return OpError("read", *s_->err);
            if (s_->readDeadline != TimePoint{}) {
                if (Clock::now() >= s_->readDeadline) return OpError("read", ErrDeadlineExceeded());
                s_->cv.wait_until(lk, s_->readDeadline);
            } else {
                s_->cv.wait(lk);
            }
        }
    }

    Status Write(std::span<const uint8_t> buf, size_t& n) override {
        n = 0;
        std::unique_lock<std::mutex> lk(s_->mu);
        while (n < buf.size()) {
            if (s_->userClosed) return OpError("write", ClosedConnError());
            if (s_->err) return OpError("write", *s_->err);
            const size_t queued = s_->tx.size() - s_->txOff;
            if (queued < TxLimit) {
                size_t k = std::min(TxLimit - queued, buf.size() - n);
                s_->tx.insert(s_->tx.end(), buf.begin() + static_cast<ptrdiff_t>(n),
                              buf.begin() + static_cast<ptrdiff_t>(n + k));
                n += k;
                if (!s_->flushPosted) {
                    s_->flushPosted = true;
                    auto s = s_;
                    StackPost([s] { s->flush(); });
                }
                continue;
            }
            s_->writerWaiting = true;
            if (s_->writeDeadline != TimePoint{}) {
                if (Clock::now() >= s_->writeDeadline) {
                    s_->writerWaiting = false;
                    return OpError("write", ErrDeadlineExceeded());
                }
                s_->cv.wait_until(lk, s_->writeDeadline);
            } else {
                s_->cv.wait(lk);
            }
            s_->writerWaiting = false;
        }
        return std::nullopt;
    }

    Status Close() override {
        {
            std::lock_guard<std::mutex> lk(s_->mu);
            if (s_->userClosed) return std::nullopt;
            s_->userClosed = true;
            s_->closing = true;
            s_->unacked += s_->rx.size() - s_->rxOff;
            s_->rx.clear();
            s_->rxOff = 0;
            s_->cv.notify_all();
        }
        auto s = s_;
        StackPost([s] {
            {
                std::lock_guard<std::mutex> lk(s->mu);
                // Give the unread bytes back to the window so the peer is not stalled until the FIN.
                size_t k = s->unacked;
                s->unacked = 0;
                while (s->pcb && k > 0) {
                    u16_t c = k > 0xffff ? 0xffff : static_cast<u16_t>(k);
                    tcp_recved(s->pcb, c);
                    k -= c;
                }
            }
            s->flush();
        });
        return std::nullopt;
    }

    std::string LocalAddr() const override {
        std::lock_guard<std::mutex> lk(s_->mu);
        return s_->local.String();
    }
    std::string RemoteAddr() const override { return s_->remote.String(); }
    Status SetDeadline(TimePoint t) override {
        std::lock_guard<std::mutex> lk(s_->mu);
        s_->readDeadline = s_->writeDeadline = t;
        s_->cv.notify_all();
        return std::nullopt;
    }
    Status SetReadDeadline(TimePoint t) override {
        std::lock_guard<std::mutex> lk(s_->mu);
        s_->readDeadline = t;
        s_->cv.notify_all();
        return std::nullopt;
    }
    Status SetWriteDeadline(TimePoint t) override {
        std::lock_guard<std::mutex> lk(s_->mu);
        s_->writeDeadline = t;
        s_->cv.notify_all();
        return std::nullopt;
    }

private:
    std::shared_ptr<TcpState> s_;
};

// ---------------------------------------------------------------------------------------------------------------
// UDP connections.

constexpr size_t UdpQueueLen = 256;

struct UdpState {
    std::mutex mu;
    std::condition_variable cv;
    udp_pcb* pcb = nullptr;  // stack thread only
    std::deque<std::pair<std::vector<uint8_t>, AddrPort>> rx;
    bool closed = false;
    TimePoint readDeadline{};
    AddrPort local, remote;

    static void onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
        auto* s = static_cast<UdpState*>(arg);
        if (s) {
            std::lock_guard<std::mutex> lk(s->mu);
            if (!s->closed && s->rx.size() < UdpQueueLen) {
                std::vector<uint8_t> d(p->tot_len);
                pbuf_copy_partial(p, d.data(), p->tot_len, 0);
                s->rx.emplace_back(std::move(d), AddrPort{FromLwip(addr), port});
                s->cv.notify_all();
            }
        }
        pbuf_free(p);
    }
};

class UdpConn final : public PacketConn {
public:
    explicit UdpConn(std::shared_ptr<UdpState> s) : s_(std::move(s)) {}
    ~UdpConn() override { Close(); }

    Status ReadFrom(std::span<uint8_t> buf, size_t& n, Addr& from) override {
        AddrPort ap;
        auto st = readFrom(buf, n, ap);
        from = ap.addr;
        return st;
    }
    Status Read(std::span<uint8_t> buf, size_t& n) override {
        AddrPort ap;
        return readFrom(buf, n, ap);
    }

    Status Write(std::span<const uint8_t> buf, size_t& n) override {
        n = 0;
        if (buf.size() > 0xffff - 8) return OpError("write", Plain("message too long"));
        Status st;
        auto s = s_;
        std::vector<uint8_t> data(buf.begin(), buf.end());
        StackCall([&] {
            if (!s->pcb) {
                st = OpError("write", ClosedConnError());
                return;
            }
            pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
            if (!p) {
                st = OpError("write", StackError(ERR_MEM));
                return;
            }
            pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
            err_t e = udp_send(s->pcb, p);
            pbuf_free(p);
            if (e != ERR_OK) st = OpError("write", StackError(e));
        });
        if (!st) n = buf.size();
        return st;
    }

    Status Close() override {
        {
            std::lock_guard<std::mutex> lk(s_->mu);
            if (s_->closed) return std::nullopt;
            s_->closed = true;
            s_->cv.notify_all();
        }
        auto s = s_;
        StackPost([s] {
            if (s->pcb) {
                udp_recv(s->pcb, nullptr, nullptr);
                udp_remove(s->pcb);
                s->pcb = nullptr;
            }
        });
        return std::nullopt;
    }

    std::string LocalAddr() const override { return s_->local.String(); }
    std::string RemoteAddr() const override { return s_->remote.IsValid() ? s_->remote.String() : ""; }
    Status SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
    Status SetReadDeadline(TimePoint t) override {
        std::lock_guard<std::mutex> lk(s_->mu);
        s_->readDeadline = t;
        s_->cv.notify_all();
        return std::nullopt;
    }
    // Sends never wait, so a write deadline has nothing to bound.
    Status SetWriteDeadline(TimePoint) override { return std::nullopt; }

private:
    Status readFrom(std::span<uint8_t> buf, size_t& n, AddrPort& from) {
        n = 0;
        std::unique_lock<std::mutex> lk(s_->mu);
        for (;;) {
            if (s_->closed) return OpError("read", ClosedConnError());
            if (!s_->rx.empty()) {
                auto& [d, ap] = s_->rx.front();
                n = d.size() < buf.size() ? d.size() : buf.size();
                std::memcpy(buf.data(), d.data(), n);
                from = ap;
                s_->rx.pop_front();
                return std::nullopt;
            }
            if (s_->readDeadline != TimePoint{}) {
                if (Clock::now() >= s_->readDeadline) return OpError("read", ErrDeadlineExceeded());
                s_->cv.wait_until(lk, s_->readDeadline);
            } else {
                s_->cv.wait(lk);
            }
        }
    }

    std::shared_ptr<UdpState> s_;
};

Error NoRoute() {
    return StackError(ERR_RTE);
}

}  // namespace

Status NetTun::DialContextTCPAddrPort(const Ctx& ctx, const AddrPort& addr, std::unique_ptr<Conn>& out) {
    if (!addr.addr.IsValid()) return Plain("invalid address");
    if ((addr.addr.Is4() && !hasV4_) || (addr.addr.Is6() && !hasV6_)) return NoRoute();
    if (ctx->Done()) return ctx->Err() == Context::Reason::Canceled ? ErrCanceled() : ErrTimeout();
    auto s = std::make_shared<TcpState>();
    s->remote = addr;
    Status st;
    StackCall([&] {
        if (!g_netifLive) {
            st = Plain("network is down");
            return;
        }
        tcp_pcb* pcb = tcp_new_ip_type(addr.addr.Is6() ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
        if (!pcb) {
            st = StackError(ERR_MEM);
            return;
        }
        s->pcb = pcb;
        s->keep = s;
        tcp_arg(pcb, s.get());
        tcp_recv(pcb, TcpState::onRecv);
        tcp_sent(pcb, TcpState::onSent);
        tcp_err(pcb, TcpState::onErr);
        tcp_nagle_disable(pcb);
        ip_addr_t ip = ToLwip(addr.addr);
        err_t e = tcp_connect(pcb, &ip, addr.port, TcpState::onConnected);
        if (e != ERR_OK) {
            tcp_arg(pcb, nullptr);
            tcp_abort(pcb);
            s->pcb = nullptr;
            s->keep.reset();
            st = StackError(e, true);
        }
    });
    if (st) return st;
    uint64_t cbId = ctx->OnCancel([s] {
        std::lock_guard<std::mutex> lk(s->mu);
        s->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(s->mu);
    while (!s->connectDone && !ctx->Done()) {
        if (ctx->HasDeadline())
            s->cv.wait_until(lk, ctx->Deadline());
        else
            s->cv.wait(lk);
    }
    bool ok = s->connected;
    std::optional<Error> err = s->err;
    lk.unlock();
    ctx->Remove(cbId);
    if (ok) {
        out = std::make_unique<TcpConn>(s);
        return std::nullopt;
    }
    if (err) return *err;
    // The context fired first: abandon the handshake.
    StackCall([s] {
        std::shared_ptr<TcpState> hold;
        std::lock_guard<std::mutex> lk2(s->mu);
        if (s->pcb) {
            tcp_arg(s->pcb, nullptr);
            tcp_abort(s->pcb);
            s->pcb = nullptr;
        }
        hold = std::move(s->keep);
    });
    return ctx->Err() == Context::Reason::Canceled ? ErrCanceled() : ErrTimeout();
}

Status NetTun::DialUDPAddrPort(const AddrPort& laddr, const AddrPort& raddr, std::unique_ptr<PacketConn>& out) {
    bool useL = laddr.addr.IsValid() || laddr.port != 0;
    bool useR = raddr.addr.IsValid() || raddr.port != 0;
    const Addr& fam = useR ? raddr.addr : laddr.addr;
    if ((fam.Is4() && !hasV4_) || (fam.Is6() && !hasV6_)) return NoRoute();
    auto s = std::make_shared<UdpState>();
    s->remote = raddr;
    Status st;
    StackCall([&] {
        if (!g_netifLive) {
            st = Plain("network is down");
            return;
        }
        u8_t type = fam.Is6() ? IPADDR_TYPE_V6 : fam.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_ANY;
        udp_pcb* pcb = udp_new_ip_type(type);
        if (!pcb) {
            st = StackError(ERR_MEM);
            return;
        }
        if (useL) {
            ip_addr_t ip = laddr.addr.IsValid() ? ToLwip(laddr.addr) : ip_addr_t{};
            if (!laddr.addr.IsValid()) IP_SET_TYPE_VAL(ip, type);
            err_t e = udp_bind(pcb, &ip, laddr.port);
            if (e != ERR_OK) {
                udp_remove(pcb);
                st = StackError(e);
                return;
            }
        }
        if (useR) {
            ip_addr_t ip = ToLwip(raddr.addr);
            err_t e = udp_connect(pcb, &ip, raddr.port);
            if (e != ERR_OK) {
                udp_remove(pcb);
                st = StackError(e);
                return;
            }
        }
        udp_recv(pcb, UdpState::onRecv, s.get());
        s->pcb = pcb;
        s->local.addr = FromLwip(&pcb->local_ip);
        s->local.port = pcb->local_port;
    });
    if (st) return st;
    out = std::make_unique<UdpConn>(s);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Dialing by name.

namespace {

bool ParsePort(const std::string& s, uint16_t& port) {
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

Status NetTun::DialContext(const Ctx& ctx, const std::string& network, const std::string& address,
                           std::unique_ptr<Conn>& out) {
    std::string proto = network;
    bool acc4 = true, acc6 = true;
    if (!proto.empty() && (proto.back() == '4' || proto.back() == '6')) {
        acc4 = proto.back() == '4';
        acc6 = !acc4;
        proto.pop_back();
    }
    if (proto != "tcp" && proto != "udp" && proto != "ping") return DialError(Plain("unknown network " + network));
    std::string host, portText;
    uint16_t port = 0;
    if (proto == "ping") {
        host = address;
    } else {
        std::string err;
        if (!SplitHostPort(address, host, portText, err)) return DialError(Plain(err));
        if (!ParsePort(portText, port)) return DialError(ErrNumericPort());
    }
    std::vector<std::string> found;
    if (auto st = LookupContextHost(ctx, host, found)) return DialError(*st);
    std::vector<AddrPort> addrs;
    for (const auto& text : found) {
        auto a = Addr::Parse(text);
        if (!a) continue;
        if ((a->Is4() && acc4) || (a->Is6() && acc6)) addrs.push_back(AddrPort{*a, port});
    }
    if (addrs.empty() && !found.empty()) return DialError(ErrNoSuitableAddress());
    std::optional<Error> first;
    for (size_t i = 0; i < addrs.size(); i++) {
        if (auto r = ctx->Err(); r != Context::Reason::None)
            return DialError(r == Context::Reason::Canceled ? ErrCanceled() : ErrTimeout());
        Ctx dctx = ctx;
        if (ctx->HasDeadline()) {
            auto pd = PartialDeadline(Clock::now(), ctx->Deadline(), static_cast<int>(addrs.size() - i));
            if (!pd) {
                if (!first) first = DialError(ErrTimeout());
                break;
            }
            if (*pd < ctx->Deadline()) dctx = Context::WithDeadline(ctx, *pd);
        }
        Status st;
        if (proto == "tcp") {
            st = DialContextTCPAddrPort(dctx, addrs[i], out);
        } else if (proto == "udp") {
            std::unique_ptr<PacketConn> pc;
            st = DialUDPAddrPort(AddrPort{}, addrs[i], pc);
            if (!st) out = std::move(pc);
        } else {
            std::unique_ptr<PingConn> pc;
            st = DialPingAddr(Addr{}, addrs[i].addr, pc);
            if (!st) out = std::move(pc);
        }
        if (!st) return std::nullopt;
        if (!first) first = *st;
    }
    if (first) return *first;
    return DialError(ErrMissingAddress());
}

}  // namespace kovex::netstack
