// The router client as a whole inside a network namespace of the test: the
// probe hosts of the test build resolve, through the namespace's own hosts
// file, to an `openssl s_server` of a test CA on port 443, so the monitor
// rates the stand-in engines healthy; curl goes through the client's SOCKS5
// listener, and a killed engine fails over to the next profile. A second
// case uses dnsmasq on port 53 as the -dns resolver.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <common/json.h>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::RunOptions;

namespace {

// A file that is not there yet reads as empty, which lets a polling caller start before the client
// has written its status. The error_code overload keeps the existence check from throwing.
std::string readOrEmpty(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "";
    return testsupport::read_file(path);
}

// Polls every 50 ms and evaluates the predicate once more after the deadline, so a condition that
// came true during the last sleep still counts. The predicate runs at least once, even with a zero
// timeout.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

// Pairs a network namespace with its directory under /etc/netns. `ip netns exec` lays the files
// found there over /etc for the command it starts, so the hosts file must be written before any
// child is launched.
struct Namespace {
    Namespace() : ns("vcd"), etc(fs::path("/etc/netns") / ns.name()) {
        // A new network namespace starts with its loopback interface down, and every server in
        // these tests listens on 127.0.0.1.
        ns.sh("ip link set lo up");
        fs::create_directories(etc);
        testsupport::write_file(etc / "hosts",
                                "127.0.0.1 localhost api.messenger.test web.chat.test local-web.test\n::1 localhost\n",
                                0644);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // namespace goes afterwards, as members are destroyed once this body has run.
    ~Namespace() {
        std::error_code ec;
        fs::remove_all(etc, ec);
    }
    // Declared before etc because etc's initialiser asks it for the name.
    testsupport::NetNs ns;
    fs::path etc;
};

// A CA and a server certificate for both probe hosts.
void makeCertificates(const fs::path& d) {
    const std::string dir = d.string();
    // The && chain stops at the first failing step. -nodes leaves the keys unencrypted, so
    // s_server can start without a passphrase. Both probe hosts go into subjectAltName, since the
    // subject's CN names just one of them.
    testsupport::sh("cd " + dir +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                    " -out ca.pem -subj /CN=varda-netns-ca -days 2 2>/dev/null"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr"
                    " -subj /CN=api.messenger.test 2>/dev/null"
                    " && printf 'subjectAltName=DNS:api.messenger.test,DNS:web.chat.test\\n' > srv.ext"
                    " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
                    " -extfile srv.ext 2>/dev/null");
}

// The port must equal the one the manifest gives for the same profile, as nothing here ties the
// two together except the caller passing the same number.
std::string xrayDoc(uint16_t port) {
    return R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"settings":{}}],"outbounds":[{"protocol":"freedom"}]})";
}

// Finds an engine by a configuration name in its logged argument list. The loop does not stop at a
// match, so the last one wins and a restarted engine yields its newest process. The result is 0 if
// the log is missing or nothing matches.
int enginePid(const fs::path& logDir, const std::string& configName) {
    std::ifstream in(logDir / "xray.log");
    std::string line;
    int pid = 0;
    while (std::getline(in, line)) {
        auto j = common::parseJson(line);
        // Skips a line that does not parse, for instance one read while it is still being written.
        if (!j) continue;
        for (const auto& a : (*j)["argv"])
            if (a.is_string() && a.get<std::string>().find(configName) != std::string::npos)
                pid = (*j)["pid"].get<int>();
    }
    return pid;
}

