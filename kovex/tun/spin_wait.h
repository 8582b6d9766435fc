// A bounded busy wait for the short waits of the packet path, where putting a thread to sleep and
// waking it again costs more than the wait itself.
#pragma once

#include <chrono>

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

}  // namespace kovex
