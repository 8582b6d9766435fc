/*
 * Exercises the helpers that clone, compare and destroy VPN records, the owning wrapper
 * AutoVpnEndpoint, and the check for fatal error codes. The VpnRecords fixture installs
 * AllocatorSpy as the helpers' allocator before a test and requires its live map to be empty
 * afterwards, so a leaked block fails the test that leaked it. Tests steer the spy through its
 * static fields: fail_after makes an allocation fail, and watched follows one block to its
 * release. Source records borrow constant strings and stack arrays, so only clones are handed to
 * the destroy functions.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/vpn/vpn_records.h"

namespace hc {
namespace {

// Watches the helpers' allocations: what is live, and for a watched block whether its
// bytes were all zero when it was released.
struct AllocatorSpy {
    static inline std::map<void*, size_t> live;
    static inline const void* watched = nullptr;
    static inline bool watched_zero_at_free = false;
    static inline bool watched_freed = false;
    static inline int fail_after = -1;  // allocations left before one fails; -1 never

    static void* alloc(size_t size) {
        // The countdown stays at 0 once it gets there, so later allocations fail too until a test
        // writes a new value. With fail_after = 2, two calls succeed and the third returns null.
        if (fail_after == 0) {
            return nullptr;
        }
        if (fail_after > 0) {
            --fail_after;
        }
        void* p = std::malloc(size);
        // The size is kept because release gets only a pointer and must know how many bytes to
        // inspect.
        live[p] = size;
        return p;
    }
    static void release(void* p) {
        auto found = live.find(p);
        // ASSERT_NE returns from the function when it fails, so an unknown pointer never reaches
        // std::free. A null pointer or a second release of the same block is caught here too,
        // since neither is in the map.
        ASSERT_NE(found, live.end()) << "freed a block the helpers did not allocate";
        if (p == watched) {
            watched_freed = true;
            auto* bytes = static_cast<const uint8_t*>(p);
            // The bytes have to be read before std::free; afterwards the block may no longer be
            // touched.
            watched_zero_at_free = std::all_of(bytes, bytes + found->second, [](uint8_t b) { return b == 0; });
        }
        live.erase(found);
        std::free(p);
    }
};

class VpnRecords : public testing::Test {
protected:
    void SetUp() override {
        AllocatorSpy::live.clear();
        AllocatorSpy::watched = nullptr;
        AllocatorSpy::watched_freed = false;
        // A test can end with the countdown used up, as the part-way failure test does after its
        // sixth allocation. Without this reset the next test would get no memory.
        AllocatorSpy::fail_after = -1;
        vpn_set_record_allocator({&AllocatorSpy::alloc, &AllocatorSpy::release});
    }
    void TearDown() override {
        EXPECT_TRUE(AllocatorSpy::live.empty()) << AllocatorSpy::live.size() << " blocks leaked";
        // The spy is taken out again so that tests without this fixture do not allocate through
        // it.
        vpn_set_record_allocator({});
    }
};

// The result borrows the string's storage and copies nothing. The constants below live for the
// whole run, so views of them stay valid in every test.
VpnBytes bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size())};
}

const std::string kRandom = "random-bytes";
const std::string kPrefix = "pfx";
const std::string kMask = "mask";
const std::string kKey = "secret-auth-key";

// Fills all five strings and byte strings besides the name, so cloning this record takes six
// allocations; the failure and ownership tests count on that number. Its pointers lead to literals
// and constants, so passing the record itself to vpn_endpoint_destroy would trip the spy's
// unknown-block check.
VpnEndpoint sample_endpoint() {
    VpnEndpoint ep;
    ep.address.sin6_family = AF_INET6;
    ep.address.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8::1", &ep.address.sin6_addr);
    ep.name = "ep.example.org";
    ep.remote_id = "id.example.org";
    ep.client_random = bytes(kRandom);
    ep.client_random_prefix = bytes(kPrefix);
    ep.client_random_mask = bytes(kMask);
    ep.client_random_auth_key = bytes(kKey);
    ep.has_ipv6 = true;
    ep.protocol = 2;
    ep.tls_profile = 3;
    return ep;
}

TEST_F(VpnRecords, EndpointCloneIsDeepAndEqual) {
    VpnEndpoint src = sample_endpoint();
    VpnEndpoint copy;
    ASSERT_TRUE(vpn_endpoint_clone(&copy, &src));
    // Different pointers with the same text show that the string was duplicated, not shared with
    // the source.
    EXPECT_NE(copy.name, src.name);
    EXPECT_STREQ(copy.name, src.name);
    EXPECT_STREQ(copy.remote_id, src.remote_id);
    EXPECT_NE(copy.client_random_auth_key.data, src.client_random_auth_key.data);
    EXPECT_EQ(std::memcmp(copy.client_random.data, kRandom.data(), kRandom.size()), 0);
    EXPECT_EQ(copy.client_random.size, kRandom.size());
    EXPECT_EQ(copy.tls_profile, 3);
    EXPECT_EQ(copy.protocol, 2);
    EXPECT_TRUE(copy.has_ipv6);
    EXPECT_EQ(std::memcmp(&copy.address, &src.address, sizeof(src.address)), 0);
    EXPECT_TRUE(vpn_endpoint_equals(&copy, &src));
    vpn_endpoint_destroy(&copy);
    // Destroy also resets the record, plain fields included: the pointers become null and the
    // address family goes back to 0.
    EXPECT_EQ(copy.name, nullptr);
    EXPECT_EQ(copy.client_random_auth_key.data, nullptr);
    EXPECT_EQ(vpn_address_family(copy.address), 0);
}

TEST_F(VpnRecords, ByteStringsWithNullPointerOrZeroLengthCopyAsEmpty) {
    VpnEndpoint src = sample_endpoint();
    // A null pointer with length 5 and a real pointer with length 0 both count as empty. The clone
    // must turn each into null and 0, so that no reader of the copy trusts a length without data.
    src.client_random_prefix = {nullptr, 5};
    src.client_random_mask = {reinterpret_cast<const uint8_t*>("abc"), 0};
    VpnEndpoint copy;
    ASSERT_TRUE(vpn_endpoint_clone(&copy, &src));
    EXPECT_EQ(copy.client_random_prefix.data, nullptr);
    EXPECT_EQ(copy.client_random_prefix.size, 0u);
    EXPECT_EQ(copy.client_random_mask.data, nullptr);
    EXPECT_EQ(copy.client_random_mask.size, 0u);
    vpn_endpoint_destroy(&copy);
    // Destroying a null record must be harmless.
    vpn_endpoint_destroy(nullptr);
}

TEST_F(VpnRecords, AuthKeyIsZeroedBeforeItsMemoryIsFreed) {
    VpnEndpoint src = sample_endpoint();
    VpnEndpoint copy;
    ASSERT_TRUE(vpn_endpoint_clone(&copy, &src));
    // The address is noted while the clone is still alive, because destroy sets the field to null.
    AllocatorSpy::watched = copy.client_random_auth_key.data;
    vpn_endpoint_destroy(&copy);
    EXPECT_TRUE(AllocatorSpy::watched_freed);
    EXPECT_TRUE(AllocatorSpy::watched_zero_at_free);

    VpnRelay relay;
    relay.client_random_auth_key = bytes(kKey);
    VpnRelay relay_copy;
    ASSERT_TRUE(vpn_relay_clone(&relay_copy, &relay));
    AllocatorSpy::watched = relay_copy.client_random_auth_key.data;
    // The zero flag is still true from the endpoint half. Clearing watched_freed makes the next
    // check prove that the relay's key block was released, and therefore that the zero flag was
    // written afresh.
    AllocatorSpy::watched_freed = false;
    vpn_relay_destroy(&relay_copy);
    EXPECT_TRUE(AllocatorSpy::watched_freed);
    EXPECT_TRUE(AllocatorSpy::watched_zero_at_free);
}

TEST_F(VpnRecords, CloneFailingPartWayFreesWhatItCopied) {
    VpnEndpoint src = sample_endpoint();
    // Each n lets n allocations succeed and fails the next, so the six rounds stop the clone once
    // at each of its six blocks. The n blocks already made must be gone and the target left empty
    // when it returns false.
    for (int n = 0; n < 6; ++n) {
        AllocatorSpy::fail_after = n;
        VpnEndpoint copy;
        EXPECT_FALSE(vpn_endpoint_clone(&copy, &src)) << n;
        EXPECT_EQ(copy.name, nullptr);
        EXPECT_TRUE(AllocatorSpy::live.empty()) << n;
    }
    // Six allocations are exactly enough. A seventh would fail, so this also pins the number of
    // blocks a clone needs.
    AllocatorSpy::fail_after = 6;
    VpnEndpoint copy;
    EXPECT_TRUE(vpn_endpoint_clone(&copy, &src));
    vpn_endpoint_destroy(&copy);
}

// One table row: change edits a fresh sample record through a plain function pointer, so the
// lambdas cannot capture anything, and what is printed when the row fails.
struct EqualsCase {
    const char* what;
    void (*change)(VpnEndpoint& ep);
    bool equal;
};

const std::string kOther = "other";
// The explicit length 4 keeps the zero byte and the letter after it; built from the literal alone,
// the string would end at "pf".
const std::string kZeroInside = std::string("pf\0x", 4);
const std::string kZeroInsideOther = std::string("pf\0y", 4);

TEST_F(VpnRecords, EndpointEqualsTable) {
    // The rows expecting true name the fields that equality ignores: client_random, tls_profile,
    // has_ipv6 and protocol. A difference in the address, the names, the prefix, the mask or the
    // auth key makes endpoints unequal.
    const EqualsCase cases[] = {
        {"identical", [](VpnEndpoint&) {}, true},
        {"client_random differs", [](VpnEndpoint& ep) { ep.client_random = bytes(kOther); }, true},
        {"tls_profile differs", [](VpnEndpoint& ep) { ep.tls_profile = 9; }, true},
        {"has_ipv6 and protocol differ",
         [](VpnEndpoint& ep) {
             ep.has_ipv6 = false;
             ep.protocol = 0;
         },
         true},
        {"port differs", [](VpnEndpoint& ep) { ep.address.sin6_port = htons(444); }, false},
        {"name differs", [](VpnEndpoint& ep) { ep.name = "other.example.org"; }, false},
        {"remote_id null", [](VpnEndpoint& ep) { ep.remote_id = nullptr; }, false},
        {"prefix differs", [](VpnEndpoint& ep) { ep.client_random_prefix = bytes(kOther); }, false},
        {"prefix empty", [](VpnEndpoint& ep) { ep.client_random_prefix = {}; }, false},
        {"mask differs", [](VpnEndpoint& ep) { ep.client_random_mask = bytes("mas"); }, false},
        {"auth key empty", [](VpnEndpoint& ep) { ep.client_random_auth_key = {}; }, false},
        {"auth key differs", [](VpnEndpoint& ep) { ep.client_random_auth_key = bytes(kOther); }, false},
    };
    VpnEndpoint base = sample_endpoint();
    for (const auto& c : cases) {
        VpnEndpoint other = sample_endpoint();
        c.change(other);
        EXPECT_EQ(vpn_endpoint_equals(&base, &other), c.equal) << c.what;
        // Swapping the arguments checks symmetry, which matters for rows where just one side is
        // null or empty.
        EXPECT_EQ(vpn_endpoint_equals(&other, &base), c.equal) << c.what << " (swapped)";
    }
}

TEST_F(VpnRecords, ByteStringComparisonRules) {
    VpnEndpoint lhs = sample_endpoint();
    VpnEndpoint rhs = sample_endpoint();
    // Both empty: equal; empty left with non-empty right and the reverse: not equal.
    lhs.client_random_prefix = {};
    rhs.client_random_prefix = {};
    lhs.client_random_auth_key = {};
    rhs.client_random_auth_key = {};
    EXPECT_TRUE(vpn_endpoint_equals(&lhs, &rhs));
    rhs.client_random_auth_key = bytes(kKey);
    EXPECT_FALSE(vpn_endpoint_equals(&lhs, &rhs));
    EXPECT_FALSE(vpn_endpoint_equals(&rhs, &lhs));
    // Both keys are empty again, so the prefix alone decides the comparisons that follow.
    rhs.client_random_auth_key = {};
    // Compared as text: bytes after the first zero byte are not looked at.
    lhs.client_random_prefix = bytes(kZeroInside);
    // Both prefixes are 4 bytes long and read "pf" up to the zero byte, so the differing last
    // bytes, x and y, do not count.
    rhs.client_random_prefix = bytes(kZeroInsideOther);
    EXPECT_TRUE(vpn_endpoint_equals(&lhs, &rhs));
    // Same text, different lengths: not equal.
    rhs.client_random_prefix = bytes("pf");
    EXPECT_FALSE(vpn_endpoint_equals(&lhs, &rhs));
}

TEST_F(VpnRecords, LocationAndUpstreamConfigCloneAndDestroy) {
    VpnEndpoint endpoints[2] = {sample_endpoint(), sample_endpoint()};
    // A distinct second name shows that the clone walks the whole array instead of repeating the
    // first element.
    endpoints[1].name = "second.example.org";
    VpnRelay relays[1];
    relays[0].address.sin6_family = AF_INET;
    relays[0].client_random_auth_key = bytes(kKey);
    relays[0].tls_profile = 7;
    VpnUpstreamConfig config;
    config.protocol = VPN_UP_AUTO;
    config.location = {"loc-1", endpoints, 2, relays, 1};
    config.username = "user";
    config.password = "pass";
    config.ping_timeout_ms = 1234;
    config.recovery_backoff_factor = 2.5f;
    config.anti_dpi = true;

    VpnUpstreamConfig copy;
    ASSERT_TRUE(vpn_upstream_config_clone(&copy, &config));
    EXPECT_STREQ(copy.location.location_id, "loc-1");
    ASSERT_EQ(copy.location.endpoints_num, 2u);
    // The array itself must be a new block, as well as the strings inside its elements.
    EXPECT_NE(copy.location.endpoints, endpoints);
    EXPECT_STREQ(copy.location.endpoints[1].name, "second.example.org");
    EXPECT_TRUE(vpn_endpoint_equals(&copy.location.endpoints[0], &endpoints[0]));
    ASSERT_EQ(copy.location.relays_num, 1u);
    EXPECT_EQ(copy.location.relays[0].tls_profile, 7);
    EXPECT_STREQ(copy.username, "user");
    EXPECT_STREQ(copy.password, "pass");
    EXPECT_EQ(copy.ping_timeout_ms, 1234u);
    EXPECT_EQ(copy.recovery_backoff_factor, 2.5f);
    EXPECT_TRUE(copy.anti_dpi);
    EXPECT_EQ(copy.protocol, VPN_UP_AUTO);
    vpn_upstream_config_destroy(&copy);
    EXPECT_EQ(copy.location.endpoints, nullptr);
    EXPECT_EQ(copy.username, nullptr);
    // Plain numbers are cleared along with the pointers.
    EXPECT_EQ(copy.ping_timeout_ms, 0u);

    // Any allocation failing gives false and leaves nothing allocated.
    for (int n = 0; n < 20; ++n) {
        AllocatorSpy::fail_after = n;
        VpnUpstreamConfig failed;
        bool ok = vpn_upstream_config_clone(&failed, &config);
        // Failure injection is turned off as soon as the clone returns, so it cannot affect
        // anything after this round.
        AllocatorSpy::fail_after = -1;
        // The first success means n covers every allocation the clone makes, so larger values
        // would test nothing new. The loop therefore needs no exact block count.
        if (ok) {
            vpn_upstream_config_destroy(&failed);
            break;
        }
        EXPECT_TRUE(AllocatorSpy::live.empty()) << n;
        EXPECT_EQ(failed.location.endpoints, nullptr);
    }
}

TEST_F(VpnRecords, AutoPodMovesAndNeverCopies) {
    // Two owners of one record would free its blocks twice, so copying must be rejected at compile
    // time.
    static_assert(!std::is_copy_constructible_v<AutoVpnEndpoint>);
    static_assert(!std::is_copy_assignable_v<AutoVpnEndpoint>);
    static_assert(std::is_nothrow_move_constructible_v<AutoVpnEndpoint>);

    VpnEndpoint src = sample_endpoint();
    VpnEndpoint copy;
    ASSERT_TRUE(vpn_endpoint_clone(&copy, &src));
    // The wrapper takes over the blocks that copy points to. From here copy is just a stale set of
    // pointers and must not be destroyed.
    AutoVpnEndpoint owner(copy);
    const char* name = owner->name;
    AutoVpnEndpoint moved(std::move(owner));
    // The same pointer value, not merely equal text, shows that moving hands over the blocks
    // without allocating.
    EXPECT_EQ(moved->name, name);
    EXPECT_EQ(owner->name, nullptr);  // NOLINT(bugprone-use-after-move): the moved-from owner is empty

    AutoVpnEndpoint assigned;
    // Clone overwrites the stale pointers in copy without freeing them; their blocks now belong to
    // moved, and the count of 12 below confirms they survive.
    ASSERT_TRUE(vpn_endpoint_clone(&copy, &src));
    assigned.reset(copy);
    EXPECT_EQ(AllocatorSpy::live.size(), 12u);  // two endpoints of six blocks each
    assigned = std::move(moved);                // the replaced record is destroyed
    EXPECT_EQ(AllocatorSpy::live.size(), 6u);
    // The six blocks left are those of the first clone, which started in owner and passed through
    // moved.
    EXPECT_EQ(assigned->name, name);
    AllocatorSpy::watched = assigned->client_random_auth_key.data;
    assigned.reset();
    EXPECT_TRUE(AllocatorSpy::watched_zero_at_free);
    EXPECT_EQ(assigned->name, nullptr);
}

// Needs no fixture because nothing is allocated. The range includes both end codes, and a code
// counts as fatal only if it is one of the four listed, whatever its name suggests. A code added
// inside the range is expected to be non-fatal until it is listed here.
TEST(VpnRecordsPlain, FatalErrorsAreAuthAndCertificateOnes) {
    for (int32_t code = VPN_EC_NOERROR; code <= VPN_EC_FATAL_CONNECTIVITY_ERROR; ++code) {
        bool fatal = code == VPN_EC_AUTH_REQUIRED || code == VPN_EC_LOCATION_UNAVAILABLE ||
                     code == VPN_EC_CERTIFICATE_VERIFICATION_FAILED || code == VPN_EC_CERTIFICATE_NOT_YET_VALID;
        EXPECT_EQ(vpn_error_is_fatal(code), fatal) << code;
    }
}

}  // namespace
}  // namespace hc
