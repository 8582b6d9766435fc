// Routing policy: names, classes and address tests; route() with stubbed
// and real look-ups (dnsmasq, a silent DNS socket); candidate lists; the
// failover of dialPolicy through microsocks engines.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "address_list.h"
#include "data_path_harness.h"
#include "dns_lookup.h"
#include "net_bind.h"
#include "routing.h"
#include "ru_ip.h"
#include "settings.h"

namespace vc {
namespace {

using namespace dptest;
using common::IpAddress;

// The ranges must be filled first, because the set is built from them; a test that changes
// r.ranges later has to build the set again.
void prepare(router& r) {
    r.ranges = parseAddressList(embeddedAddressList());
    r.ruSet = std::make_shared<const RuAddressSet>(r.ranges);
}

TEST(Routing, NamesAndClasses) {
    // Service names match at label boundaries only: x.Assistant.Test belongs to chat, but
    // notchat.test does not, and messenger.test.evil fails because the known name is not at its
    // end. Letter case and a final dot make no difference.
    struct Case {
        const char* host;
        const char* cls;
    } cases[] = {
        {"api.messenger.test", "telegram"}, {"MSG.test.", "telegram"},
        {"messenger.test", "telegram"},     {"chat.test", "chat"},
        {"x.Assistant.Test", "chat"},       {"notchat.test", "proxy"},
        {"messenger.test.evil", "proxy"},   {"example.com", "proxy"},
    };
    for (const auto& c : cases) EXPECT_EQ(serviceClass(c.host), c.cls) << c.host;
    EXPECT_EQ(normalizeHost("Example.RU."), "example.ru");
    // Only one final dot is removed, so two dots leave one behind.
    EXPECT_EQ(normalizeHost("a.b.."), "a.b.");
    EXPECT_TRUE(chromeYandexHost("Static.Vendor.Test."));
    EXPECT_FALSE(chromeYandexHost("xvendor.test"));
    // Class 1 depends on the first health flag: with only the second one set it scores 0, where
    // classes 0 and 2 score 1. With both set class 1 scores 2.
    EXPECT_EQ(classScore(0, {false, false, 0}), 0);
    EXPECT_EQ(classScore(0, {false, true, 0}), 1);
    EXPECT_EQ(classScore(1, {false, true, 0}), 0);
    EXPECT_EQ(classScore(2, {false, true, 0}), 1);
    EXPECT_EQ(classScore(1, {true, true, 0}), 2);
}

TEST(Routing, RouteTable) {
    router r;
    prepare(r);
    Loop loop;
    std::vector<std::string> looked;
    std::mutex mu;
    // Stands in for DNS and records each name it is asked for, so the table can also check whether
    // route() made a look-up at all. A name without an entry, such as failed.test, yields an empty
    // list, as a failed look-up does. The coroutine takes host by value, so its frame owns the
    // string.
    LookupFn fake = [&](const router&, std::string host, Clock::time_point) -> asio::awaitable<std::vector<IpAddress>> {
        {
            std::lock_guard lock(mu);
            looked.push_back(host);
        }
        std::vector<IpAddress> out;
        if (host == "private.test") out.push_back(*IpAddress::parse("192.168.1.10"));
        if (host == "foreign.test") out.push_back(*IpAddress::parse("203.0.113.5"));
        // The first address is foreign and only the second is in the Russian ranges. The expected
        // result is direct, so route() must look past the first address.
        if (host == "ru-host.test") {
            out.push_back(*IpAddress::parse("203.0.113.5"));
            out.push_back(*IpAddress::parse("2.56.24.7"));
        }
        if (host == "mapped.test") out.push_back(*IpAddress::parse("::ffff:10.0.0.1"));
        if (host == "ru6.test") out.push_back(*IpAddress::parse("2a0f:ff80::1"));
        co_return out;
    };
    struct Case {
        const char* host;
        const char* want;
        bool lookup;
    } cases[] = {
        {"Shop.Example.RU.", "direct", false},
        {"site.su", "direct", false},
        {"xn--p1ai", "direct", false},
        {"магазин.рф", "direct", false},
        {"shop.XN--P1AI", "direct", false},
        {"printer.local", "direct", false},
        {"localhost", "direct", false},
        {"router.lan", "direct", false},
        {"nas.home.arpa", "direct", false},
        {"example.ru.com", "proxy", true},
        {"10.1.2.3", "direct", false},
        {"192.168.0.1", "direct", false},
        {"172.31.255.255", "direct", false},
        {"172.32.0.1", "proxy", false},
        {"169.254.3.4", "direct", false},
        {"127.0.0.1", "direct", false},
        {"::1", "direct", false},
        {"fe80::1%eth0", "direct", false},
        {"fd00::5", "direct", false},
        {"::ffff:10.0.0.1", "direct", false},
        {"8.8.8.8", "proxy", false},
        {"2.56.24.1", "direct", false},
        {"217.199.254.7", "direct", false},
        {"2001:640::1", "direct", false},
        {"2a0f:ff80::1", "direct", false},
        {"2001:db8::1", "proxy", false},
        {"api.messenger.test", "telegram", false},
        {"CHAT.test.", "chat", false},
        {"private.test", "direct", true},
        {"foreign.test", "proxy", true},
        {"ru-host.test", "direct", true},
        {"mapped.test", "direct", true},
        {"ru6.test", "direct", true},
        {"failed.test", "proxy", true},
    };
    for (const auto& c : cases) {
        // Without this a name recorded for an earlier row would count as a look-up of the current
        // one.
        looked.clear();
        std::string got = loop.sync(route(r, c.host, std::nullopt, fake));
        EXPECT_EQ(got, c.want) << c.host;
        EXPECT_EQ(!looked.empty(), c.lookup) << c.host;
        if (c.lookup && !looked.empty()) {
            EXPECT_EQ(looked[0], normalizeHost(c.host));
        }
    }
}

TEST(Routing, RuIpWithoutPreparedSetScansTheList) {
    router r;
    r.ranges = parseAddressList(embeddedAddressList());
    EXPECT_TRUE(ruIP(r, *IpAddress::parse("2.56.24.1")));
    EXPECT_TRUE(ruIP(r, *IpAddress::parse("::ffff:2.56.24.1")));
    EXPECT_FALSE(ruIP(r, *IpAddress::parse("8.8.8.8")));
    EXPECT_TRUE(ruIP(r, *IpAddress::parse("10.0.0.1")));
}

TEST(Routing, SilentResolverCountsAsProxyAfterTheCap) {
    // A DNS socket that never answers.
    asio::io_context io;
    // The socket is bound but never read. Queries wait in its buffer, whereas a closed port would
    // send back an ICMP error and could end the look-up early.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto ep = silent.local_endpoint();
    router r;
    prepare(r);
    Loop loop;
    // The endpoint is captured by value, and the deadline that route() hands over is passed on
    // unchanged, so the cap under test is the one route() sets.
    LookupFn viaSilent = [ep](const router&, std::string host, Clock::time_point dl) {
        return lookupAt(ep, std::move(host), dl);
    };
    auto start = Clock::now();
    EXPECT_EQ(loop.sync(route(r, "slow.test", std::nullopt, viaSilent)), "proxy");
    auto took = Clock::now() - start;
    // The lower bound shows that route() really waited for the resolver and did not take a quick
    // failure for an answer.
    EXPECT_GE(took, 1100ms);
    EXPECT_LT(took, 5s);  // the cap ended it, not a resolver time-out
}

// Runs a dnsmasq that knows only the names given with --address: --no-resolv leaves it without
// upstream servers and --no-hosts keeps the machine's hosts file out. The constructor returns once
// private.test resolves, the process ends or 20 seconds pass. It reports no failure itself, so the
// test has to check its first answer.
class Dnsmasq {
public:
    Dnsmasq() : port(testsupport::free_port(true)) {
        child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
            "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
            "--port=" + std::to_string(port), "--address=/private.test/192.168.1.10",
            "--address=/foreign.test/203.0.113.5", "--address=/v6.test/2001:db8::7",
            "--pid-file=", "--user=" + std::string(testsupport::is_root() ? "root" : "")});
        // Ready once it answers; a fixed pause was too short on a loaded machine.
        asio::ip::udp::endpoint ep(asio::ip::address_v4::loopback(), port);
        Loop loop;
        // Each attempt has its own 200 ms deadline, so one lost query does not use up the whole
        // waiting time. The loop also stops when the process has exited, since no answer can come
        // then.
        for (auto end = Clock::now() + 20s; Clock::now() < end && child_->running();) {
            if (!loop.sync(lookupAt(ep, "private.test", Clock::now() + 200ms)).empty()) break;
        }
    }
    uint16_t port;

private:
    std::unique_ptr<testsupport::Child> child_;
};

