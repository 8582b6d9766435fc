#include "keelway/dns/net/bootstrapper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/dnsstamp/dns_stamp.h"
#include "keelway/dns/net/resolver.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/tests/support/socket_peers.h"
#include "keelway/dns/tests/support/upstream_doubles.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

// The bootstrap server script of the test support, on a free port.
class ScriptedDns {
public:
    explicit ScriptedDns(const std::string& json) : port_(test::free_dns_port()) {
        const auto script = testsupport::source_dir() / "keelway/dns/tests/support/scripted_dns.py";
        child_ = std::make_unique<testsupport::Child>(
            std::vector<std::string>{"python3", script.string(), std::to_string(port_), json});
        ready_ = testsupport::wait_until([&] { return child_->out().find("ready") != std::string::npos; });
    }
    bool ready() const { return ready_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The queries it received, "Q <type> <name>".
    std::vector<std::string> queries() const {
        std::vector<std::string> out;
        std::istringstream lines{child_->out()};
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("Q ")) {
                out.push_back(line);
            }
        }
        return out;
    }
    size_t count(const std::string& query) const {
        auto q = queries();
        return static_cast<size_t>(std::count(q.begin(), q.end(), query));
    }

private:
    uint16_t port_;
    bool ready_ = false;
    std::unique_ptr<testsupport::Child> child_;
};

// A file that, once it exists, lets gated scripted servers answer.
class Gate {
public:
    Gate() : dir_("keelway-gate") {}
    std::string path() const { return (dir_ / "open").string(); }
    void open() const { testsupport::write_file(dir_ / "open", "1"); }

private:
    testsupport::TempDir dir_;
};

std::atomic<int64_t> g_clock_offset_us{0};
EventLoop::TimePoint shifted_clock() {
    return std::chrono::steady_clock::now() + Micros{g_clock_offset_us.load()};
}

std::set<std::string> texts(const std::vector<SocketAddress>& addresses) {
    std::set<std::string> out;
    for (const SocketAddress& a : addresses) {
        out.insert(a.str());
    }
    return out;
}

class Bootstrap : public test::LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        if (!testsupport::have_program("python3")) {
            GTEST_SKIP() << "needs python3";
        }
        EventLoop::set_clock(&shifted_clock);
        factory_ = std::make_unique<SocketFactory>(SocketFactory::Parameters{.loop = loop()});
        config_.emplace(UpstreamFactoryConfig{.loop = loop(), .socket_factory = factory_.get(), .timeout = 1000ms});
    }
    void TearDown() override {
        on_loop([this] { bootstrapper_.reset(); });
        LoopTest::TearDown();
        EventLoop::set_clock(nullptr);
        g_clock_offset_us = 0;
        Logger::set_callback({});
    }

    Bootstrapper& make(const std::string& name, std::vector<std::string> servers,
                       std::vector<SocketAddress> fixed = {}) {
        servers_ = std::move(servers);
        on_loop([&] {
            bootstrapper_ = std::make_unique<Bootstrapper>(Bootstrapper::Params{
                .address_string = name,
                .default_port = 853,
                .bootstrap = &servers_,
                .timeout = 1000ms,
                .upstream_config = &*config_,
                .fixed_addresses = std::move(fixed),
            });
        });
        return *bootstrapper_;
    }

    // Starts a get on the loop; the result is filled once it ends.
    std::shared_ptr<std::optional<Bootstrapper::ResolveResult>> start_get() {
        auto out = std::make_shared<std::optional<Bootstrapper::ResolveResult>>();
        on_loop([this, out] { coro::detach(get_into(bootstrapper_.get(), out)); });
        return out;
    }
    static coro::Task<void> get_into(Bootstrapper* b, std::shared_ptr<std::optional<Bootstrapper::ResolveResult>> out) {
        Bootstrapper::ResolveResult r = co_await b->get();
        out->emplace(std::move(r));
    }
    bool ended(const std::shared_ptr<std::optional<Bootstrapper::ResolveResult>>& r) {
        return testsupport::wait_until([&] { return on_loop([r] { return r->has_value(); }); }, 20s, 5ms);
    }
    Resolver::Result resolve(Resolver& resolver, const std::string& host, int port) {
        return run(resolve_task(&resolver, host, port));
    }
    static coro::Task<Resolver::Result> resolve_task(Resolver* resolver, std::string host, int port) {
        auto task = resolver->resolve(host, port, 1000ms);
        co_return co_await task;
    }
    std::unique_ptr<Resolver> make_resolver(const std::string& address) {
        UpstreamOptions options;
        options.address = address;
        return on_loop([&] { return std::make_unique<Resolver>(options, *config_); });
    }

    std::unique_ptr<SocketFactory> factory_;
    std::optional<UpstreamFactoryConfig> config_;
    std::vector<std::string> servers_;
    std::unique_ptr<Bootstrapper> bootstrapper_;
};

