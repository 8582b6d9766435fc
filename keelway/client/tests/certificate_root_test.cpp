// The system trust anchors are Debian's CA bundle; these tests add the test CA to it
// inside a mount namespace of their own.
#include "keelway/client/certificate.h"

#include <gtest/gtest.h>

#include "cert_tool.h"

namespace hc {
namespace {

TEST(SystemAnchors, ChainTrustedOnlyWhereTheBundleHoldsTheCa) {
    VARDA_REQUIRE_ROOT();
    test::CertTool tool;
    std::string chain = tool.leaf("vpn", "vpn.test") + tool.inter_pem;
    std::string self = tool.self_signed("self", "vpn.test");
    std::string inside = test::with_trusted_ca(tool.dir(), tool.ca_pem, [&]() -> std::string {
        return std::string(is_certificate_system_verifiable(chain, "vpn.test", nullptr) ? "chain" : "-") +
               (is_certificate_system_verifiable(chain, "a|vpn.test", nullptr) ? " pipe" : " -") +
               (is_certificate_system_verifiable(chain, "other.test", nullptr) ? " other" : " -") +
               (is_certificate_system_verifiable(self, "vpn.test", nullptr) ? " self" : " -");
    });
    EXPECT_EQ(inside, "chain pipe - -");
    EXPECT_FALSE(is_certificate_system_verifiable(chain, "vpn.test", nullptr));
}

}  // namespace
}  // namespace hc