TEST(Routing, DnsmasqAnswersDecideTheRoute) {
    VARDA_REQUIRE_PROGRAM("dnsmasq");
    Dnsmasq dns;
    asio::ip::udp::endpoint ep(asio::ip::address_v4::loopback(), dns.port);
    Loop loop;
    auto got = loop.sync(lookupAt(ep, "private.test", Clock::now() + 2s));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].toString(), "192.168.1.10");
    // Only an IPv6 address is configured for this name, so a result shows that lookupAt asks for
    // AAAA records too.
    auto v6 = loop.sync(lookupAt(ep, "v6.test", Clock::now() + 2s));
    ASSERT_FALSE(v6.empty());
    EXPECT_EQ(v6.back().toString(), "2001:db8::7");
    // A name the server cannot answer gives an empty list, not an exception.
    EXPECT_TRUE(loop.sync(lookupAt(ep, "nothing-here.test", Clock::now() + 2s)).empty());

    router r;
    prepare(r);
    LookupFn viaDnsmasq = [ep](const router&, std::string host, Clock::time_point dl) {
        return lookupAt(ep, std::move(host), dl);
    };
    EXPECT_EQ(loop.sync(route(r, "Private.Test.", std::nullopt, viaDnsmasq)), "direct");
    EXPECT_EQ(loop.sync(route(r, "foreign.test", std::nullopt, viaDnsmasq)), "proxy");
}

