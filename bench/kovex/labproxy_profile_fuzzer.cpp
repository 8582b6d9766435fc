// Fuzz target: the lab proxy's Kovex profile reader (the profile text comes from imported transfer strings).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kovex/cmd/kvx-lab-proxy/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("profile", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (size_t off = 0; off < size;) {
        ssize_t w = write(fd, data + off, size - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    kovex::labproxy::Profile p;
    kovex::labproxy::ReadProfile("/proc/self/fd/" + std::to_string(fd), p);
    close(fd);
    return 0;
}
