// The five protocol timers of a peer and the events that arm and stop them.
#include "kovex/device/device.h"
#include "kovex/device/peer.h"
#include "kovex/device/random.h"

namespace kovex::device {

namespace {
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Upper limit of the random delay added to handshake timers, so that two peers are less likely to
// keep initiating at the same moment.
constexpr uint32_t RekeyTimeoutJitterMaxMs = 334;
constexpr uint32_t MaxTimerHandshakes = 18;

// A zero range means unset and gives the standard value. Otherwise each call draws again, so two
// calls may differ.
nanoseconds pick(UintRange r, uint32_t standard) {
    return SaturatingSeconds(r.IsZero() ? standard : r.PickOne());
}
uint32_t lowOr(UintRange r, uint32_t standard) {
    return r.IsZero() ? standard : r.lo();
}
uint32_t highOr(UintRange r, uint32_t standard) {
    return r.IsZero() ? standard : r.hi();
}
nanoseconds jitter() {
    return std::chrono::milliseconds(FastBelow(RekeyTimeoutJitterMaxMs));
}
int64_t wholeSeconds(nanoseconds d) {
    return std::chrono::duration_cast<seconds>(d).count();
}
}  // namespace

nanoseconds Device::keyRefreshTimeoutSending() const {
    return pick(timings.rekeyAfterTimeSec.Load(), 120);
}

nanoseconds Device::keyRefreshTimeoutReceiving() const {
    // Signed, because the difference can fall below zero. Unset ranges give 180 - 10 - 5 = 165 s;
    // a reject time of 12 would give -3, which becomes 0.
    int64_t v = static_cast<int64_t>(
                    timings.rejectAfterTimeSec.Load().IsZero() ? 180 : timings.rejectAfterTimeSec.Load().PickOne()) -
                lowOr(timings.keepaliveTimeoutSec.Load(), 10) - lowOr(timings.rekeyTimeoutSec.Load(), 5);
    return v > 0 ? SaturatingSeconds(static_cast<uint64_t>(v)) : nanoseconds(0);
}

uint32_t Device::maxHandshakeAttempts() const {
    UintRange r = timings.maxHandshakeAttemps.Load();
    // Callers store the draw in timers.maxHandshakeAttempts, so the limit holds still through a
    // series of retries.
    return r.IsZero() ? MaxTimerHandshakes : r.PickOne();
}

nanoseconds Peer::retransmitHandshakeTimeout() const {
    return pick(device->timings.rekeyTimeoutSec.Load(), 5);
}
nanoseconds Peer::sendKeepaliveTimeout() const {
    return pick(device->timings.keepaliveTimeoutSec.Load(), 10);
}
nanoseconds Peer::newHandshakeTimeout() const {
    // Takes the upper end of the keepalive range, to wait out the longest keepalive delay before
    // assuming silence. Unset ranges give 10 + 5 = 15 s.
    return SaturatingSeconds(highOr(device->timings.keepaliveTimeoutSec.Load(), 10)) + retransmitHandshakeTimeout();
}

// The callbacks keep a plain reference to the peer, so none may run after the peer is gone.
Peer::Timers::Timers(Peer& p)
    : retransmitHandshake(p.device->Timers(),
                          [&p](nanoseconds d) {
                              auto& t = p.timers;
                              // The first initiation isn't counted. With a limit of 18, firings 1
                              // to 19 retry and raise the counter to 19; firing 20 gives up after
                              // 20 attempts, hence the + 2 in the log.
                              if (t.handshakeAttempts.load() > t.maxHandshakeAttempts.load()) {
                                  p.device->log.Verbosef(p.String() + " - Handshake did not complete after " +
                                                         std::to_string(t.maxHandshakeAttempts.load() + 2) +
                                                         " attempts, giving up");
                                  if (p.timersActive()) t.sendKeepalive.Del();
                                  p.FlushStagedPackets();
                                  // A deadline that is already running is left alone, so failed
                                  // handshakes can't postpone the removal of old keys.
                                  if (p.timersActive() && !t.zeroKeyMaterial.IsPending()) {
                                      t.zeroKeyMaterial.Mod(SaturatingMul(p.device->keychainExpireTime(), 3));
                                  }
                                  return;
                              }
                              uint32_t attempt = ++t.handshakeAttempts;
                              p.device->log.Verbosef(p.String() + " - Handshake did not complete after " +
                                                     std::to_string(wholeSeconds(d)) + " seconds, retrying (try " +
                                                     std::to_string(attempt + 1) + ")");
                              // The stored source address may be why no answer came, so the retry
                              // goes out without it.
                              p.markEndpointSrcForClearing();
                              (void)p.SendHandshakeInitiation(true);
                          }),
      sendKeepalive(p.device->Timers(),
                    [&p](nanoseconds) {
                        p.SendKeepalive();
                        // Data came in while this timer was pending, so one more round is armed.
                        // The exchange reads and clears the flag in one step.
                        if (p.timers.needAnotherKeepalive.exchange(false) && p.timersActive()) {
                            p.timers.sendKeepalive.Mod(p.sendKeepaliveTimeout());
                        }
                    }),
      newHandshake(p.device->Timers(),
                   [&p](nanoseconds d) {
                       p.device->log.Verbosef(p.String() +
                                              " - Retrying handshake because we stopped hearing back after " +
                                              std::to_string(wholeSeconds(d)) + " seconds");
                       p.markEndpointSrcForClearing();
                       (void)p.SendHandshakeInitiation(false);
                   }),
      zeroKeyMaterial(p.device->Timers(),
                      [&p](nanoseconds d) {
                          p.device->log.Verbosef(p.String() +
                                                 " - Removing all keys, since we haven't received a new one in " +
                                                 std::to_string(wholeSeconds(d)) + " seconds");
                          p.ZeroAndFlushAll();
                      }),
      persistentKeepalive(p.device->Timers(), [&p](nanoseconds) {
          // Checked again here, since the interval may have been set to zero while the timer was
          // pending.
          if (!p.persistentKeepaliveInterval.Load().IsZero()) p.SendKeepalive();
      }) {}

bool Peer::timersActive() const {
    return IsRunning() && device && device->isUp();
}

void Peer::timersStart() {
    // Start calls this before isRunning is set, so it resets state and arms no timer.
    timers.handshakeAttempts = 0;
    timers.maxHandshakeAttempts = device->maxHandshakeAttempts();
    timers.sentLastMinuteHandshake = false;
    timers.needAnotherKeepalive = false;
}

void Peer::timersStop() {
    timers.retransmitHandshake.DelSync();
    timers.sendKeepalive.DelSync();
    timers.newHandshake.DelSync();
    timers.zeroKeyMaterial.DelSync();
    timers.persistentKeepalive.DelSync();
}

void Peer::timersDataSent() {
    // A pending timer keeps its deadline, so steady sending without an answer can't push the new
    // handshake back.
    if (timersActive() && !timers.newHandshake.IsPending()) timers.newHandshake.Mod(newHandshakeTimeout() + jitter());
}

void Peer::timersDataReceived() {
    if (!timersActive()) return;
    if (timers.sendKeepalive.IsPending()) {
        // With the 10 s standard, data at 0 s and 4 s gives a keepalive at 10 s and another at 20
        // s, unless a packet sent in between cancels it.
        timers.needAnotherKeepalive = true;
    } else {
        timers.sendKeepalive.Mod(sendKeepaliveTimeout());
    }
}

void Peer::timersAnyAuthenticatedPacketSent() {
    // Any authenticated packet already shows the other side that this one is alive, so the pending
    // keepalive is needless.
    if (timersActive()) timers.sendKeepalive.Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
    // Hearing from the peer ends the wait; the next data sent starts it afresh.
    if (timersActive()) timers.newHandshake.Del();
}

void Peer::timersHandshakeInitiated() {
    if (timersActive()) timers.retransmitHandshake.Mod(retransmitHandshakeTimeout() + jitter());
}

void Peer::timersHandshakeComplete() {
    if (timersActive()) timers.retransmitHandshake.Del();
    // Done even when the timers are inactive, so the next series starts from zero with a newly
    // drawn limit.
    timers.handshakeAttempts = 0;
    timers.maxHandshakeAttempts = device->maxHandshakeAttempts();
    timers.sentLastMinuteHandshake = false;
    // Wall-clock time, unlike device->now(), which measures the age of keypairs.
    lastHandshakeNano.store(
        std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void Peer::timersSessionDerived() {
    // Each new session moves the deadline, so keys are removed only after three expiry times
    // without another one.
    if (timersActive()) timers.zeroKeyMaterial.Mod(SaturatingMul(device->keychainExpireTime(), 3));
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
    UintRange r = persistentKeepaliveInterval.Load();
    // Each packet restarts the timer with a new draw, so persistent keepalives go out only on an
    // idle link.
    if (!r.IsZero() && timersActive()) timers.persistentKeepalive.Mod(SaturatingSeconds(r.PickOne()));
}

void Peer::keepKeyFreshReceiving() {
    if (timers.sentLastMinuteHandshake.load()) return;
    auto kp = keypairs.Current();
    // Only the side that initiated the session renews it here, which keeps both ends from starting
    // handshakes together.
    if (!kp || !kp->isInitiator) return;
    if (device->now() - kp->created > device->keyRefreshTimeoutReceiving()) {
        // Set before sending, so later packets don't start more initiations;
        // timersHandshakeComplete clears it.
        timers.sentLastMinuteHandshake = true;
        (void)SendHandshakeInitiation(false);
    }
}

}  // namespace kovex::device