TEST_F(Bootstrap, ResolverLiteralIsReturnedWithoutQuery) {
    test::UdpPeer server;
    auto resolver = make_resolver(server.address().str());
    ASSERT_EQ(resolver->init(), nullptr);
    for (const char* literal : {"192.0.2.7", "2001:db8::7"}) {
        Resolver::Result r = resolve(*resolver, literal, 853);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(r->size(), 1U);
        EXPECT_EQ(r->front(), SocketAddress(literal, 853));
    }
    EXPECT_EQ(server.receive(100ms), std::nullopt);
    on_loop([&] { resolver.reset(); });
}

TEST_F(Bootstrap, ResolverCollectsAAndAaaaFromUnboundAndDnsmasq) {
    test::Unbound unbound{{{"dot.test", "192.0.2.1"}, {"dot.test", "2001:db8::1"}}};
    ASSERT_TRUE(unbound.ready()) << unbound.log();
    test::Dnsmasq dnsmasq{{{"dot.test", "192.0.2.2"}, {"dot.test", "2001:db8::2"}}};
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.log();
    struct Case {
        uint16_t port;
        std::set<std::string> expected;
    };
    for (const Case& c : {Case{unbound.port(), {"192.0.2.1:853", "[2001:db8::1]:853"}},
                          Case{dnsmasq.port(), {"192.0.2.2:853", "[2001:db8::2]:853"}}}) {
        auto resolver = make_resolver("127.0.0.1:" + std::to_string(c.port));
        ASSERT_EQ(resolver->init(), nullptr);
        Resolver::Result r = resolve(*resolver, "dot.test", 853);
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        EXPECT_EQ(texts(*r), c.expected);
        on_loop([&] { resolver.reset(); });
    }
}

TEST_F(Bootstrap, ResolverAnswersOfScriptedServers) {
    ScriptedDns dropping{R"({"a": ["192.0.2.5"], "aaaa": ["2001:db8::5"], "drop_aaaa": true})"};
    ScriptedDns cname{R"({"cname_only": true})"};
    ASSERT_TRUE(dropping.ready() && cname.ready());
    config_->timeout = 300ms;
    {
        auto resolver = make_resolver(dropping.address());
        Resolver::Result r = resolve(*resolver, "dot.test", 53);
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        EXPECT_EQ(texts(*r), std::set<std::string>{"192.0.2.5:53"});
        on_loop([&] { resolver.reset(); });
    }
    {
        auto resolver = make_resolver(cname.address());
        Resolver::Result r = resolve(*resolver, "dot.test", 53);
        ASSERT_TRUE(r.has_error());
        EXPECT_EQ(r.error()->code(), Resolver::RE_EMPTY_ADDRS);
        EXPECT_EQ(r.error()->message(), "Could not resolve dot.test");
        on_loop([&] { resolver.reset(); });
    }
}

TEST_F(Bootstrap, ResolverWithoutIpv6SendsOnlyA) {
    ScriptedDns server{R"({"a": ["192.0.2.5"], "aaaa": ["2001:db8::5"]})"};
    ASSERT_TRUE(server.ready());
    config_->ipv6_available = false;
    auto resolver = make_resolver(server.address());
    Resolver::Result r = resolve(*resolver, "dot.test", 53);
    ASSERT_TRUE(r.has_value()) << r.error()->str();
    EXPECT_EQ(texts(*r), std::set<std::string>{"192.0.2.5:53"});
    EXPECT_EQ(server.queries(), std::vector<std::string>{"Q 1 dot.test"});
    on_loop([&] { resolver.reset(); });
}

