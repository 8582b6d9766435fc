// The socket factory's interface binding in a network namespace of its own with a veth
// interface: by index and by name (read back from the descriptor), never for loopback
// peers, and through a routing-table double with one flush and retry.
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/socket.h"
#include "keelway/dns/net/socket_factory.h"
#include "tests/support/test_support.h"

namespace hc::dns {
namespace {

// Answers the lookups from a list and counts the flushes.
class ScriptedRoutes : public RouteResolver {
public:
    // The factory takes ownership of the resolver, so the count lives outside it: flushes points
    // at an int of the test's, which has to outlive the factory.
    explicit ScriptedRoutes(std::vector<std::optional<uint32_t>> answers, int* flushes)
        : answers_(std::move(answers)), flushes_(flushes) {}
    // The address is ignored; answers leave strictly in list order. Past the end the result is
    // nullopt, the same as having no route, so a lookup too many cannot read outside the list.
    std::optional<uint32_t> resolve(const SocketAddress& /*address*/) override {
        if (next_ >= answers_.size()) {
            return std::nullopt;
        }
        return answers_[next_++];
    }
    // next_ stays where it is, so the lookup after a flush gets the following entry. That is how a
    // list can hold a stale answer and then a fresh one.
    void flush_cache() override { ++*flushes_; }

private:
    std::vector<std::optional<uint32_t>> answers_;
    size_t next_ = 0;
    int* flushes_;
};

// An index the kernel refuses to bind to (it reads as a negative number); an index
// merely unused may be accepted.
constexpr uint32_t kUnbindable = 0xffffffff;

// Reads the binding back from the kernel: 0 means the socket is not bound to an interface. A
// failed getsockopt gives -2, which no check here expects, so it cannot pass for an unbound
// socket.
int bound_index(int fd) {
    int index = -1;
    socklen_t len = sizeof index;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len) != 0) {
        return -2;
    }
    return index;
}

// One check in the namespace: "ok" or what went wrong.
using Check = std::function<std::string(uint32_t dummy)>;

// Runs the check with kw0 present and passes its index on. Results travel as a string, which the
// test compares with "ok" once the namespace call has returned.
std::string in_namespace_with_dummy(const Check& check) {
    return testsupport::in_new_namespaces(CLONE_NEWNET, [&]() -> std::string {
        // A new network namespace starts with loopback down and no other usable link. Both veth
        // ends are brought up, since one end has no carrier while its peer is down. The && chain
        // stops at the first command that fails.
        if (system("ip link set lo up && ip link add kw0 type veth peer name kw1 && ip link set kw0 up && ip link set "
                   "kw1 up") != 0) {
            return "setup failed";
        }
        uint32_t dummy = if_nametoindex("kw0");
        if (dummy == 0) {
            return "no dummy";
        }
        return check(dummy);
    });
}

// Success adds an empty string, so a check can append every result to one string and list all its
// failures instead of stopping at the first.
std::string expect(bool cond, const std::string& what) {
    return cond ? "" : what + "; ";
}

