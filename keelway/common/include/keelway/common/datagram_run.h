// Runs of datagrams that leave in one segmented send (UDP_SEGMENT): consecutive
// datagrams of one size, the last of them possibly shorter, at most 64 of them and one
// IP datagram's worth of bytes, as the kernel takes them.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace hc {

class DatagramRun {
public:
    // Whether a datagram of `length` bytes may follow those gathered; when not, the owner
    // sends the run first and clears it.
    bool admits(size_t length) const;
    // Appends a datagram. One written in place at `space` is taken as it lies, also when
    // the run was sent and cleared in between (it then moves to the front).
    void add(const uint8_t* data, size_t length);
    // Room for a datagram of up to `length` bytes behind those gathered, for a writer to
    // build it in place; valid until the run is next added to.
    uint8_t* space(size_t length);
    // Sending leaves the storage, and a datagram written into `space`, where they are.
    void clear();

    bool empty() const { return size_ == 0; }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    size_t segment_size() const { return segment_; }

private:
    void reserve(size_t capacity);

    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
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
