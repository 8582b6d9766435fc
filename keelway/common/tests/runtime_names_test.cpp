// The runtime's names as the tunnel client's later layers call them: byte and duration
// types, the owning pointer over a C release function, transport protocols, resolved
// address storage, tunnel interface indices, the LRU move to the eviction end, the file
// helpers and the network monitor started on an event loop's base.
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "keelway/common/common_utils.h"
#include "keelway/common/file.h"
#include "keelway/common/lru_cache.h"
#include "keelway/common/net_utils.h"
#include "keelway/common/network_monitor.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/text_utils.h"
#include "keelway/common/types.h"
#include "keelway/common/vpn_event_loop.h"
#include "test_support.h"

namespace hc {
namespace {

static_assert(std::is_same_v<Uint8View, utils::ByteView>, "one byte view type");
static_assert(std::is_same_v<Uint8View, std::span<const uint8_t>>);
static_assert(std::is_same_v<Uint8Vector, std::vector<uint8_t>>);
static_assert(std::is_same_v<Millis, std::chrono::milliseconds>);
static_assert(std::is_same_v<Micros, std::chrono::microseconds>);
// The values are fixed here because they serve as bit numbers in protocol masks.
static_assert(utils::TP_UDP == 0 && utils::TP_TCP == 1);
// The release function is part of the type rather than a stored pointer, so the owning pointer can
// replace a raw one without growing any structure.
static_assert(sizeof(UniquePtr<SSL, &SSL_free>) == sizeof(SSL*), "the deleter takes no room");

TEST(RuntimeNames, ByteAndDurationTypes) {
    Uint8Vector bytes{0x00, 0xab, 0xff};
    Uint8View view = bytes;
    EXPECT_EQ(utils::encode_to_hex(view), "00abff");
    // The same function must be reachable by its short name in hc as well as through utils.
    EXPECT_EQ(encode_to_hex(view), "00abff");
    // Socket timeouts in Micros become whole milliseconds by truncation.
    EXPECT_EQ(std::chrono::duration_cast<Millis>(Micros{1999}).count(), 1);
    EXPECT_EQ(Millis{30000}, std::chrono::seconds{30});
}

// Moving leaves the source null, so SSL_free runs once for the object. Locals are destroyed in
// reverse order, which releases the SSL before the context it was made from.
TEST(RuntimeNames, UniquePtrReleasesThroughItsFunction) {
    UniquePtr<SSL_CTX, &SSL_CTX_free> ctx(SSL_CTX_new(TLS_method()));
    ASSERT_NE(ctx, nullptr);
    UniquePtr<SSL, &SSL_free> ssl(SSL_new(ctx.get()));
    ASSERT_NE(ssl, nullptr);
    UniquePtr<SSL, &SSL_free> moved = std::move(ssl);
    EXPECT_NE(moved, nullptr);
    UniquePtr<char, &::free> text(::strdup("x"));  // a release function of another signature
    EXPECT_STREQ(text.get(), "x");
}

TEST(RuntimeNames, TransportProtocolMaskBits) {
    // A protocol mask takes the protocol's value as its bit number.
    unsigned both = (1u << utils::TP_UDP) | (1u << utils::TP_TCP);
    // UDP is bit 0 and TCP is bit 1, so the mask is 1 | 2 = 3.
    EXPECT_EQ(both, 3u);
    EXPECT_EQ(1u << utils::TP_TCP, 2u);
}

// A numeric address with a port resolves to exactly one entry. Its length must be that of
// sockaddr_in, not of the larger storage, since socket calls take the pair together.
TEST(RuntimeNames, ResolvedStorageConverts) {
    std::vector<SocketAddressStorage> found = resolve_endpoint_address("127.0.0.1:853", 1);
    ASSERT_EQ(found.size(), 1u);
    SocketAddress addr(found.front().c_sockaddr());
    EXPECT_EQ(addr.str(), "127.0.0.1:853");
    EXPECT_EQ(found.front().c_socklen(), socklen_t(sizeof(sockaddr_in)));
}

TEST(RuntimeNames, TunnelInterfaceNames) {
    struct Case {
        const char* name;
        const char* own;
        bool tunnel;
    };
    // The utun and ipsec names match as prefixes, with or without a number, whereas the own name
    // must match whole: "kw00" is not "kw0". An empty own name matches nothing by itself, as en0
    // and tun0 show.
    const Case cases[] = {
        {"utun", "", true},   {"utun12", "", true},   {"ipsec", "", true},    {"ipsec0", "", true},
        {"utu", "", false},   {"ipse", "", false},    {"en0", "", false},     {"tun0", "", false},
        {"kw0", "kw0", true}, {"kw00", "kw0", false}, {"eth0", "kw0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::is_tunnel_interface_name(c.name, c.own), c.tunnel) << c.name << " own=" << c.own;
    }
}

// On a machine without tunnel interfaces the list is empty and the loop checks nothing. The own
// name is left out, so each index must belong to an interface that counts as a tunnel by its name
// alone.
TEST(RuntimeNames, TunnelInterfaceIndicesAreTunnelsOnly) {
    for (uint32_t index : collect_tunnel_interface_indices()) {
        char name[IF_NAMESIZE] = {};
        ASSERT_NE(if_indextoname(index, name), nullptr);
        EXPECT_TRUE(utils::is_tunnel_interface_name(name)) << name;
    }
}

// Each case fills a cache of three, so the order is c, b, a from the newest. Moving "c" back makes
// it b, a, c, and the put of "d" then evicts "c", leaving d, b, a. A key that is not there returns
// false and changes neither order nor size.
TEST(RuntimeNames, LruMoveToBackMakesNextVictim) {
    struct Case {
        const char* moved;
        bool found;
        std::vector<std::string> kept;  // most recent first, after one more put
    };
    const Case cases[] = {
        {"c", true, {"d", "b", "a"}},  // the newest entry becomes the victim
        {"a", true, {"d", "c", "b"}},  // already the oldest: unchanged
        {"x", false, {"d", "c", "b"}},
    };
    for (const auto& c : cases) {
        LruCache<std::string, int> cache(3);
        cache.put("a", 1);
        cache.put("b", 2);
        cache.put("c", 3);
        EXPECT_EQ(cache.move_to_back(c.moved), c.found) << c.moved;
        EXPECT_EQ(cache.size(), 3u);
        cache.put("d", 4);
        std::vector<std::string> kept;
        // The walk goes from the most recent entry to the oldest, and returning true lets it go on
        // to the next.
        cache.for_each([&](const std::string& key, int) {
            kept.push_back(key);
            return true;
        });
        EXPECT_EQ(kept, c.kept) << c.moved;
    }
    // The 60-second timeout is far longer than the test, so "b" can only disappear by eviction: it
    // was the newest of two until the move made it the next victim.
    LruTimeoutCache<std::string, int> timed(2, std::chrono::seconds(60));
    timed.put("a", 1);
    timed.put("b", 2);
    EXPECT_TRUE(timed.move_to_back("b"));
    timed.put("c", 3);
    EXPECT_EQ(timed.get("b"), nullptr);
    EXPECT_NE(timed.get("a"), nullptr);
}

// The file holds the digits in order, so each byte shows its own offset: seeking to 4 and reading
// 3 bytes gives "456" and leaves the position at 7.
TEST(RuntimeNames, FileSeekAndMtime) {
    testsupport::TempDir dir{"kw-names"};
    std::string path = (dir / "f").string();
    testsupport::write_file(dir / "f", "0123456789");
    int fd = file::open(path, file::RDONLY);
    ASSERT_TRUE(file::is_valid(fd));
    EXPECT_EQ(file::seek(fd, 4), 4);
    char buf[3] = {};
    EXPECT_EQ(file::read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(file::get_position(fd), 7);
    file::close(fd);
    int64_t mtime = file::mtime(path);
    EXPECT_GT(mtime, 0);
    // The modification time is a multiple of one million, so it carries no finer digits. A missing
    // file gives 0 rather than an error, so callers must treat 0 as "no time known".
    EXPECT_EQ(mtime % 1'000'000, 0);
    EXPECT_EQ(mtime, file::get_modification_time(path));
    EXPECT_EQ(file::mtime((dir / "missing").string()), 0);
}

TEST(RuntimeNames, MonitorStartsOnLoopBase) {
    VpnEventLoop* loop = vpn_event_loop_create();
    ASSERT_NE(loop, nullptr);
    // The loop runs on a thread of its own because the synchronous dispatches below block this one
    // until their callback has run.
    std::thread runner([loop] { vpn_event_loop_run(loop); });
    auto monitor = utils::NetworkMonitor::create([](const std::string&, bool) {});
    // As the client's monitor does: start on the loop with its base, stop there too.
    auto* m = monitor.get();
    // The callbacks are plain function pointers with one void* argument, so both pointers travel
    // in this struct. It may live on the stack because the dispatch does not return before the
    // callback is done.
    struct Ctx {
        utils::NetworkMonitor* monitor;
        VpnEventLoop* loop;
    } ctx{m, loop};
    EXPECT_TRUE(vpn_event_loop_dispatch_sync(
        loop,
        [](void* arg) {
            auto* c = static_cast<Ctx*>(arg);
            c->monitor->start(vpn_event_loop_get_base(c->loop));
        },
        &ctx));
    EXPECT_TRUE(m->is_running());
    // The monitor is stopped while the loop still runs, since its owning pointer is released only
    // at the end of the test, after the loop has been destroyed.
    EXPECT_TRUE(vpn_event_loop_dispatch_sync(
        loop, [](void* arg) { static_cast<utils::NetworkMonitor*>(arg)->stop(); }, m));
    EXPECT_FALSE(m->is_running());
    // The order matters: stopping makes the run call return, the join waits for that, and only
    // then may the loop be destroyed, as the runner thread uses it until it ends.
    vpn_event_loop_stop(loop);
    runner.join();
    vpn_event_loop_destroy(loop);
}

}  // namespace
}  // namespace hc