TEST_F(Bootstrap, ResolverAddressForms) {
    test::Dnsmasq dnsmasq{{{"dot.test", "192.0.2.2"}}};
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.log();
    const std::string server = "127.0.0.1:" + std::to_string(dnsmasq.port());
    ServerStamp with_address{
        .server_addr_str = server, .provider_name = "dns.example", .path = "/dns-query", .props = 0, .proto = DOH};
    ServerStamp without_address{.provider_name = "dns.example", .path = "/dns-query", .props = 0, .proto = DOH};
    {
        auto resolver = make_resolver(with_address.str());
        ASSERT_EQ(resolver->init(), nullptr);
        EXPECT_EQ(resolver->server_address(), server);
        Resolver::Result r = resolve(*resolver, "dot.test", 53);
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        EXPECT_EQ(texts(*r), std::set<std::string>{"192.0.2.2:53"});
        on_loop([&] { resolver.reset(); });
    }
    struct Case {
        std::string address;
        bool valid;
    };
    for (const Case& c :
         {Case{without_address.str(), false}, Case{"tcp://127.0.0.1:53", true}, Case{"tls://[::1]:853", true},
          Case{"https://127.0.0.1/dns-query", true}, Case{"system://", true}, Case{"dns.example", false},
          Case{"tcp://dns.example:53", false}, Case{"tls://dns.example", false},
          Case{"https://dns.example/dns-query", false}, Case{"h3://dns.example", false}, Case{"", false}}) {
        SCOPED_TRACE(c.address);
        auto resolver = make_resolver(c.address);
        Error<Resolver::ResolverError> error = resolver->init();
        if (c.valid) {
            EXPECT_EQ(error, nullptr);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), Resolver::RE_INVALID_ADDRESS);
            EXPECT_EQ(code_text(error->code()), "Invalid resolver address");
        }
        on_loop([&] { resolver.reset(); });
    }
}

TEST_F(Bootstrap, PasswordsNeverReachTheLog) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    Logger::set_default_level(LOG_LEVEL_TRACE);
    Logger::set_callback([lines, mutex](LogLevel, std::string_view line) {
        std::scoped_lock lock(*mutex);
        lines->emplace_back(line);
    });
    make("dot.test",
         {"tls://user:secret@dns.example", "https://user:secret@127.0.0.1:9/dns-query", "sdns://user:secret@broken"});
    on_loop([&] { return bootstrapper_->init() == nullptr; });
    Logger::set_callback({});
    Logger::set_default_level(LOG_LEVEL_INFO);
    std::scoped_lock lock(*mutex);
    bool masked = false;
    for (const std::string& line : *lines) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        masked = masked || line.find("***") != std::string::npos;
    }
    EXPECT_TRUE(masked);
}

TEST_F(Bootstrap, LocalNetworkAddresses) {
    struct Case {
        const char* address;
        bool local;
    };
    for (const Case& c :
         {Case{"10.1.2.3", true}, Case{"172.31.255.255", true}, Case{"192.168.0.1", true}, Case{"169.254.1.1", true},
          Case{"fd00::1", true}, Case{"fe80::1", true}, Case{"172.32.0.1", false}, Case{"11.0.0.1", false},
          Case{"::ffff:10.0.0.1", false}, Case{"127.0.0.1", false}, Case{"2001:db8::1", false}}) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_local_network_address(SocketAddress{c.address, 53}), c.local);
    }
    EXPECT_FALSE(is_local_network_address(SocketAddress{}));
}

