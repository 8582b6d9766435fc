/*
 * Open delegates first, because the socket to pin exists only afterwards, and closes the bind
 * again if pinning fails; Send checks the offline flag before it delegates.
 */
#include "kovex/cmd/kvx-lab-proxy/labbind.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kovex::labproxy {

conn::Status LabBind::Open(uint16_t port, std::vector<conn::ReceiveFunc>& fns, uint16_t& actualPort) {
    auto st = bind_->Open(port, fns, actualPort);
    // A status with a value is an error; index 0 means no pin.
    if (st || index_ == 0) return st;
    int fd = bind_->PeekLookAtSocketFd4();
    if (fd < 0) {
        bind_->Close();
        return conn::BindError{EINVAL, false, "invalid argument"};
    }
    // Linux pins a socket to an interface by index with SO_BINDTOIFINDEX.
    int idx = index_;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
        // Close may overwrite errno, so it is saved first.
        int e = errno;
        bind_->Close();
        return conn::BindError{e, false, std::strerror(e)};
    }
    return std::nullopt;
}

conn::Status LabBind::Send(const std::vector<std::span<const uint8_t>>& bufs, const conn::Endpoint& ep) {
    if (offline_.load(std::memory_order_relaxed)) return std::nullopt;
    return bind_->Send(bufs, ep);
}

}  // namespace kovex::labproxy