TEST(DataPathNetns, HealthyEnginesCurlAndFailover) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("microsocks");
    VARDA_REQUIRE_PROGRAM("curl");
    Namespace n;
    testsupport::TempDir tmp;
    makeCertificates(tmp.path());
    fs::create_directories(tmp / "www");
    testsupport::write_file(tmp / "www" / "hello.txt", "hello through an engine\n", 0644);
    fs::create_directories(tmp / "log");

    // The TLS and web servers are launched before the client, whose probes need port 443 answering
    // before an engine can be rated healthy.
    Child tls(n.ns.wrap({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:443", "-cert",
                         (tmp / "srv.pem").string(), "-key", (tmp / "srv.key").string()}));
    Child web(n.ns.wrap(
        {"python3", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", (tmp / "www").string()}));

    // Each port is used twice, in the manifest and in the engine's own document.
    const uint16_t pa = 23410, pb = 23411;
    testsupport::write_file(tmp / "profiles.json",
                            R"({"profiles":[{"id":"own-a","kind":"socks","port":)" + std::to_string(pa) +
                                R"(},{"id":"own-b","kind":"socks","port":)" + std::to_string(pb) + "}]}");
    testsupport::write_file(tmp / "own-a.json", xrayDoc(pa));
    testsupport::write_file(tmp / "own-b.json", xrayDoc(pb));
    const std::string status = (tmp / "status.json").string();
    RunOptions opt;
    // OpenSSL takes its default CA file from this variable, so a certificate signed by the test CA
    // can be verified.
    opt.env["SSL_CERT_FILE"] = (tmp / "ca.pem").string();
    // enginePid() later reads xray.log from this directory.
    opt.env["STANDIN_LOG"] = (tmp / "log").string();
    const fs::path engines = fs::path(VC_TEST_FIXTURES) / "engines";
    Child client(n.ns.wrap({testsupport::built_program("varda-client-loopback").string(), "-config",
                            (tmp / "profiles.json").string(), "-engines", engines.string(), "-listen",
                            "127.0.0.1:17680", "-status", status, "-vpn-only"}),
                 opt);

    // Both engines pass both probes; the first in manifest order is chosen.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Comparing with 0 ties the match to the start of the file, so an empty or absent
            // status just means another round. own-b must be healthy too, or there would be
            // nothing to fail over to.
            return readOrEmpty(status).find(R"({"Active":["own-a","own-a","own-a"])") == 0 &&
                   readOrEmpty(status).find(R"("own-b":{"Telegram":true,"Chat":true)") != std::string::npos;
        },
        20s))
        << readOrEmpty(status) << client.err();
    EXPECT_NE(client.out().find("route[0] = own-a\nroute[1] = own-a\nroute[2] = own-a\n"), std::string::npos)
        << client.out();

    // Each call is a new process and so a new connection through the listener, limited to 5
    // seconds. Failures come back in the status for the caller to judge.
    auto curl = [&] {
        return n.ns.sh("curl -s --max-time 5 --socks5-hostname 127.0.0.1:17680 http://127.0.0.1:8080/hello.txt", false);
    };
    auto first = curl();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "hello through an engine\n");

    // Load in the background while the selected engine is killed.
    std::atomic<bool> stop{false};
    // Shared with the load thread, hence atomic. Only ok is asserted at the end, because requests
    // caught by the kill are allowed to fail.
    std::atomic<int> ok{0}, failed{0};
    std::thread load([&] {
        while (!stop) {
            auto r = curl();
            (r.status == 0 && r.out == "hello through an engine\n" ? ok : failed)++;
        }
    });
    std::this_thread::sleep_for(500ms);
    int pid = enginePid(tmp / "log", "own-a.json");
    // The check matters before kill(): a pid of 0 would send SIGKILL to the test's own process
    // group.
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    auto killedAt = std::chrono::steady_clock::now();
    // Connections started 3 s after the kill all succeed through own-b.
    std::this_thread::sleep_for(3s);
    // The flag is read between requests, so the join may wait for one curl to finish.
    stop = true;
    load.join();
    int afterOk = 0;
    for (int i = 0; i < 10; ++i) {
        auto r = curl();
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status == 0) ++afterOk;
    }
    EXPECT_EQ(afterOk, 10);
    EXPECT_GT(ok.load(), 0);
    (void)killedAt;

    // SIGTERM must lead to an exit status of 0 within 10 seconds, even though one engine was
    // killed under the client.
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(10s), 0) << client.err();
}

TEST(DataPathNetns, DnsmasqAsTheDirectResolver) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("dnsmasq");
    VARDA_REQUIRE_PROGRAM("curl");
    Namespace n;
    testsupport::TempDir tmp;
    fs::create_directories(tmp / "www");
    testsupport::write_file(tmp / "www" / "hello.txt", "hello direct\n", 0644);
    Child web(n.ns.wrap(
        {"python3", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", (tmp / "www").string()}));
    // --no-resolv and --no-hosts shut out other sources of answers, leaving the two --address
    // entries. Port 53 is required because -dns below names an address without a port.
    Child dns(n.ns.wrap({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                         "--listen-address=127.0.0.1", "--port=53", "--pid-file=", "--user=root",
                         "--address=/private-web.test/127.0.0.1", "--address=/foreign-web.test/203.0.113.9"}));
    // The only profile's engine is not running: whatever is not direct fails.
    testsupport::write_file(tmp / "profiles.json", R"({"profiles":[{"id":"ext","kind":"external","port":23499}]})");
    Child client(n.ns.wrap({testsupport::built_program("varda-client-loopback").string(), "-config",
                            (tmp / "profiles.json").string(), "-engines", (tmp / "none").string(), "-listen",
                            "127.0.0.1:17680", "-dns", "127.0.0.1"}));
    ASSERT_TRUE(
        waitUntil([&] { return n.ns.sh("curl -s -o /dev/null http://127.0.0.1:8080/", false).status == 0; }, 10s));
    // Bash opens /dev/tcp paths itself, so this tests that the listener accepts a connection
    // without speaking SOCKS to it.
    ASSERT_TRUE(
        waitUntil([&] { return n.ns.sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/17680'", false).status == 0; }, 10s));
    // dnsmasq gives the name a loopback answer: direct.
    auto direct =
        n.ns.sh("curl -s --max-time 5 --socks5-hostname 127.0.0.1:17680 http://private-web.test:8080/hello.txt", false);
    EXPECT_EQ(direct.status, 0) << direct.err << client.err();
    EXPECT_EQ(direct.out, "hello direct\n");
    // A foreign answer goes through the (absent) engine: host unreachable.
    auto foreign =
        n.ns.sh("curl -s --max-time 5 --socks5-hostname 127.0.0.1:17680 http://foreign-web.test:8080/hello.txt", false);
    // Any curl error satisfies this; no particular code is required.
    EXPECT_NE(foreign.status, 0);
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait(10s), 0) << client.err();
}

}  // namespace
