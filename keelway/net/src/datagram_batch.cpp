/*
 * Gathers outgoing datagrams during one pass of the event loop and hands them to the kernel in
 * groups with sendmmsg, which saves system calls. The caller appends a payload to bytes_ first and
 * then calls add() with the offset where it began. The first datagram of a batch activates
 * pass_end_, whose callback flushes what has gathered; a full batch is flushed at once. Sending is
 * best effort: what the socket does not take is logged and dropped.
 */
#include "keelway/net/datagram_batch.h"

#include <sys/socket.h>

#include <event2/event.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "keelway/common/logger.h"
#include "keelway/common/vpn_event_loop.h"

namespace hc {

namespace {

// What the byte buffer keeps between passes: a pass of large datagrams gives it back.
constexpr size_t kBytesKept = 256 * 1024;

Logger& batch_log() {
    static Logger log{"DATAGRAM_BATCH"};
    return log;
}

}  // namespace

DatagramBatch::~DatagramBatch() {
    if (pass_end_ != nullptr) {
        event_free(pass_end_);
    }
}

// False means the event could not be created; the payload is cut off bytes_ again, so the next
// offset stays right.
bool DatagramBatch::add(int fd, size_t offset, const SocketAddress* to) {
    if (pass_end_ == nullptr) {
        pass_end_ = event_new(vpn_event_loop_get_base(loop_), -1, 0, &DatagramBatch::on_pass_end, this);
        if (pass_end_ == nullptr) {
            bytes_.resize(offset);
            return false;
        }
    }
    // The size is what follows offset: with 1500 bytes buffered and offset 1200, this datagram has
    // 300.
    Datagram d{fd, offset, bytes_.size() - offset, {}, 0};
    if (to != nullptr) {
        d.to_len = to->c_socklen();
        std::memcpy(&d.to, to->c_sockaddr(), d.to_len);
    }
    datagrams_.push_back(d);
    if (datagrams_.size() >= kMaxDatagrams) {
        flush();
    } else if (datagrams_.size() == 1) {
        // Run after the callbacks already due in this pass.
        event_active(pass_end_, EV_TIMEOUT, 0);
    }
    return true;
}

void DatagramBatch::flush() {
    std::array<mmsghdr, kMaxDatagrams> messages{};
    std::array<iovec, kMaxDatagrams> parts{};
    for (size_t i = 0; i < datagrams_.size();) {
        const int fd = datagrams_[i].fd;
        size_t n = 0;
        for (; i + n < datagrams_.size() && n < kMaxDatagrams && datagrams_[i + n].fd == fd; ++n) {
            Datagram& d = datagrams_[i + n];
            // Pointers into bytes_ are taken only here, because appending payloads may have moved
            // the buffer.
            parts[n] = {bytes_.data() + d.offset, d.size};
            messages[n] = {};
            messages[n].msg_hdr.msg_name = d.to_len != 0 ? &d.to : nullptr;
            messages[n].msg_hdr.msg_namelen = d.to_len;
            messages[n].msg_hdr.msg_iov = &parts[n];
            messages[n].msg_hdr.msg_iovlen = 1;
        }
        for (size_t done = 0; done < n;) {
            int sent = ::sendmmsg(fd, messages.data() + done, unsigned(n - done), 0);
            if (sent > 0) {
                // The kernel may accept a part: 3 of 10 sent makes the next call start at message
                // 3 with 7 left.
                done += size_t(sent);
                continue;
            }
            int e = errno;
            if (e == EINTR) {
                continue;
            }
            if (e == EAGAIN || e == EWOULDBLOCK) {
                dbglog(batch_log(), "fd {}: dropping {} datagrams due to system buffer overflow", fd, n - done);
                break;
            }
            dbglog(batch_log(), "fd {}: failed to send a datagram: {} ({})", fd, std::strerror(e), e);
            ++done;  // that one is lost; the ones after it may still go
        }
        i += n;
    }
    datagrams_.clear();
    bytes_.clear();
    if (bytes_.capacity() > kBytesKept) {
        bytes_.shrink_to_fit();
    }
}

void DatagramBatch::on_pass_end(int, short, void* arg) {
    static_cast<DatagramBatch*>(arg)->flush();
}

}  // namespace hc
