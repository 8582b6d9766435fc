#include "keelway/dns/upstream/upstream_factory.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelway/common/text_utils.h"
#include "keelway/dns/tests/support/loop_fixture.h"
#include "keelway/dns/upstream/dnscrypt_upstream.h"
#include "keelway/dns/upstream/dot_upstream.h"
#include "keelway/dns/upstream/plain_upstream.h"

namespace hc::dns {
namespace {

using namespace std::chrono_literals;

std::string base64_of(size_t size, uint8_t fill) {
    return utils::encode_base64(std::vector<uint8_t>(size, fill), false);
}

class Factory : public test::LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        socket_factory_ = std::make_unique<SocketFactory>(SocketFactory::Parameters{.loop = loop()});
    }
    void TearDown() override {
        on_loop([this] { socket_factory_.reset(); });
        LoopTest::TearDown();
    }
    UpstreamFactory::CreateResult create(const std::string& address, std::vector<std::string> pins = {},
                                         Millis timeout = 0ms) {
        UpstreamOptions options;
        options.address = address;
        options.fingerprints = std::move(pins);
        return on_loop([&] {
            UpstreamFactory factory{{.loop = loop(), .socket_factory = socket_factory_.get(), .timeout = timeout}};
            UpstreamFactory::CreateResult r = factory.create_upstream(options);
            return r;
        });
    }
    void release(UpstreamFactory::CreateResult r) {
        on_loop([&] { r = make_error(UpstreamFactory::UCE_INVALID_URL); });
    }
    std::unique_ptr<SocketFactory> socket_factory_;
};

TEST_F(Factory, SchemesPinsAndPlainAddresses) {
    struct Case {
        std::string address;
        std::vector<std::string> pins;
        std::optional<UpstreamFactory::UpstreamCreateError> error;
        std::string short_text;  // of the error
        bool tcp_only = false;
        bool udp_only = false;
    } cases[] = {
        // Without "://" the pins are not even read.
        {"127.0.0.1", {"not base64!"}, std::nullopt, ""},
        {"127.0.0.1:5353", {"not base64!"}, std::nullopt, ""},
        {"[::1]:5353", {"not base64!"}, std::nullopt, ""},
        {"UDP://127.0.0.1", {}, std::nullopt, "", false, true},
        {"Tcp://127.0.0.1", {}, std::nullopt, "", true, false},
        {"DNS://127.0.0.1", {}, std::nullopt, ""},
        {"dns://127.0.0.1", {}, std::nullopt, ""},
        {"udp://127.0.0.1", {base64_of(20, 1), base64_of(32, 2)}, std::nullopt, "", false, true},
        {"udp://127.0.0.1",
         {"not base64!"},
         UpstreamFactory::UCE_INVALID_FINGERPRINT,
         "Passed fingerprint is not valid: Invalid fingerprint: not base64!"},
        {"system://",
         {"not base64!"},
         UpstreamFactory::UCE_INVALID_FINGERPRINT,
         "Passed fingerprint is not valid: Invalid fingerprint: not base64!"},
        {"udp://127.0.0.1",
         {base64_of(33, 3)},
         UpstreamFactory::UCE_INVALID_FINGERPRINT,
         "Passed fingerprint is not valid: Invalid fingerprint: " + base64_of(33, 3)},
        {"foo://192.0.2.1",
         {},
         UpstreamFactory::UCE_INIT_FAILED,
         "Error initializing upstream. Passed server address is not valid: Invalid URL scheme: foo:"},
        {"https://dns.example/dns-query", {}, UpstreamFactory::UCE_INIT_FAILED, ""},
        {"H3://dns.example", {}, UpstreamFactory::UCE_INIT_FAILED, ""},
        {"quic://dns.example", {}, UpstreamFactory::UCE_INIT_FAILED, ""},
        {"system://nosuch0",
         {},
         UpstreamFactory::UCE_INIT_FAILED,
         "Error initializing upstream. Passed server address is not valid: Invalid interface name: nosuch0"},
        {"sdns://AAAA", {}, UpstreamFactory::UCE_INVALID_STAMP, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        UpstreamFactory::CreateResult r = create(c.address, c.pins);
        if (c.error.has_value()) {
            ASSERT_TRUE(r.has_error());
            EXPECT_EQ(r.error()->code(), *c.error) << r.error()->str();
            if (!c.short_text.empty()) {
                EXPECT_EQ(r.error()->short_str(), c.short_text);
            }
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error()->str();
        auto* plain = dynamic_cast<PlainUpstream*>(r.value().get());
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain->tcp_only(), c.tcp_only);
        EXPECT_EQ(plain->udp_only(), c.udp_only);
        EXPECT_EQ(plain->config().timeout, 5000ms);
        release(std::move(r));
    }
}

TEST(FactoryPins, PaddedRejectedAndKinds) {
    auto pins = parse_fingerprints({base64_of(20, 0xab), base64_of(32, 0xcd)});
    ASSERT_TRUE(pins.has_value());
    ASSERT_EQ(pins->size(), 2U);
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(pins->at(0).digest[i], i < 20 ? 0xab : 0) << i;
        EXPECT_EQ(pins->at(1).digest[i], 0xcd) << i;
    }
    EXPECT_EQ(pins->at(0).kind, 0U);
    auto longer = parse_fingerprints({base64_of(32, 1), base64_of(33, 1)});
    ASSERT_TRUE(longer.has_error());
    EXPECT_EQ(longer.error()->code(), UpstreamFactory::UCE_INVALID_FINGERPRINT);
    EXPECT_EQ(longer.error()->message(), "Invalid fingerprint: " + base64_of(33, 1));
}

