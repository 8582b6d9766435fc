// Handshake sending and receive dispatch: the initiation with its special and junk
// datagrams, the response, the cookie reply under load, the receive routines and the
// handshake workers.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "kovex/device/device.h"
#include "kovex/device/peer.h"

namespace kovex::device {

namespace {
// Counts failures in a row: ten are slept through and the eleventh ends the receive routine.
constexpr int kMaxReceiveRetries = 10;
// A third of a second, so ten retries spend about 3.3 seconds asleep before the routine gives up.
constexpr std::chrono::nanoseconds kRetrySleep{333'333'333};
// The message's type value when it still lies in the kind's range of `merged`, else a fresh draw
// from it: a configuration change between making the message and framing it must not send a type
// the peer no longer accepts under the new prefix and key. The MACs, written afterwards, cover it.
uint32_t typeInForce(const MergedWire& merged, uint32_t kind, uint32_t drawn) {
    UintRange r = merged.rangeFor(kind);
    return r.Contains(drawn) ? drawn : r.PickOne();
}
}  // namespace

// Takes the low end of the configured range, so a range of 4 to 7 gives 4 seconds; a zero range
// falls back to 5.
std::chrono::nanoseconds Device::rekeyMinTimeout() const {
    UintRange r = timings.rekeyTimeoutSec.Load();
    return r.IsZero() ? std::chrono::nanoseconds(std::chrono::seconds(5)) : SaturatingSeconds(r.lo());
}

// Takes the high end of the range, unlike rekeyMinTimeout, so a keypair stays acceptable for the
// longest lifetime the range allows; a zero range falls back to 180 seconds.
std::chrono::nanoseconds Device::keychainExpireTime() const {
    UintRange r = timings.rejectAfterTimeSec.Load();
    return r.IsZero() ? std::chrono::nanoseconds(std::chrono::seconds(180)) : SaturatingSeconds(r.hi());
}

// Claims the send slot under the handshake lock, builds and frames the message, then sends the
// special, junk and initiation datagrams through one reusable chunk. Ok is also the result when
// the last handshake was too recent and nothing was sent, so callers cannot read it as proof of a
// send.
Error Peer::SendHandshakeInitiation(bool isRetry) {
    // A fresh start resets the attempt count and picks a new limit; a retry keeps both, so that it
    // counts towards the same series.
    if (!isRetry) {
        timers.handshakeAttempts = 0;
        timers.maxHandshakeAttempts = device->maxHandshakeAttempts();
    }
    auto spacing = device->rekeyMinTimeout();
    // Must be called with handshake.mutex held, shared or exclusive, as it reads
    // lastSentHandshake. With a last send at 100 s and a spacing of 5 s it holds until just before
    // 105 s.
    auto tooRecent = [&] {
        return handshake.lastSentHandshake && device->now() < SaturatingAdd(*handshake.lastSentHandshake, spacing);
    };
    {
        std::shared_lock rl(handshake.mutex);
        if (tooRecent()) return Ok();
    }
    {
        std::unique_lock wl(handshake.mutex);
        // Checked again because another thread may have stamped the time between the two locks;
        // without this both would send an initiation.
        if (tooRecent()) return Ok();
        // Stamped before the message exists, so a failure further down still uses up the spacing.
        handshake.lastSentHandshake = device->now();
    }
    device->log.Verbosef(String() + " - Sending handshake initiation");

    MessageInitiation msg;
    if (auto err = CreateMessageInitiation(device->Handshakes(), *this, msg)) {
        device->log.Errorf(String() + " - Failed to create initiation message: " + *err);
        return err;
    }
    // One snapshot serves both the type and the framing below, so the two agree even if the
    // configuration changes meanwhile.
    const MergedWire merged = device->wire.Merged();
    msg.Type = typeInForce(merged, MessageInitiationType, msg.Type);
    std::array<uint8_t, MessageInitiationSize> packet;
    msg.Marshal(packet);
    cookieGenerator.AddMacs(packet);
    const auto trailer = [this](size_t packetSize) { return randomTrailer(packetSize); };
    std::vector<uint8_t> dgram;
    if (auto err = device->wire.BuildHandshakeDatagram(merged, MessageInitiationType, packet, trailer, dgram))
        return err;

    // These run before the first send, so they have taken effect even if sending then fails.
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();
    // Special and junk datagrams, then the initiation, in order; a chunk goes out whenever it is
    // full, so any number of junk datagrams needs no more than one chunk of memory.
    SendChunk chunk;
    // The chunk is cleared after a failed send too, and only once SendBuffers is done with the
    // datagrams in it.
    const ChunkSender send = [this](SendChunk& c) -> Error {
        auto err = SendBuffers(c.Datagrams());
        c.Clear();
        return err;
    };
    // Each step runs only if the ones before it succeeded, so a failure among the special or junk
    // datagrams means that the initiation is not sent.
    auto err = device->wire.SpecialPackets(chunk, send);
    if (!err) err = device->wire.JunkPackets(chunk, send);
    // What is left in the chunk goes out first only if the initiation no longer fits beside it;
    // otherwise they share one send, and the order is the same either way.
    if (!err && !chunk.Fits(dgram.size())) err = send(chunk);
    if (!err) {
        auto room = chunk.Append(dgram.size());
        std::copy(dgram.begin(), dgram.end(), room.begin());
        err = send(chunk);
    }
    if (err) device->log.Errorf(String() + " - Failed to send handshake initiation: " + *err);
    // Reached whether or not the sends worked; the error is returned only afterwards.
    timersHandshakeInitiated();
    return err;
}

// Answers an initiation that RoutineHandshake has consumed. Unlike the initiation, it has no
// spacing check, but it stamps the same lastSentHandshake, so an initiation of our own is held
// back for the spacing after a response.
Error Peer::SendHandshakeResponse() {
    {
        std::unique_lock wl(handshake.mutex);
        handshake.lastSentHandshake = device->now();
    }
    device->log.Verbosef(String() + " - Sending handshake response");
    MessageResponse msg;
    if (auto err = CreateMessageResponse(device->Handshakes(), *this, msg)) {
        device->log.Errorf(String() + " - Failed to create response message: " + *err);
        return err;
    }
    const MergedWire merged = device->wire.Merged();
    msg.Type = typeInForce(merged, MessageResponseType, msg.Type);
    std::array<uint8_t, MessageResponseSize> packet;
    msg.Marshal(packet);
    cookieGenerator.AddMacs(packet);
    // Follows CreateMessageResponse, whose handshake state it builds on, and precedes the send, so
    // the keypair is in place before the other side can use it.
    if (auto err = BeginSymmetricSession(device->Handshakes(), *this)) {
        device->log.Errorf(String() + " - Failed to derive keypair: " + *err);
        return err;
    }
    timersSessionDerived();
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();
    const auto trailer = [this](size_t packetSize) { return randomTrailer(packetSize); };
    std::vector<uint8_t> dgram;
    if (auto err = device->wire.BuildHandshakeDatagram(merged, MessageResponseType, packet, trailer, dgram)) return err;
    auto err = SendBuffers({std::span<const uint8_t>(dgram)});
    if (err) device->log.Errorf(String() + " - Failed to send handshake response: " + *err);
    return err;
}

// Sends straight through the bind to the address the message came from, since no peer has been
// identified at this point. elem.endpoint must not be null; RoutineHandshake checks that before
// calling.
Error Device::SendHandshakeCookie(QueueHandshakeElement& elem) {
    log.Verbosef("Sending cookie response for denied handshake message for " + elem.endpoint->DstToString());
    auto packet = elem.packet();
    // The sender's index sits in bytes 4 to 7, after the four-byte type. The reply is addressed to
    // it, so that the other side can find the handshake it belongs to.
    uint32_t sender = GetU32(packet.data() + 4);
    const MergedWire merged = wire.Merged();
    // Drawn from the same snapshot that frames the reply, so typeInForce is not needed here.
    uint32_t type = merged.rangeFor(MessageCookieReplyType).PickOne();
    MessageCookieReply reply;
    // The source address bytes go into the reply's making, and CheckMAC2 is later given the
    // address bytes again, which ties a cookie to its address.
    if (auto err = cookieChecker.CreateReply(packet, sender, elem.endpoint->DstToBytes(), type, reply)) {
        log.Errorf("Failed to create cookie reply: " + *err);
        return err;
    }
    std::array<uint8_t, MessageCookieReplySize> bytes;
    reply.Marshal(bytes);
    const auto trailer = [this](size_t packetSize) { return wire.randomTrailer(packetSize); };
    std::vector<uint8_t> dgram;
    if (auto err = wire.BuildHandshakeDatagram(merged, MessageCookieReplyType, bytes, trailer, dgram)) return err;
    // The shared lock keeps net.bind from being replaced during the send. Without a bind the reply
    // is dropped, and a send error is ignored, so Ok does not mean that it went out.
    std::shared_lock nl(net.mutex);
    if (net.bind) (void)net.bind->Send({std::span<const uint8_t>(dgram)}, *elem.endpoint);
    return Ok();
}

// Loops over one receive function: it unprotects each datagram, passes handshake messages to the
// handshake workers and gathers transport messages into one container per peer. Each container
// then goes to the peer's queue, which keeps the order, and to the decryption queue, which does
// the work. Every slot of buffers holds a buffer at the start of a round, so a buffer that is
// handed on must be replaced.
void Device::RoutineReceiveIncoming(size_t maxBatchSize, conn::ReceiveFunc recv) {
    const std::string name = recv.PrettyName();
    log.Verbosef("Routine: receive incoming " + name + " - started");
    // A batch size of 0 would leave the receive function no buffer to fill.
    maxBatchSize = std::max<size_t>(1, maxBatchSize);
    std::vector<std::unique_ptr<MessageBuffer>> buffers(maxBatchSize);
    for (auto& b : buffers) b = pool.GetMessageBuffer();
    std::vector<std::span<uint8_t>> spans(maxBatchSize);
    std::vector<size_t> sizes(maxBatchSize);
    std::vector<std::shared_ptr<conn::Endpoint>> eps(maxBatchSize);

    // Per peer, the container of this receive's datagrams (a list: there are seldom more than one).
    std::vector<std::pair<std::shared_ptr<Peer>, std::unique_ptr<QueueInboundElementsContainer>>> batch;
    int failures = 0;
    for (;;) {
        // Rebuilt each round, because the last one may have put new buffers into some slots.
        for (size_t i = 0; i < maxBatchSize; ++i) spans[i] = std::span<uint8_t>(*buffers[i]);
        size_t count = 0;
        auto err = recv.fn(spans, sizes, eps, count);
        if (err) {
            // A closed socket is the ordinary way to stop, so it ends the loop without an error in
            // the log.
            if (err->closed) break;
            log.Verbosef("Failed to receive " + name + " packet: " + err->message);
            if (!err->Temporary()) {
                // Visible at the lab proxy's log level: the device stops receiving on this socket.
                log.Errorf("Routine: receive incoming " + name + " - giving up on a lasting error: " + err->message);
                break;
            }
            if (++failures > kMaxReceiveRetries) {
                // Visible at the lab proxy's log level: the device stops receiving on this socket.
                log.Errorf("Routine: receive incoming " + name + " - giving up after " +
                           std::to_string(kMaxReceiveRetries + 1) + " failed receives in a row: " + err->message);
                break;
            }
            std::this_thread::sleep_for(kRetrySleep);
            continue;
        }
        // Any successful receive starts the count again; only an unbroken run of failures ends the
        // routine.
        failures = 0;
        batch.clear();
        // The datagrams of one receive mostly belong to one keypair: one lookup serves a run of them.
        const auto batchNow = now();
        // Needed because lastReceiver starts at 0: a first datagram with receiver index 0 would
        // otherwise pass for a repeat and skip its lookup. The cached entry lives for one receive
        // only, so index table changes are seen in the next.
        bool haveLast = false;
        uint32_t lastReceiver = 0;
        IndexTableEntry last;
        std::shared_ptr<Peer> lastPeer;
        bool lastUsable = false;
        for (size_t i = 0; i < count; ++i) {
            size_t L = sizes[i];
            // Skipping leaves the buffer in its slot, where the next receive overwrites it.
            if (L < MinMessageSize) continue;
            std::span<uint8_t> datagram(buffers[i]->data(), L);
            Classification cls;
            Error herr;
            auto msg = wire.Unprotect(datagram, cls, herr);
            if (herr) {
                log.Errorf("Failed to initialize header cipher");
                continue;
            }
            switch (cls.type) {
                case MessageInitiationType:
                case MessageResponseType:
                case MessageCookieReplyType: {
                    QueueHandshakeElement elem;
                    elem.msgType = cls.type;
                    elem.packetOffset = cls.padding;
                    elem.packetLen = cls.size;
                    elem.endpoint = eps[i];
                    elem.buffer = std::move(buffers[i]);
                    // TryPut rather than Put, so a full handshake queue drops the message instead
                    // of holding up transport traffic on this socket. The refused element still
                    // owns the buffer, which goes back to its slot.
                    if (queue.handshake->c.TryPut(elem)) {
                        buffers[i] = pool.GetMessageBuffer();
                    } else {
                        buffers[i] = std::move(elem.buffer);
                    }
                    break;
                }
                case MessageTransportType: {
                    uint32_t receiver = GetU32(msg.data() + MessageTransportOffsetReceiver);
                    if (!haveLast || receiver != lastReceiver) {
                        last = indexTable.Lookup(receiver);
                        lastReceiver = receiver;
                        haveLast = true;
                        // The limit itself still counts: a keypair created at 1000 s with an
                        // expiry of 180 s is usable up to and including 1180 s.
                        lastUsable =
                            last.keypair && SaturatingAdd(last.keypair->created, keychainExpireTime()) >= batchNow;
                        lastPeer = std::static_pointer_cast<Peer>(last.peer);
                    }
                    if (!lastUsable) break;
                    const auto& entry = last;
                    const auto& peer = lastPeer;
                    auto e = pool.GetInboundElement();
                    e->buffer = std::move(buffers[i]);
                    // Starts after the padding: a datagram of 200 bytes with 24 of padding gives a
                    // packet of 176 bytes. The span points into the buffer that e owns, so it is
                    // valid only as long as that buffer.
                    e->packet = std::span<uint8_t>(e->buffer->data() + cls.padding, L - cls.padding);
                    e->keypair = entry.keypair;
                    e->endpoint = eps[i];
                    e->counter = 0;
                    e->padding = static_cast<uint32_t>(cls.padding);
                    e->decrypted = false;
                    auto it = std::find_if(batch.begin(), batch.end(), [&](const auto& b) { return b.first == peer; });
                    if (it == batch.end()) {
                        batch.emplace_back(peer, pool.GetInboundElementsContainer());
                        it = std::prev(batch.end());
                        // Locked before either queue sees the container, so whoever takes it from
                        // the peer's queue and locks the latch waits until decryption has let go
                        // of it.
                        it->second->latch.Lock();
                    }
                    it->second->elems.push_back(std::move(e));
                    buffers[i] = pool.GetMessageBuffer();
                    break;
                }
                default:
                    log.Verbosef("Received message with unknown type");
            }
        }
        for (auto& [peer, c] : batch) {
            if (peer->IsRunning()) {
                // From here the peer's queue owns the container and the decryption queue only
                // borrows it. Both Puts wait while their queue is full, which slows this routine
                // down to the pace of the consumers.
                QueueInboundElementsContainer* raw = c.release();
                peer->queue.inbound.Put(raw);
                queue.decryption->c.Put(raw);
            } else {
                returnInbound(std::move(c));
            }
        }
    }
    log.Verbosef("Routine: receive incoming " + name + " - stopped");
    // Released only after the loop, when this routine can put nothing more; the last producer to
    // let go closes the queue, and its consumers finish what is left and stop.
    queue.decryption->ReleaseProducer();
    queue.handshake->ReleaseProducer();
    for (auto& b : buffers) pool.PutMessageBuffer(std::move(b));
    // Comes last, so that whoever waits on it finds the registrations released and the buffers
    // back in the pool.
    netStopping_.Done();
}

// Takes messages until the handshake queue is closed and empty. The cheap checks come before the
// costly handshake computations, and a message that fails one is dropped without ending the
// worker.
void Device::RoutineHandshake(int id) {
    log.Verbosef("Routine: handshake worker " + std::to_string(id) + " - started");
    while (auto item = queue.handshake->c.Take()) {
        QueueHandshakeElement& elem = *item;
        auto packet = elem.packet();
        std::string source = elem.endpoint ? elem.endpoint->DstToString() : "";
        if (elem.msgType == MessageCookieReplyType) {
            MessageCookieReply reply;
            if (!reply.Unmarshal(packet)) {
                log.Verbosef("Failed to decode cookie reply");
            } else {
                // A cookie reply names the index that our own handshake message carried, which
                // leads to the peer whose cookieGenerator can use the cookie for its next MACs.
                auto entry = indexTable.Lookup(reply.Receiver);
                if (entry.peer && entry.peer->IsRunning()) {
                    log.Verbosef("Receiving cookie response from " + source);
                    if (!entry.peer->cookieGenerator.ConsumeReply(reply)) {
                        log.Verbosef("Could not decrypt invalid cookie response");
                    }
                }
            }
        } else if (elem.msgType == MessageInitiationType || elem.msgType == MessageResponseType) {
            bool drop = false;
            if (!cookieChecker.CheckMAC1(packet)) {
                log.Verbosef("Received packet with invalid mac1");
                drop = true;
            } else if (!disableCookies.load() && IsUnderLoad()) {
                // Under load a sender must first prove its address: without a valid MAC2 it gets a
                // cookie reply and must try again. Only addresses that passed reach the rate
                // limiter. Without an endpoint there is nowhere to reply, so the message is just
                // dropped.
                if (!elem.endpoint || !cookieChecker.CheckMAC2(packet, elem.endpoint->DstToBytes())) {
                    if (elem.endpoint) (void)SendHandshakeCookie(elem);
                    drop = true;
                } else if (!rate.limiter.Allow(elem.endpoint->DstIP())) {
                    drop = true;
                }
            }
            if (!drop && elem.msgType == MessageInitiationType) {
                MessageInitiation msg;
                if (!msg.Unmarshal(packet)) {
                    log.Errorf("Failed to decode initiation message");
                } else {
                    // The wire may carry any type value from the configured range, so the plain
                    // kind is put in its place before the message is consumed.
                    msg.Type = MessageInitiationType;
                    auto core = ConsumeMessageInitiation(handshakeCtx_, msg);
                    // The cast of a null pointer is null as well, so the one check below covers a
                    // refused message and a core that is no Peer.
                    auto peer = std::dynamic_pointer_cast<Peer>(core);
                    if (!peer) {
                        log.Verbosef("Received invalid initiation message from " + source);
                    } else {
                        peer->timersAnyAuthenticatedPacketTraversal();
                        peer->timersAnyAuthenticatedPacketReceived();
                        // Set only once the message has been accepted, and before the response is
                        // sent, so a peer that has moved is answered at its new address.
                        peer->SetEndpointFromPacket(elem.endpoint);
                        log.Verbosef(peer->String() + " - Received handshake initiation");
                        peer->rxBytes.fetch_add(packet.size());
                        (void)peer->SendHandshakeResponse();
                    }
                }
            } else if (!drop) {
                MessageResponse msg;
                if (!msg.Unmarshal(packet)) {
                    log.Errorf("Failed to decode response message");
                } else {
                    msg.Type = MessageResponseType;
                    auto peer = std::dynamic_pointer_cast<Peer>(ConsumeMessageResponse(handshakeCtx_, msg));
                    if (!peer) {
                        log.Verbosef("Received invalid response message from " + source);
                    } else {
                        peer->SetEndpointFromPacket(elem.endpoint);
                        log.Verbosef(peer->String() + " - Received handshake response");
                        peer->rxBytes.fetch_add(packet.size());
                        peer->timersAnyAuthenticatedPacketTraversal();
                        peer->timersAnyAuthenticatedPacketReceived();
                        // The initiator derives its keypair here, after consuming the response;
                        // the responder does so in SendHandshakeResponse. The keepalive below
                        // needs the new keypair and is therefore sent only on success.
                        if (auto err = BeginSymmetricSession(handshakeCtx_, *peer)) {
                            log.Errorf(peer->String() + " - Failed to derive keypair: " + *err);
                        } else {
                            peer->timersSessionDerived();
                            peer->timersHandshakeComplete();
                            // The first transport message under the new keypair confirms it to the responder.
                            peer->SendKeepalive();
                        }
                    }
                }
            }
        } else {
            // RoutineReceiveIncoming queues only the three kinds handled above.
            log.Errorf("Invalid packet ended up in the handshake queue");
        }
        // No branch above leaves the loop body early, so dropped and invalid messages give their
        // buffer back here too.
        pool.PutMessageBuffer(std::move(elem.buffer));
    }
    log.Verbosef("Routine: handshake worker " + std::to_string(id) + " - stopped");
    // The worker's responses to handshakes include a keepalive, which needs encryption, so its
    // registration is held until no more messages can come.
    queue.encryption->ReleaseProducer();
}

}  // namespace kovex::device
