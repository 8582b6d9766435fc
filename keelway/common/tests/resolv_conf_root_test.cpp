// The system DNS servers and endpoint resolution read the real /etc/resolv.conf:
// each test forks a child that enters a mount namespace of its own (and, where it
// needs a resolver, a network namespace) and bind-mounts a test file over it.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "keelway/common/common_utils.h"
#include "keelway/common/net_utils.h"
#include "log_capture.h"
#include "test_support.h"

namespace hc {
namespace {

// Runs `body` in a child inside new namespaces with `resolv_conf` bind-mounted over
// /etc/resolv.conf; returns what the child wrote, or "CHILD FAILED: ..." text.
std::string run_in_namespaces(int flags, const std::string& resolv_conf, const std::function<std::string()>& body) {
    testsupport::TempDir dir("kw-resolv-ns");
    auto path = dir / "resolv.conf";
    testsupport::write_file(path, resolv_conf, 0644);
    return testsupport::in_new_namespaces(flags, [&]() -> std::string {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "CHILD FAILED: make / private";
        if (mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return "CHILD FAILED: bind mount";
        return body();
    });
}

TEST(ResolvConfNamespace, SystemServersInOrder) {
    VARDA_REQUIRE_ROOT();
    std::string out = run_in_namespaces(CLONE_NEWNS,
                                        "search test.example\n"
                                        "nameserver 192.0.2.1\n"
                                        "nameserver 2001:db8::53\n"
                                        "nameserver fe80::1%lo\n"
                                        "nameserver 192.0.2.1\n"
                                        "options timeout:1\n",
                                        [] {
                                            auto r = utils::retrieve_system_dns_servers();
                                            if (r.has_error()) {
                                                return "error: " + r.error()->str();
                                            }
                                            return fmt::format("{}", *r);
                                        });
    EXPECT_EQ(out,
              "main=[address=192.0.2.1, resolved_host=<none>; address=2001:db8::53, resolved_host=<none>; "
              "address=fe80::1%lo, resolved_host=<none>; address=192.0.2.1, resolved_host=<none>], fallback=[]");
}

TEST(ResolvConfNamespace, NoServers) {
    VARDA_REQUIRE_ROOT();
    std::string out = run_in_namespaces(CLONE_NEWNS, "# nothing configured\n", [] {
        auto r = utils::retrieve_system_dns_servers();
        if (r.has_error()) {
            return std::string{"error"};
        }
        return fmt::format("{}|{}|{}", r->main.size(), r->fallback.size(), r->bootstrap.size());
    });
    EXPECT_EQ(out, "0|0|0");
}

// A resolver that never answers: the slow name times out at the batch deadline with one
// WARN line, and the names around it keep their results.
TEST(ResolvConfNamespace, EndpointResolutionDeadline) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out =
        run_in_namespaces(CLONE_NEWNS | CLONE_NEWNET, "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n", [] {
            // An address other than 127.0.0.1, so that AI_ADDRCONFIG sees IPv4 as configured.
            if (std::system("ip link set lo up && ip addr add 10.99.0.1/32 dev lo") != 0) {
                return std::string{"CHILD FAILED: ip"};
            }
            int silent = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(53);
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(silent, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
                return std::string{"CHILD FAILED: bind 53"};
            }
            test::LogCapture capture;
            auto start = std::chrono::steady_clock::now();
            auto result = resolve_endpoint_addresses({"127.0.0.1:1", "slow.test:443", "localhost:80"}, 1);
            auto elapsed = std::chrono::steady_clock::now() - start;
            std::string text;
            for (const auto& list : result) {
                text += std::to_string(list.size()) + ";";
            }
            text += elapsed < std::chrono::seconds(4) ? "bounded;" : "too slow;";
            for (const auto& [level, line] : capture.lines()) {
                text += std::to_string(level) + ":" + line + ";";
            }
            return text;
        });
    // localhost comes from /etc/hosts: at least one address
    ASSERT_EQ(out.rfind("1;0;", 0), 0u) << out;
    EXPECT_NE(out.find(";bounded;"), std::string::npos) << out;
    const std::string warn =
        "1:COMMON_UTILS resolve_endpoint_addresses: Timed out resolving 'slow.test:443' within the 1s batch "
        "deadline;";
    EXPECT_NE(out.find(warn), std::string::npos) << out;
    EXPECT_EQ(out.find(warn), out.rfind("1:COMMON_UTILS")) << out;  // exactly one WARN
}

}  // namespace
}  // namespace hc
