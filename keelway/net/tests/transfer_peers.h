// What the namespace transfer tests serve and check: seeded random contents, and a TCP
// server that reads until the client ends its sending, then answers with the byte count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "test_support.h"

namespace hc::test {

// `size` bytes drawn from a generator seeded with `seed`: the same seed, the same bytes.
inline std::string random_blob(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string blob(size, '\0');
    for (auto& ch : blob) {
        ch = char(random());
    }
    return blob;
}

// Writes a random blob to `file` (readable by all, for servers of other users) and returns it.
inline std::string write_random_blob(const std::filesystem::path& file, size_t size, uint32_t seed) {
    std::string blob = random_blob(size, seed);
    testsupport::write_file(file, blob, 0644);
    return blob;
}

// python3 -c kHalfCloseServer ADDRESS PORT [PAUSE]: prints "ready" once it listens, then answers
// every connection's end of sending with its byte count, many times over. PAUSE makes it a slow
// reader: that many seconds of pause after each read of at most 16 KiB.
inline constexpr const char* kHalfCloseServer = R"PY(
import socket, sys, time
s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
pause = float(sys.argv[3]) if len(sys.argv) > 3 else 0
print('ready', flush=True)
while True:
    c, _ = s.accept()
    n = 0
    while True:
        d = c.recv(16384 if pause else 65536)
        if not d:
            break
        n += len(d)
        if pause:
            time.sleep(pause)
    c.sendall(('received %d\n' % n).encode() * 2000)
    c.close()
)PY";

}  // namespace hc::test
