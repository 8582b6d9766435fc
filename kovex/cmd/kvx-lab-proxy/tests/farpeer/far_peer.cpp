// Test-only far end of the lab proxy's tunnel: one Kovex device on a kernel TUN device of the namespace it
// runs in. Usage: kvx-test-far-peer CONFIG-FILE TUN-NAME   (the TUN device must be configured by the caller
// after "up" is printed).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "kovex/device/device.h"
#include "kovex/device/uapi.h"

namespace {

// Adapts an already attached TUN descriptor to the device interface, moving one packet per system
// call.
class KernelTun final : public kovex::tun::Device {
public:
    explicit KernelTun(int fd) : fd_(fd) {}
    int BatchSize() override { return 1; }
    kovex::tun::Error Close() override { return std::nullopt; }
    // Reports the up event once. Later calls block for good, because the predicate is constantly
    // false and even a spurious wake-up goes back to waiting.
    std::optional<uint32_t> NextEvent() override {
        std::unique_lock<std::mutex> lk(mu_);
        if (!sentUp_) {
            sentUp_ = true;
            return kovex::tun::EventUp;
        }
        cv_.wait(lk, [] { return false; });
        return std::nullopt;
    }
    kovex::tun::Error MTU(int& mtu) override {
        // A fixed value; the kernel interface is not asked.
        mtu = 1420;
        return std::nullopt;
    }
    kovex::tun::Error Name(std::string& name) override {
        name = "kernel";
        return std::nullopt;
    }
    // Blocks for one packet and stores it at `offset`, leaving the bytes before it free for the
    // caller. sizes[0] counts the packet alone, without the offset.
    kovex::tun::Error Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                           size_t& n) override {
        n = 0;
        for (;;) {
            ssize_t r = read(fd_, bufs[0].data() + offset, bufs[0].size() - offset);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return std::string(std::strerror(errno));
            sizes[0] = static_cast<size_t>(r);
            n = 1;
            return std::nullopt;
        }
    }
    kovex::tun::Error Write(std::span<std::span<uint8_t>> bufs, size_t offset, size_t& n) override {
        n = 0;
        // Each buffer holds one packet after `offset`. A failed write loses that packet without an
        // error, and `n` counts it all the same, as it does buffers too short to hold anything.
        for (auto& b : bufs) {
            if (b.size() > offset) [[maybe_unused]]
                auto w = write(fd_, b.data() + offset, b.size() - offset);
            n++;
        }
        return std::nullopt;
    }

private:
    int fd_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool sentUp_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kvx-test-far-peer CONFIG TUN\n";
        return 2;
    }
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    // Without the packet information header, reads and writes carry bare IP packets, which is what
    // KernelTun passes on.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The structure starts zeroed and the last byte is never copied over, so a longer name is cut
    // and still terminated.
    std::strncpy(ifr.ifr_name, argv[2], IFNAMSIZ - 1);
    // The descriptor is tested first, so the ioctl never runs on a failed open.
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) != 0) {
        std::cerr << "cannot open TUN " << argv[2] << "\n";
        return 1;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    auto tun = std::make_shared<KernelTun>(fd);
    kovex::device::Device dev(std::make_shared<kovex::conn::StdNetBind>(),
                              kovex::device::NewLogger(kovex::device::LogLevelError, "far: "), kovex::device::SystemNow,
                              -1, tun);
    std::istringstream cfg(text.str());
    // Configuration is applied before the device comes up, so a bad file ends the program without
    // "up" being printed.
    if (auto e = kovex::device::IpcSetOperation(dev, cfg)) {
        std::cerr << e->Error() << "\n";
        return 1;
    }
    if (dev.Up()) {
        std::cerr << "cannot bring the device up\n";
        return 1;
    }
    // The flush matters when output is a pipe: the caller waits for this word before configuring
    // the interface.
    std::cout << "up" << std::endl;
    // pause returns after a handled signal, hence the loop. Staying in main keeps `dev` and `tun`
    // alive.
    for (;;) pause();
}
