// The tunnel client's settings and endpoint texts beside toml++ alone, in one run, as ratios:
//  - a full settings file parsed and read by build_config per second vs toml++ parsing
//    the same text alone (goal >= 0.7);
//  - an endpoint document read by deserialize_endpoint and written back by
//    serialize_endpoint per second vs toml++ parsing and printing the same document
//    (goal >= 0.5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

#include "bench_util.h"
#include "keelway/common/toml.h"
#include "settings_text.h"

#include "keelway/client/config_reader.h"
#include "keelway/deeplink-bridge/endpoint.h"

namespace {

using keelway_bench::best_rates;
using keelway_bench::print_ratio;

// The added text follows the shared settings directly, so those must end with a line break and
// leave the root table open; otherwise the first keys here would land in another table. In the raw
// string the certificate's \n stays two characters, and the TOML parser turns it into a line
// break.
const std::string kSettings =
    std::string(keelway_bench::kGeneralSettings) + R"(ssl_session_cache_path = "/var/cache/keelway/sessions"
exclusions = ["example.com", "*.example.org", "192.0.2.0/24", "2001:db8::/32", "intranet.local"]
dns_upstreams = ["tls://1.1.1.1", "https://dns.example/dns-query", "8.8.8.8"]

[endpoint]
hostname = "sni.example.com|vpn.example.com"
addresses = ["203.0.113.5:443", "203.0.113.6:443", "[2001:db8::5]:443"]
username = "alice"
password = "s3cret"
skip_verification = true
anti_dpi = true
has_ipv6 = true
certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
upstream_protocol = "http2"
tls_profile = "firefox"
client_random = "abcdef/ffff00"
client_random_auth_key = "00112233445566778899aabbccddeeff"
dns_upstreams = ["tls://9.9.9.9"]

[listener.tun]
bound_if = "eth0"
mtu_size = 1400
change_system_dns = false
included_routes = ["0.0.0.0/0", "2000::/3"]
excluded_routes = ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"]
)";

void bench_settings() {
    keelway_bench::reader_against_toml(
        "settings file read by build_config", kSettings,
        [](const std::string& text) {
            // Our side includes the toml++ parse, so the ratio shows what build_config adds: at
            // the goal of 0.7 the whole read takes about 1.43 times as long as parsing alone. The
            // address count, 3 for this text, gives the work a result that is used.
            auto config = hc::build_config(toml::parse(text));
            return config.has_value() ? config->endpoint.addresses.size() : 0;
        },
        0.7);
}

void bench_endpoint() {
    hc::Endpoint e;
    e.hostname = "vpn.example.com";
    e.addresses = {"203.0.113.5:443", "203.0.113.6:443", "[2001:db8::5]:443"};
    e.username = "alice";
    // The quotes make the writer escape and the reader unescape, as do the line breaks in the
    // certificate below.
    e.password = "s3cret \"quoted\"";
    e.client_random = "abcdef";
    e.client_random_auth_key = "00112233445566778899aabbccddeeff";
    e.certificate =
        std::string("-----BEGIN CERTIFICATE-----\n") + std::string(900, 'A') + "\n-----END CERTIFICATE-----\n";
    e.upstream_protocol = "http3";
    e.tls_profile = "chrome";
    e.custom_sni = "sni.example.com";
    e.dns_upstreams = {"tls://1.1.1.1", "8.8.8.8"};
    e.name = "Home";
    std::string error;
    // Written once before timing, so both sides read the same bytes.
    const std::string text = *hc::serialize_endpoint(e, &error);
    // Both sides add their output sizes here, and the check after the run reads the sum, so the
    // compiler cannot drop the work as unused.
    size_t sink = 0;
    // Ten alternating slices of 4000 calls a side; a slice that takes 0.02 s counts as 200000 per
    // second, and each side keeps its best.
    auto [ours, peer] = best_rates(
        10, 4000,
        [&] {
            std::optional<hc::Endpoint> read = hc::deserialize_endpoint(text, &error);
            std::optional<std::string> written = hc::serialize_endpoint(*read, &error);
            sink += written->size();
        },
        [&] {
            toml::table root = toml::parse(text);
            std::ostringstream out;
            out << toml::toml_formatter(root);
            sink += out.str().size();
        });
    print_ratio("endpoint read and written back", ours, peer, "toml++ parsing and printing", 0.5);
    if (sink == 0) {
        std::printf("(nothing written)\n");
    }
}

}  // namespace

int main() {
    // Set before either benchmark so that log messages are dropped and their output does not count
    // in the timings.
    hc::Logger::set_callback([](hc::LogLevel, std::string_view) {});
    bench_settings();
    bench_endpoint();
    return 0;
}
