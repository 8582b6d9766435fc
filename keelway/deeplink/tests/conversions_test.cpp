// Conversions between the endpoint record and deep links, and the two certificate forms.
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "keelway/deeplink/deeplink.h"
#include "keelway/deeplink/pem.h"
#include "test_support.h"

namespace hc::deeplink {
namespace {

using Bytes = std::vector<uint8_t>;

template <typename T>
std::string error_text(const Result<T>& r) {
    const auto* e = std::get_if<DeepLinkError>(&r);
    return e == nullptr ? std::string("(no error)") : e->text();
}

Endpoint base_endpoint() {
    Endpoint e;
    e.hostname = "vpn.test";
    e.addresses = {"192.0.2.1:443"};
    e.username = "alice";
    e.password = "pw";
    return e;
}

struct ExportCase {
    std::string name;
    std::function<void(Endpoint&)> change;
    std::string error;  // empty: converts
    std::function<void(const DeepLinkConfig&)> check = nullptr;
};

TEST(DeepLinkConversions, EndpointToConfig) {
    const std::vector<ExportCase> cases = {
        {"auto is http2", [](Endpoint& e) { e.upstream_protocol = "auto"; }, "",
         [](const DeepLinkConfig& c) { EXPECT_EQ(c.upstream_protocol, Protocol::HTTP2); }},
        {"empty is http2", [](Endpoint& e) { e.upstream_protocol = ""; }, "",
         [](const DeepLinkConfig& c) { EXPECT_EQ(c.upstream_protocol, Protocol::HTTP2); }},
        {"http3", [](Endpoint& e) { e.upstream_protocol = "http3"; }, "",
         [](const DeepLinkConfig& c) { EXPECT_EQ(c.upstream_protocol, Protocol::HTTP3); }},
        {"HTTP2 in capitals", [](Endpoint& e) { e.upstream_protocol = "HTTP2"; },
         "unsupported upstream protocol: HTTP2"},
        {"h3", [](Endpoint& e) { e.upstream_protocol = "h3"; }, "unsupported upstream protocol: h3"},
        {"chrome is not carried", [](Endpoint& e) { e.tls_profile = "chrome"; }, "",
         [](const DeepLinkConfig& c) { EXPECT_FALSE(c.tls_profile.has_value()); }},
        {"empty profile", [](Endpoint& e) { e.tls_profile = ""; }, "",
         [](const DeepLinkConfig& c) { EXPECT_FALSE(c.tls_profile.has_value()); }},
        {"default is boringssl", [](Endpoint& e) { e.tls_profile = "default"; }, "",
         [](const DeepLinkConfig& c) { EXPECT_EQ(c.tls_profile, TlsProfile::BORINGSSL); }},
        {"okhttp", [](Endpoint& e) { e.tls_profile = "okhttp"; }, "",
         [](const DeepLinkConfig& c) { EXPECT_EQ(c.tls_profile, TlsProfile::OKHTTP); }},
        {"Chrome in capitals", [](Endpoint& e) { e.tls_profile = "Chrome"; }, "unsupported tls_profile: Chrome"},
        {"the mask is dropped", [](Endpoint& e) { e.client_random = "a1b2/ff00"; }, "",
         [](const DeepLinkConfig& c) { EXPECT_EQ(c.client_random, "a1b2"); }},
        {"a mask alone is absent", [](Endpoint& e) { e.client_random = "/ff00"; }, "",
         [](const DeepLinkConfig& c) { EXPECT_FALSE(c.client_random.has_value()); }},
        {"empty texts are absent",
         [](Endpoint& e) {
             e.custom_sni = "";
             e.name = "";
             e.client_random_auth_key = "";
         },
         "",
         [](const DeepLinkConfig& c) {
             EXPECT_FALSE(c.custom_sni.has_value());
             EXPECT_FALSE(c.name.has_value());
             EXPECT_FALSE(c.client_random_auth_key.has_value());
             EXPECT_FALSE(c.subscription_url.has_value());
         }},
        {"an empty host name converts", [](Endpoint& e) { e.hostname = ""; }, "",
         [](const DeepLinkConfig& c) {
             EXPECT_EQ(c.hostname, "");
             EXPECT_EQ(error_text(encode_deeplink(c)), "Missing required field: hostname");
         }},
        {"an empty certificate is absent", [](Endpoint& e) { e.certificate = ""; }, "",
         [](const DeepLinkConfig& c) { EXPECT_FALSE(c.certificate.has_value()); }},
        {"a key block alone",
         [](Endpoint& e) { e.certificate = "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n"; },
         "Invalid certificate: no PEM blocks found in certificate field"},
        {"a BEGIN without END", [](Endpoint& e) { e.certificate = "-----BEGIN CERTIFICATE-----\nMAA=\n"; },
         "Invalid certificate: PEM parsing failed: the CERTIFICATE block of line 1 has no END line"},
        {"bad base64 in the block",
         [](Endpoint& e) { e.certificate = "-----BEGIN CERTIFICATE-----\nM*A=\n-----END CERTIFICATE-----\n"; },
         "Invalid certificate: PEM parsing failed: bad base64 in the CERTIFICATE block of line 1: Invalid byte 42, "
         "offset 1."},
        {"other blocks and text are skipped",
         [](Endpoint& e) {
             e.certificate =
                 "intro\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
                 "-----BEGIN CERTIFICATE-----\r\nMAA=\r\n-----END CERTIFICATE-----\r\ntrailer\n"
                 "-----BEGIN CERTIFICATE-----\nMAEA\n-----END CERTIFICATE-----";
         },
         "",
         [](const DeepLinkConfig& c) {
             EXPECT_EQ(c.certificate, (Bytes{0x30, 0x00, 0x30, 0x01, 0x00}));
         }},
        {"every other field copied",
         [](Endpoint& e) {
             e.addresses.push_back("b:1");
             e.dns_upstreams = {"tls://d", "8.8.8.8"};
             e.has_ipv6 = false;
             e.skip_verification = true;
             e.anti_dpi = true;
             e.custom_sni = "front";
             e.name = "Home";
             e.client_random_auth_key = "00ff";
         },
         "",
         [](const DeepLinkConfig& c) {
             EXPECT_EQ(c.addresses, (std::vector<std::string>{"192.0.2.1:443", "b:1"}));
             EXPECT_EQ(c.dns_upstreams, (std::vector<std::string>{"tls://d", "8.8.8.8"}));
             EXPECT_FALSE(c.has_ipv6);
             EXPECT_TRUE(c.skip_verification);
             EXPECT_TRUE(c.anti_dpi);
             EXPECT_EQ(c.custom_sni, "front");
             EXPECT_EQ(c.name, "Home");
             EXPECT_EQ(c.client_random_auth_key, "00ff");
             EXPECT_EQ(c.username, "alice");
             EXPECT_EQ(c.password, "pw");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint e = base_endpoint();
        c.change(e);
        auto r = endpoint_to_config(e);
        if (c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<DeepLinkConfig>(r)) << std::get<std::string>(r);
            if (c.check) {
                c.check(std::get<DeepLinkConfig>(r));
            }
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            EXPECT_EQ(std::get<std::string>(r), c.error);
        }
    }
}

TEST(DeepLinkConversions, ConfigToEndpoint) {
    DeepLinkConfig plain;
    plain.hostname = "vpn.test";
    plain.addresses = {"a:1"};
    plain.username = "u";
    plain.password = "p";
    auto e = std::get<Endpoint>(config_to_endpoint(DeepLinkConfig(plain)));
    EXPECT_EQ(e.tls_profile, "chrome");
    EXPECT_EQ(e.upstream_protocol, "http2");
    EXPECT_EQ(e.custom_sni, "");
    EXPECT_EQ(e.client_random, "");
    EXPECT_FALSE(e.certificate.has_value());
    EXPECT_FALSE(e.name.has_value());
    EXPECT_TRUE(e.has_ipv6);

    DeepLinkConfig full = plain;
    full.tls_profile = TlsProfile::BORINGSSL;
    full.upstream_protocol = Protocol::HTTP3;
    full.client_random = "a1b2/ff00";
    full.custom_sni = "";
    full.name = "N";
    full.certificate = Bytes{};
    full.dns_upstreams = {"x"};
    full.skip_verification = true;
    e = std::get<Endpoint>(config_to_endpoint(std::move(full)));
    EXPECT_EQ(e.tls_profile, "boringssl");
    EXPECT_EQ(e.upstream_protocol, "http3");
    EXPECT_EQ(e.client_random, "a1b2/ff00");
    EXPECT_EQ(e.certificate, "\n");
    EXPECT_EQ(e.name, "N");
    EXPECT_EQ(e.dns_upstreams, std::vector<std::string>{"x"});
    EXPECT_TRUE(e.skip_verification);

    DeepLinkConfig subscription;
    subscription.subscription_url = "https://sub.test";
    auto link = std::get<std::string>(encode_deeplink(subscription));
    e = std::get<Endpoint>(config_to_endpoint(std::get<DeepLinkConfig>(decode_deeplink(link))));
    EXPECT_EQ(e.hostname, "");
    EXPECT_EQ(e.username, "");
    EXPECT_EQ(e.password, "");
    EXPECT_TRUE(e.addresses.empty());

    DeepLinkConfig bad = plain;
    bad.certificate = Bytes{0x31, 0x00};
    EXPECT_EQ(std::get<std::string>(config_to_endpoint(std::move(bad))),
              "Invalid certificate: expected ASN.1 SEQUENCE (0x30) at offset 0, got 0x31");

    // Export then import: "default" comes back as boringssl, chrome as chrome.
    for (auto [given, back] : std::vector<std::pair<std::string, std::string>>{
             {"default", "boringssl"}, {"chrome", "chrome"}, {"", "chrome"}, {"safari", "safari"}}) {
        Endpoint in = base_endpoint();
        in.tls_profile = given;
        auto exported = encode_deeplink(std::get<DeepLinkConfig>(endpoint_to_config(in)));
        auto out = config_to_endpoint(std::get<DeepLinkConfig>(decode_deeplink(std::get<std::string>(exported))));
        EXPECT_EQ(std::get<Endpoint>(out).tls_profile, back) << given;
    }
}

TEST(DeepLinkConversions, NameTables) {
    EXPECT_EQ(default_tls_profile(), "chrome");
    EXPECT_EQ(default_upstream_protocol(), "http2");
    const std::vector<std::string> names = {"chrome", "chrome_canary", "safari",   "firefox",
                                            "okhttp", "openssl",       "boringssl"};
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(std::get<TlsProfile>(tls_profile_from_str(names[i])), static_cast<TlsProfile>(i));
        EXPECT_EQ(tls_profile_name(static_cast<TlsProfile>(i)), names[i]);
    }
    EXPECT_EQ(error_text(tls_profile_from_str("default")), "Unknown tls_profile value: default");
    EXPECT_EQ(error_text(tls_profile_from_str("Chrome")), "Unknown tls_profile value: Chrome");
}

TEST(DeepLinkConversions, DerToPem) {
    struct Row {
        std::string name;
        Bytes der;
        std::string result;  // PEM, or the error's text when it starts with "Invalid"
    };
    Bytes line_pair(96, 0xAB);  // 128 base64 characters
    line_pair[0] = 0x30;
    line_pair[1] = 94;
    Bytes two = {0x30, 0x01, 0x05, 0xA0, 0x00};
    Bytes long_length = {0x30, 0x89, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0xAA, 0xBB};
    Bytes wide_length = {0x30, 0x89, 0x01, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5};
    Bytes huge_length = {0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<Row> rows = {
        {"empty", {}, "\n"},
        {"30 00", {0x30, 0x00}, "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"},
        {"two blocks",
         {0x30, 0x00, 0x30, 0x01, 0x07},
         "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"
         "-----BEGIN CERTIFICATE-----\nMAEH\n-----END CERTIFICATE-----\n"},
        {"not a sequence", {0x31, 0x00}, "Invalid certificate: expected ASN.1 SEQUENCE (0x30) at offset 0, got 0x31"},
        {"second not a sequence", two, "Invalid certificate: expected ASN.1 SEQUENCE (0x30) at offset 3, got 0xA0"},
        {"indefinite length", {0x30, 0x80}, "Invalid certificate: invalid ASN.1 length encoding"},
        {"length bytes missing", {0x30, 0x82, 0x01}, "Invalid certificate: invalid ASN.1 length encoding"},
        {"no length", {0x30}, "Invalid certificate: unexpected end of data in ASN.1 length"},
        {"truncated", {0x30, 0x05, 0x01}, "Invalid certificate: truncated DER certificate"},
        {"nine length bytes, zero in front", long_length,
         "-----BEGIN CERTIFICATE-----\nMIkAAAAAAAAAAAKquw==\n-----END CERTIFICATE-----\n"},
        {"nine length bytes, 2^64 + 5", wide_length, "Invalid certificate: certificate length overflow"},
        {"a length past 64 bits of offset", huge_length, "Invalid certificate: certificate length overflow"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto pem = der_to_pem(r.der);
        if (r.result.starts_with("Invalid")) {
            EXPECT_EQ(error_text(pem), r.result);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(pem)) << error_text(pem);
            EXPECT_EQ(std::get<std::string>(pem), r.result);
        }
    }
    std::string pem = std::get<std::string>(der_to_pem(line_pair));
    auto lines = std::count(pem.begin(), pem.end(), '\n');
    EXPECT_EQ(lines, 4);  // BEGIN, two full lines, END
    EXPECT_EQ(pem.find("\n\n"), std::string::npos);
    EXPECT_EQ(std::get<Bytes>(pem_to_der(pem)), line_pair);
}

// Certificates made by the openssl program at test time.
class OpensslCertificates : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::have_program("openssl"));
        for (const char* name : {"one", "two"}) {
            std::string base = (dir_ / std::string(name)).string();
            auto made = testsupport::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", base + ".key", "-out",
                                          base + ".pem", "-days", "30", "-subj", std::string("/CN=") + name + ".test"});
            ASSERT_EQ(made.status, 0) << made.err;
            auto der = testsupport::run({"openssl", "x509", "-in", base + ".pem", "-outform", "DER"});
            ASSERT_EQ(der.status, 0) << der.err;
            pem_.push_back(testsupport::read_file(base + ".pem"));
            der_.emplace_back(der.out.begin(), der.out.end());
        }
    }

    testsupport::TempDir dir_{"keelway-deeplink-cert"};
    std::vector<std::string> pem_;
    std::vector<Bytes> der_;
};

TEST_F(OpensslCertificates, PemAndDerAgreeWithOpenssl) {
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(std::get<Bytes>(pem_to_der(pem_[i])), der_[i]);
        EXPECT_EQ(std::get<std::string>(der_to_pem(der_[i])), pem_[i]);
    }
    // A chain of two keeps its order through a link and back.
    Endpoint e = base_endpoint();
    e.certificate = pem_[0] + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + pem_[1];
    auto config = std::get<DeepLinkConfig>(endpoint_to_config(e));
    Bytes joined = der_[0];
    joined.insert(joined.end(), der_[1].begin(), der_[1].end());
    EXPECT_EQ(config.certificate, joined);
    auto link = std::get<std::string>(encode_deeplink(config));
    auto back = std::get<Endpoint>(config_to_endpoint(std::get<DeepLinkConfig>(decode_deeplink(link))));
    std::string chain = pem_[0].substr(0, pem_[0].size() - 1) + "\n" + pem_[1];
    EXPECT_EQ(back.certificate, chain);
}

}  // namespace
}  // namespace hc::deeplink
