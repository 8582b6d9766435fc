// The resolver-file manager against the kernel: a mount namespace with a temporary file
// bind-mounted over /etc/resolv.conf (so it is written in place, as in containers) and a
// network namespace whose default route the test moves between two veth interfaces.
#include <sys/mount.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/net/linux_dns_settings_manager.h"
#include "keelway/net/linux_tunnel.h"
#include "namespace_report.h"
#include "test_support.h"

namespace hc {
namespace {

using namespace std::chrono_literals;
using test::in_network_namespace;
using test::Report;

constexpr std::string_view kOriginal = "nameserver 192.0.2.1\nnameserver fe80::1\n";
const std::vector<std::string_view> kServers = {"198.51.100.7", "2001:db8::7"};

// What the manager writes over `replaced`.
std::string ours(std::string_view replaced = kOriginal) {
    return VpnLinuxDnsSettingsManager::resolver_text(kServers, std::string{replaced});
}

struct Reports {
    std::mutex mutex;
    std::vector<std::string> lines;

    std::function<void(SystemDnsServers)> sink() {
        return [this](SystemDnsServers servers) {
            std::scoped_lock lock(mutex);
            lines.push_back(fmt::format("{}", servers));
        };
    }
    bool wait_for(const std::string& part) {
        return testsupport::wait_until([&] {
            std::scoped_lock lock(mutex);
            for (const auto& line : lines) {
                if (line.find(part) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
};

// /etc/resolv.conf is the test's file from here on, in this child only.
bool bind_resolver_file(const std::string& file, Report& r) {
    bool ok = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount(file.c_str(), utils::kResolvConfPath, nullptr, MS_BIND, nullptr) == 0;
    r.check(ok, "bind mount");
    return ok;
}

// Each test's resolver file starts as kOriginal; the body runs in a child of its own network and
// mount namespaces with that file over /etc/resolv.conf. The file outlives the child so a test
// can check what was left in it.
class LinuxDnsSettingsManagerNamespace : public ::testing::Test {
protected:
    std::string in_resolver_namespace(const std::function<void(Report&)>& body) {
        testsupport::write_file(file_, std::string{kOriginal}, 0644);
        return in_network_namespace(
            [&](Report& r) {
                if (bind_resolver_file(file_, r)) {
                    body(r);
                }
            },
            CLONE_NEWNS);
    }

    testsupport::TempDir dir_{"kw-resolv-ns"};
    std::string file_ = (dir_ / "resolv.conf").string();
};

void sh(const std::string& command, Report& r) {
    auto result = testsupport::run({"sh", "-c", command});
    r.equal(result.status, 0, command + ": " + result.err);
}

TEST_F(LinuxDnsSettingsManagerNamespace, FollowsDefaultRouteChanges) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_resolver_namespace([&](Report& r) {
        sh("ip link add d0 type veth peer name p0 && ip link add d1 type veth peer name p1 && "
           "ip link set d0 up && ip link set p0 up && ip link set d1 up && ip link set p1 up && "
           "ip addr add 192.0.2.10/24 dev d0 && ip addr add 198.18.0.10/24 dev d1 && "
           "ip route add default dev d0",
           r);
        Reports reports;
        VpnLinuxDnsSettingsManager::Options options;
        options.report = reports.sink();
        auto started = std::chrono::steady_clock::now();
        auto manager = VpnLinuxDnsSettingsManager::create(kServers, options);
        r.check(manager != nullptr, "started");
        if (manager == nullptr) {
            return;
        }
        r.equal(testsupport::read_file(utils::kResolvConfPath), ours(), "override written");
        r.check(reports.wait_for("address=fe80::1%d0"), "system servers reported with the d0 scope");

        // Long after the last change an outside rewrite stands.
        std::this_thread::sleep_until(started + 10s);
        testsupport::write_file(utils::kResolvConfPath, "nameserver 192.0.2.99\nnameserver fe80::9\n", 0644);
        r.check(reports.wait_for("address=192.0.2.99"), "late rewrite reported");
        r.equal(testsupport::read_file(utils::kResolvConfPath), "nameserver 192.0.2.99\nnameserver fe80::9\n",
                "late rewrite left alone");

        // A new default-route interface imposes ours again, and a rewrite soon after is answered.
        sh("ip route del default && ip route add default dev d1", r);
        r.check(reports.wait_for("address=fe80::9%d1"), "system servers reported with the d1 scope");
        r.equal(testsupport::read_file(utils::kResolvConfPath), ours("nameserver 192.0.2.99\nnameserver fe80::9\n"),
                "imposed again after the change");
        testsupport::write_file(utils::kResolvConfPath, "nameserver 192.0.2.100\n", 0644);
        r.check(reports.wait_for("address=192.0.2.100"), "early rewrite reported");
        r.equal(testsupport::read_file(utils::kResolvConfPath), ours("nameserver 192.0.2.100\n"),
                "early rewrite answered");

        manager.reset();
        r.equal(testsupport::read_file(utils::kResolvConfPath), "nameserver 192.0.2.100\n",
                "the system's latest servers come back");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(testsupport::read_file(file_), "nameserver 192.0.2.100\n");
}

TEST_F(LinuxDnsSettingsManagerNamespace, TunnelImposesItsServers) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_resolver_namespace([&](Report& r) {
        VpnOsTunnelSettings settings = *vpn_os_tunnel_settings_defaults();
        const char* servers[] = {kServers[0].data(), kServers[1].data()};
        settings.dns_servers = servers;
        settings.dns_servers_count = 2;
        settings.included_routes_count = 0;
        settings.excluded_routes_count = 0;
        auto tunnel = make_vpn_os_tunnel();
        r.equal(tunnel->init(&settings).code, 0, "init");
        r.check(tunnel->is_system_dns_set(), "DNS flag");
        r.equal(testsupport::read_file(utils::kResolvConfPath), ours(), "override written");
        tunnel->deinit();
        r.check(!tunnel->is_system_dns_set(), "DNS flag after deinit");
        // the override lasts until the device is destroyed
        r.equal(testsupport::read_file(utils::kResolvConfPath), ours(), "override after deinit");
        tunnel.reset();
        r.equal(testsupport::read_file(utils::kResolvConfPath), kOriginal, "restored");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(testsupport::read_file(file_), kOriginal);
}

}  // namespace
}  // namespace hc