TEST_F(Bootstrap, CallersShareOneResolutionAndLaterGetsAreReady) {
    Gate gate;
    ScriptedDns server{R"({"a": ["192.0.2.9"], "gate": ")" + gate.path() + R"("})"};
    ASSERT_TRUE(server.ready());
    make("dot.test", {server.address()});
    ASSERT_EQ(on_loop([&] { return bootstrapper_->init(); }), nullptr);
    auto first = start_get();
    std::this_thread::sleep_for(100ms);
    auto second = start_get();
    ASSERT_TRUE(testsupport::wait_until([&] { return server.queries().size() == 2; }));
    gate.open();
    ASSERT_TRUE(ended(first));
    ASSERT_TRUE(ended(second));
    for (const auto& r : {first, second}) {
        ASSERT_EQ((*r)->error, nullptr) << (*r)->error->str();
        EXPECT_EQ(texts((*r)->addresses), std::set<std::string>{"192.0.2.9:853"});
        EXPECT_EQ((*r)->server_name, "dot.test");
    }
    EXPECT_GE((*first)->time_elapsed, (*second)->time_elapsed);
    EXPECT_GT((*first)->time_elapsed, Micros::zero());
    EXPECT_EQ(server.count("Q 1 dot.test"), 1U);

    auto later = start_get();
    ASSERT_TRUE(ended(later));
    EXPECT_EQ((*later)->time_elapsed, Micros::zero());
    EXPECT_EQ(texts((*later)->addresses), std::set<std::string>{"192.0.2.9:853"});
    EXPECT_EQ(server.count("Q 1 dot.test"), 1U);

    // Forgetting every address resolves again.
    on_loop([&] { bootstrapper_->remove_resolved(SocketAddress{"192.0.2.9", 853}); });
    auto again = start_get();
    ASSERT_TRUE(ended(again));
    EXPECT_EQ(texts((*again)->addresses), std::set<std::string>{"192.0.2.9:853"});
    EXPECT_EQ(server.count("Q 1 dot.test"), 2U);
}

TEST_F(Bootstrap, CallerAfterTheWindowStartsASecondResolution) {
    Gate gate;
    ScriptedDns server{R"({"a": ["192.0.2.9"], "gate": ")" + gate.path() + R"("})"};
    ASSERT_TRUE(server.ready());
    make("dot.test", {server.address()});
    auto first = start_get();
    ASSERT_TRUE(testsupport::wait_until([&] { return server.count("Q 1 dot.test") == 1; }));
    g_clock_offset_us += 600000;
    auto second = start_get();
    ASSERT_TRUE(testsupport::wait_until([&] { return server.count("Q 1 dot.test") == 2; }));
    gate.open();
    ASSERT_TRUE(ended(first));
    ASSERT_TRUE(ended(second));
    EXPECT_EQ((*first)->error, nullptr);
    EXPECT_EQ((*second)->error, nullptr);
    EXPECT_GE((*first)->time_elapsed, Micros{600000});
}

TEST_F(Bootstrap, ManyConcurrentGetsMakeOneQueryPerType) {
    Gate gate;
    ScriptedDns server{R"({"a": ["192.0.2.9"], "aaaa": ["2001:db8::9"], "gate": ")" + gate.path() + R"("})"};
    ASSERT_TRUE(server.ready());
    make("dot.test", {server.address()});
    std::vector<std::shared_ptr<std::optional<Bootstrapper::ResolveResult>>> results;
    for (int i = 0; i < 1000; ++i) {
        results.push_back(start_get());
    }
    gate.open();
    for (const auto& r : results) {
        ASSERT_TRUE(ended(r));
        ASSERT_EQ((*r)->error, nullptr);
        EXPECT_EQ(texts((*r)->addresses), (std::set<std::string>{"192.0.2.9:853", "[2001:db8::9]:853"}));
    }
    EXPECT_EQ(server.count("Q 1 dot.test"), 1U);
    EXPECT_EQ(server.count("Q 28 dot.test"), 1U);
}

TEST_F(Bootstrap, FixedAndLiteralAddressesNeedNoResolution) {
    make("192.0.2.1:8853", {});
    ASSERT_EQ(on_loop([&] { return bootstrapper_->init(); }), nullptr);
    auto literal = start_get();
    ASSERT_TRUE(ended(literal));
    EXPECT_EQ(texts((*literal)->addresses), std::set<std::string>{"192.0.2.1:8853"});
    EXPECT_EQ((*literal)->time_elapsed, Micros::zero());

    make("dot.test", {}, {SocketAddress{"192.0.2.3", 853}});
    on_loop([&] { bootstrapper_->remove_resolved(SocketAddress{"192.0.2.3", 853}); });
    auto refilled = start_get();
    ASSERT_TRUE(ended(refilled));
    EXPECT_EQ(texts((*refilled)->addresses), std::set<std::string>{"192.0.2.3:853"});

    make("dot.test", {});
    ASSERT_NE(on_loop([&] { return bootstrapper_->init(); }), nullptr);
    auto empty = start_get();
    ASSERT_TRUE(ended(empty));
    ASSERT_NE((*empty)->error, nullptr);
    EXPECT_EQ((*empty)->error->code(), Bootstrapper::BE_EMPTY_BOOTSTRAP_LIST);
}