TEST(FactoryStamps, ConversionTable) {
    const Uint8Vector hash(32, 0x11);
    struct Case {
        std::string prefix;  // put after "sdns://" before the stamp body
        ServerStamp stamp;
        std::string address;
        std::vector<IpAddress> known;
    } cases[] = {
        {"",
         {.server_addr_str = "192.0.2.1:5353", .props = 0, .proto = PLAIN},
         "192.0.2.1:5353",
         {Ipv4Address{192, 0, 2, 1}}},
        {"",
         {.server_addr_str = ":853", .hashes = {hash}, .provider_name = "dns.example", .props = 0, .proto = TLS},
         "tls://dns.example:853",
         {}},
        {"",
         {.server_addr_str = "192.0.2.9", .provider_name = "dns.example", .props = 0, .proto = TLS},
         "tls://dns.example",
         {Ipv4Address{192, 0, 2, 9}}},
        {"user:pass@",
         {.server_addr_str = "[2001:db8::1]:8443",
          .provider_name = "dns.example",
          .path = "/dns-query",
          .props = 0,
          .proto = DOH},
         "https://user:pass@dns.example:8443/dns-query",
         {SocketAddress{"2001:db8::1", 0}.address()}},
        {"",
         {.server_addr_str = ":8853", .provider_name = "doq.example", .props = 0, .proto = DOQ},
         "quic://doq.example:8853",
         {}},
    };
    for (const Case& c : cases) {
        std::string text = c.stamp.str();
        ASSERT_TRUE(text.starts_with("sdns://")) << text;
        text.insert(7, c.prefix);
        SCOPED_TRACE(text);
        UpstreamOptions options;
        options.address = text;
        auto converted = upstream_options_from_stamp(options, {});
        ASSERT_TRUE(converted.has_value()) << converted.error()->str();
        EXPECT_EQ(converted->options.address, c.address);
        EXPECT_EQ(converted->options.known_addresses, c.known);
        EXPECT_EQ(converted->proto, c.stamp.proto);
        EXPECT_EQ(converted->fingerprints.size(), c.stamp.hashes.size());
        for (const CertFingerprint& pin : converted->fingerprints) {
            EXPECT_EQ(pin.kind, 1U);
            EXPECT_EQ(Uint8Vector(pin.digest.begin(), pin.digest.end()), hash);
        }
    }
    for (size_t size : {31U, 33U}) {
        ServerStamp stamp{
            .hashes = {Uint8Vector(size, 0xAB)}, .provider_name = "dns.example", .props = 0, .proto = TLS};
        UpstreamOptions options;
        options.address = stamp.str();
        auto converted = upstream_options_from_stamp(options, {});
        ASSERT_TRUE(converted.has_error()) << size;
        EXPECT_EQ(converted.error()->code(), UpstreamFactory::UCE_INVALID_STAMP);
        // The stamp reader refuses such a hash before the factory sees it.
        EXPECT_EQ(converted.error()->short_str(), "Invalid DNS stamp. Invalid stamp: Invalid certificate hash length");
    }
}

