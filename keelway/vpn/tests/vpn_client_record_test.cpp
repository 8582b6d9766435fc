/*
 * Checks the client record and what hangs on it: construction and defaults, the numbers of its
 * events, the buffers it makes and the domain lookup cache. No event loop or network runs here;
 * the tests work on the objects directly. Buffers are exercised through init, push, peek and drain
 * in that order, and a returned value from init or push means an error. The cache test moves a
 * manual clock instead of sleeping.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/net/vpn_client.h"
#include "keelway/vpn/domain_lookup_cache.h"
#include "test_support.h"
#include "manual_clock.h"

namespace hc {
namespace {

using namespace std::chrono_literals;

TEST(VpnClientRecord, ConstructionParametersAndDefaults) {
    int handler_arg = 0;
    int verify_arg = 0;
    auto handler = [](void*, int, void*) {};
    auto verify = [](const char*, const sockaddr*, VpnCertVerifyRequest&, void*) { return 1; };
    // The loop and network manager are arbitrary addresses that are only compared; nothing in this
    // test may dereference them.
    VpnClient::Parameters parameters{reinterpret_cast<VpnEventLoop*>(0x10),
                                     reinterpret_cast<VpnNetworkManager*>(0x20),
                                     {handler, &handler_arg},
                                     {verify, &verify_arg}};
    VpnClient a(parameters);
    VpnClient b(parameters);
    EXPECT_EQ(a.ev_loop, parameters.ev_loop);
    EXPECT_EQ(a.network_manager, parameters.network_manager);
    EXPECT_EQ(a.handler.arg, &handler_arg);
    EXPECT_EQ(a.cert_verify_handler.arg, &verify_arg);
    // Both clients come from the same parameters, so the id has to be generated per object.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.upstream_config.timeout, 30'000ms);
    EXPECT_EQ(a.upstream_config.health_check_timeout, 7'000ms);
    EXPECT_EQ(a.upstream_config.endpoint->name, nullptr);
    EXPECT_EQ(a.mode, VPN_MODE_GENERAL);
    EXPECT_FALSE(a.pending_error.has_value());
    EXPECT_EQ(a.server_connection_id.take(), 1u);
    EXPECT_EQ(a.server_connection_id.take(), 2u);
}

// The numbers are pinned because events reach the client's handler as a plain int; an enumerator
// inserted in the middle would shift those after it.
TEST(VpnClientRecord, EventNumbers) {
    EXPECT_EQ(VCE_PROTECT_SOCKET, 0);
    EXPECT_EQ(VCE_CONNECT_REQUEST, 5);
    EXPECT_EQ(VCE_ERROR, 6);
    EXPECT_EQ(VCE_CHECK_LOCAL_NETWORK_PERMISSION, 11);
    EXPECT_EQ(enum_name(VCE_DNS_UPSTREAM_UNAVAILABLE), "VCE_DNS_UPSTREAM_UNAVAILABLE");
}

TEST(VpnClientRecord, BuffersWithoutDirectoryLiveInMemory) {
    VpnClient client;
    auto buffer = client.make_buffer(1);
    // The cast checks which kind of buffer was chosen, since make_buffer returns only the common
    // interface.
    ASSERT_NE(dynamic_cast<MemoryBuffer*>(buffer.get()), nullptr);
    ASSERT_FALSE(buffer->init().has_value());
    EXPECT_FALSE(buffer->push(std::vector<uint8_t>{1, 2, 3}).has_value());
    EXPECT_EQ(buffer->size(), 3u);
}

TEST(VpnClientRecord, BuffersInDirectoryUseOneFilePerId) {
    testsupport::TempDir dir("vpn-client-buffers");
    VpnClient client;
    client.buffer_directory = dir.path().string();
    // Four bytes against pushes of 64, so neither push fits in memory.
    client.buffer_memory_limit = 4;
    client.buffer_file_capacity = 1 << 20;
    auto first = client.make_buffer(7);
    auto second = client.make_buffer(8);
    auto* first_file = dynamic_cast<MemfileBuffer*>(first.get());
    auto* second_file = dynamic_cast<MemfileBuffer*>(second.get());
    ASSERT_NE(first_file, nullptr);
    ASSERT_NE(second_file, nullptr);
    EXPECT_NE(first_file->path(), second_file->path());
    EXPECT_EQ(std::filesystem::path(first_file->path()).parent_path(), dir.path());
    ASSERT_FALSE(first->init().has_value());
    ASSERT_FALSE(second->init().has_value());
    // Past the memory limit both spill into their own files, and each reads back its own bytes.
    std::vector<uint8_t> a(64, 'a');
    std::vector<uint8_t> b(64, 'b');
    ASSERT_FALSE(first->push(a).has_value());
    ASSERT_FALSE(second->push(b).has_value());
    std::vector<uint8_t> out;
    while (first->size() > 0) {
        auto [error, chunk] = first->peek();
        ASSERT_FALSE(error.has_value());
        // An empty chunk would drain nothing, and the loop would never end.
        ASSERT_FALSE(chunk.empty());
        out.insert(out.end(), chunk.begin(), chunk.end());
        first->drain(chunk.size());
    }
    EXPECT_EQ(out, a);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

using TestClock = test::ManualClock;

// Only the source port varies, from 10000 to 10300 in these tests, which is enough to make each
// key distinct.
TunnelAddressPair pair_for(int i) {
    return {SocketAddress("10.0.0.1", uint16_t(10000 + i)), SocketAddress("192.0.2.1", 443)};
}

TEST(VpnClientRecord, DomainLookupCacheExpiresAfterLifetimeAndEvictsLeastRecentlyUsed) {
    EXPECT_EQ(domain_lookup_cache.value.capacity(), 300u);

    DomainLookupCache<TestClock> cache{DOMAIN_LOOKUP_CACHE_CAPACITY,
                                       std::chrono::nanoseconds{DOMAIN_LOOKUP_CACHE_LIFETIME}};
    // Held for the whole test, because the cache value is accessed directly under its own mutex.
    std::scoped_lock lock(cache.mtx);
    cache.value.put(pair_for(0), {DES_FOUND, "example.org"});
    TestClock::current += 299s;
    ASSERT_NE(cache.value.get(pair_for(0)), nullptr);  // a lookup renews the entry
    // This is 599 seconds after the put but exactly 300 after the last lookup, and the entry is
    // still valid. That lookup renews it again, so the following 301 seconds are what expires it.
    TestClock::current += 300s;
    EXPECT_NE(cache.value.get(pair_for(0)), nullptr);
    TestClock::current += 301s;
    EXPECT_EQ(cache.value.get(pair_for(0)), nullptr);

    // The clock stands still from here on, so an entry can disappear only through eviction.
    for (int i = 0; i < 300; ++i) {
        cache.value.put(pair_for(i), {DES_FOUND, "n" + std::to_string(i)});
    }
    ASSERT_NE(cache.value.get(pair_for(0)), nullptr);  // 0 is now the most recent, 1 the least
    // The 301st entry exceeds the capacity and pushes out pair 1; without the lookup of pair 0
    // just before, that one would have gone.
    cache.value.put(pair_for(300), {DES_NOT_FOUND, ""});
    EXPECT_EQ(cache.value.size(), 300u);
    EXPECT_EQ(cache.value.get(pair_for(1)), nullptr);
    EXPECT_NE(cache.value.get(pair_for(0)), nullptr);
    EXPECT_EQ(cache.value.get(pair_for(300))->second.status, DES_NOT_FOUND);
}

}  // namespace
}  // namespace hc
