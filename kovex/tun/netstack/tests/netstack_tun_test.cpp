// The userspace network joined to a kernel TUN device in a namespace of the test: TCP downloads over
// IPv4 and IPv6, refusals, ping, and name lookups against a scripted DNS server and dnsmasq.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kovex/tun/netstack/netstack.h"
#include "kovex/tun/netstack/ping.h"
#include "kovex/tun/netstack/tests/tun_bridge.h"
#include "test_support.h"

using namespace kovex::netstack;
using kovex::netstack::testing::TunLab;
using namespace std::chrono_literals;

namespace {

// 4 MiB is at least 64 times the buffer in readAll, so a download takes many reads.
constexpr size_t BlobSize = 4 * 1024 * 1024;

// The value repeats every 251 bytes within a 4 KiB block, and the i / 4096 term shifts it by one
// from block to block. Without that term, data displaced by a multiple of 251 bytes would look
// right. For example pattern(0) is 0 and pattern(4096) is 28673 % 251 = 59.
uint8_t pattern(size_t i) {
    return static_cast<uint8_t>((i * 7 + i / 4096) % 251);
}

void writeBlob(const std::filesystem::path& p) {
    std::string s(BlobSize, '\0');
    for (size_t i = 0; i < BlobSize; i++) s[i] = static_cast<char>(pattern(i));
    testsupport::write_file(p, s, 0644);
}

// Reads until Read reports any status, the end of the stream included. The bytes are appended
// before the status is looked at, so data that arrives together with it is kept. A broken
// connection gives a short string, which the caller has to notice by its size.
std::string readAll(Conn& c) {
    std::string out;
    std::vector<uint8_t> buf(65536);
    for (;;) {
        size_t n = 0;
        auto st = c.Read(buf, n);
        out.append(reinterpret_cast<char*>(buf.data()), n);
        if (st) break;
    }
    return out;
}

// Expects a single Write to take the whole string. A failed ASSERT leaves only this helper, so the
// caller still goes on.
void writeAll(Conn& c, const std::string& s) {
    size_t n = 0;
    ASSERT_FALSE(c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), n));
    ASSERT_EQ(n, s.size());
}

// Dials until the server in the namespace listens (bounded).
std::unique_ptr<Conn> dialRetry(NetTun& net, const std::string& addrport) {
    // A server process needs a moment before it listens, and until then the dial fails. 100 tries
    // with 50 ms between them wait about 5 s plus the time of the dials themselves; after that the
    // result is null, which callers must check.
    for (int i = 0; i < 100; i++) {
        std::unique_ptr<Conn> c;
        if (!net.DialContext(Context::Background(), "tcp", addrport, c)) return c;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

// Returns the body, or an empty string when there is no connection or no complete header. The
// status line is not examined, so callers judge by the body.
std::string httpGet(NetTun& net, const std::string& addrport, const std::string& path) {
    auto c = dialRetry(net, addrport);
    if (!c) return "";
    // HTTP/1.0 without keep-alive makes the server close the connection after the body, and that
    // is what ends readAll.
    writeAll(*c, "GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n");
    std::string r = readAll(*c);
    c->Close();
    // The headers end at the first blank line; the 4 skips its "\r\n\r\n".
    auto p = r.find("\r\n\r\n");
    return p == std::string::npos ? "" : r.substr(p + 4);
}

// The exact size rules out lost or extra data. After that every 997th byte is compared, about 4200
// of them; 997 shares no factor with 251 or 4096, so the samples fall on changing places in the
// pattern.
void expectBlob(const std::string& body) {
    ASSERT_EQ(body.size(), BlobSize);
    for (size_t i = 0; i < BlobSize; i += 997) ASSERT_EQ(static_cast<uint8_t>(body[i]), pattern(i)) << i;
}

// Serves the blob from inside the namespace. `dir` is declared before `child`, so the process
// object is destroyed before the directory it serves from. The constructor does not wait for the
// port to open, which is why clients go through dialRetry.
struct HttpServer {
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::Child> child;
    explicit HttpServer(const testsupport::NetNs& ns) {
        writeBlob(dir.path() / "blob");
        // Binding to "::" lets one server take both IPv6 and IPv4 connections, as the download
        // test needs.
        child = std::make_unique<testsupport::Child>(
            ns.wrap({"python3", "-m", "http.server", "--bind", "::", "--directory", dir.path().string(), "8080"}));
    }
};

}  // namespace

TEST(NetstackTun, TcpDownloadOverIPv4AndIPv6) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("python3");
    TunLab lab({"10.77.0.2", "fd77::2"});
    HttpServer srv(lab.ns);
    expectBlob(httpGet(*lab.net, "10.77.0.1:8080", "/blob"));
    expectBlob(httpGet(*lab.net, "[fd77::1]:8080", "/blob"));
    // The kernel saw our address as the source.
    auto c = dialRetry(*lab.net, "10.77.0.1:8080");
    ASSERT_TRUE(c);
    // rfind with position 0 is a prefix test. The port behind the colon is chosen by the stack, so
    // it is left out.
    EXPECT_EQ(c->LocalAddr().rfind("10.77.0.2:", 0), 0u) << c->LocalAddr();
}

