// Runs of datagrams that leave in one segmented send (UDP_SEGMENT): consecutive
// datagrams of one size, the last of them possibly shorter, at most 64 of them and one
// IP datagram's worth of bytes, as the kernel takes them.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hc {

class DatagramRun {
public:
    // Whether a datagram of `length` bytes may follow those gathered; when not, the owner
    // sends the run first and clears it.
    bool admits(size_t length) const;
    void add(const uint8_t* data, size_t length);
    void clear();

    bool empty() const { return bytes_.empty(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    size_t segment_size() const { return segment_; }

private:
    std::vector<uint8_t> bytes_;
    size_t segment_ = 0;
    bool short_tail_ = false;  // the last datagram is shorter: nothing may follow it
};

// Sends `length` bytes as datagrams of `segment_size` bytes (the last may be shorter; 0
// sends one datagram) to `to`, or to the connected peer when `to` is null: in one system
// call where the kernel segments them, else one by one (after the first refusal, every
// later run too). 0 when every datagram left; EAGAIN when a full socket buffer dropped
// some; another errno when a send failed (the rest are not tried).
int send_datagram_run(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t length,
                      size_t segment_size);

}  // namespace hc