TEST(Routing, DnsMessages) {
    std::string q;
    ASSERT_TRUE(dns::buildQuery(0x1234, "a.example.", 1, q));
    // The query starts with its id in network byte order, so 0x1234 becomes the bytes 12 34.
    EXPECT_EQ(q.substr(0, 2), "\x12\x34");
    // A DNS label holds at most 63 bytes, so 64 are refused. Empty labels and an empty name are
    // refused as well, while the single final dot above is accepted.
    EXPECT_FALSE(dns::buildQuery(1, std::string(64, 'a') + ".test", 1, q));
    EXPECT_FALSE(dns::buildQuery(1, "a..b", 1, q));
    EXPECT_FALSE(dns::buildQuery(1, "", 1, q));
    std::vector<IpAddress> out;
    bool tc = false;
    // One byte is shorter than the 12-byte DNS header.
    EXPECT_FALSE(dns::parseResponse("\x12", 0x1234, out, tc));
    // A response (QR) with a pointer loop in the answer name is refused, not followed.
    std::string bad("\x12\x34\x81\x80\x00\x00\x00\x01\x00\x00\x00\x00\xC0\x0C", 14);
    // The header announces no question and one answer, so the answer name starts at offset 12. Its
    // bytes C0 0C are a pointer to offset 12, that is, to itself. The explicit length of 14 is
    // needed because the message contains zero bytes.
    EXPECT_FALSE(dns::parseResponse(bad, 0x1234, out, tc));
}

// Candidate lists: the cases of the policy.
struct CandidateCase {
    const char* name;
    int cls;
    const char* label;
    const char* port;
    const char* selected;
    // False stands for the time before the first probe cycle, when health results do not filter
    // the list yet.
    bool ready;
    const char* manual;
    const char* server;
    std::vector<std::string> want;
};