TEST(NetstackTun, KernelCurlsLikeAPeerAndRefusalsAreErrors) {
    VARDA_REQUIRE_ROOT();
    TunLab lab({"10.77.0.2"});
    std::unique_ptr<Conn> c;
    // Nothing listens on port 9 in the namespace, so the kernel answers the SYN with a reset,
    // which must surface as a refusal and not as a timeout.
    auto st = lab.net->DialContext(Context::Background(), "tcp", "10.77.0.1:9", c);
    ASSERT_TRUE(st);
    EXPECT_NE(st->String().find("connection refused"), std::string::npos) << st->String();
    // No IPv6 address: an IPv6 dial never leaves with the unspecified source.
    st = lab.net->DialContext(Context::Background(), "tcp", "[fd77::1]:8080", c);
    ASSERT_TRUE(st);
    EXPECT_NE(st->String().find("no route"), std::string::npos) << st->String();
    std::unique_ptr<PingConn> pc;
    // Ping follows the same rule as TCP: without a local address of the remote's family the dial
    // itself fails.
    EXPECT_TRUE(lab.net->DialPingAddr(Addr{}, *Addr::Parse("fd77::1"), pc));
    // A deadline that passes during the handshake ends the dial (10.77.0.9 never answers).
    auto ctx = Context::WithDeadline(Context::Background(), Clock::now() + 300ms);
    auto t0 = Clock::now();
    st = lab.net->DialContext(ctx, "tcp", "10.77.0.9:80", c);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->timeout) << st->String();
    // The bound is far above the 300 ms deadline to allow for a slow machine, yet low enough to
    // show that the dial did not wait for TCP's own retries to run out.
    EXPECT_LT(Clock::now() - t0, 3s);
}

