/*
 * Lets each source address through at a bounded rate, with one token bucket per address whose
 * credit is elapsed nanoseconds. Allow finds or creates the bucket and charges it, while a thread
 * started by Init removes idle buckets and stops ticking once the table is empty. Where two locks
 * are held together, the table lock is taken first, then that of the bucket or the sweeper. Init
 * must run before Allow unless a clock has been set, since Allow reads that clock.
 */
#include "kovex/ratelimiter/ratelimiter.h"

#include <algorithm>
#include <cstring>

namespace kovex::ratelimiter {

size_t IpKeyHash::operator()(const IpKey& k) const noexcept {
    uint64_t h = 1469598103934665603ULL ^ k.len;
    for (size_t i = 0; i < k.len; ++i) h = (h ^ k.bytes[i]) * 1099511628211ULL;
    return static_cast<size_t>(h);
}

Ratelimiter::~Ratelimiter() {
    Close();
}

void Ratelimiter::stopSweeperLocked() {
    if (sweeper_) {
        {
            std::lock_guard lk(sweeper_->mu);
            sweeper_->stop = true;
        }
        sweeper_->cv.notify_all();
        sweeper_.reset();
    }
}

void Ratelimiter::Init() {
    std::thread old;
    {
        std::unique_lock lk(mu_);
        if (!timeNow_) {
            timeNow_ = [] {
                return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
            };
        }
        stopSweeperLocked();
        old = std::move(sweeperThread_);
        table_.clear();
        sweeper_ = std::make_shared<Sweeper>();
        sweeperThread_ = std::thread(runSweeper, this, sweeper_);
    }
    // Joined only after mu_ is released, because the old thread may be waiting for that lock in
    // cleanup.
    if (old.joinable()) old.join();
}

void Ratelimiter::runSweeper(Ratelimiter* self, std::shared_ptr<Sweeper> s) {
    bool timerRunning = false;
    for (;;) {
        bool tick = false;
        {
            std::unique_lock lk(s->mu);
            if (timerRunning) {
                bool signalled = s->cv.wait_for(lk, sweepInterval, [&] { return s->stop || s->wake; });
                tick = !signalled;
            } else {
                // The flag stays set, so a wake that arrives between an emptying sweep and this
                // wait is not lost.
                s->cv.wait(lk, [&] { return s->stop || s->wake; });
            }
            if (s->stop) return;
            if (s->wake) {
                s->wake = false;
                timerRunning = true;
                continue;
            }
        }
        // The lock of the sweeper state is not held here: Allow takes it while holding the table lock.
        if (tick && self->cleanup()) timerRunning = false;
    }
}

void Ratelimiter::Close() {
    std::thread t;
    {
        std::unique_lock lk(mu_);
        stopSweeperLocked();
        t = std::move(sweeperThread_);
    }
    if (t.joinable()) t.join();
}

bool Ratelimiter::cleanup() {
    std::unique_lock lk(mu_);
    int64_t now = timeNow_();
    for (auto it = table_.begin(); it != table_.end();) {
        // Keep the bucket alive until its lock is released: erasing may drop the last reference.
        std::shared_ptr<RatelimiterEntry> entry = it->second;
        std::lock_guard el(entry->mu);
        // More than 1 s of refill reaches the 250,000,000 cap, which one message lowers to
        // 200,000,000, just what a new bucket starts with, so removal gives the source no extra
        // credit.
        if (now - entry->lastTime > bucketLifetime) {
            it = table_.erase(it);
        } else {
            ++it;
        }
    }
    return table_.empty();
}

size_t Ratelimiter::Size() {
    std::shared_lock lk(mu_);
    return table_.size();
}

bool Ratelimiter::Allow(std::span<const uint8_t> ip) {
    IpKey key;
    key.len = static_cast<uint8_t>(std::min<size_t>(ip.size(), key.bytes.size()));
    std::memcpy(key.bytes.data(), ip.data(), key.len);

    // This reference keeps the bucket usable even if a sweep erases it after the table lock is
    // released.
    std::shared_ptr<RatelimiterEntry> entry;
    {
        std::shared_lock lk(mu_);
        auto it = table_.find(key);
        if (it != table_.end()) entry = it->second;
    }
    if (entry) {
        std::lock_guard el(entry->mu);
        int64_t now = timeNow_();
        entry->tokens += now - entry->lastTime;
        // Refused messages move the time too, so a source that keeps sending is not swept.
        entry->lastTime = now;
        if (entry->tokens > maxTokens) entry->tokens = maxTokens;
        // Strictly more than the cost is needed: from 200,000,000 three messages at one instant
        // leave 50,000,000, and the next is refused.
        if (entry->tokens > packetCost) {
            entry->tokens -= packetCost;
            return true;
        }
        return false;
    }

    auto fresh = std::make_shared<RatelimiterEntry>();
    fresh->tokens = newBucketTokens;
    fresh->lastTime = timeNow_();
    std::unique_lock lk(mu_);
    table_[key] = std::move(fresh);
    // With a single entry the sweeper may be waiting without a timer, so it has to be woken.
    if (table_.size() == 1 && sweeper_) {
        {
            std::lock_guard sl(sweeper_->mu);
            sweeper_->wake = true;
        }
        sweeper_->cv.notify_all();
    }
    return true;
}

}  // namespace kovex::ratelimiter
