// A keelway settings file as the host application hands it on: general mode, one named
// endpoint with a second, empty address, credentials with quotes, a certificate, HTTP/2,
// a DNS upstream and a TUN listener. Only whether the certificate check is skipped varies.
#pragma once

#include <string>

namespace testsupport {

inline std::string keelway_settings_sample(bool skip_verification) {
    return std::string(R"(loglevel = "info"
vpn_mode = "general"
killswitch_enabled = false

[endpoint]
name = "Home"
hostname = "vpn.example.com"
addresses = ["203.0.113.5:443", ""]
has_ipv6 = false
username = "alice"
password = "s3cret \"quoted\""
skip_verification = )") +
           (skip_verification ? "true" : "false") + R"(
certificate = """
-----BEGIN CERTIFICATE-----
AAAA
-----END CERTIFICATE-----
"""
upstream_protocol = "http2"
dns_upstreams = ["tls://1.1.1.1"]

[listener.tun]
bound_if = "en0"
included_routes = ["0.0.0.0/0"]
)";
}

}  // namespace testsupport
