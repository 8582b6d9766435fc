// The kw:// codec and the setup wizard's settings reader beside their plain parts, in
// one run, as ratios:
//  - a link decoded and converted to an endpoint (its certificate back to PEM) per
//    second vs plain base64url decoding of the same text (goal >= 0.3);
//  - a settings file read by deserialize_settings per second vs toml++ parsing the
//    same text alone (goal >= 0.7).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "bench_util.h"
#include "keelway/common/text_utils.h"
#include "keelway/common/toml.h"
#include "keelway/deeplink/deeplink.h"
#include "keelway/setup_wizard/settings_reader.h"
#include "settings_text.h"

namespace {

using keelway_bench::best_rates;
using keelway_bench::print_ratio;

// A link as an endpoint server hands it out: addresses, credentials, DNS upstreams and a
// 700-byte certificate.
std::string sample_link() {
    hc::deeplink::DeepLinkConfig c;
    c.hostname = "vpn.example.com";
    c.addresses = {"203.0.113.5:443", "203.0.113.6:443", "[2001:db8::5]:443"};
    c.username = "alice";
    c.password = "s3cret password";
    c.client_random = "abcdef";
    c.client_random_auth_key = "00112233445566778899aabbccddeeff";
    c.custom_sni = "sni.example.com";
    c.dns_upstreams = {"tls://1.1.1.1", "8.8.8.8:53"};
    c.name = "Home";
    c.tls_profile = hc::deeplink::TlsProfile::FIREFOX;
    c.upstream_protocol = hc::deeplink::Protocol::HTTP3;
    std::vector<uint8_t> der(700, 0x5A);
    der[0] = 0x30;
    der[1] = 0x82;
    der[2] = 0x02;
    der[3] = 0xB8;  // 696 content bytes
    c.certificate = der;
    return std::get<std::string>(hc::deeplink::encode_deeplink(c));
}

void bench_links() {
    const std::string link = sample_link();
    const std::string_view body = std::string_view(link).substr(6);
    size_t sink = 0;
    auto [ours, peer] = best_rates(
        10, 20000,
        [&] {
            auto config = hc::deeplink::decode_deeplink(link);
            auto endpoint = hc::deeplink::config_to_endpoint(std::move(std::get<hc::deeplink::DeepLinkConfig>(config)));
            sink += std::get<hc::Endpoint>(endpoint).certificate->size();
        },
        [&] {
            auto bytes = hc::utils::decode_base64(body, true);
            sink += bytes->size();
        });
    print_ratio("link decoded and converted", ours, peer, "base64url decoding alone", 0.3);
    if (sink == 0) {
        std::printf("(nothing decoded)\n");
    }
}

const std::string kSettings = std::string(keelway_bench::kGeneralSettings) +
                              R"(exclusions = ["example.org", "10.0.0.0/8", "192.0.2.7:443", "*.corp.example"]

[endpoint]
hostname = "vpn.example.com"
addresses = ["203.0.113.5:443", "203.0.113.6:443"]
has_ipv6 = true
username = "alice"
password = "s3cret"
client_random = "abcd/ffff"
client_random_auth_key = ""
skip_verification = false
upstream_protocol = "http2"
tls_profile = "chrome"
anti_dpi = false
custom_sni = ""
dns_upstreams = ["tls://1.1.1.1", "8.8.8.8"]
name = "Home"

[listener.tun]
bound_if = "eth0"
included_routes = ["0.0.0.0/0", "2000::/3"]
excluded_routes = ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"]
mtu_size = 1400
change_system_dns = false
)";

void bench_settings() {
    keelway_bench::reader_against_toml(
        "settings file read by deserialize_settings", kSettings,
        [](const std::string& text) {
            auto settings = hc::wizard::deserialize_settings(text);
            return std::get<hc::wizard::Settings>(settings).endpoint.addresses.size();
        },
        0.7);
}

}  // namespace

int main() {
    bench_links();
    bench_settings();
    return 0;
}
