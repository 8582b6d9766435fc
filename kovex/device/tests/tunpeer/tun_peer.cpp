// Test-only Kovex peer on a kernel TUN device: one device configured from a file in the
// configuration protocol's set form, its packets read from and written to /dev/net/tun
// (IFF_TUN | IFF_NO_PI) of the network namespace it runs in. Tests and the device benchmark start
// two of these in two namespaces and let the kernel's own ping and TCP talk through them.
// The TUN runs with offloads (IFF_VNET_HDR, checksum and TCP segmentation): the kernel's TCP hands
// over and takes super-packets of up to 64 KiB, so that its per-packet work behind the TUN runs once
// per super-packet; the device itself still sees only ordinary IP packets (offload.h).
// KVX_TEST_TUN_OFFLOAD=0 in the environment turns the offloads off. A batch of packets the device writes is
// split by flow, and writer threads write the parts beside the device's receiver (KVX_TEST_TUN_WRITERS=<n>,
// default 3; 0 writes every batch in the receiver alone).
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
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "kovex/device/device.h"
#include "tun_offload/tun_offload.h"
#include "kovex/device/thread_name.h"
#include "kovex/device/uapi.h"
#include "kovex/tun/spin_wait.h"

namespace {

namespace offload = varda::tun_offload;

// Packets handed to the device per read call: a few super-packets' worth of segments.
constexpr int kBatch = 128;
// Writer threads beside the device's receiver, unless the environment says otherwise.
constexpr size_t kWriters = 3;
// One packet as the kernel hands it over with offloads: its virtio header and up to 64 KiB.
constexpr size_t kScratch = offload::kVnetHdrLen + 65535 + 1024;

// Hash of a packet's flow: addresses, protocol and, for TCP and UDP, ports; both directions of a flow need not
// agree, only the packets of one direction.
size_t FlowHash(std::span<const uint8_t> p) {
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    auto mix = [&h](const uint8_t* d, size_t len) {
        for (size_t i = 0; i < len; ++i) h = (h ^ d[i]) * 0x100000001b3ULL;
    };
    size_t l4 = 0;
    uint8_t proto = 0;
    if (p.size() >= 20 && (p[0] >> 4) == 4) {
        proto = p[9];
        mix(p.data() + 12, 8);
        // Only the first fragment carries the ports; all fragments of a datagram hash alike without them.
        const bool fragment = (offload::Get16(p.data() + 6) & 0x3fff) != 0;
        if (!fragment) l4 = static_cast<size_t>(p[0] & 0x0f) * 4;
    } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
        proto = p[6];
        mix(p.data() + 8, 32);
        l4 = 40;
    } else {
        return 0;
    }
    mix(&proto, 1);
    if ((proto == 6 || proto == 17) && l4 != 0 && p.size() >= l4 + 4) mix(p.data() + l4, 4);
    return static_cast<size_t>(h ^ (h >> 29));
}

// How long a writer thread watches for its next part, or the caller for a writer's end, before sleeping.
constexpr std::chrono::microseconds kWriterWatch{50};

// A thread that writes one part of a batch at a time for KernelTun::Write, which waits for it.
class PartWriter {
public:
    using WriteFn = std::function<kovex::tun::Error(std::span<std::span<uint8_t>>, size_t, size_t&)>;
    explicit PartWriter(WriteFn write) : write_(std::move(write)), thread_([this] { run(); }) {}
    ~PartWriter() {
        state_.store(kStop, std::memory_order_release);
        state_.notify_one();
        thread_.join();
    }
    // Hands over a part; its buffers stay the caller's and must live until Wait returns.
    void Start(std::vector<std::span<uint8_t>>& part, size_t offset) {
        part_ = &part;
        offset_ = offset;
        state_.store(kBusy, std::memory_order_release);
        state_.notify_one();
    }
    // Waits for the part handed over by Start; the packets written into `n`.
    kovex::tun::Error Wait(size_t& n) {
        kovex::SpinFor(kWriterWatch, [&] { return state_.load(std::memory_order_acquire) == kDone; });
        for (int s; (s = state_.load(std::memory_order_acquire)) != kDone;) state_.wait(s, std::memory_order_acquire);
        n = written_;
        state_.store(kIdle, std::memory_order_relaxed);
        return std::move(err_);
    }

private:
    static constexpr int kIdle = 0, kBusy = 1, kDone = 2, kStop = 3;
    void run() {
        kovex::device::NameThisThread("kvx-tun-write");
        for (;;) {
            kovex::SpinFor(kWriterWatch, [&] { return state_.load(std::memory_order_acquire) != kIdle; });
            int s;
            while ((s = state_.load(std::memory_order_acquire)) == kIdle || s == kDone)
                state_.wait(s, std::memory_order_acquire);
            if (s == kStop) return;
            written_ = 0;
            err_ = write_(*part_, offset_, written_);
            state_.store(kDone, std::memory_order_release);
            state_.notify_one();
        }
    }
    WriteFn write_;
    std::vector<std::span<uint8_t>>* part_ = nullptr;
    size_t offset_ = 0;
    size_t written_ = 0;
    kovex::tun::Error err_;
    std::atomic<int> state_{kIdle};
    std::thread thread_;
};