TEST(NetstackTun, PingBothFamiliesWithDeadlines) {
    VARDA_REQUIRE_ROOT();
    TunLab lab({"10.77.0.2", "fd77::2"});
    // Type 8 is the IPv4 echo request, answered by type 0; 128 is the IPv6 one, answered by 129.
    // Plain "ping" takes its family from the address.
    struct Case {
        const char* network;
        const char* host;
        uint8_t request;
    } cases[] = {{"ping4", "10.77.0.1", 8}, {"ping6", "fd77::1", 128}, {"ping", "10.77.0.1", 8}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.network);
        std::unique_ptr<Conn> c;
        ASSERT_FALSE(lab.net->DialContext(Context::Background(), k.network, k.host, c));
        auto* pc = dynamic_cast<PingConn*>(c.get());
        ASSERT_TRUE(pc);
        std::vector<uint8_t> msg = {k.request, 0, 0, 0, 0x12, 0x34, 0, 1, 'h', 'i'};
        size_t n = 0;
        ASSERT_FALSE(pc->Write(msg, n));
        pc->SetReadDeadline(Clock::now() + 3s);
        std::vector<uint8_t> buf(1500);
        Addr from;
        ASSERT_FALSE(pc->ReadFrom(buf, n, from));
        // ReadFrom delivers the ICMP message without the IP header, so the length equals the
        // request's 10 bytes, the type is at index 0 and the payload begins at index 8.
        ASSERT_EQ(n, msg.size());
        EXPECT_EQ(buf[0], k.request == 8 ? 0 : 129);
        EXPECT_EQ(from.String(), k.host);
        EXPECT_EQ(buf[8], 'h');
    }
    std::unique_ptr<PingConn> pc;
    ASSERT_FALSE(lab.net->DialPingAddr(Addr{}, *Addr::Parse("10.77.0.9"), pc));
    // With no local address given, the family comes from the remote one and the local address is
    // shown as unspecified.
    EXPECT_EQ(pc->LocalPingAddr().Network(), "ping4");
    EXPECT_EQ(pc->LocalAddr(), "0.0.0.0");
    std::vector<uint8_t> msg = {8, 0, 0, 0, 0, 1, 0, 1};
    size_t n = 0;
    ASSERT_FALSE(pc->Write(msg, n));
    std::vector<uint8_t> buf(1500);
    pc->SetReadDeadline(Clock::now() + 1s);
    auto t0 = Clock::now();
    auto st = pc->Read(buf, n);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->timeout);
    // The clock is read after the deadline was set, so slightly less than 1 s may remain; 900 ms
    // leaves room for that.
    EXPECT_GE(Clock::now() - t0, 900ms);
    // A deadline in the past fires at once; the zero time clears it again.
    pc->SetReadDeadline(Clock::now() - 1s);
    // The buffer and connection are still usable after a timeout. Clearing the deadline next
    // matters: otherwise the Read below would fail at once and miss its 250 ms lower bound.
    EXPECT_TRUE(pc->Read(buf, n));
    pc->SetReadDeadline(TimePoint{});
    std::thread closer([&] {
        std::this_thread::sleep_for(300ms);
        pc->Close();
    });
    t0 = Clock::now();
    EXPECT_TRUE(pc->Read(buf, n));  // woken by Close, not by a stale deadline
    EXPECT_GE(Clock::now() - t0, 250ms);
    closer.join();
    // Write deadlines are not supported, and the call says so with an error instead of ignoring
    // the request.
    EXPECT_EQ(pc->SetWriteDeadline(Clock::now())->String(), "not implemented");
    size_t m = 0;
    std::unique_ptr<PingConn> p4;
    ASSERT_FALSE(lab.net->DialPingAddr(Addr{}, *Addr::Parse("10.77.0.1"), p4));
    // The socket's family is fixed by the dial, so an IPv6 destination on an IPv4 ping connection
    // is an error.
    EXPECT_EQ(p4->WriteTo(msg, *Addr::Parse("fd77::1"), m)->String(), "ping write: mismatched protocols");
    std::unique_ptr<PingConn> p6;
    ASSERT_FALSE(lab.net->DialPingAddr(Addr{}, *Addr::Parse("fd77::1"), p6));
    EXPECT_EQ(p6->LocalAddr(), "::");
    EXPECT_EQ(p6->LocalPingAddr().Network(), "ping6");
}

