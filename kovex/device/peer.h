// A peer of the device: its handshake and keypairs (PeerCore), endpoint, counters and
// settings.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kovex/conn/endpoint.h"
#include "kovex/device/handshake.h"
#include "kovex/device/queues.h"
#include "kovex/device/timer.h"
#include <thread>
#include "kovex/device/uint_range.h"
#include "kovex/device/wire.h"

namespace kovex::device {

class Device;

class Peer final : public PeerCore {
public:
    explicit Peer(Device* device);

    bool IsRunning() const override { return isRunning.load(std::memory_order_acquire); }
    // "peer(" + the first 4 and the last 4 significant Base64 characters of the key + ")".
    std::string String() const override;

    // Sends the special, junk and initiation datagrams unless one went out too recently.
    Error SendHandshakeInitiation(bool isRetry);
    // Answers the initiation just consumed and derives the keypair.
    Error SendHandshakeResponse();

    void SendKeepalive();
    void StagePackets(std::unique_ptr<QueueOutboundElementsContainer> c);
    void SendStagedPackets();
    void FlushStagedPackets();
    void RoutineSequentialSender(size_t batch);
    void RoutineSequentialReceiver(size_t batch);
    // One decrypted container of the sequential receiver: its checks and timers, and its packets for the
    // TUN device appended to `writes`.
    void receiveContainer(QueueInboundElementsContainer& c, std::vector<std::span<uint8_t>>& writes);
    void keepKeyFreshSending();

    void keepKeyFreshReceiving();

    // Timer events.
    bool timersActive() const;
    void timersStart();
    void timersStop();
    void timersDataSent();
    void timersDataReceived();
    void timersAnyAuthenticatedPacketSent();
    void timersAnyAuthenticatedPacketReceived();
    void timersHandshakeInitiated();
    void timersHandshakeComplete();
    void timersSessionDerived();
    void timersAnyAuthenticatedPacketTraversal();
    std::chrono::nanoseconds retransmitHandshakeTimeout() const;
    std::chrono::nanoseconds sendKeepaliveTimeout() const;
    std::chrono::nanoseconds newHandshakeTimeout() const;

    void Start();
    void Stop();
    // Neither the current nor the next keypair sends again; the next packet starts a handshake.
    void ExpireCurrentKeypairs();
    // Drops every keypair and the handshake, with their indexes.
    void ZeroAndFlushAll();
    // Hands the datagrams to the bind for this peer's endpoint.
    Error SendBuffers(const std::vector<std::span<const uint8_t>>& bufs);
    void SetEndpointFromPacket(const std::shared_ptr<conn::Endpoint>& ep);
    void markEndpointSrcForClearing();

    int64_t randomTrailer(size_t packetSize) const;
    int64_t randomPaddingAddition(size_t packetSize) const;

    TimePoint backdatedHandshake() const;

    Device* const device;
    std::atomic<bool> isRunning{false};
    std::atomic<uint64_t> txBytes{0};
    std::atomic<uint64_t> rxBytes{0};
    std::atomic<int64_t> lastHandshakeNano{0};
    struct {
        mutable std::mutex mutex;
        std::shared_ptr<conn::Endpoint> val;
        bool clearSrcOnTx = false;
        bool disableRoaming = false;
    } endpoint;
    std::mutex stateMutex;
    AtomicUintRange persistentKeepaliveInterval;
    std::atomic<uint32_t> udpWindow{DefaultUdpWindow};
    struct Timers {
        explicit Timers(Peer& p);
        Timer retransmitHandshake, sendKeepalive, newHandshake, zeroKeyMaterial, persistentKeepalive;
        std::atomic<uint32_t> handshakeAttempts{0}, maxHandshakeAttempts{0};
        std::atomic<bool> needAnotherKeepalive{false}, sentLastMinuteHandshake{false};
    } timers;
    struct {
        Chan<QueueOutboundElementsContainer*> staged{QueueStagedSize};
        autodrainingOutboundQueue outbound{QueueOutboundSize};
        autodrainingInboundQueue inbound{QueueInboundSize};
    } queue;
    ~Peer() override;

private:
    WaitGroup stopping_;
    std::thread sender_, receiver_;
};

}  // namespace kovex::device