class KernelTun final : public kovex::tun::Device {
public:
    // `vnet`: the descriptor carries a virtio header with every packet (offloads on).
    // `writers`: threads that write parts of a batch beside the caller (0: the caller writes alone).
    KernelTun(int fd, std::string name, bool vnet, size_t writers)
        : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)), name_(std::move(name)), vnet_(vnet) {
        if (vnet_) scratch_.resize(kScratch);
        groups_.resize(writers + 1);
        for (size_t i = 0; i < writers; ++i)
            writers_.push_back(std::make_unique<PartWriter>([this](std::span<std::span<uint8_t>> bufs, size_t offset,
                                                                   size_t& n) { return writeBatch(bufs, offset, n); }));
    }
    ~KernelTun() override {
        writers_.clear();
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
    // The kernel's receive of a written packet (TCP's included) runs inside the write. The packets of a
    // batch are split by flow: one flow's packets stay in order in one part, and the parts after the first
    // go to the writer threads, which write them at the same time as the caller writes the first; Write
    // returns once every part is written, so the caller's buffers are never copied nor kept. A batch of one
    // flow, the single stream, is written by the caller alone. Grouping a flow's packets also lengthens the
    // runs that merge into super-packets when flows interleave.
    kovex::tun::Error Write(std::span<std::span<uint8_t>> bufs, size_t offset, size_t& n) override {
        n = 0;
        const size_t parts = writers_.size() + 1;
        if (parts < 2 || bufs.size() < 2) return writeBatch(bufs, offset, n);
        // Each peer's receiver writes its own batches: while one splits its batch, another writes alone.
        std::unique_lock<std::mutex> lk(split_, std::try_to_lock);
        if (!lk.owns_lock()) return writeBatch(bufs, offset, n);
        for (auto& g : groups_) g.clear();
        for (auto& b : bufs) groups_[b.size() > offset ? FlowHash(b.subspan(offset)) % parts : 0].push_back(b);
        // The caller writes the first packet's part; each other part that has packets goes to a writer.
        const size_t own = bufs[0].size() > offset ? FlowHash(bufs[0].subspan(offset)) % parts : 0;
        if (groups_[own].size() == bufs.size()) return writeBatch(bufs, offset, n);
        size_t w = 0;
        for (size_t g = 0; g < parts; ++g) {
            if (g == own || groups_[g].empty()) continue;
            writers_[w++]->Start(groups_[g], offset);
        }
        kovex::tun::Error err = writeBatch(groups_[own], offset, n);
        for (size_t i = 0; i < w; ++i) {
            size_t done = 0;
            auto e = writers_[i]->Wait(done);
            n += done;
            if (e && !err) err = std::move(e);
        }
        return err;
    }

    // Runs of consecutive segments of one TCP flow go to the kernel as one super-packet (one writev of
    // the virtio header, the first packet and the payloads of the others); everything else one by one.
    kovex::tun::Error writeBatch(std::span<std::span<uint8_t>> bufs, size_t offset, size_t& n) {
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
    // Write's parts of a batch by flow (the caller's and one per writer) and the writers, held under split_ by the
    // one caller that splits its batch.
    std::mutex split_;
    std::vector<std::vector<std::span<uint8_t>>> groups_;
    std::vector<std::unique_ptr<PartWriter>> writers_;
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

    // Writer threads beside the device's receiver: the kernel's receive of several flows runs on several cores.
    const char* w = std::getenv("KVX_TEST_TUN_WRITERS");
    const size_t writers = w && *w ? static_cast<size_t>(std::strtoul(w, nullptr, 10)) : kWriters;
    auto tun = std::make_shared<KernelTun>(fd, ifname, vnet, std::min<size_t>(writers, 16));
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