TEST_F(Bootstrap, AddressFromTwoServersAppearsOnce) {
    ScriptedDns one{R"({"a": ["192.0.2.9"]})"};
    ScriptedDns two{R"({"a": ["192.0.2.9"]})"};
    ASSERT_TRUE(one.ready() && two.ready());
    config_->ipv6_available = false;
    make("dot.test", {one.address(), two.address()});
    auto r = start_get();
    ASSERT_TRUE(ended(r));
    ASSERT_EQ((*r)->error, nullptr);
    EXPECT_EQ((*r)->addresses.size(), 1U);
}

TEST_F(Bootstrap, LocalNetworkPermissionWinsInBothOrders) {
    // Sends towards 192.168.1.1 fail as without the Local Network permission; the
    // other server refuses (nothing listens on its port) or never answers.
    on_loop([this] {
        factory_ = std::make_unique<SocketFactory>(
            SocketFactory::Parameters{.loop = loop(), .prepare_fd_hook = test::broken_pipe_towards_local_networks()});
        config_->socket_factory = factory_.get();
    });
    test::UdpPeer silent;
    const std::string refusing = "127.0.0.1:" + std::to_string(testsupport::free_port());
    const std::string permission = "192.168.1.1:53";
    config_->ipv6_available = false;
    for (const std::vector<std::string>& servers : {std::vector<std::string>{permission, silent.address().str()},
                                                    std::vector<std::string>{refusing, permission}}) {
        SCOPED_TRACE(servers.front());
        make("dot.test", servers);
        auto r = start_get();
        ASSERT_TRUE(ended(r));
        ASSERT_NE((*r)->error, nullptr);
        EXPECT_EQ((*r)->error->code(), Bootstrapper::BE_LOCAL_NETWORK_PERMISSION) << (*r)->error->str();
        EXPECT_EQ(Bootstrapper::make_bootstrap_error((*r)->error)->code(), DE_BOOTSTRAP_LOCAL_NETWORK_PERMISSION);
    }
    make("dot.test", {silent.address().str()});
    auto r = start_get();
    ASSERT_TRUE(ended(r));
    ASSERT_NE((*r)->error, nullptr);
    EXPECT_EQ((*r)->error->code(), Bootstrapper::BE_RESOLVE_FAILED);
    EXPECT_EQ(Bootstrapper::make_bootstrap_error((*r)->error)->code(), DE_BOOTSTRAP_ERROR);
}

TEST_F(Bootstrap, Ipv6LiteralServerSkippedWithoutIpv6) {
    config_->ipv6_available = false;
    make("dot.test", {"[::1]:53"});
    EXPECT_EQ(on_loop([&] { return bootstrapper_->resolver_count(); }), 0U);
    Error<Bootstrapper::BootstrapperError> error = on_loop([&] { return bootstrapper_->init(); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), Bootstrapper::BE_NO_RESOLVERS);
    EXPECT_EQ(code_text(error->code()), "Failed to create any resolver");
}

TEST_F(Bootstrap, DestructionEndsWaiters) {
    Gate gate;
    ScriptedDns server{R"({"a": ["192.0.2.9"], "gate": ")" + gate.path() + R"("})"};
    ASSERT_TRUE(server.ready());
    make("dot.test", {server.address()});
    auto r = start_get();
    ASSERT_TRUE(testsupport::wait_until([&] { return !server.queries().empty(); }));
    on_loop([&] { bootstrapper_.reset(); });
    ASSERT_TRUE(ended(r));
    ASSERT_NE((*r)->error, nullptr);
    EXPECT_EQ((*r)->error->code(), Bootstrapper::BE_SHUTTING_DOWN);
    gate.open();
}

}  // namespace
}  // namespace hc::dns