TEST_F(Factory, DotAddressesAndStampsCarryTheirPins) {
    UpstreamFactory::CreateResult r = create("Tls://127.0.0.1", {base64_of(20, 0x5a)});
    ASSERT_TRUE(r.has_value()) << r.error()->str();
    auto* dot = dynamic_cast<DotUpstream*>(r.value().get());
    ASSERT_NE(dot, nullptr);
    ASSERT_EQ(dot->fingerprints().size(), 1U);
    EXPECT_EQ(dot->fingerprints()[0].kind, 0U);
    EXPECT_EQ(dot->fingerprints()[0].digest[19], 0x5a);
    EXPECT_EQ(dot->fingerprints()[0].digest[20], 0);
    EXPECT_EQ(dot->port(), 853);
    release(std::move(r));

    ServerStamp stamp{.server_addr_str = "127.0.0.1:8853",
                      .hashes = {Uint8Vector(32, 0x77)},
                      .provider_name = "dot.test",
                      .props = 0,
                      .proto = TLS};
    r = create(stamp.str(), {base64_of(32, 0x01)});
    ASSERT_TRUE(r.has_value()) << r.error()->str();
    dot = dynamic_cast<DotUpstream*>(r.value().get());
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->options().address, "tls://dot.test:8853");
    EXPECT_EQ(dot->options().known_addresses, (std::vector<IpAddress>{Ipv4Address{127, 0, 0, 1}}));
    ASSERT_EQ(dot->fingerprints().size(), 2U);
    EXPECT_EQ(dot->fingerprints()[0].kind, 0U);
    EXPECT_EQ(dot->fingerprints()[1].kind, 1U);
    EXPECT_EQ(dot->fingerprints()[1].digest[31], 0x77);
    EXPECT_EQ(dot->config().timeout, 5000ms);
    release(std::move(r));
}

TEST_F(Factory, DnscryptStampMakesADnscryptUpstream) {
    ServerStamp stamp{.server_addr_str = "127.0.0.1:5443",
                      .server_pk = Uint8Vector(32, 0x42),
                      .provider_name = "2.dnscrypt-cert.example",
                      .props = 0,
                      .proto = DNSCRYPT};
    // Pins are parsed (and must be valid) but not given to this kind.
    UpstreamFactory::CreateResult r = create(stamp.str(), {base64_of(32, 1)});
    ASSERT_TRUE(r.has_value()) << r.error()->str();
    auto* dnscrypt = dynamic_cast<DnscryptUpstream*>(r.value().get());
    ASSERT_NE(dnscrypt, nullptr);
    EXPECT_EQ(dnscrypt->options().known_addresses, (std::vector<IpAddress>{Ipv4Address{127, 0, 0, 1}}));
    EXPECT_EQ(dnscrypt->server_info(), nullptr);
    release(std::move(r));
}

TEST_F(Factory, PlainStampMakesAPlainUpstream) {
    ServerStamp stamp{.server_addr_str = "127.0.0.1:5353", .props = 0, .proto = PLAIN};
    UpstreamFactory::CreateResult r = create(stamp.str());
    ASSERT_TRUE(r.has_value()) << r.error()->str();
    auto* plain = dynamic_cast<PlainUpstream*>(r.value().get());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->server_address().str(), "127.0.0.1:5353");
    release(std::move(r));
}

}  // namespace
}  // namespace hc::dns
