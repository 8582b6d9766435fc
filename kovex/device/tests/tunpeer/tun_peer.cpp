// Test-only Kovex peer on a kernel TUN device: one device configured from a file in the
// configuration protocol's set form, its packets read from and written to /dev/net/tun
// (IFF_TUN | IFF_NO_PI) of the network namespace it runs in. Tests and the device benchmark start
// two of these in two namespaces and let the kernel's own ping and TCP talk through them.
// The TUN runs with offloads (IFF_VNET_HDR, checksum and TCP segmentation): the kernel's TCP hands
// over and takes super-packets of up to 64 KiB, so that its per-packet work behind the TUN runs once
// per super-packet; the device itself still sees only ordinary IP packets (offload.h).
// KVX_TEST_TUN_OFFLOAD=0 in the environment turns the offloads off.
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
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

#include "kovex/device/device.h"
#include "tun_offload/tun_offload.h"
#include "kovex/device/uapi.h"

namespace {

namespace offload = varda::tun_offload;

// Packets handed to the device per read call: a few super-packets' worth of segments.
constexpr int kBatch = 128;
// One packet as the kernel hands it over with offloads: its virtio header and up to 64 KiB.
constexpr size_t kScratch = offload::kVnetHdrLen + 65535 + 1024;

class KernelTun final : public kovex::tun::Device {
public:
    // `vnet`: the descriptor carries a virtio header with every packet (offloads on).
    KernelTun(int fd, std::string name, bool vnet)
        : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)), name_(std::move(name)), vnet_(vnet) {
        if (vnet_) scratch_.resize(kScratch);
    }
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
                // Segments of the last super-packet that did not fit into the previous call come first.
                if (seg_.Pending()) {
                    if (size_t s = seg_.Next(bufs[n].subspan(offset))) sizes[n++] = s;
                    continue;
                }
                uint8_t* dst = vnet_ ? scratch_.data() : bufs[n].data() + offset;
                ssize_t r = ::read(fd_, dst, vnet_ ? scratch_.size() : bufs[n].size() - offset);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && errno == EAGAIN) break;
                if (r < 0) {
                    if (n > 0) return std::nullopt;
                    return std::string(std::strerror(errno));
                }
                if (!vnet_) {
                    sizes[n++] = static_cast<size_t>(r);
                    continue;
                }
                // A packet the segmenter cannot make sense of is dropped, as a bad packet on a wire.
                if (static_cast<size_t>(r) <= offload::kVnetHdrLen) continue;
                (void)seg_.Start(
                    offload::DecodeVnetHdr(dst),
                    std::span<uint8_t>(dst + offload::kVnetHdrLen, static_cast<size_t>(r) - offload::kVnetHdrLen));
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
    // Runs of consecutive segments of one TCP flow go to the kernel as one super-packet (one writev of
    // the virtio header, the first packet and the payloads of the others); everything else one by one.
    kovex::tun::Error Write(std::span<std::span<uint8_t>> bufs, size_t offset, size_t& n) override {
        n = 0;
        iovec iov[kMaxIov];
        for (size_t i = 0; i < bufs.size();) {
            auto& b = bufs[i];
            if (b.size() <= offset) {
                n++;
                i++;
                continue;
            }
            offload::WritePlan plan;
            if (vnet_ && merge_.load(std::memory_order_relaxed)) plan = offload::PlanRun(bufs, offset, i);
            uint8_t vh[offload::kVnetHdrLen];
            offload::EncodeVnetHdr(plan.hdr, vh);
            int cnt = 0;
            if (vnet_) iov[cnt++] = {vh, sizeof vh};
            iov[cnt++] = {b.data() + offset, b.size() - offset};
            for (size_t k = 1; k < plan.count; ++k) {
                auto& f = bufs[i + k];
                iov[cnt++] = {f.data() + offset + plan.headerLen, f.size() - offset - plan.headerLen};
            }
            while (::writev(fd_, iov, cnt) < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    // The descriptor is non-blocking for batched reads; a full queue waits here instead.
                    pollfd p[2] = {{fd_, POLLOUT, 0}, {stop_, POLLIN, 0}};
                    (void)poll(p, 2, -1);
                    if (p[1].revents) return std::string(kovex::tun::ErrClosed);
                    continue;
                }
                if (plan.count > 1) {
                    // A kernel that refuses our super-packets gets plain packets from now on.
                    offload::UndoRun(plan, b.subspan(offset));
                    merge_.store(false, std::memory_order_relaxed);
                    plan.count = 0;
                    break;
                }
                if (errno == EINVAL || errno == EAFNOSUPPORT) return std::string(kovex::tun::ErrAFNotSupported);
                return std::string(std::strerror(errno));
            }
            n += plan.count;
            i += plan.count;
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
    // The virtio header in front of the packet, the offloads switched on.
    const bool vnet_;
    // Whether Write merges runs; off once the kernel has refused a super-packet.
    std::atomic<bool> merge_{true};
    // Read's copy of the kernel's last packet, and what of it is still to be delivered.
    std::vector<uint8_t> scratch_;
    offload::Segmenter seg_;
    // The iovecs of one write: the virtio header, the first packet, the payloads of the rest of a run.
    static constexpr size_t kMaxIov = offload::kMaxRunSegments + 1;
};

// Opens the TUN `name`, with offloads if `vnet` and the kernel offers them; -1 on failure.
int OpenTun(const char* name, bool& vnet, std::string& ifname) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (vnet) {
        int len = static_cast<int>(offload::kVnetHdrLen);
        int le = 1;
        unsigned long flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        // Little-endian headers are what offload.h encodes; on a little-endian host that is the
        // default anyway, so a kernel without TUNSETVNETLE only matters elsewhere.
        bool ok = ioctl(fd, TUNSETVNETHDRSZ, &len) == 0 && ioctl(fd, TUNSETOFFLOAD, flags) == 0;
        if (ok && ioctl(fd, TUNSETVNETLE, &le) != 0 && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) ok = false;
        if (!ok) {
            // No offloads: the device is opened again without the virtio header.
            ::close(fd);
            vnet = false;
            return OpenTun(name, vnet, ifname);
        }
    }
    ifname = ifr.ifr_name;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kvx-test-tun-peer CONFIG-FILE TUN-NAME\n";
        return 2;
    }
    const char* off = std::getenv("KVX_TEST_TUN_OFFLOAD");
    bool vnet = !(off && std::string(off) == "0");
    std::string ifname;
    int fd = OpenTun(argv[2], vnet, ifname);
    if (fd < 0) {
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

    auto tun = std::make_shared<KernelTun>(fd, ifname, vnet);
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
