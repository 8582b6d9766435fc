// The Kovex device record: state, static identity, peers, tables, pools, queues, the bind
// and the wire settings that the configuration protocol writes and the data path reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <condition_variable>
#include <unordered_map>
#include <vector>

#include "kovex/conn/bind.h"
#include "kovex/device/allowedips.h"
#include "kovex/device/clock.h"
#include "kovex/device/cookie.h"
#include "kovex/device/handshake.h"
#include "kovex/device/keypair.h"
#include "kovex/device/pools.h"
#include "kovex/device/queues.h"
#include "kovex/device/timer.h"
#include "kovex/device/wire.h"
#include "kovex/ratelimiter/ratelimiter.h"
#include "kovex/tun/tun.h"

namespace kovex::device {

class Peer;

enum class deviceState : uint32_t { deviceStateDown = 0, deviceStateUp = 1, deviceStateClosed = 2 };
std::string String(deviceState s);

inline constexpr int DefaultMTU = 1420;
inline constexpr size_t MaxPeers = 65536;
inline constexpr std::chrono::seconds UnderLoadAfterTime{1};

inline constexpr int LogLevelSilent = 0;
inline constexpr int LogLevelError = 1;
inline constexpr int LogLevelVerbose = 2;

struct Logger {
    std::function<void(const std::string&)> Verbosef = [](const std::string&) {};
    std::function<void(const std::string&)> Errorf = [](const std::string&) {};
};
// Lines go to standard output: prefix, local date and time, the message.
Logger NewLogger(int level, const std::string& prefix);

struct Timings {
    AtomicUintRange rekeyAfterTimeSec, rekeyTimeoutSec, rejectAfterTimeSec, keepaliveTimeoutSec, maxHandshakeAttemps;
};

class Device {
    // First member: timers of peers that outlive the device's maps still reach it safely. It runs
    // on the device's clock.
    TimerService timerService_;

public:
    TimerService& Timers() { return timerService_; }
    // workers: handshake workers to start; negative means one per processor.
    Device(std::shared_ptr<conn::Bind> bind, Logger log, NowFunc now = SystemNow, int workers = -1,
           std::shared_ptr<tun::Device> tun = nullptr);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Error Up();
    Error Down();
    bool isUp() const { return state.load() == static_cast<uint32_t>(deviceState::deviceStateUp); }
    bool isClosed() const { return state.load() == static_cast<uint32_t>(deviceState::deviceStateClosed); }
    void Close();
    bool IsUnderLoad();

    Error SetPrivateKey(const NoisePrivateKey& sk);
    std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk);
    void RemovePeer(const NoisePublicKey& pk);
    void RemoveAllPeers();
    Error NewPeer(const NoisePublicKey& pk, std::shared_ptr<Peer>& out);
    size_t PeerCount();

    conn::Status BindUpdate();
    conn::Status BindClose();
    conn::Status BindSetMark(uint32_t mark);
    int BatchSize();

    HandshakeContext& Handshakes() { return handshakeCtx_; }

    // Timing values, drawn anew at every use; each falls back to its standard value when unset.
    std::chrono::nanoseconds keyRefreshTimeoutSending() const;
    std::chrono::nanoseconds keyRefreshTimeoutReceiving() const;
    uint32_t maxHandshakeAttempts() const;

    // Transmit and receive paths.
    void RoutineReadFromTUN();
    void RoutineTUNEventReader();
    void RoutineEncryption(int id);
    void RoutineDecryption(int id);
    std::unique_ptr<QueueOutboundElement> NewOutboundElement();
    void returnOutbound(std::unique_ptr<QueueOutboundElementsContainer> c);
    void returnInbound(std::unique_ptr<QueueInboundElementsContainer> c);

    // Handshake sending and receive dispatch.
    Error SendHandshakeCookie(QueueHandshakeElement& initiatingElem);
    void RoutineReceiveIncoming(size_t maxBatchSize, conn::ReceiveFunc recv);
    void RoutineHandshake(int id);
    // The spacing of initiations: the lower bound of rekey_timeout, else 5 s.
    std::chrono::nanoseconds rekeyMinTimeout() const;
    // How long a keypair accepts messages: the upper bound of reject_after_time, else 180 s.
    std::chrono::nanoseconds keychainExpireTime() const;
    NowFunc now;

    // state
    std::atomic<uint32_t> state{0};
    std::mutex stateMutex;
    // net
    struct {
        std::shared_mutex mutex;
        std::shared_ptr<conn::Bind> bind;
        uint16_t port = 0;
        uint32_t fwmark = 0;
        bool brokenRoaming = false;
        std::vector<conn::ReceiveFunc> receivers;
    } net;
    StaticIdentity staticIdentity;
    struct {
        std::shared_mutex mutex;
        std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, NoisePublicKeyHash> keyMap;
    } peers;
    struct {
        std::atomic<int64_t> underLoadUntil{0};
        ratelimiter::Ratelimiter limiter;
    } rate;
    AllowedIPs allowedips;
    IndexTable indexTable;
    CookieChecker cookieChecker;
    Pools pool;
    struct {
        std::unique_ptr<outboundQueue> encryption;
        std::unique_ptr<inboundQueue> decryption;
        std::unique_ptr<handshakeQueue> handshake;
    } queue;
    std::shared_ptr<tun::Device> tunDevice;
    std::atomic<int32_t> mtu{DefaultMTU};
    std::shared_mutex ipcMutex;
    Logger log;
    WireSettings wire;
    Timings timings;
    std::atomic<bool> disableCookies{false};

private:
    Error upLocked();
    conn::Status downLocked();
    conn::Status closeBindLocked();
    // Takes the peer out of the map and the allowed-IPs table; the caller stops it after
    // releasing its locks (a running timer handler may be waiting for one of them).
    void removePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key,
                          std::vector<std::shared_ptr<Peer>>& toStop);
    Error changeState(deviceState want);

    HandshakeContext handshakeCtx_;
    // The bind's batch size, cached at every bind update so peers can read it without the net lock.
    std::atomic<int> batchSize_{1};
    WaitGroup netStopping_;
    WaitGroup stateStopping_;
    std::vector<std::thread> dataWorkers_;
    std::thread tunReader_;
    std::thread tunEventReader_;
    std::vector<std::thread> receiveThreads_;
    std::vector<std::thread> handshakeWorkers_;
};

}  // namespace kovex::device
