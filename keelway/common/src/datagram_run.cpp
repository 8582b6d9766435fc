/*
 * Collects datagrams of one size in a single buffer and sends them with one call, letting the
 * kernel cut the run into UDP packets. A caller can write a datagram at space, ask admits whether
 * it still fits the run, and then add it; if it does not fit, the run is sent and cleared first,
 * and add moves the bytes to the front. Once offload is refused, a process-wide flag makes later
 * runs go out one datagram at a time.
 */
#include "keelway/common/datagram_run.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "keelway/common/logger.h"

namespace hc {

namespace {

const Logger& run_log() {
    static const Logger log{"DATAGRAM_RUN"};
    return log;
}

constexpr size_t MAX_SEGMENTS = 64;
constexpr size_t MAX_RUN_BYTES = 65000;

// Cleared once a kernel or device refuses segmentation offload.
std::atomic_bool g_offload{true};

int send_one(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t length) {
    ssize_t r = to != nullptr ? ::sendto(fd, data, length, 0, to, to_len) : ::send(fd, data, length, 0);
    if (r >= 0) {
        return 0;
    }
    return errno == EWOULDBLOCK ? EAGAIN : errno;
}

int send_one_by_one(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t length,
                    size_t segment_size) {
    if (segment_size == 0) {
        return send_one(fd, to, to_len, data, length);
    }
    int dropped = 0;
    for (size_t offset = 0; offset < length; offset += segment_size) {
        // EAGAIN loses this datagram, but the rest are still tried and the loss is reported at the
        // end; another error stops the loop. A length of 2500 with segments of 1200 goes out as
        // 1200, 1200 and 100.
        if (int e = send_one(fd, to, to_len, data + offset, std::min(segment_size, length - offset)); e == EAGAIN) {
            dropped = EAGAIN;
        } else if (e != 0) {
            return e;
        }
    }
    return dropped;
}

}  // namespace

bool DatagramRun::admits(size_t length) const {
    if (size_ == 0) {
        return true;
    }
    // A shorter datagram has to be the last, since the cuts fall every segment_ bytes. At 1200
    // bytes the byte cap decides, allowing 54 datagrams or 64800 bytes; at 500 the segment cap
    // does, allowing 64 or 32000 bytes.
    return !short_tail_ && length <= segment_ && size_ + length <= std::min(MAX_RUN_BYTES, MAX_SEGMENTS * segment_);
}

void DatagramRun::reserve(size_t capacity) {
    if (capacity <= capacity_) {
        return;
    }
    capacity = std::max({capacity, 2 * capacity_, MAX_RUN_BYTES});
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    // Only the size_ bytes already added are carried over. Bytes written at space but not yet
    // added are lost, and earlier pointers from space become invalid.
    if (size_ > 0) {
        std::memcpy(bytes.get(), bytes_.get(), size_);
    }
    bytes_ = std::move(bytes);
    capacity_ = capacity;
}

uint8_t* DatagramRun::space(size_t length) {
    reserve(size_ + length);
    return bytes_.get() + size_;
}

void DatagramRun::add(const uint8_t* data, size_t length) {
    if (size_ == 0) {
        segment_ = length;
    } else if (length < segment_) {
        short_tail_ = true;
    }
    uint8_t* end = bytes_.get() + size_;
    if (data != end) {
        if (bytes_ != nullptr && data > end && data < bytes_.get() + capacity_) {
            // Written into `space` before the run ahead of it was sent.
            std::memmove(end, data, length);
        } else {
            // Growing replaces the buffer, so the target is computed afresh instead of using end.
            reserve(size_ + length);
            std::memcpy(bytes_.get() + size_, data, length);
        }
    }
    size_ += length;
}

void DatagramRun::clear() {
    size_ = 0;
    segment_ = 0;
    short_tail_ = false;
}

int send_datagram_run(int fd, const sockaddr* to, socklen_t to_len, const uint8_t* data, size_t length,
                      size_t segment_size) {
    if (segment_size == 0 || length <= segment_size || !g_offload.load(std::memory_order_relaxed)) {
        return send_one_by_one(fd, to, to_len, data, length, segment_size);
    }
    iovec iov{const_cast<uint8_t*>(data), length};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))]{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    msg.msg_namelen = to != nullptr ? to_len : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The option carries 16 bits, so segment_size must not exceed 65535.
    auto size = static_cast<uint16_t>(segment_size);
    std::memcpy(CMSG_DATA(c), &size, sizeof(size));
    if (::sendmsg(fd, &msg, 0) >= 0) {
        return 0;
    }
    int e = errno;
    if (e == EIO || e == EINVAL || e == EOPNOTSUPP || e == ENOPROTOOPT) {
        dbglog(run_log(), "Segmentation offload refused ({}), sending datagrams one by one", e);
        // Relaxed order is enough: the flag guards no other data, and a thread that still reads
        // true falls back by itself when refused.
        g_offload.store(false, std::memory_order_relaxed);
        return send_one_by_one(fd, to, to_len, data, length, segment_size);
    }
    return e == EWOULDBLOCK ? EAGAIN : e;
}

}  // namespace hc
