// The system upstream bound to an interface: a network namespace of its own with a veth
// pair towards a second namespace where dnsmasq serves, and a second veth pair whose
// far end stays here without the server's address, so nothing there answers; the real /etc/resolv.conf is a bind mount
// of a test file.
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "keelway/dns/common/coro.h"
#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/upstream/system_upstream.h"
#include "keelway/dns/upstream/upstream_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

coro::Task<Upstream::ExchangeResult> exchange_task(Upstream* upstream, const ldns_pkt* query) {
    // Both pointers are borrowed, so the caller has to keep the upstream and the query alive until
    // the future is ready. ask_through does so by waiting for it.
    co_return co_await upstream->exchange(query, nullptr);
}

// "answers 192.0.2.1", "error: <text>" or why the upstream could not be made.
std::string ask_through(EventLoop& loop, const std::string& address) {
    // The upstream is created on the loop's thread while the caller blocks in get(), which keeps
    // the captured references valid. Calling this function from the loop's own thread would wait
    // for itself. The factory is gone afterwards, and only the upstream is kept.
    auto created = loop.async<UpstreamFactory::CreateResult>(std::function<UpstreamFactory::CreateResult()>([&] {
                           UpstreamFactory factory{UpstreamFactoryConfig{.loop = loop, .timeout = 3000ms}};
                           UpstreamOptions options;
                           options.address = address;
                           return factory.create_upstream(options);
                       }))
                       .get();
    if (created.has_error()) {
        return "create: " + created.error()->str();
    }
    ldns_pkt* raw = nullptr;
    ldns_pkt_query_new_frm_str(&raw, "one.test.", LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD);
    ldns_pkt_ptr query{raw};
    UpstreamPtr upstream = created.value();
    Upstream::ExchangeResult reply = coro::to_future(loop, exchange_task(upstream.get(), query.get())).get();
    // The upstream is also released on the loop's thread, and only after the exchange has ended.
    loop.async<void>(std::function<void()>([&] { upstream.reset(); })).get();
    if (reply.has_error()) {
        return "error: " + reply.error()->short_str();
    }
    const ldns_rr_list* answers = ldns_pkt_answer(reply->get());
    // One record is expected, so any other number is reported as a count and makes the final
    // comparison fail with a readable text.
    if (ldns_rr_list_rr_count(answers) != 1) {
        return "answers: " + std::to_string(ldns_rr_list_rr_count(answers));
    }
    UniquePtr<char, &free> text{ldns_rdf2str(ldns_rr_rdf(ldns_rr_list_rr(answers, 0), 0))};
    return std::string{"answers "} + text.get();
}

// Root is needed to make namespaces, mounts and interfaces.
TEST(SystemUpstreamNetns, QueriesGoThroughTheNamedInterfaceOnly) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    VARDA_REQUIRE_PROGRAM("dnsmasq");
    VARDA_REQUIRE_PROGRAM("nsenter");
    VARDA_REQUIRE_PROGRAM("dig");
    testsupport::TempDir dir{"kw-system-netns"};
    const auto resolv = dir / "resolv.conf";
    // One attempt of one second keeps the query that nobody answers short.
    testsupport::write_file(resolv, "options timeout:1 attempts:1\nnameserver 10.99.0.1\n", 0644);
    // Steps that fail inside the namespaces return a text instead of asserting. The comparison at
    // the end then shows which step it was.
    std::string out = testsupport::in_new_namespaces(CLONE_NEWNET | CLONE_NEWNS, [&]() -> std::string {
        // Without private propagation the bind mount below could spread to the host's mount
        // namespace and cover its real resolv.conf.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return "make / private failed";
        }
        if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            return "bind mount failed";
        }
        // The peer namespace lives as long as this holder process.
        testsupport::Child holder{{"unshare", "--net", "sleep", "600"}};
        const std::string pid = std::to_string(holder.pid());
        // The link's text names the namespace, so two processes share one exactly when the texts
        // are equal. A failed read gives an empty string, which the wait below must not take for a
        // different namespace.
        auto netns_of = [](const std::string& who) {
            std::error_code ec;
            return std::filesystem::read_symlink("/proc/" + who + "/ns/net", ec).string();
        };
        // Until unshare has run, the holder is still in this namespace.
        if (!testsupport::wait_until([&] { return !netns_of(pid).empty() && netns_of(pid) != netns_of("self"); })) {
            return "peer namespace not made";
        }
        // kw1 is created directly in the holder's namespace, so it need not be moved later.
        if (testsupport::run({"ip", "link", "add", "kw0", "type", "veth", "peer", "name", "kw1", "netns", pid})
                .status != 0) {
            return "veth setup failed";
        }
        const std::string setup =
            "ip link set lo up && ip addr add 10.99.0.2/24 dev kw0 && ip link set kw0 up && "
            "ip link add kw2 type veth peer name kw3 && ip addr add 10.98.0.2/24 dev kw2 && ip link set kw2 up && "
            "ip link set kw3 up && "
            "nsenter -t " +
            pid + " -n sh -c 'ip link set lo up && ip addr add 10.99.0.1/24 dev kw1 && ip link set kw1 up'";
        if (system(setup.c_str()) != 0) {
            return "address setup failed";
        }
        testsupport::Child dnsmasq{{"nsenter", "-t", pid, "-n", "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                                    "--bind-interfaces", "--listen-address=10.99.0.1", "--port=53", "--pid-file=",
                                    "--user=root", "--host-record=one.test,192.0.2.1", "--local=/test/"}};
        // dnsmasq needs a moment to open its socket. Without this wait the first query could fail
        // for a reason unrelated to the upstream.
        if (!testsupport::wait_until([] {
                return testsupport::run({"dig", "@10.99.0.1", "one.test", "+short", "+time=1", "+tries=1"})
                           .out.find("192.0.2.1") != std::string::npos;
            })) {
            return "dnsmasq did not answer: " + dnsmasq.err();
        }
        EventLoopPtr loop = EventLoop::create();
        loop->start();
        // The three calls may run in any order, which does no harm: each makes and drops its own
        // upstream, and the results are joined by position.
        std::string result = ask_through(*loop, "system://") + "; " + ask_through(*loop, "system://kw0") + "; " +
                             ask_through(*loop, "system://kw2");
        loop->stop();
        loop->join();
        return result;
    });
    // Without a name the routing table leads to the server, kw0 reaches it explicitly, and kw2
    // must fail although the same server is reachable through kw0.
    EXPECT_EQ(out, "answers 192.0.2.1; answers 192.0.2.1; error: Timed out: Timed out");
}

}  // namespace
}  // namespace hc::dns
