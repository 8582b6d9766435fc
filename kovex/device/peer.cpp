/*
 * Runs the two sequential routines of a peer, drops or expires its keys, and hands finished
 * datagrams to the bind. Start and Stop exclude each other through stateMutex, and a null
 * container put into a queue tells its routine to end. Keypairs, handshake and endpoint have a
 * mutex each, and the methods here never hold two of these together. Received packets update the
 * endpoint that SendBuffers later copies and sends to.
 */
#include "kovex/device/peer.h"

#include <mutex>

#include "kovex/device/device.h"
#include "kovex/device/thread_name.h"

namespace kovex::device {

// Members are built in declaration order, so device is already set when the Timers constructor
// reads it through *this.
Peer::Peer(Device* dev) : PeerCore(dev->now), device(dev), timers(*this) {}

std::string Peer::String() const {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto& k = handshake.remoteStatic.b;
    // Base64 characters 1-4 come from bytes 0-2; characters 40-43 from bytes 29-31 (with the padding bit).
    auto quad = [&](uint32_t v, char* out) {
        out[0] = alphabet[(v >> 18) & 63];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = alphabet[v & 63];
    };
    char head[4], tail[4];
    quad(static_cast<uint32_t>(k[0]) << 16 | static_cast<uint32_t>(k[1]) << 8 | k[2], head);
    // Bytes 30 and 31 form the last group "xyz=": characters 41-43; character 40 is the last of bytes 27-29.
    uint32_t g9 = static_cast<uint32_t>(k[27]) << 16 | static_cast<uint32_t>(k[28]) << 8 | k[29];
    // The missing third byte counts as zero. With bytes 30 and 31 being 0x00 and 0x01, v is 0x100,
    // so the third character is alphabet[4], an E.
    uint32_t g10 = static_cast<uint32_t>(k[30]) << 16 | static_cast<uint32_t>(k[31]) << 8;
    char c9[4], c10[4];
    quad(g9, c9);
    quad(g10, c10);
    tail[0] = c9[3];
    tail[1] = c10[0];
    tail[2] = c10[1];
    tail[3] = c10[2];
    return "peer(" + std::string(head, 4) + "\xe2\x80\xa6" + std::string(tail, 4) + ")";
}

TimePoint Peer::backdatedHandshake() const {
    // So that an initiation may go out at once: one second more than the spacing in the past.
    auto r = device->timings.rekeyTimeoutSec.Load();
    // With the range unset the result lies 6 s back; with a range that starts at 8 it lies 9 s
    // back.
    auto spacing = r.IsZero() ? std::chrono::nanoseconds(std::chrono::seconds(5)) : SaturatingSeconds(r.lo());
    return SaturatingAdd(device->now(), -(spacing + std::chrono::seconds(1)));
}

Peer::~Peer() {
    for (auto* q : {&queue.outbound}) q->Put(nullptr);
    queue.inbound.Put(nullptr);
    // Destroying a joinable std::thread ends the process. The checks cover a peer that never
    // started or that Stop has already joined.
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
}

void Peer::Start() {
    std::lock_guard lk(stateMutex);
    if (isRunning.load()) return;
    if (device->isClosed()) return;
    // Routines of an earlier run have ended by now: Stop waited for them.
    {
        std::unique_lock hl(handshake.mutex);
        handshake.lastSentHandshake = backdatedHandshake();
    }
    // Counts this peer as a producer before its sender exists; Stop gives the count back after the
    // join.
    device->queue.encryption->AddProducers(1);
    timersStart();
    flushInboundQueue(device->pool, queue.inbound);
    flushOutboundQueue(device->pool, queue.outbound);
    size_t batch = static_cast<size_t>(device->BatchSize());
    // Added before the threads exist, so that Wait in Stop can't find a count of zero while a
    // routine is still starting.
    stopping_.Add(2);
    isRunning.store(true, std::memory_order_release);
    sender_ = std::thread([this, batch] {
        NameThisThread("kvx-peer-send");
        RoutineSequentialSender(batch);
    });
    receiver_ = std::thread([this, batch] {
        NameThisThread("kvx-peer-recv");
        RoutineSequentialReceiver(batch);
    });
}

void Peer::Stop() {
    std::lock_guard lk(stateMutex);
    // The exchange lets one caller through. It also turns timersActive false before timersStop, so
    // events that check it arm nothing more.
    if (!isRunning.exchange(false)) return;
    timersStop();
    queue.inbound.Put(nullptr);
    queue.outbound.Put(nullptr);
    stopping_.Wait();
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
    device->queue.encryption->ReleaseProducer();
    ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
    {
        std::unique_lock kl(keypairs.mutex);
        for (auto* slot : {&keypairs.previous, &keypairs.current}) {
            // The index is read from the keypair, so it has to leave the table before the slot is
            // reset.
            if (*slot) device->indexTable.Delete((*slot)->localIndex);
            slot->reset();
        }
        if (keypairs.next) device->indexTable.Delete(keypairs.next->localIndex);
        keypairs.storeNext(nullptr);
    }
    {
        std::unique_lock hl(handshake.mutex);
        device->indexTable.Delete(handshake.localIndex);
        handshake.Clear();
    }
    FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
    {
        std::unique_lock hl(handshake.mutex);
        device->indexTable.Delete(handshake.localIndex);
        handshake.Clear();
        handshake.lastSentHandshake = backdatedHandshake();
    }
    std::unique_lock kl(keypairs.mutex);
    // The keypairs and their table indexes stay in place; just the send counter moves to its
    // limit. The previous keypair isn't touched.
    if (keypairs.current) keypairs.current->sendNonce.store(RejectAfterMessages);
    if (keypairs.next) keypairs.next->sendNonce.store(RejectAfterMessages);
}

Error Peer::SendBuffers(const std::vector<std::span<const uint8_t>>& bufs) {
    // Held shared until the send returns, so a holder of the exclusive lock can't change the bind
    // meanwhile. A closed device counts as success, with nothing sent.
    std::shared_lock nl(device->net.mutex);
    if (device->isClosed()) return Ok();
    std::shared_ptr<conn::Endpoint> ep;
    {
        std::lock_guard el(endpoint.mutex);
        if (!endpoint.val) return std::string("no known endpoint for peer");
        if (endpoint.clearSrcOnTx) {
            endpoint.val->ClearSrc();
            endpoint.clearSrcOnTx = false;
        }
        // The copied pointer keeps the endpoint alive, so the send runs without endpoint.mutex and
        // a received packet may replace the endpoint meanwhile.
        ep = endpoint.val;
    }
    if (!device->net.bind) return std::string("bind is closed");
    if (auto err = device->net.bind->Send(bufs, *ep)) return err->message;
    uint64_t total = 0;
    for (const auto& b : bufs) total += b.size();
    txBytes.fetch_add(total);
    return Ok();
}

void Peer::SetEndpointFromPacket(const std::shared_ptr<conn::Endpoint>& ep) {
    std::lock_guard el(endpoint.mutex);
    if (endpoint.disableRoaming || !ep) return;
    endpoint.clearSrcOnTx = false;
    // A new destination may be another path, so its window starts from the default. With the same
    // destination the window is kept, though the endpoint object is still replaced.
    if (!endpoint.val || endpoint.val->DstToBytes() != ep->DstToBytes()) udpWindow.store(DefaultUdpWindow);
    endpoint.val = ep;
}

void Peer::markEndpointSrcForClearing() {
    std::lock_guard el(endpoint.mutex);
    // Sets a mark only; the next SendBuffers clears the source and removes the mark.
    if (endpoint.val) endpoint.clearSrcOnTx = true;
}

int64_t Peer::randomTrailer(size_t packetSize) const {
    return randomTrailerFor(device->wire.randomTrailers.load(), udpWindow.load(), packetSize);
}

int64_t Peer::randomPaddingAddition(size_t packetSize) const {
    return randomPaddingAdditionFor(device->wire.contentPaddingAddition.Load(), udpWindow.load(), packetSize);
}

}  // namespace kovex::device