namespace {

struct Responder {
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::Child> child;
    std::filesystem::path log;
    // Starts the scripted server on the given addresses and polls its log for "ready", for about 5
    // s at most. It does not fail by itself when that never appears, so a test should check the
    // log before relying on answers.
    Responder(const testsupport::NetNs& ns, const std::vector<std::string>& addrs) {
        log = dir.path() / "dns.log";
        std::vector<std::string> argv = {
            "python3", (testsupport::source_dir() / "kovex/tun/netstack/tests/dns_responder.py").string(),
            log.string()};
        argv.insert(argv.end(), addrs.begin(), addrs.end());
        child = std::make_unique<testsupport::Child>(ns.wrap(argv));
        for (int i = 0; i < 100 && Log().find("ready") == std::string::npos; i++) std::this_thread::sleep_for(50ms);
    }
    // Gives an empty string while the file does not exist yet, so the constructor can poll before
    // the script has created it.
    std::string Log() const { return std::filesystem::exists(log) ? testsupport::read_file(log) : ""; }
    // Returns the log lines for one query name, in the order they were logged. The spaces around
    // the name make it match a whole field, so "web.lab" does not find "myweb.lab"; the case must
    // match too.
    std::vector<std::string> Lines(const std::string& qname) const {
        std::vector<std::string> out;
        std::istringstream in(Log());
        for (std::string l; std::getline(in, l);)
            if (l.find(" " + qname + " ") != std::string::npos) out.push_back(l);
        return out;
    }
};

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

}  // namespace

TEST(NetstackTun, NameResolutionThroughTheTunnel) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("python3");
    // The device asks the same two addresses the responder serves, in this order, which the checks
    // on the log below depend on.
    TunLab lab({"10.77.0.2"}, {"10.77.0.1", "10.77.0.4"});
    Responder dns(lab.ns, {"10.77.0.1", "10.77.0.4"});
    ASSERT_NE(dns.Log().find("ready"), std::string::npos);
    auto ctx = Context::Background();
    // An empty `want` means the lookup must fail. notFound separates a name that has no address or
    // is malformed from a server fault such as the lame referral. IP literals come back as
    // addresses, even an IPv6 one on this IPv4-only device, with the zone "%en0" dropped.
    struct Case {
        std::string host;
        std::string want;     // joined addresses, or empty when an error is expected
        std::string errText;  // expected error text (suffix)
        bool notFound;
    } cases[] = {
        {"web.lab", "10.77.0.1", "", false},
        {"web.lab.", "10.77.0.1", "", false},  // already rooted: no second dot
        {"WEB.Lab", "10.77.0.1", "", false},
        {"tc.lab", "10.77.0.1", "", false},
        {"wrongid.lab", "10.77.0.1", "", false},
        {"cname.lab", "10.77.0.1", "", false},
        {"nx.lab", "", "no such host", true},
        {"empty.lab", "", "no such host", true},
        {"lame.lab", "", "lame referral", false},
        {"192.0.2.7", "192.0.2.7", "", false},
        {"2001:db8::1%en0", "2001:db8::1", "", false},
        {"", "", "no such host", true},
        {"bad-.lab", "", "no such host", true},
        {"123.45", "", "no such host", true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.host);
        std::vector<std::string> out;
        auto st = lab.net->LookupContextHost(ctx, k.host, out);
        if (k.want.empty()) {
            ASSERT_TRUE(st);
            EXPECT_EQ(st->message, k.errText);
            EXPECT_EQ(st->notFound, k.notFound);
        } else {
            ASSERT_FALSE(st) << st->String();
            EXPECT_EQ(join(out), k.want);
        }
    }
    // Truncated over UDP: the same identifier is asked again over TCP.
    auto tc = dns.Lines("tc.lab");
    // Exactly two queries: UDP first, then TCP. The last field of each log line is the identifier,
    // compared as the text behind the final space.
    ASSERT_EQ(tc.size(), 2u) << dns.Log();
    EXPECT_EQ(tc[0].substr(0, 4), "udp ");
    EXPECT_EQ(tc[1].substr(0, 4), "tcp ");
    EXPECT_EQ(tc[0].substr(tc[0].rfind(' ')), tc[1].substr(tc[1].rfind(' ')));
    // A name error ends the search at the first server.
    auto nx = dns.Lines("nx.lab");
    // One line means that the second server was never asked: its answer could not change a
    // definite "no such name".
    ASSERT_EQ(nx.size(), 1u);
    EXPECT_NE(nx[0].find("10.77.0.1"), std::string::npos);
    // Server failure: both servers, two passes, marked temporary.
    std::vector<std::string> out;
    auto st = lab.net->LookupContextHost(ctx, "fail.lab", out);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->message, "server misbehaving");
    EXPECT_TRUE(st->temporary);
    auto fail = dns.Lines("fail.lab");
    // Two servers times two passes make four queries. Index 1 is the second server and index 2 the
    // first again, so a pass goes through all servers before any of them is asked twice.
    ASSERT_EQ(fail.size(), 4u);
    EXPECT_NE(fail[1].find("10.77.0.4"), std::string::npos);
    EXPECT_NE(fail[2].find("10.77.0.1"), std::string::npos);
    // Dialing by name goes through the lookup.
    HttpServer srv(lab.ns);
    auto c = dialRetry(*lab.net, "web.lab:8080");
    ASSERT_TRUE(c);
    // The connection reports the address the name resolved to, not the name that was dialed.
    EXPECT_EQ(c->RemoteAddr(), "10.77.0.1:8080");
    std::unique_ptr<Conn> d;
    st = lab.net->DialContext(ctx, "tcp", "nx.lab:8080", d);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->op, "dial");
    // The failed lookup is wrapped in a dial error, so the flag may be on the outer error or on
    // its root.
    EXPECT_TRUE(st->Root().notFound || st->notFound);
}

