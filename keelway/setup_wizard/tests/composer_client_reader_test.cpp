// Files the composer writes, read by the tunnel client's own settings reader.
#include <gtest/gtest.h>

#include "keelway/client/config_reader.h"
#include "keelway/setup_wizard/settings_composer.h"
#include "wizard_certs.h"

namespace hc::wizard {
namespace {

// Goes the whole way through text: compose_settings_file builds a document, print() writes it,
// toml::parse reads it and build_config turns it into the client's settings. A key name or
// spelling on which the two sides differ shows up here.
TEST(ComposedFilesAndTheClientReader, SameEndpointListenerModeAndKillSwitch) {
    test::WizardCerts certs;
    std::string pem = certs.self_signed("endpoint", "/CN=vpn.example.com");
    // Each listener kind is paired with a different protocol, so two passes cover socks with http2
    // and tun with http3.
    for (bool socks : {true, false}) {
        SCOPED_TRACE(socks ? "socks" : "tun");
        Settings s;
        s.vpn_mode = "selective";
        s.killswitch_enabled = false;
        s.exclusions = {"example.org"};
        s.endpoint.hostname = "vpn.example.com";
        s.endpoint.addresses = {"203.0.113.5:443", "203.0.113.6:8443"};
        s.endpoint.username = "alice";
        // The quote and the backslash survive only if the writer escapes them and the reader
        // undoes it.
        s.endpoint.password = "pa\"ss\\word";
        s.endpoint.certificate = pem;
        s.endpoint.upstream_protocol = socks ? "http2" : "http3";
        s.endpoint.tls_profile = "firefox";
        s.endpoint.dns_upstreams = {"tls://1.1.1.1"};
        if (socks) {
            s.listener = SocksListener{.address = "127.0.0.1:1081", .username = "u", .password = "p"};
        } else {
            TunListener t;
            t.mtu_size = 1400;
            t.change_system_dns = false;
            s.listener = t;
        }
        // No existing document is passed, so the file is composed from the settings alone.
        auto d = compose_settings_file(std::nullopt, s);
        ASSERT_TRUE(std::holds_alternative<toml_preserving::Document>(d));
        toml::table root = toml::parse(std::get<toml_preserving::Document>(d).print());
        auto config = build_config(root);
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->vpn_mode, VPN_MODE_SELECTIVE);
        EXPECT_FALSE(config->killswitch_enabled);
        EXPECT_EQ(config->endpoint.username, "alice");
        EXPECT_EQ(config->endpoint.password, "pa\"ss\\word");
        ASSERT_EQ(config->endpoint.addresses.size(), 2u);
        EXPECT_EQ(config->endpoint.addresses[1].address, "203.0.113.6:8443");
        // The host name is given once in the settings, yet the reader attaches it to the second
        // address too.
        EXPECT_EQ(config->endpoint.addresses[1].hostname, "vpn.example.com");
        // A store exists only if the client could read the multi-line PEM after its trip through a
        // TOML string.
        EXPECT_NE(config->endpoint.ca_store, nullptr);
        EXPECT_EQ(config->endpoint.upstream_protocol, socks ? UPSTREAM_PROTOCOL_HTTP2 : UPSTREAM_PROTOCOL_HTTP3);
        EXPECT_EQ(config->endpoint.dns_upstreams, std::optional<std::vector<std::string>>({"tls://1.1.1.1"}));
        if (socks) {
            ASSERT_TRUE(std::holds_alternative<SocksListenerSettings>(config->listener));
            const auto& l = std::get<SocksListenerSettings>(config->listener);
            EXPECT_EQ(l.address, "127.0.0.1:1081");
            EXPECT_EQ(l.username, "u");
            EXPECT_EQ(l.password, "p");
        } else {
            ASSERT_TRUE(std::holds_alternative<TunListenerSettings>(config->listener));
            const auto& l = std::get<TunListenerSettings>(config->listener);
            EXPECT_EQ(l.mtu_size, 1400u);
            EXPECT_FALSE(l.change_system_dns);
            // The test sets no routes, so these six come from defaults.
            EXPECT_EQ(l.excluded_routes.size(), 6u);
        }
    }
}

}  // namespace
}  // namespace hc::wizard
