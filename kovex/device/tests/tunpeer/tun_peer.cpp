// Test-only Kovex peer on a kernel TUN device: one device configured from a file in the
// configuration protocol's set form, its packets read from and written to /dev/net/tun
// (IFF_TUN | IFF_NO_PI) of the network namespace it runs in. Tests and the device benchmark start
// two of these in two namespaces and let the kernel's own ping and TCP talk through them.
// Usage: kvx-test-tun-peer CONFIG-FILE TUN-NAME
//   Prints "up" once the device runs; the caller then addresses the TUN and sets its MTU.
//   Ends on SIGTERM/SIGINT (the device is closed first) or when standard input closes.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "kovex/device/device.h"
#include "kovex/device/uapi.h"

namespace {

// Packets taken from the kernel per read call.
constexpr int kBatch = 32;

class KernelTun final : public kovex::tun::Device {
public:
    KernelTun(int fd, std::string name) : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)), name_(std::move(name)) {}
    ~KernelTun() override {
        ::close(fd_);
        ::close(stop_);
    }
    int BatchSize() override { return kBatch; }
    kovex::tun::Error Close() override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            closed_ = true;
        }
        stopped_.store(true);
        cv_.notify_all();
        uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(stop_, &one, sizeof one);
        return std::nullopt;
    }
    // Up once at start, then nothing until the device is closed.
    std::optional<uint32_t> NextEvent() override {
        std::unique_lock<std::mutex> lk(mu_);
        if (!sentUp_) {
            sentUp_ = true;
            return kovex::tun::EventUp | kovex::tun::EventMTUUpdate;
        }
        cv_.wait(lk, [&] { return closed_; });
        return std::nullopt;
    }
    kovex::tun::Error MTU(int& mtu) override {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
        int r = s < 0 ? -1 : ioctl(s, SIOCGIFMTU, &ifr);
        int err = errno;
        if (s >= 0) ::close(s);
        if (r != 0) return std::string("tun mtu: ") + std::strerror(err);
        mtu = ifr.ifr_mtu;
        return std::nullopt;
    }
    kovex::tun::Error Name(std::string& name) override {
        name = name_;
        return std::nullopt;
    }
    // Reads as many queued packets as are ready, up to one batch, so that the device hands them
    // to its workers as one unit; waits only while none is ready.
    kovex::tun::Error Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                           size_t& n) override {
        n = 0;
        const size_t max = std::min(bufs.size(), sizes.size());
        for (;;) {
            // A steady stream of packets must not keep the reader from seeing the close.
            if (stopped_.load()) return std::string(kovex::tun::ErrClosed);
            while (n < max) {
                ssize_t r = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && errno == EAGAIN) break;
                if (r < 0) {
                    if (n > 0) return std::nullopt;
                    return std::string(std::strerror(errno));
                }
                sizes[n++] = static_cast<size_t>(r);
            }
            if (n > 0) return std::nullopt;
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return std::string(std::strerror(errno));
            }
            if (p[1].revents) return std::string(kovex::tun::ErrClosed);
        }
    }
    kovex::tun::Error Write(std::span<std::span<uint8_t>> bufs, size_t offset, size_t& n) override {
        n = 0;
        for (auto& b : bufs) {
            while (b.size() > offset && ::write(fd_, b.data() + offset, b.size() - offset) < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    // The descriptor is non-blocking for batched reads; a full queue waits here instead.
                    pollfd p[2] = {{fd_, POLLOUT, 0}, {stop_, POLLIN, 0}};
                    (void)poll(p, 2, -1);
                    if (p[1].revents) return std::string(kovex::tun::ErrClosed);
                    continue;
                }
                if (errno == EINVAL || errno == EAFNOSUPPORT) return std::string(kovex::tun::ErrAFNotSupported);
                return std::string(std::strerror(errno));
            }
            n++;
        }
        return std::nullopt;
    }

private:
    int fd_;
    int stop_;
    std::string name_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool sentUp_ = false;
    bool closed_ = false;
    std::atomic<bool> stopped_{false};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kvx-test-tun-peer CONFIG-FILE TUN-NAME\n";
        return 2;
    }
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, argv[2], IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
        std::cerr << "cannot open TUN " << argv[2] << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();

    // Signals are taken by sigwait below, never by a handler in some device thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto tun = std::make_shared<KernelTun>(fd, ifr.ifr_name);
    auto dev = std::make_unique<kovex::device::Device>(std::make_shared<kovex::conn::StdNetBind>(),
                                                       kovex::device::NewLogger(kovex::device::LogLevelError, "peer: "),
                                                       kovex::device::SystemNow, -1, tun);
    std::istringstream cfg(text.str());
    if (auto e = kovex::device::IpcSetOperation(*dev, cfg)) {
        std::cerr << e->Error() << "\n";
        return 1;
    }
    if (dev->Up()) {
        std::cerr << "cannot bring the device up\n";
        return 1;
    }
    std::cout << "up" << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    dev->Close();
    dev.reset();
    return 0;
}
