// Test-only: joins a NetTun to a kernel TUN device inside a network namespace made by the test, so the
// kernel side (curl, python3 servers, dnsmasq, ping replies) talks to our stack as if through a tunnel.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kovex/tun/netstack/netstack.h"
#include "tests/support/test_support.h"

namespace kovex::netstack::testing {

// Opens a TUN device named `ifname` inside namespace `ns` (the fd stays bound to that namespace).
inline int OpenTunIn(const std::string& ns, const std::string& ifname) {
    int fd = -1;
    std::string err;
    std::thread([&] {
        int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
            err = "setns failed";
            if (nsfd >= 0) close(nsfd);
            return;
        }
        close(nsfd);
        fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            err = "open /dev/net/tun failed";
            return;
        }
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
            err = "TUNSETIFF failed";
            close(fd);
            fd = -1;
        }
    }).join();
    if (fd < 0) throw std::runtime_error(err);
    return fd;
}

// Pumps packets both ways between the stack's device face and the kernel TUN.
class Bridge {
public:
    Bridge(std::shared_ptr<NetTun> tun, int fd) : tun_(std::move(tun)), fd_(fd) {
        out_ = std::thread([this] {
            std::vector<uint8_t> buf(65535);
            for (;;) {
                std::span<uint8_t> b(buf);
                size_t size = 0, n = 0;
                if (tun_->Read(std::span<std::span<uint8_t>>(&b, 1), std::span<size_t>(&size, 1), 0, n)) return;
                if (n == 1 && !paused_.load()) {
                    [[maybe_unused]] auto r = write(fd_, buf.data(), size);
                    sent_++;
                }
            }
        });
        in_ = std::thread([this] {
            std::vector<uint8_t> buf(65535 + 16);
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                ssize_t r = read(fd_, buf.data() + 16, 65535);
                if (r <= 0) continue;
                // Written from an offset, as the Kovex device does.
                std::span<uint8_t> b(buf.data(), static_cast<size_t>(r) + 16);
                size_t n = 0;
                tun_->Write(std::span<std::span<uint8_t>>(&b, 1), 16, n);
            }
        });
    }
    ~Bridge() { Stop(); }
    void Stop() {
        if (stop_.exchange(true)) return;
        tun_->Close();
        out_.join();
        in_.join();
        close(fd_);
    }
    // While paused, outbound packets are dropped (the tunnel is cut).
    void Pause(bool p) { paused_ = p; }
    uint64_t Sent() const { return sent_.load(); }

private:
    std::shared_ptr<NetTun> tun_;
    int fd_;
    std::atomic<bool> stop_{false}, paused_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread out_, in_;
};

// A namespace with TUN "kx0" at 10.77.0.1/24 and fd77::1/64 (plus 10.77.0.4 for a second name server), and a
// NetTun with the given local addresses joined to it.
struct TunLab {
    testsupport::NetNs ns{"kxlab"};
    std::shared_ptr<NetTun> net;
    std::unique_ptr<Bridge> bridge;

    explicit TunLab(const std::vector<std::string>& local, const std::vector<std::string>& dns = {"10.77.0.1"},
                    int mtu = 1280) {
        int fd = OpenTunIn(ns.name(), "kx0");
        ns.sh("ip link set lo up && ip link set kx0 mtu " + std::to_string(mtu) +
              " up && ip addr add 10.77.0.1/24 dev kx0 && ip addr add 10.77.0.4/32 dev kx0 && "
              "ip -6 addr add fd77::1/64 dev kx0 nodad");
        std::vector<Addr> la, da;
        for (auto& s : local) la.push_back(*Addr::Parse(s));
        for (auto& s : dns) da.push_back(*Addr::Parse(s));
        if (auto st = CreateNetTUN(la, da, mtu, net)) throw std::runtime_error(st->String());
        bridge = std::make_unique<Bridge>(net, fd);
    }
    ~TunLab() { bridge->Stop(); }
};

}  // namespace kovex::netstack::testing