// Reduces profiles to their ids, in order, because the tests compare the sequence as well as the
// members.
std::vector<std::string> ids(const std::vector<profile>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.ID);
    return out;
}

TEST(Routing, CandidateLists) {
    // The port matters only for the naive profile n. Before the first cycle, 443 keeps it in its
    // place and 8443 moves it to the end, giving a, c, k, n. Once ready, even a selected n comes
    // after a on 8443, but leads on 443.
    const CandidateCase cases[] = {
        {"before the first cycle every profile in order", 0, "", "443", "", false, "", "", {"a", "n", "c", "k"}},
        {"before the first cycle naive last off 80/443", 0, "", "8443", "", false, "", "", {"a", "c", "k", "n"}},
        {"selected first", 0, "", "443", "c", false, "", "", {"c", "a", "n", "k"}},
        {"ready: score at least 1", 0, "", "443", "", true, "", "", {"a", "n"}},
        {"ready: messenger needs the messenger probe", 1, "", "443", "", true, "", "", {"a"}},
        {"ready: chat", 2, "", "443", "", true, "", "", {"a", "n"}},
        {"ready: selected naive moves behind on 8443", 0, "", "8443", "n", true, "", "", {"a", "n"}},
        {"ready: selected naive first on 443", 0, "", "443", "n", true, "", "", {"n", "a"}},
        {"manual only, even when failing, no reordering", 0, "", "8443", "", true, "c", "", {"c"}},
        {"label any", 0, "any", "443", "", true, "", "", {"a", "n"}},
        {"mac-claude before ready has none", 0, "mac-claude", "443", "", false, "", "", {}},
    };
    router r;
    r.profiles = {makeProfile("a", "xray", 23400), makeProfile("n", "naive", 23401), makeProfile("c", "socks", 23402),
                  makeProfile("k", "kovex", 23403)};
    // a passes both probes, n only the second and c neither, while k has no health entry. Once
    // ready, class 0 therefore keeps a and n, and class 1 keeps only a.
    r.health["a"] = {true, true, 1};
    r.health["n"] = {false, true, 1};
    r.health["c"] = {false, false, 1};
    // The router is shared by all rows, so each row sets both manual and server again.
    for (const auto& c : cases) {
        r.manual = c.manual;
        r.server = c.server;
        EXPECT_EQ(ids(candidates(r, c.cls, c.label, c.port, c.selected, c.ready)), c.want) << c.name;
    }

    // A server restriction: only that server's profiles; after the first
    // cycle the score-0 ones come last.
    r.manual = "";
    r.server = "srv.example";
    // n has no entry here and k belongs to another server, so both drop out. c has score 0 but
    // stays as the last choice, whereas the unrestricted list above leaves it out.
    r.servers = std::map<std::string, std::string>{{"a", "srv.example"}, {"c", "srv.example"}, {"k", "other"}};
    EXPECT_EQ(ids(candidates(r, 0, "", "443", "", true)), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(ids(candidates(r, 1, "", "443", "", true)), (std::vector<std::string>{"a", "c"}));
    // A server label picks the profiles of that server, whatever the restriction.
    r.server = "";
    EXPECT_EQ(ids(candidates(r, 0, "other", "443", "", false)), (std::vector<std::string>{"k"}));
    // mac-app: only app engines.
    r.appEngines = {{"c", "srv.example"}};
    EXPECT_EQ(ids(candidates(r, 0, "mac-app", "443", "", false)), (std::vector<std::string>{"c"}));

    // mac-claude: after the first cycle, with the pinned server as the
    // restriction, only that server's app engines.
    const std::string pinned(settings::pinnedServer);
    r.server = pinned;
    r.servers = std::map<std::string, std::string>{{"a", pinned}, {"c", pinned}, {"k", pinned}};
    // A profile needs both the pinned server in r.servers and an app engine on it. c has its app
    // engine elsewhere, n is missing from r.servers and k has no app engine, so only a is left.
    r.appEngines = {{"a", pinned}, {"c", "srv.example"}, {"n", pinned}};
    EXPECT_EQ(ids(candidates(r, 0, "mac-claude", "443", "", true)), (std::vector<std::string>{"a"}));
    // Before the first cycle the list is empty, even with the right restriction. The same holds
    // below when ready is true but no server is set.
    EXPECT_EQ(ids(candidates(r, 0, "mac-claude", "443", "", false)), (std::vector<std::string>{}));
    r.server = "";
    EXPECT_EQ(ids(candidates(r, 0, "mac-claude", "443", "", true)), (std::vector<std::string>{}));
}

TEST(Routing, DialPolicyFailsOverAndMovesTheSelectionOnlyWithServer) {
    VARDA_REQUIRE_PROGRAM("microsocks");
    Peer web(echo);
    Microsocks engine;
    // Nothing listens on this port, so the first candidate is refused at once and the policy moves
    // on to the next.
    uint16_t dead = testsupport::free_port();
    Loop loop;
    // Each round builds a new router, so the selection starts from down both times.
    for (bool withServer : {false, true}) {
        router r;
        prepare(r);
        r.profiles = {makeProfile("down", "socks", dead), makeProfile("up", "socks", engine.port)};
        r.ready = true;
        r.health["down"] = {true, true, 1};
        r.health["up"] = {true, true, 1};
        // The selected profile is tried first, which makes sure that the failing one comes before
        // up.
        r.selected[0] = "down";
        if (withServer) {
            r.server = "srv.example";
            r.servers = std::map<std::string, std::string>{{"down", "srv.example"}, {"up", "srv.example"}};
        }
        DialContext dc;
        dc.deadline = Clock::now() + 16s;
        // "any" never goes direct, so the loopback target goes through an engine.
        auto up = loop.sync(dialPolicy(r, "127.0.0.1:" + std::to_string(web.port), "any", dc));
        ASSERT_FALSE(up.error) << up.error.message();
        EXPECT_EQ(up.via, "up");
        EXPECT_TRUE(up.halfClose);
        // up carries the connection in both rounds, but only the round with a server restriction
        // records it as the new selection.
        EXPECT_EQ(r.selected[0], withServer ? "up" : "down");
        up.conn->close();
    }
}

// The selection moves by compare-and-set: when the monitor changed it while
// the candidates were tried, its choice stays.
TEST(Routing, SelectionChangedMeanwhileIsKept) {
    VARDA_REQUIRE_PROGRAM("microsocks");
    Peer web(echo);
    Microsocks engine;
    Loop loop;
    router r;
    prepare(r);
    // The first candidate's "engine" stands for the monitor: it changes the
    // choice while it is being tried, then fails the attempt.
    Peer meanwhile([&](int) {
        std::unique_lock lock(r.mu);
        r.selected[0] = "third";
    });
    // The third profile has no listener, but up comes before it and succeeds, so it is never
    // needed for the connection.
    r.profiles = {makeProfile("down", "socks", meanwhile.port), makeProfile("up", "socks", engine.port),
                  makeProfile("third", "socks", testsupport::free_port())};
    r.ready = true;
    for (const char* id : {"down", "up", "third"}) r.health[id] = {true, true, 1};
    r.selected[0] = "down";
    r.server = "srv.example";
    r.servers =
        std::map<std::string, std::string>{{"down", "srv.example"}, {"up", "srv.example"}, {"third", "srv.example"}};
    DialContext dc;
    dc.deadline = Clock::now() + 16s;
    auto up = loop.sync(dialPolicy(r, "127.0.0.1:" + std::to_string(web.port), "any", dc));
    ASSERT_FALSE(up.error) << up.error.message();
    EXPECT_EQ(up.via, "up");
    // One accepted connection proves that the handler ran and that the selection did change during
    // the dial.
    EXPECT_EQ(meanwhile.accepted.load(), 1);
    // The dial began with down selected and would move the choice to up, but it finds third there
    // and leaves it alone.
    EXPECT_EQ(r.selected[0], "third");
    up.conn->close();
}

TEST(Routing, DirectUnlessLabelledOrVpnOnly) {
    VARDA_REQUIRE_PROGRAM("microsocks");
    Peer web(echo);
    Microsocks engine;
    Loop loop;
    router r;
    prepare(r);
    r.profiles = {makeProfile("p", "socks", engine.port)};
    const std::string target = "127.0.0.1:" + std::to_string(web.port);
    DialContext dc;
    dc.deadline = Clock::now() + 16s;
    // Without a label a loopback target goes direct, which shows as an empty via.
    auto d = loop.sync(dialPolicy(r, target, "", dc));
    ASSERT_FALSE(d.error);
    EXPECT_EQ(d.via, "");
    d.conn->close();
    auto any = loop.sync(dialPolicy(r, target, "any", dc));
    ASSERT_FALSE(any.error);
    EXPECT_EQ(any.via, "p");
    any.conn->close();
    // vpnOnly takes away the direct path even for a loopback target, so the same call as the first
    // one now goes through the engine.
    r.vpnOnly = true;
    auto vpn = loop.sync(dialPolicy(r, target, "", dc));
    ASSERT_FALSE(vpn.error);
    EXPECT_EQ(vpn.via, "p");
    vpn.conn->close();
}

// Direct sockets are pinned to the underlay interface; a pin that cannot be
// set fails the connect instead of leaving the socket unpinned.
TEST(Routing, DirectSocketsBoundToTheUnderlay) {
    VARDA_REQUIRE_ROOT();
    Peer web(echo);
    Loop loop;
    router r;
    prepare(r);
    const std::string target = "127.0.0.1:" + std::to_string(web.port);
    DialContext dc;
    dc.deadline = Clock::now() + 16s;
    r.ifindex = interfaceIndex("lo");
    ASSERT_NE(r.ifindex, 0u);
    auto lo = loop.sync(direct(r, target, dc));
    ASSERT_FALSE(lo.error) << lo.error.message();
    int bound = 0;
    socklen_t len = sizeof bound;
    ASSERT_EQ(::getsockopt(lo.conn->socket().native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
    EXPECT_EQ(static_cast<unsigned>(bound), r.ifindex);
    lo.conn->close();
    r.ifindex = 0x7FFFFFF0;  // no such interface
    auto none = loop.sync(direct(r, target, dc));
    EXPECT_TRUE(none.error);
    // The count may lag behind the connect, so it is polled. The one connection belongs to the
    // dial through lo; the one with the impossible index must not add another.
    EXPECT_TRUE(eventually([&] { return web.accepted.load() == 1; }));
}

TEST(Routing, NoCandidateAndUndialableNames) {
    Loop loop;
    router r;
    prepare(r);
    // The only profile points to a port without a listener, so the candidate list is used up and
    // the dial ends with no_upstream.
    r.profiles = {makeProfile("p", "socks", testsupport::free_port())};
    DialContext dc;
    dc.deadline = Clock::now() + 16s;
    auto none = loop.sync(dialPolicy(r, "foreign.example:443", "any", dc));
    EXPECT_EQ(none.error, make_error_code(RouteErrc::no_upstream));
    EXPECT_EQ(none.error.message(), "no reachable upstream");
    // A name with a NUL would read as Russian and resolve as something else.
    auto nul = loop.sync(dialPolicy(r, std::string("x.example\0.ru:80", 15), "", dc));
    EXPECT_EQ(nul.error, make_error_code(EngineErrc::bad_target));
    // A space in the host name is refused as a bad target before the .ru suffix can make it
    // direct.
    auto blank = loop.sync(dialPolicy(r, "x .ru:80", "", dc));
    EXPECT_EQ(blank.error, make_error_code(EngineErrc::bad_target));
    // With this rule on, a host of that group under the mac-app label fails with its own message
    // and does not fall back to profile p or to a direct connection.
    r.yandexRule = true;
    auto y = loop.sync(dialPolicy(r, "www.vendor.test:443", "mac-app", dc));
    EXPECT_EQ(y.error.message(), "Yandex VPN profile unavailable");
}

}  // namespace
}  // namespace vc
