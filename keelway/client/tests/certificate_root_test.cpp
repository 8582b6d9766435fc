// The system trust anchors are Debian's CA bundle; these tests add the test CA to it
// inside a mount namespace of their own.
#include "keelway/client/certificate.h"

#include <gtest/gtest.h>

#include "cert_tool.h"
#include "keelway/client/export.h"
#include "keelway/deeplink-bridge/endpoint.h"

namespace hc {
namespace {

TEST(SystemAnchors, ChainTrustedOnlyWhereTheBundleHoldsTheCa) {
    VARDA_REQUIRE_ROOT();
    test::CertTool tool;
    // The leaf's PEM comes first and the intermediate follows. The CA is left out, so the chain
    // can only end in an anchor that the bundle supplies.
    std::string chain = tool.leaf("vpn", "vpn.test") + tool.inter_pem;
    std::string self = tool.self_signed("self", "vpn.test");
    std::string inside = test::with_trusted_ca(tool.dir(), tool.ca_pem, [&]() -> std::string {
        // The child can hand back only text, so each verdict becomes a word or a dash at a fixed
        // place.
        return std::string(is_certificate_system_verifiable(chain, "vpn.test", nullptr) ? "chain" : "-") +
               (is_certificate_system_verifiable(chain, "a|vpn.test", nullptr) ? " pipe" : " -") +
               (is_certificate_system_verifiable(chain, "other.test", nullptr) ? " other" : " -") +
               (is_certificate_system_verifiable(self, "vpn.test", nullptr) ? " self" : " -");
    });
    // The name after the pipe is the one checked, so "a|vpn.test" passes. "other.test" fails on
    // the name although the chain is trusted, and the self-signed leaf fails because its issuer is
    // not in the bundle.
    EXPECT_EQ(inside, "chain pipe - -");
    // The bind mount lived in the child's mount namespace, so here the same chain meets the
    // unchanged bundle.
    EXPECT_FALSE(is_certificate_system_verifiable(chain, "vpn.test", nullptr));
}

// The export passes no store: a certificate is dropped only where the system anchors
// verify it for the host.
TEST(SystemAnchors, ExportDropsOnlyASystemVerifiableCertificate) {
    VARDA_REQUIRE_ROOT();
    test::CertTool tool;
    std::string chain = tool.leaf("vpn", "vpn.test") + tool.inter_pem;
    std::string self = tool.self_signed("self", "vpn.test");
    auto exported = [](const std::string& host, const std::string& pem) {
        std::string file = "[endpoint]\naddresses = [\"a:1\"]\nhostname = ";
        append_toml_basic_string(file, host);
        file += "\ncertificate = ";
        append_toml_basic_string(file, pem);
        file += "\n";
        std::optional<toml::table> doc = build_deeplink_export_table(toml::parse(file), "", nullptr);
        // A missing table or a missing certificate string gives "error", which keeps a failed
        // export apart from a certificate emptied on purpose.
        const auto* cert = doc.has_value() ? (*doc)["endpoint"]["certificate"].as_string() : nullptr;
        return cert == nullptr ? std::string("error") : cert->get().empty() ? std::string("dropped") : "kept";
    };
    std::string inside = test::with_trusted_ca(tool.dir(), tool.ca_pem, [&]() -> std::string {
        return exported("vpn.test", chain) + " " + exported("sni.test|vpn.test", chain) + " " +
               exported("other.test", chain) + " " + exported("vpn.test", self);
    });
    EXPECT_EQ(inside, "dropped dropped kept kept");
    // Outside the namespace the test CA is unknown, so the first case turns from dropped to kept.
    EXPECT_EQ(exported("vpn.test", chain), "kept");
}

}  // namespace
}  // namespace hc
