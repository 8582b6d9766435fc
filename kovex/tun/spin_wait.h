// A bounded busy wait for the short waits of the packet path, where putting a thread to sleep and
// waking it again costs more than the wait itself.
#pragma once

#include <chrono>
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

// How long a thread that finds a SpinMutex taken tries again before it sleeps on it.
inline constexpr std::chrono::microseconds LockWatch{20};

// A mutex for the packet path's short critical sections (a queue push or pop, a free-list entry): a thread
// that finds it taken tries again for a moment before it sleeps, since the holder lets go within a
// microsecond, while sleeping and being woken costs two system calls and, on a busy machine, a wait for a
// processor much longer than the critical section.
class SpinMutex {
public:
    void lock() {
        if (m_.try_lock()) return;
        if (SpinFor(LockWatch, [this] { return m_.try_lock(); })) return;
        m_.lock();
    }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

private:
    std::mutex m_;
};

}  // namespace kovex
