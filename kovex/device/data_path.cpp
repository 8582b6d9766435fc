// Transmit and receive paths: the TUN reader, staged packets, encryption and decryption
// workers, and each peer's sequential sender and receiver, which keep packets in order.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "kovex/device/random.h"

namespace kovex::device {

namespace {
constexpr uint64_t RekeyAfterMessages = 1ULL << 60;
// The most containers the sequential sender hands to the bind at once.
constexpr size_t MaxSendRun = 64;
// The most containers the sequential receiver takes in one turn.
constexpr size_t MaxReceiveRun = 64;
// A worker seals or opens a container of this many packets in a few microseconds, well below what waking
// another worker costs the queue's producer: the producer leaves the next containers to it.
constexpr size_t QuickPackets = 4;
template <class E>
bool quickContainer(ElementsContainer<E>* const& c) {
    return c != nullptr && c->elems.size() <= QuickPackets;
}
}  // namespace

std::unique_ptr<QueueOutboundElement> Device::NewOutboundElement() {
    auto e = pool.GetOutboundElement();
    e->buffer = pool.GetMessageBuffer();
    e->nonce = 0;
    e->padding = wire.paddings.transport.load();
    e->isKeepalive = false;
    return e;
}

void Device::returnOutbound(std::unique_ptr<QueueOutboundElementsContainer> c) {
    for (auto& e : c->elems) {
        if (!e) continue;
        pool.PutMessageBuffer(std::move(e->buffer));
        pool.PutOutboundElement(std::move(e));
    }
    pool.PutOutboundElementsContainer(std::move(c));
}

void Device::returnInbound(std::unique_ptr<QueueInboundElementsContainer> c) {
    for (auto& e : c->elems) {
        if (!e) continue;
        pool.PutMessageBuffer(std::move(e->buffer));
        pool.PutInboundElement(std::move(e));
    }
    pool.PutInboundElementsContainer(std::move(c));
}

// Each turn reads up to B packets, sorts them by destination peer and stages one container per
// peer. Packets that arrive together with a read error are still handed on before the loop ends.
void Device::RoutineReadFromTUN() {
    log.Verbosef("Routine: TUN reader - started");
    const size_t B = static_cast<size_t>(std::max(1, tunDevice->BatchSize()));
    std::vector<std::unique_ptr<QueueOutboundElement>> elems(B);
    for (auto& e : elems) e = NewOutboundElement();
    std::vector<std::span<uint8_t>> bufs(B);
    std::vector<size_t> sizes(B);
    // Per peer, the container of this read's packets (a list: a read seldom holds packets to more than one).
    std::vector<std::pair<std::shared_ptr<Peer>, std::unique_ptr<QueueOutboundElementsContainer>>> grouping;
    tun::Error readErr;
    for (;;) {
        size_t S = wire.paddings.transport.load();
        // Packets are read behind a gap for the prefix and the transport header, so that they can
        // be sealed in the same buffer. With a prefix of 8 and the 16-byte header, a packet starts
        // at 24.
        size_t offset = S + MessageTransportHeaderSize;
        if (offset >= MaxMessageSize) {
            log.Errorf("Failed to read packet from TUN device: prefix S4 leaves no room in the buffer");
            readErr = "prefix too long";
            break;
        }
        for (size_t i = 0; i < B; ++i) bufs[i] = std::span<uint8_t>(*elems[i]->buffer);
        size_t n = 0;
        readErr = tunDevice->Read(bufs, sizes, offset, n);
        uint8_t lastDst[16];
        size_t lastDstLen = 0;  // none yet
        std::shared_ptr<Peer> lastPeer;
        for (size_t i = 0; i < n; ++i) {
            size_t size = sizes[i];
            if (size == 0) continue;
            auto& e = elems[i];
            e->packet = std::span<uint8_t>(e->buffer->data() + offset, size);
            e->padding = static_cast<uint32_t>(S);
            std::span<const uint8_t> dst;
            // The high half of the first byte is the IP version: 0x45 gives 4, 0x60 gives 6. A
            // packet too short for its version's fixed header leaves dst empty and is dropped.
            uint8_t version = e->packet[0] >> 4;
            if (version == 4 && size >= 20) {
                dst = e->packet.subspan(16, 4);
            } else if (version == 6 && size >= 40) {
                dst = e->packet.subspan(24, 16);
            } else if (version != 4 && version != 6) {
                log.Verbosef("Received packet with unknown IP version");
            }
            if (dst.empty()) continue;
            // A read mostly holds packets to one destination: one lookup serves a run of them.
            if (lastDstLen != dst.size() || std::memcmp(lastDst, dst.data(), dst.size()) != 0) {
                // A miss is remembered as a null peer too, so a run of unroutable packets also
                // costs one lookup. The memory lasts for one read, so changed prefixes count from
                // the next.
                lastPeer = std::static_pointer_cast<Peer>(allowedips.Lookup(dst));
                std::memcpy(lastDst, dst.data(), dst.size());
                lastDstLen = dst.size();
            }
            if (!lastPeer) continue;
            auto it =
                std::find_if(grouping.begin(), grouping.end(), [&](const auto& g) { return g.first == lastPeer; });
            if (it == grouping.end()) {
                grouping.emplace_back(lastPeer, pool.GetOutboundElementsContainer());
                it = std::prev(grouping.end());
            }
            it->second->elems.push_back(std::move(e));
            // The slot must not stay empty: the next read and the cleanup at the end both
            // dereference its buffer.
            e = NewOutboundElement();
        }
        for (auto& [peer, c] : grouping) {
            if (peer->IsRunning()) {
                peer->StagePackets(std::move(c));
                peer->SendStagedPackets();
            } else {
                returnOutbound(std::move(c));
            }
        }
        grouping.clear();
        if (readErr) break;
    }
    if (!isClosed()) {
        if (*readErr != tun::ErrClosed) log.Errorf("Failed to read packet from TUN device: " + *readErr);
        // Close waits for this routine, so it runs on a task of its own.
        std::thread([this] { Close(); }).detach();
    }
    for (auto& e : elems) {
        pool.PutMessageBuffer(std::move(e->buffer));
        pool.PutOutboundElement(std::move(e));
    }
    log.Verbosef("Routine: TUN reader - stopped");
    stateStopping_.Done();
    queue.encryption->ReleaseProducer();
}

// Queues a container without waiting. When the staged queue is full, one already staged is
// discarded and the put is tried again, so new packets win over waiting ones. Ownership passes to
// the queue only once TryPut succeeds.
void Peer::StagePackets(std::unique_ptr<QueueOutboundElementsContainer> c) {
    for (;;) {
        QueueOutboundElementsContainer* raw = c.get();
        if (queue.staged.TryPut(raw)) {
            (void)c.release();
            return;
        }
        if (auto old = queue.staged.TryTake()) {
            device->returnOutbound(std::unique_ptr<QueueOutboundElementsContainer>(*old));
        }
    }
}

void Peer::FlushStagedPackets() {
    while (auto c = queue.staged.TryTake()) device->returnOutbound(std::unique_ptr<QueueOutboundElementsContainer>(*c));
}

// Gives staged packets a nonce and a keypair and passes them on for sealing. Without a usable
// keypair they stay staged and a handshake is started; receiveContainer calls here again when
// ReceivedWithKeypair returns true.
void Peer::SendStagedPackets() {
top:
    if (queue.staged.Size() == 0 || !device->isUp()) return;
    auto keypair = keypairs.Current();
    if (!keypair || keypair->sendNonce.load() >= RejectAfterMessages ||
        device->now() - keypair->created >= device->keychainExpireTime()) {
        (void)SendHandshakeInitiation(false);
        return;
    }
    const auto self = std::static_pointer_cast<PeerCore>(shared_from_this());
    for (;;) {
        auto item = queue.staged.TryTake();
        if (!item) return;
        std::unique_ptr<QueueOutboundElementsContainer> c(*item);
        std::unique_ptr<QueueOutboundElementsContainer> overflow;
        size_t kept = 0;
        for (auto& e : c->elems) {
            e->peer = self;
            // The atomic increment gives each packet its own nonce, even when several threads send
            // for this peer.
            e->nonce = keypair->sendNonce.fetch_add(1);
            if (e->nonce < RejectAfterMessages) {
                e->keypair = keypair;
                // Packets with a valid nonce are packed to the front. If the limit is hit at the
                // third of four packets, the first two stay in place, kept ends at 2 and the other
                // two go to overflow.
                c->elems[kept++] = std::move(e);
            } else {
                // Pulls the counter back to the limit so that it cannot climb on and wrap. It is
                // not set below the limit, so no usable nonce is handed out twice.
                keypair->sendNonce.store(RejectAfterMessages);
                if (!overflow) overflow = device->pool.GetOutboundElementsContainer();
                overflow->elems.push_back(std::move(e));
            }
        }
        // Locked before either queue sees the container: the sequential sender waits on this latch
        // and would otherwise send packets that are not sealed yet. The encryption worker unlocks
        // it.
        c->latch.Lock();
        c->elems.resize(kept);
        // Noted now because the move below empties overflow.
        bool hadOverflow = static_cast<bool>(overflow);
        if (overflow) StagePackets(std::move(overflow));
        if (kept == 0) {
            device->returnOutbound(std::move(c));
            goto top;
        }
        if (IsRunning()) {
            QueueOutboundElementsContainer* raw = c.release();
            // The peer's own queue fixes the sending order, while the shared encryption queue lets
            // workers finish containers in any order. After the second put the sender may already
            // have recycled the container, so raw must not be touched again.
            queue.outbound.Put(raw);
            device->queue.encryption->c.Put(raw);
        } else {
            device->returnOutbound(std::move(c));
        }
        if (hadOverflow) goto top;
    }
}

// Stages an empty packet only when nothing else waits, as a waiting packet does the same job. If
// TryPut finds the queue full, the keepalive is dropped and the staged packets are sent instead.
void Peer::SendKeepalive() {
    if (queue.staged.Size() == 0 && IsRunning()) {
        auto e = device->NewOutboundElement();
        e->isKeepalive = true;
        auto c = device->pool.GetOutboundElementsContainer();
        c->elems.push_back(std::move(e));
        QueueOutboundElementsContainer* raw = c.get();
        if (queue.staged.TryPut(raw)) {
            (void)c.release();
            device->log.Verbosef(String() + " - Sending keepalive packet");
        } else {
            device->returnOutbound(std::move(c));
        }
    }
    SendStagedPackets();
}

void Device::RoutineEncryption(int id) {
    log.Verbosef("Routine: encryption worker " + std::to_string(id) + " - started");
    decltype(queue.encryption->c)::Consumer consumer(queue.encryption->c);
    while (auto item = consumer.Take(quickContainer<QueueOutboundElement>)) {
        QueueOutboundElementsContainer* c = *item;
        for (auto& e : c->elems) {
            auto peer = std::static_pointer_cast<Peer>(e->peer);
            // The framing settings in force now, not those of when the packet was read: a packet
            // can wait in a blocked read or in the staged queue across a configuration change.
            const MergedWire merged = wire.Merged();
            const size_t P = merged.prefixFor(MessageTransportType), n = e->packet.size();
            if (peer->udpWindow.load() < P + n + 32) peer->udpWindow.store(static_cast<uint32_t>(P + n + 32));
            // Three padding sources are tried in turn: a negative result hands over to the next,
            // and calculatePaddingSize is the last resort.
            int64_t p = peer->randomPaddingAddition(P + n + 32);
            if (p < 0) p = peer->randomTrailer(P + n + 32);
            if (p < 0) p = static_cast<int64_t>(calculatePaddingSize(n, mtu.load()));
            uint8_t* base = e->buffer->data();
            // An empty packet's content starts right behind prefix and header. Any other keeps the
            // position it was read at, even if the prefix has changed since: read at 20 under a
            // 4-byte prefix, it is still at 20 when P is 8.
            const size_t at = n == 0 ? P + MessageTransportHeaderSize : static_cast<size_t>(e->packet.data() - base);
            size_t total = 0;
            if (wire.SealTransport(merged, *e->keypair, e->nonce, std::span<uint8_t>(*e->buffer), at, n,
                                   static_cast<size_t>(p), total)) {
                // Sealing would run past the message buffer: the packet is dropped, never written out of bounds.
                log.Errorf(peer->String() + " - Routing: datagram of " + std::to_string(total) +
                           " bytes does not fit the message buffer - packet dropped");
                // Being empty, the packet is left out of the sequential sender's batch; the rest
                // of the container still goes.
                e->packet = {};
                continue;
            }
            e->padding = static_cast<uint32_t>(P);
            e->packet = std::span<uint8_t>(base, total);
        }
        // Must be the last use of the container, because the sequential sender may then take it
        // and return it to the pool at once.
        c->latch.Unlock();
    }
    log.Verbosef("Routine: encryption worker " + std::to_string(id) + " - stopped");
}

void Peer::RoutineSequentialSender(size_t) {
    device->log.Verbosef(String() + " - Routine: sequential sender - started");
    std::vector<std::unique_ptr<QueueOutboundElementsContainer>> run;
    std::vector<std::span<const uint8_t>> batch;
    while (auto item = queue.outbound.Take()) {
        // A null container is the signal to stop.
        if (!*item) break;
        std::unique_ptr<QueueOutboundElementsContainer> c(*item);
        // Blocks until the encryption worker unlocks the latch, so a container sealed late holds
        // back those behind it and the order is kept.
        c->latch.Lock();
        if (!IsRunning()) {
            device->returnOutbound(std::move(c));
            continue;
        }
        // The containers queued behind it that are sealed already go to the bind with it in one hand-over,
        // in queue order: the datagrams are the same, the system calls and wake-ups fewer.
        run.push_back(std::move(c));
        while (run.size() < MaxSendRun) {
            // Taking stops at the first container still being sealed, without waiting for it. With
            // A, B and D sealed but C not, the run is A and B; D stays behind C.
            auto next = queue.outbound.TryTakeIf(
                [](QueueOutboundElementsContainer* n) { return n != nullptr && !n->latch.IsLocked(); });
            if (!next) break;
            std::unique_ptr<QueueOutboundElementsContainer> n(*next);
            n->latch.Lock();
            run.push_back(std::move(n));
        }
        bool data = false;
        for (auto& r : run) {
            for (auto& e : r->elems) {
                if (!e->packet.empty()) batch.emplace_back(e->packet);
                data = data || !e->isKeepalive;
            }
        }
        timersAnyAuthenticatedPacketTraversal();
        timersAnyAuthenticatedPacketSent();
        Error err = batch.empty() ? Ok() : SendBuffers(batch);
        if (!err && data) timersDataSent();
        batch.clear();
        // The batch pointed into these buffers, so they go back to the pool only after SendBuffers
        // has returned.
        for (auto& r : run) device->returnOutbound(std::move(r));
        run.clear();
        if (err) {
            device->log.Errorf(String() + " - Failed to send data packets: " + *err);
            continue;
        }
        keepKeyFreshSending();
    }
    device->log.Verbosef(String() + " - Routine: sequential sender - stopped");
    stopping_.Done();
}

// Starts a new handshake while the current keypair still works. The message count matters on both
// sides, but age only on the initiator's, so that the two ends do not both start one over the same
// aging keypair.
void Peer::keepKeyFreshSending() {
    auto kp = keypairs.Current();
    if (!kp) return;
    if (kp->sendNonce.load() > RekeyAfterMessages ||
        (kp->isInitiator && device->now() - kp->created > device->keyRefreshTimeoutSending())) {
        (void)SendHandshakeInitiation(false);
    }
}

// Workers open containers in any order and leave each packet's verdict in decrypted. The counter
// is read without a length test, so a queued packet must hold at least the whole header.
void Device::RoutineDecryption(int id) {
    log.Verbosef("Routine: decryption worker " + std::to_string(id) + " - started");
    decltype(queue.decryption->c)::Consumer consumer(queue.decryption->c);
    while (auto item = consumer.Take(quickContainer<QueueInboundElement>)) {
        QueueInboundElementsContainer* c = *item;
        for (auto& e : c->elems) {
            auto msg = e->packet;
            e->counter = GetU64(msg.data() + MessageTransportOffsetCounter);
            auto sealed = msg.subspan(MessageTransportOffsetContent);
            uint8_t* out = msg.data() + MessageTransportOffsetContent;
            if (e->keypair->Open(e->counter, sealed, out)) {
                // The plaintext has overwritten the ciphertext in place; packet now covers it
                // alone, without header and tag.
                e->packet = std::span<uint8_t>(out, sealed.size() - AeadTagSize);
                e->decrypted = true;
            } else {
                e->packet = {};
                e->decrypted = false;
            }
        }
        c->latch.Unlock();
    }
    log.Verbosef("Routine: decryption worker " + std::to_string(id) + " - stopped");
}

void Peer::RoutineSequentialReceiver(size_t) {
    device->log.Verbosef(String() + " - Routine: sequential receiver - started");
    std::vector<std::unique_ptr<QueueInboundElementsContainer>> run;
    std::vector<std::span<uint8_t>> writes;
    while (auto item = queue.inbound.Take()) {
        if (!*item) break;
        run.emplace_back(*item);
        run.back()->latch.Lock();
        // The containers queued behind it that are decrypted already are taken in the same turn, and the
        // packets of all of them reach the TUN device in one write.
        while (run.size() < MaxReceiveRun) {
            auto next = queue.inbound.TryTakeIf(
                [](QueueInboundElementsContainer* n) { return n != nullptr && !n->latch.IsLocked(); });
            if (!next) break;
            run.emplace_back(*next);
            run.back()->latch.Lock();
        }
        // The spans gathered in writes point into buffers that run owns, so the TUN write must
        // come before returnInbound.
        for (auto& c : run) receiveContainer(*c, writes);
        if (!writes.empty() && device->tunDevice) {
            size_t written = 0;
            auto err = device->tunDevice->Write(writes, MessageTransportOffsetContent, written);
            if (err && !device->isClosed()) device->log.Errorf("Failed to write packets to TUN device: " + *err);
        }
        writes.clear();
        for (auto& c : run) device->returnInbound(std::move(c));
        run.clear();
    }
    device->log.Verbosef(String() + " - Routine: sequential receiver - stopped");
    stopping_.Done();
}

// Goes through one container in order and adds the packets fit for the TUN device to writes. A
// packet that opens and passes the replay filter counts for traffic, endpoint and timers even if
// its source address is refused further down.
void Peer::receiveContainer(QueueInboundElementsContainer& c, std::vector<std::span<uint8_t>>& writes) {
    QueueInboundElement* lastValid = nullptr;
    bool isData = false;
    uint64_t bytes = 0;
    for (auto& e : c.elems) {
        if (!e->decrypted) continue;
        // Checked here and not in the decryption workers, so that counters reach the filter in
        // queue order and only from packets that opened.
        if (!e->keypair->replayFilter.ValidateCounter(e->counter, RejectAfterMessages)) continue;
        lastValid = e.get();
        if (ReceivedWithKeypair(device->Handshakes(), *this, e->keypair)) {
            // The endpoint is set first, so that the staged packets released below can go to the
            // address this packet came from.
            SetEndpointFromPacket(e->endpoint);
            timersHandshakeComplete();
            SendStagedPackets();
        }
        size_t n = e->packet.size(), P = e->padding;
        if (udpWindow.load() < n + P + 16) udpWindow.store(static_cast<uint32_t>(n + P + 16));
        // Counts header and tag but not the prefix, so an empty keepalive adds 32.
        bytes += n + 32;
        // A keepalive may be empty or consist of padding. No IPv4 or IPv6 packet begins with a
        // zero byte, and the size is tested first because an empty packet has no first byte.
        if (n == 0 || e->packet[0] == 0) {
            device->log.Verbosef(String() + " - Receiving keepalive packet");
            continue;
        }
        isData = true;
        auto pkt = e->packet;
        uint8_t version = pkt[0] >> 4;
        size_t L;
        std::shared_ptr<PeerCore> src;
        if (version == 4) {
            if (n < 20) continue;
            // The IP header's own length separates the packet from padding: bytes 0x00 0x54 give
            // 84, so of 96 plaintext bytes the last 12 are cut off. A length beyond the plaintext
            // or below the 20-byte header is refused.
            L = static_cast<size_t>(pkt[2]) << 8 | pkt[3];
            if (L > n || L < 20) continue;
            src = device->allowedips.Lookup(pkt.subspan(12, 4));
            // The source address must belong to the peer whose key opened the packet, so one peer
            // cannot send under an address assigned to another.
            if (src.get() != this) {
                device->log.Verbosef("IPv4 packet with disallowed source address from " + String());
                continue;
            }
        } else if (version == 6) {
            if (n < 40) continue;
            // IPv6 states the payload length without its fixed header, hence the 40: bytes 0x00
            // 0x40 give 64, and L is 104.
            L = (static_cast<size_t>(pkt[4]) << 8 | pkt[5]) + 40;
            if (L > n) continue;
            src = device->allowedips.Lookup(pkt.subspan(8, 16));
            if (src.get() != this) {
                device->log.Verbosef("IPv6 packet with disallowed source address from " + String());
                continue;
            }
        } else {
            device->log.Verbosef("Packet with invalid IP version from " + String());
            continue;
        }
        // The 16-byte header in front of the packet; the TUN device skips it by the offset.
        writes.emplace_back(e->buffer->data() + P, MessageTransportHeaderSize + L);
    }
    rxBytes.fetch_add(bytes);
    if (lastValid) {
        // The last valid packet of the container decides the endpoint, which lets a peer move to
        // another address.
        SetEndpointFromPacket(lastValid->endpoint);
        keepKeyFreshReceiving();
        timersAnyAuthenticatedPacketTraversal();
        timersAnyAuthenticatedPacketReceived();
    }
    if (isData) timersDataReceived();
}

}  // namespace kovex::device