TEST(SocketFactoryBindNetns, ByIndexAndByNameButNeverForLoopback) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_namespace_with_dummy([](uint32_t dummy) {
        EventLoopPtr loop = EventLoop::create();
        // No route resolver is passed, so a binding can come only from the interface handed to
        // prepare_fd.
        SocketFactory factory(SocketFactory::Parameters{*loop, nullptr, nullptr, nullptr, false, {}, nullptr});
        std::string r;
        for (int family : {AF_INET, AF_INET6}) {
            SocketAddress peer{family == AF_INET ? "192.0.2.1" : "2001:db8::1", 53};
            SocketAddress loopback{family == AF_INET ? "127.0.0.1" : "::1", 53};
            int by_index = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Each way of binding gets a descriptor of its own; otherwise the index read back
            // after binding by name could be left over from binding by index.
            int by_name = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int local = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            r += expect(factory.prepare_fd(by_index, peer, IfIdVariant{dummy}) == nullptr, "bind by index");
            r += expect(bound_index(by_index) == int(dummy), "index read back");
            r += expect(factory.prepare_fd(by_name, peer, IfIdVariant{std::string{"kw0"}}) == nullptr, "bind by name");
            r += expect(bound_index(by_name) == int(dummy), "name read back");
            r += expect(factory.prepare_fd(local, loopback, IfIdVariant{dummy}) == nullptr, "loopback");
            // The call was given the same interface index as by_index, so reading 0 shows that the
            // loopback peer made the difference.
            r += expect(bound_index(local) == 0, "loopback left unbound");
            Error<SocketError> missing = factory.prepare_fd(local, peer, IfIdVariant{std::string{"kw-none"}});
            r += expect(missing != nullptr && missing->code() == SE_BIND_TO_INTERFACE_FAILED && missing->cause(),
                        "unknown name gives code 16 with cause");
            Error<SocketError> gone = factory.prepare_fd(local, peer, IfIdVariant{kUnbindable});
            r += expect(gone != nullptr && gone->code() == SE_BIND_TO_INTERFACE_FAILED, "unknown index gives 16");
            close(by_index);
            close(by_name);
            close(local);
        }
        return r.empty() ? std::string{"ok"} : r;
    });
    EXPECT_EQ(out, "ok");
}

TEST(SocketFactoryBindNetns, RoutingTableAnswerIsRetriedOnceAfterAFlush) {
    VARDA_REQUIRE_ROOT();
    VARDA_REQUIRE_PROGRAM("ip");
    std::string out = in_namespace_with_dummy([](uint32_t dummy) {
        EventLoopPtr loop = EventLoop::create();
        std::string r;
        struct Case {
            const char* name;
            std::vector<std::optional<uint32_t>> answers;
            bool ok;
            int bound;
            int flushes;
        };
        uint32_t stale = kUnbindable;
        // In "stale then fresh" the bind to 0xffffffff fails, one flush is counted and the second
        // answer binds. "stale twice" fails after that single flush, with no third try. "stale
        // then none" succeeds unbound: losing the route is not an error.
        const std::vector<Case> cases{
            {"first answer binds", {dummy}, true, int(dummy), 0},
            {"stale then fresh", {stale, dummy}, true, int(dummy), 1},
            {"stale twice", {stale, stale}, false, 0, 1},
            {"stale then none", {stale, std::nullopt}, true, 0, 1},
            {"no route", {std::nullopt}, true, 0, 0},
        };
        for (const Case& c : cases) {
            // Declared before the factory, so the resolver's pointer stays valid until the factory
            // is destroyed.
            int flushes = 0;
            SocketFactory factory(SocketFactory::Parameters{
                *loop, nullptr, nullptr, nullptr, true, {}, std::make_unique<ScriptedRoutes>(c.answers, &flushes)});
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // The empty interface argument leaves the choice to the routing table.
            Error<SocketError> error = factory.prepare_fd(fd, SocketAddress{"192.0.2.1", 53}, {});
            std::string name = c.name;
            r += expect((error == nullptr) == c.ok, name + ": result");
            // Applies to the failing case only; for the others c.ok short-circuits it.
            r += expect(
                c.ok || (error != nullptr && error->code() == SE_BIND_TO_INTERFACE_FAILED && error->cause() != nullptr),
                name + ": code 16 with cause");
            r += expect(bound_index(fd) == c.bound, name + ": bound " + std::to_string(bound_index(fd)));
            r += expect(flushes == c.flushes, name + ": flushes");
            // Loopback peers never ask the routing table.
            int local = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            r += expect(
                factory.prepare_fd(local, SocketAddress{"127.0.0.1", 53}, {}) == nullptr && bound_index(local) == 0,
                name + ": loopback");
            close(local);
            close(fd);
        }
        return r.empty() ? std::string{"ok"} : r;
    });
    EXPECT_EQ(out, "ok");
}

}  // namespace
}  // namespace hc::dns
