// A TUN device and a target namespace for tests that run inside a network namespace of
// their own: the targets live in a second namespace at 198.18.0.1, reached over a veth
// pair; nobody's traffic to 198.18.0.0/24 is routed into the TUN device "ktun0".
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "namespace_report.h"
#include "test_support.h"

namespace hc::test {

inline constexpr const char* kTarget = "198.18.0.1";

inline std::string sh(const std::vector<std::string>& argv) {
    auto r = testsupport::run(argv);
    return r.status == 0 ? "" : "failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": " + r.err;
}

// The namespace of the targets, held by a sleeping process.
class TargetNamespace {
public:
    explicit TargetNamespace(Report& r) : holder_({"unshare", "-n", "sleep", "600"}) {
        // The holder has its namespace once it sleeps.
        r.check(testsupport::wait_until([&] { return other_namespace(); }), "target namespace");
        std::string pid = std::to_string(holder_.pid());
        r.equal(sh({"ip", "link", "add", "vtun0", "type", "veth", "peer", "name", "vtarget", "netns", pid}), "",
                "veth");
        r.equal(sh({"ip", "addr", "add", "198.18.0.2/24", "dev", "vtun0"}), "", "veth address");
        r.equal(sh({"ip", "link", "set", "vtun0", "up"}), "", "veth up");
        for (auto cmd : std::vector<std::vector<std::string>>{{"ip", "link", "set", "lo", "up"},
                                                              {"ip", "addr", "add", "198.18.0.1/24", "dev", "vtarget"},
                                                              {"ip", "link", "set", "vtarget", "up"}}) {
            r.equal(sh(in(cmd)), "", "target side: " + cmd[1]);
        }
        r.check(testsupport::run({"ping", "-c", "1", "-W", "5", kTarget}).status == 0, "target reachable");
    }
    std::vector<std::string> in(std::vector<std::string> argv) const {
        std::vector<std::string> out{"nsenter", "-t", std::to_string(holder_.pid()), "-n"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

private:
    bool other_namespace() const {
        char own[64]{}, other[64]{};
        ssize_t a = ::readlink("/proc/self/ns/net", own, sizeof(own) - 1);
        ssize_t b =
            ::readlink(("/proc/" + std::to_string(holder_.pid()) + "/ns/net").c_str(), other, sizeof(other) - 1);
        return a > 0 && b > 0 && std::string(own) != std::string(other);
    }
    testsupport::Child holder_;
};

// ktun0: nobody's traffic to the targets goes into it. With offloads the descriptor carries
// virtio-net headers with checksum and TCP segmentation offloads, as the OS tunnel opens it by
// default; the TUN listener sees the header on the descriptor and segments and merges itself.
inline int open_tun(Report& r, bool offloads = false) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (offloads ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, "ktun0", IFNAMSIZ - 1);
    r.check(fd >= 0 && ::ioctl(fd, TUNSETIFF, &ifr) == 0, "tun device");
    if (offloads) {
        int header_size = 10;  // the basic virtio-net header
        r.check(::ioctl(fd, TUNSETVNETHDRSZ, &header_size) == 0 &&
                    ::ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0,
                "tun offloads");
    }
    for (auto cmd : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "172.16.219.2/32", "dev", "ktun0"},
             {"ip", "link", "set", "ktun0", "up", "mtu", "1500"},
             {"ip", "route", "add", "198.18.0.0/24", "dev", "ktun0", "table", "100"},
             {"ip", "rule", "add", "uidrange", "65534-65534", "lookup", "100", "pref", "10"},
             {"sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0"},
             {"sysctl", "-qw", "net.ipv4.conf.ktun0.rp_filter=0"}}) {
        r.equal(sh(cmd), "", cmd[0] + " " + cmd[1] + " " + cmd[2]);
    }
    return fd;
}

// keep_capability: one capability (e.g. "net_admin") the program keeps as nobody.
inline std::vector<std::string> as_nobody(std::vector<std::string> argv, const std::string& keep_capability = "") {
    std::vector<std::string> out{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (!keep_capability.empty()) {
        out.push_back("--inh-caps=+" + keep_capability);
        out.push_back("--ambient-caps=+" + keep_capability);
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace hc::test
