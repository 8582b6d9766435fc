// Datagrams gathered during one pass of a VPN event loop and sent together at its end
// (or as soon as 64 wait): one sendmmsg per run of one socket's datagrams instead of a
// system call each, and the receiving side woken once for the run. A datagram the
// socket's queue has no room for is lost, as it would be sent alone.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "keelway/common/socket_address.h"

struct event;

namespace hc {

struct VpnEventLoop;

class DatagramBatch {
public:
    static constexpr size_t kMaxDatagrams = 64;

    explicit DatagramBatch(VpnEventLoop* loop) : loop_(loop) {}
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Where the next datagram's bytes go: the caller appends them, then calls add().
    std::vector<uint8_t>& bytes() { return bytes_; }
    // The bytes appended since `offset` are a datagram for the socket, to `to` (none for
    // a connected socket). False when the loop's end-of-pass event could not be made
    // (the datagram is then dropped).
    bool add(int fd, size_t offset, const SocketAddress* to = nullptr);
    // Sends what waits; a socket about to close has its datagrams sent first.
    void flush();
    bool empty() const { return datagrams_.empty(); }

private:
    struct Datagram {
        int fd;
        size_t offset;
        size_t size;
        sockaddr_storage to;
        socklen_t to_len;
    };
    static void on_pass_end(int fd, short what, void* arg);

    VpnEventLoop* loop_;
    std::vector<Datagram> datagrams_;
    std::vector<uint8_t> bytes_;
    event* pass_end_ = nullptr;
};

}  // namespace hc
