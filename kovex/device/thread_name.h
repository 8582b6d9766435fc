// Names the calling thread (at most 15 characters), so that top -H, perf and debuggers tell the
// device's routines apart.
#pragma once

#include <pthread.h>

namespace kovex::device {

inline void NameThisThread(const char* name) {
    (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace kovex::device
