// A bounded busy wait for the short waits of the packet path, where putting a thread to sleep and
// waking it again costs more than the wait itself.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>

namespace kovex {

// Calls `ready` until it holds or `limit` has passed; true when it held.
template <class Pred>
bool SpinFor(std::chrono::microseconds limit, Pred&& ready) {
    if (ready()) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (ready()) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

// Sleeps while `word` holds `seen` (a wake-up, a spurious return or a changed value end it; callers check
// again). A bare futex wait: the standard atomic wait first gives the processor away a few times
// (sched_yield), which on a busy machine can keep a packet-path thread off the processor for a whole time
// slice before it even sleeps.
inline void FutexWait(std::atomic<uint32_t>& word, uint32_t seen) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
// Wakes up to `n` threads sleeping in FutexWait on `word`.
inline void FutexWake(std::atomic<uint32_t>& word, int n) {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// How long a thread that finds a SpinMutex taken tries again before it sleeps on it.
inline constexpr std::chrono::microseconds LockWatch{20};

// A mutex for the packet path's short critical sections (a queue push or pop, a free-list entry): a thread
// that finds it taken watches it for a moment before it sleeps, since the holder lets go within a
// microsecond, while sleeping and being woken costs two system calls and, on a busy machine, a wait for a
// processor much longer than the critical section. The watcher reads the lock word and tries to take it
// only when it looks free: an attempt to take it writes the word's cache line, and attempts in a row
// would pull that line away from the holder, which needs it back to let go.
// The word is 0 (free), 1 (held) or 2 (held, and someone may sleep on it).
class SpinMutex {
public:
    void lock() {
        if (try_lock()) return;
        if (SpinFor(LockWatch, [this] { return state_.load(std::memory_order_relaxed) == 0 && try_lock(); })) return;
        // Whoever takes the word from 2 leaves it at 2, so the unlock that follows wakes the next sleeper.
        while (state_.exchange(2, std::memory_order_acquire) != 0) FutexWait(state_, 2);
    }
    bool try_lock() {
        uint32_t free = 0;
        return state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) FutexWake(state_, 1);
    }

private:
    std::atomic<uint32_t> state_{0};
};

}  // namespace kovex