TEST(NetstackTun, IPv6InterfaceAsksAAAA) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("python3");
    // With only an IPv6 address on the device, lookups must ask for IPv6 addresses, and the DNS
    // server itself is reached over IPv6.
    TunLab lab({"fd77::2"}, {"fd77::1"});
    Responder dns(lab.ns, {"fd77::1"});
    std::vector<std::string> out;
    ASSERT_FALSE(lab.net->LookupContextHost(Context::Background(), "web.lab", out));
    EXPECT_EQ(join(out), "fd77::1");
    // 28 is the DNS type number of AAAA. at() throws if no query was logged, so an empty log fails
    // the test.
    EXPECT_NE(dns.Lines("web.lab").at(0).find(" 28 "), std::string::npos);
    HttpServer srv(lab.ns);
    expectBlob(httpGet(*lab.net, "web.lab:8080", "/blob"));
    std::unique_ptr<Conn> c;
    // The lookup yields only fd77::1, which tcp4 rules out, so no address is left to dial.
    auto st = lab.net->DialContext(Context::Background(), "tcp4", "web.lab:8080", c);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Root().message, "no suitable address found");
}

TEST(NetstackTun, DnsmasqAnswersInsideTheTunnel) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("dnsmasq");
    TunLab lab({"10.77.0.2"}, {"10.77.0.1"});
    // --address answers for dm.lab and every name below it, so host.dm.lab resolves without a
    // record of its own. --no-resolv and --no-hosts keep the machine's own DNS settings and hosts
    // file out of the result.
    testsupport::Child dm(
        lab.ns.wrap({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                     "--listen-address=10.77.0.1", "--address=/dm.lab/10.77.0.1", "--user=root", "--pid-file="}));
    // Waits up to about 5 s for the UDP socket on port 53, since a query sent before dnsmasq has
    // bound it would go unanswered.
    lab.ns.sh("for i in $(seq 50); do ss -lun | grep -q '10.77.0.1:53 ' && exit 0; sleep 0.1; done; exit 1");
    std::vector<std::string> out;
    Status st;
    // Retries while the server settles. `st` is declared outside the loop so that the last error
    // is still there for the assertion to print.
    for (int i = 0; i < 50; i++) {
        st = lab.net->LookupContextHost(Context::Background(), "host.dm.lab", out);
        if (!st) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(st) << st->String();
    EXPECT_EQ(join(out), "10.77.0.1");
}
