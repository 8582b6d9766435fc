/*
 * Runs the life of a tunnel device: it starts the worker threads, moves the device between down,
 * up and closed, opens and closes the bind, and keeps the peer map. Requests from Up, Down and TUN
 * events all pass through changeState, which handles them one at a time and calls upLocked or
 * downLocked to rebuild or close the bind and then start or stop the peers. Locks nest in one
 * order: stateMutex before ipcMutex or net.mutex, and net.mutex or staticIdentity.mutex before
 * peers.mutex. Closing is final, and the destructor joins the threads that the constructor
 * started.
 */
#include "kovex/device/device.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "kovex/device/peer.h"
#include "kovex/device/thread_name.h"

namespace kovex::device {

std::string String(deviceState s) {
    switch (s) {
        case deviceState::deviceStateDown:
            return "Down";
        case deviceState::deviceStateUp:
            return "Up";
        case deviceState::deviceStateClosed:
            return "Closed";
    }
    // Reached when the value matches no enumerator; 7, for example, prints as deviceState(7).
    return "deviceState(" + std::to_string(static_cast<uint32_t>(s)) + ")";
}

namespace {
std::mutex& stdoutMutex() {
    static std::mutex m;
    return m;
}

// The returned function owns a copy of prefix. It builds the whole line first and writes it with
// one fwrite under the lock, so lines from different threads do not mix.
std::function<void(const std::string&)> printer(const std::string& prefix) {
    return [prefix](const std::string& msg) {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        // The format gives 20 characters with a four-digit year, trailing space included, plus the
        // terminator, so 32 bytes hold it.
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
        std::string line = prefix + stamp + msg;
        if (line.empty() || line.back() != '\n') line.push_back('\n');
        std::lock_guard lk(stdoutMutex());
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
}
}  // namespace

// A function not set here keeps the Logger default that does nothing, so callers log without
// testing the level. Level 0 sets neither, level 1 only Errorf, level 2 both.
Logger NewLogger(int level, const std::string& prefix) {
    Logger l;
    if (level >= LogLevelVerbose) l.Verbosef = printer("DEBUG: " + prefix);
    if (level >= LogLevelError) l.Errorf = printer("ERROR: " + prefix);
    return l;
}

// Members are initialised in declaration order, so timerService_ receives nowFn before it is moved
// into now, and cookieChecker finds now already set. Reordering the declarations would break this.
// The threads start in the body, when every member has been constructed.
Device::Device(std::shared_ptr<conn::Bind> bind, Logger logger, NowFunc nowFn, int workers,
               std::shared_ptr<tun::Device> tun)
    : timerService_(nowFn),
      now(std::move(nowFn)),
      cookieChecker(now),
      pool([this] { return static_cast<size_t>(BatchSize()); }),
      log(std::move(logger)),
      handshakeCtx_{staticIdentity, indexTable, wire,
                    [this](const NoisePublicKey& pk) -> std::shared_ptr<PeerCore> { return LookupPeer(pk); }} {
    net.bind = std::move(bind);
    handshakeCtx_.verbose = [this](const std::string& line) { log.Verbosef(line); };
    handshakeCtx_.now = now;
    rate.limiter.Init();
    indexTable.Init();
    queue.handshake = newHandshakeQueue();
    queue.encryption = newOutboundQueue();
    queue.decryption = newInboundQueue();
    // hardware_concurrency may return 0, hence the floor of one. A workers value of 4 gives twelve
    // threads, four for each of the three routines; 0 starts none.
    int n = workers >= 0 ? workers : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    queue.encryption->AddProducers(n);
    for (int i = 1; i <= n; ++i) {
        handshakeWorkers_.emplace_back([this, i] {
            NameThisThread("kvx-handshake");
            RoutineHandshake(i);
        });
        dataWorkers_.emplace_back([this, i] {
            NameThisThread("kvx-encrypt");
            RoutineEncryption(i);
        });
        dataWorkers_.emplace_back([this, i] {
            NameThisThread("kvx-decrypt");
            RoutineDecryption(i);
        });
    }
    tunDevice = std::move(tun);
    // Without a TUN device neither TUN thread is started and mtu keeps its initial 1420.
    if (tunDevice) {
        int m = 0;
        if (auto err = tunDevice->MTU(m)) {
            log.Errorf("Trouble determining MTU, assuming default: " + *err);
            m = DefaultMTU;
        }
        mtu.store(m);
        // Raised before the reader thread exists, because Close waits on this group and could
        // otherwise get past it before the thread was counted.
        stateStopping_.Add(1);
        queue.encryption->AddProducers(1);
        tunReader_ = std::thread([this] {
            NameThisThread("kvx-tun-read");
            RoutineReadFromTUN();
        });
        tunEventReader_ = std::thread([this] {
            NameThisThread("kvx-tun-events");
            RoutineTUNEventReader();
        });
    }
}

// Close must come first, since the joins wait for routines that run until the device shuts down.
// If the device was closed earlier, that call returns at once.
Device::~Device() {
    Close();
    for (auto& t : handshakeWorkers_) t.join();
    for (auto& t : dataWorkers_) t.join();
    if (tunReader_.joinable()) tunReader_.join();
    if (tunEventReader_.joinable()) tunEventReader_.join();
}

// Runs on its own thread until NextEvent yields nothing. An event is a set of bits; with both up
// and down set, the device goes up and then down.
void Device::RoutineTUNEventReader() {
    constexpr int MaxContentSize = 65503;
    log.Verbosef("Routine: event worker - started");
    while (auto event = tunDevice->NextEvent()) {
        if (*event & tun::EventMTUUpdate) {
            int m = 0;
            if (auto err = tunDevice->MTU(m)) {
                log.Errorf("Failed to load updated MTU of device: " + *err);
                continue;
            }
            if (m < 0) {
                log.Errorf("MTU not updated to negative value: " + std::to_string(m));
                continue;
            }
            std::string note;
            // A reported MTU of 70000, for example, is stored as 65503, and the note puts the cap
            // in the log.
            if (m > MaxContentSize) {
                m = MaxContentSize;
                note = " (too large, capped at " + std::to_string(MaxContentSize) + ")";
            }
            // exchange returns the former value, so an event that repeats the current MTU logs
            // nothing.
            if (mtu.exchange(m) != m) log.Verbosef("MTU updated: " + std::to_string(m) + note);
        }
        if (*event & tun::EventUp) {
            log.Verbosef("Interface up requested");
            (void)changeState(deviceState::deviceStateUp);
        }
        if (*event & tun::EventDown) {
            log.Verbosef("Interface down requested");
            (void)changeState(deviceState::deviceStateDown);
        }
    }
    log.Verbosef("Routine: event worker - stopped");
}

int Device::BatchSize() {
    return batchSize_.load();
}

Error Device::Up() {
    return changeState(deviceState::deviceStateUp);
}
Error Device::Down() {
    return changeState(deviceState::deviceStateDown);
}

// Callers ask only for Up or Down; Close sets the closed state itself. A request for the present
// state, or any request on a closed device, succeeds without doing anything.
Error Device::changeState(deviceState want) {
    std::lock_guard lk(stateMutex);
    auto old = static_cast<deviceState>(state.load());
    if (old == deviceState::deviceStateClosed) {
        log.Verbosef("Interface closed, ignored requested state " + String(want));
        return Ok();
    }
    if (old == want) return Ok();
    Error result;
    if (want == deviceState::deviceStateUp) {
        // Stored before upLocked runs, because BindUpdate opens nothing unless isUp() already
        // holds.
        state.store(static_cast<uint32_t>(deviceState::deviceStateUp));
        result = upLocked();
        // A failed start is rolled back to down. The caller gets the error that caused it, and any
        // error from the rollback is dropped.
        if (result) {
            state.store(static_cast<uint32_t>(deviceState::deviceStateDown));
            (void)downLocked();
        }
    } else {
        // Stored before downLocked, so a BindUpdate that slips in between leaves the bind closed.
        state.store(static_cast<uint32_t>(deviceState::deviceStateDown));
        if (auto err = downLocked()) result = err->message;
    }
    log.Verbosef("Interface state was " + String(old) + ", requested " + String(want) + ", now " +
                 String(static_cast<deviceState>(state.load())));
    return result;
}

// Caller holds stateMutex. The bind is opened before the peers start, so the keepalives sent below
// have sockets to leave by. On error the cleanup is left to changeState.
Error Device::upLocked() {
    if (auto err = BindUpdate()) {
        log.Errorf("Unable to update bind: " + err->message);
        return err->message;
    }
    std::unique_lock ipc(ipcMutex);
    // Peers start outside the peers lock (configuration is held off by ipcMutex), so the
    // peer's state lock is never taken under the peers lock.
    std::vector<std::shared_ptr<Peer>> all;
    {
        std::shared_lock pl(peers.mutex);
        for (auto& [key, peer] : peers.keyMap) all.push_back(peer);
    }
    for (auto& peer : all) {
        peer->Start();
        if (!peer->persistentKeepaliveInterval.Load().IsZero()) peer->SendKeepalive();
    }
    return Ok();
}

// Caller holds stateMutex. A bind that fails to close does not keep the peers running: the error
// is logged, the peers are stopped, and only then is it returned.
conn::Status Device::downLocked() {
    auto err = BindClose();
    if (err) log.Errorf("Bind close failed: " + err->message);
    // Peers are stopped outside the peers lock: stopping waits for a running timer handler,
    // which may itself be waiting for a lock taken before the peers lock.
    std::vector<std::shared_ptr<Peer>> all;
    {
        std::shared_lock pl(peers.mutex);
        for (auto& [key, peer] : peers.keyMap) all.push_back(peer);
    }
    for (auto& peer : all) peer->Stop();
    return err;
}

// Holds stateMutex to the end, so an event thread calling changeState meanwhile waits and then
// finds the device closed. For that reason the event thread must not be joined in here; the
// destructor does it after this method has returned.
void Device::Close() {
    std::lock_guard sl(stateMutex);
    std::unique_lock ipc(ipcMutex);
    if (isClosed()) return;
    state.store(static_cast<uint32_t>(deviceState::deviceStateClosed));
    log.Verbosef("Device closing");
    if (tunDevice) (void)tunDevice->Close();
    (void)downLocked();
    RemoveAllPeers();
    // The device gives up its own hold on each queue only now, when downLocked has joined the
    // receive threads and the peers have been stopped.
    queue.encryption->ReleaseProducer();
    queue.decryption->ReleaseProducer();
    queue.handshake->ReleaseProducer();
    stateStopping_.Wait();
    rate.limiter.Close();
    log.Verbosef("Device closed");
}

// Load is remembered for one second after a call last saw the handshake queue at least an eighth
// full. If that call came at 10.0 s, a call at 10.9 s still returns true with an empty queue, and
// one at 11.0 s returns false.
bool Device::IsUnderLoad() {
    int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
    if (queue.handshake->c.Size() >= QueueHandshakeSize / 8) {
        rate.underLoadUntil.store(nowNs + std::chrono::nanoseconds(UnderLoadAfterTime).count());
        return true;
    }
    return rate.underLoadUntil.load() > nowNs;
}

// Caller holds net.mutex exclusively and must not be a receive thread, which would end up joining
// itself. An error from Close does not cut the remaining steps short.
conn::Status Device::closeBindLocked() {
    conn::Status err;
    if (net.bind) err = net.bind->Close();
    // The receive routines end on the closed bind; their sockets close as they let go.
    netStopping_.Wait();
    for (auto& t : receiveThreads_) t.join();
    receiveThreads_.clear();
    net.receivers.clear();
    return err;
}

conn::Status Device::BindClose() {
    std::unique_lock lk(net.mutex);
    return closeBindLocked();
}

// Reopening begins with a full close. If the device is not up or has no bind, the work ends there
// and counts as success.
conn::Status Device::BindUpdate() {
    std::unique_lock lk(net.mutex);
    if (auto err = closeBindLocked()) return err;
    if (!isUp() || !net.bind) return std::nullopt;
    std::vector<conn::ReceiveFunc> fns;
    uint16_t actual = 0;
    // On success the port reported by the bind is kept, so a later reopening asks for the same
    // one. On failure the next attempt asks for port 0 instead.
    if (auto err = net.bind->Open(net.port, fns, actual)) {
        net.port = 0;
        return err;
    }
    net.port = actual;
    if (net.fwmark != 0) {
        if (auto err = net.bind->SetMark(net.fwmark)) return err;
    }
    {
        std::shared_lock pl(peers.mutex);
        for (auto& [key, peer] : peers.keyMap) peer->markEndpointSrcForClearing();
    }
    int count = static_cast<int>(fns.size());
    // Counted before any receive thread starts, so that none can finish ahead of its own entry.
    // Two receive functions add two to each count.
    netStopping_.Add(count);
    queue.decryption->AddProducers(count);
    queue.handshake->AddProducers(count);
    batchSize_.store(std::max(1, net.bind->BatchSize()));
    size_t batch = static_cast<size_t>(batchSize_.load());
    for (auto& fn : fns) {
        // Each thread gets its own copy of batch and keeps it for life. A new size takes effect
        // only through another update, which replaces the threads.
        receiveThreads_.emplace_back([this, batch, fn] {
            // Linux allows 15 characters in a thread name; the prefix takes nine, which leaves six
            // for the receiver's name.
            NameThisThread(("kvx-recv-" + fn.PrettyName()).substr(0, 15).c_str());
            RoutineReceiveIncoming(batch, fn);
        });
    }
    log.Verbosef("UDP bind has been updated");
    return std::nullopt;
}

// The mark is remembered even while the device is down, and BindUpdate applies it at the next
// opening. An unchanged mark returns early without touching the bind or the peers.
conn::Status Device::BindSetMark(uint32_t mark) {
    std::unique_lock lk(net.mutex);
    if (mark == net.fwmark) return std::nullopt;
    net.fwmark = mark;
    if (isUp() && net.bind) {
        if (auto err = net.bind->SetMark(mark)) return err;
    }
    std::shared_lock pl(peers.mutex);
    for (auto& [key, peer] : peers.keyMap) peer->markEndpointSrcForClearing();
    return std::nullopt;
}

// The identity lock is held until every remaining peer has its new static secret, so a handshake
// cannot combine the new key with a secret made from the old one.
Error Device::SetPrivateKey(const NoisePrivateKey& sk) {
    std::unique_lock id(staticIdentity.mutex);
    uint8_t diff = 0;
    // Collecting the differences with OR visits every byte, so the time taken does not show where
    // the keys first differ.
    for (size_t i = 0; i < sk.b.size(); ++i) diff |= sk.b[i] ^ staticIdentity.privateKey.b[i];
    if (diff == 0) return Ok();

    std::unique_lock pl(peers.mutex);
    NoisePublicKey pk = sk.IsZero() ? NoisePublicKey{} : sk.publicKey();
    std::vector<std::pair<NoisePublicKey, std::shared_ptr<Peer>>> removed;
    std::vector<std::shared_ptr<Peer>> toStop;
    // A peer with the new public key would be the device itself, so it is removed. Matches are
    // gathered first because erasing inside the loop would invalidate its iterator.
    for (auto& [key, peer] : peers.keyMap) {
        std::shared_lock hl(peer->handshake.mutex);
        if (peer->handshake.remoteStatic == pk) removed.emplace_back(key, peer);
    }
    for (auto& [key, peer] : removed) removePeerLocked(peer, key, toStop);

    staticIdentity.privateKey = sk;
    staticIdentity.publicKey = pk;
    cookieChecker.Init(pk);
    std::vector<std::shared_ptr<Peer>> expire;
    for (auto& [key, peer] : peers.keyMap) {
        peer->SetDevicePrivateKey(sk);
        expire.push_back(peer);
    }
    for (auto& peer : expire) peer->ExpireCurrentKeypairs();
    pl.unlock();
    id.unlock();
    for (auto& p : toStop) p->Stop();
    return Ok();
}

// Returns null for an unknown key. The shared pointer keeps the peer alive even if it leaves the
// map straight afterwards.
std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) {
    std::shared_lock lk(peers.mutex);
    auto it = peers.keyMap.find(pk);
    return it == peers.keyMap.end() ? nullptr : it->second;
}

// Caller holds peers.mutex exclusively. The pointer added to toStop keeps the peer alive once its
// map entry is gone.
void Device::removePeerLocked(const std::shared_ptr<Peer>& peer, const NoisePublicKey& key,
                              std::vector<std::shared_ptr<Peer>>& toStop) {
    allowedips.RemoveByPeer(peer);
    toStop.push_back(peer);
    peers.keyMap.erase(key);
}

void Device::RemovePeer(const NoisePublicKey& pk) {
    std::vector<std::shared_ptr<Peer>> toStop;
    {
        std::unique_lock lk(peers.mutex);
        auto it = peers.keyMap.find(pk);
        if (it == peers.keyMap.end()) return;
        auto peer = it->second;
        removePeerLocked(peer, pk, toStop);
    }
    for (auto& p : toStop) p->Stop();
}

void Device::RemoveAllPeers() {
    std::vector<std::shared_ptr<Peer>> toStop;
    {
        std::unique_lock lk(peers.mutex);
        // The loop walks a copy, because removePeerLocked erases from keyMap on each pass.
        auto all = peers.keyMap;
        for (auto& [key, peer] : all) removePeerLocked(peer, key, toStop);
        peers.keyMap = {};
    }
    for (auto& p : toStop) p->Stop();
}

size_t Device::PeerCount() {
    std::shared_lock lk(peers.mutex);
    return peers.keyMap.size();
}

// On failure out is left untouched. The new peer is declared ahead of the locks, so on an error
// return they are released before it is destroyed.
Error Device::NewPeer(const NoisePublicKey& pk, std::shared_ptr<Peer>& out) {
    if (isClosed()) return std::string("device closed");
    auto peer = std::make_shared<Peer>(this);
    std::shared_lock id(staticIdentity.mutex);
    std::unique_lock pl(peers.mutex);
    if (peers.keyMap.size() >= MaxPeers) return std::string("too many peers");
    // The identity lock stays held from reading the private key until the peer is in the map.
    // Otherwise SetPrivateKey could run in between, miss this peer and leave it with a secret from
    // the old key.
    peer->SetKeys(staticIdentity.privateKey, pk, NoisePresharedKey{});
    if (peers.keyMap.count(pk)) return std::string("adding existing peer");
    peers.keyMap[pk] = peer;
    out = std::move(peer);
    return Ok();
}

}  // namespace kovex::device
