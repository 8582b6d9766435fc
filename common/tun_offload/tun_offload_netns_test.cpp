// The TUN offload layer against the kernel, in a network namespace of the test's own: runs merged
// by PlanRun are written as super-packets into a TUN with offloads, the kernel forwards them to a
// plain TUN and has to cut them and complete their checksums itself on the way. What comes out must
// be the original segments, byte for byte but for the hop count the forwarding took off, so the
// partial checksum and every header field of the merged write are the ones the kernel expects.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tun_offload/tun_offload.h"
#include "tun_offload/tun_offload_test_packets.h"

namespace varda::tun_offload {
namespace {

using namespace testpackets;

// A TUN device of this namespace; with `vnet` every packet carries a virtio-net header and the
// checksum and segmentation offloads are on.
int open_tun(const char* name, bool vnet) {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int size = static_cast<int>(kVnetHdrLen);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 ||
        (vnet && (ioctl(fd, TUNSETVNETHDRSZ, &size) != 0 ||
                  ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) != 0))) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_sysctl(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    return bool(out);
}

// The TCP packets the kernel sends out of `fd` until `count` have come or none comes for 5 s.
std::vector<std::vector<uint8_t>> read_tcp_packets(int fd, size_t count) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buffer(65536);
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n <= 0) continue;
        const bool v4 = buffer[0] >> 4 == 4;
        // Only our flow: the kernel also sends router solicitations and listener reports.
        if ((v4 && n >= 20 && buffer[9] == 6) || (!v4 && n >= 40 && buffer[6] == 6)) {
            out.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    }
    return out;
}

// What a segment looks like after one forwarding hop.
std::vector<uint8_t> forwarded(std::vector<uint8_t> p) {
    if (p[0] >> 4 == 4) {
        --p[8];
        p[10] = p[11] = 0;
        uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(p.data(), L4(p), 0)));
        std::memcpy(&p[10], &c, 2);
    } else {
        --p[7];
    }
    return p;
}

struct KernelCase {
    std::string name;
    std::vector<Tcp> segments;
};

std::vector<KernelCase> kernel_cases() {
    auto push_last = [](size_t n) {
        return [n](size_t i, Tcp& t) {
            if (i + 1 == n) t.flags |= kPsh;
        };
    };
    auto short_last = [](size_t n, size_t payload) {
        return [n, payload](size_t i, Tcp& t) {
            if (i + 1 == n) t.payload = payload;
        };
    };
    auto no_timestamps = [](size_t, Tcp& t) { t.timestamps = false; };
    return {
        // Segments as big as MTU 9000 takes with time stamps: 8948 bytes of payload over IPv4, 8928 over IPv6.
        {"v4_two", Flow(2, 1000)},
        {"v4_seven_jumbo_short_last_push", Flow(7, 8948, false,
                                                [&](size_t i, Tcp& t) {
                                                    short_last(7, 100)(i, t);
                                                    push_last(7)(i, t);
                                                })},
        {"v4_44_without_timestamps", Flow(44, 1448, false, no_timestamps)},
        {"v6_five", Flow(5, 1400, true)},
        {"v6_three_push_last", Flow(3, 8928, true, push_last(3))},
        {"v4_single", Flow(1, 500)},
    };
}

TEST(OffloadKernel, MergedRunsLeaveTheKernelAsTheOriginalSegments) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = testsupport::in_new_namespaces(CLONE_NEWNET, [&]() -> std::string {
        std::string report;
        int in = open_tun("offin", true);
        int outfd = open_tun("offout", false);
        if (in < 0 || outfd < 0) return "cannot open the TUN devices: " + std::string(std::strerror(errno));
        // 10.9.0.1 / fd00::1 behind the offload TUN, 10.9.0.2 / fd00::2 behind the plain one.
        testsupport::sh(
            "ip link set lo up && ip link set offin mtu 9000 up && ip link set offout mtu 9000 up && "
            "ip route add 10.9.0.1/32 dev offin && ip route add 10.9.0.2/32 dev offout && "
            "ip -6 route add fd00::1/128 dev offin && ip -6 route add fd00::2/128 dev offout");
        for (auto [path, value] :
             {std::pair{"/proc/sys/net/ipv4/ip_forward", "1"}, std::pair{"/proc/sys/net/ipv6/conf/all/forwarding", "1"},
              std::pair{"/proc/sys/net/ipv4/conf/all/rp_filter", "0"},
              std::pair{"/proc/sys/net/ipv4/conf/offin/rp_filter", "0"}}) {
            if (!write_sysctl(path, value)) report += std::string("cannot set ") + path + "\n";
        }
        for (const KernelCase& c : kernel_cases()) {
            std::vector<std::vector<uint8_t>> packets;
            for (const Tcp& t : c.segments) packets.push_back(Build(t));
            const std::vector<std::vector<uint8_t>> originals = packets;
            std::vector<std::span<uint8_t>> views(packets.begin(), packets.end());
            WritePlan plan = PlanRun(views, 0, 0);
            if (plan.count != packets.size()) {
                report += c.name + ": planned " + std::to_string(plan.count) + " of " + std::to_string(packets.size()) +
                          " packets\n";
                continue;
            }
            uint8_t header[kVnetHdrLen];
            EncodeVnetHdr(plan.hdr, header);
            std::vector<iovec> iov{{header, sizeof(header)}, {views[0].data(), views[0].size()}};
            for (size_t k = 1; k < plan.count; ++k) {
                iov.push_back({views[k].data() + plan.headerLen, views[k].size() - plan.headerLen});
            }
            if (writev(in, iov.data(), static_cast<int>(iov.size())) < 0) {
                report += c.name + ": the kernel refused the write: " + std::strerror(errno) + "\n";
                continue;
            }
            auto got = read_tcp_packets(outfd, originals.size());
            if (got.size() != originals.size()) {
                report += c.name + ": " + std::to_string(got.size()) + " of " + std::to_string(originals.size()) +
                          " segments came out\n";
                continue;
            }
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] != forwarded(originals[i])) {
                    report += c.name + ": segment " + std::to_string(i) + " differs from the original\n";
                }
            }
        }
        close(in);
        close(outfd);
        return report;
    });
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace varda::tun_offload
