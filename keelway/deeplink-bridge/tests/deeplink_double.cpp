// A stand-in for the kw:// codec in tests: the link is "kw://?" and the endpoint's
// fields as percent-encoded "key=value" pairs, so every field survives the round trip.
// On request it refuses (an upstream protocol it does not know, a link "kw://?refuse")
// or puts a NUL byte at position 6 of the link (host name "nul.double"), or throws
// (a link "kw://?throw").
#include <cctype>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "keelway/deeplink/deeplink.h"

namespace hc {

namespace {

void put(std::string& out, std::string_view key, std::string_view value) {
    if (out.size() > 6) {
        out += '&';
    }
    out += key;
    out += '=';
    for (char ch : value) {
        // The character functions need a non-negative value, and a signed char above 7F would also
        // print as a negative hex number.
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            // An ampersand becomes %26 and an equals sign %3D, so inside a link the raw characters
            // occur only as separators and the decoder can split on them before unescaping.
            out += fmt::format("%{:02X}", c);
        }
    }
}

std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two hex digits after it is copied as it stands. The digit checks
        // also keep std::stoi from throwing on text that is not a number.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own increment steps past the percent sign.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Only the protocol is checked. Empty and "auto" are accepted and become HTTP2, while the other
// fields are copied without a look at their contents.
std::variant<DeepLinkConfig, std::string> endpoint_to_config(const Endpoint& e) {
    if (!e.upstream_protocol.empty() && e.upstream_protocol != "auto" && e.upstream_protocol != "http2" &&
        e.upstream_protocol != "http3") {
        return "unsupported upstream protocol: " + e.upstream_protocol;
    }
    DeepLinkConfig c;
    c.hostname = e.hostname;
    c.addresses = e.addresses;
    c.username = e.username;
    c.password = e.password;
    if (e.certificate.has_value()) {
        // The PEM text is carried byte for byte, with no parsing. An empty certificate stays
        // present and does not turn into a missing one.
        c.certificate.emplace(e.certificate->begin(), e.certificate->end());
    }
    c.upstream_protocol =
        e.upstream_protocol == "http3" ? DeepLinkUpstreamProtocol::HTTP3 : DeepLinkUpstreamProtocol::HTTP2;
    c.tls_profile = e.tls_profile;
    c.client_random = e.client_random;
    c.client_random_auth_key = e.client_random_auth_key;
    c.custom_sni = e.custom_sni;
    c.name = e.name;
    c.dns_upstreams = e.dns_upstreams;
    c.has_ipv6 = e.has_ipv6;
    c.skip_verification = e.skip_verification;
    c.anti_dpi = e.anti_dpi;
    return c;
}

// Lists are written as one pair per entry, so their order is kept. The certificate and the name
// get a pair only when set, which keeps missing apart from empty; the other optional texts are
// written as empty when unset.
std::variant<std::string, DeepLinkError> encode_deeplink(const DeepLinkConfig& c) {
    std::string out = "kw://?";
    put(out, "h", c.hostname);
    for (const auto& a : c.addresses) {
        put(out, "a", a);
    }
    put(out, "u", c.username);
    put(out, "p", c.password);
    if (c.certificate.has_value()) {
        put(out, "c", std::string(c.certificate->begin(), c.certificate->end()));
    }
    put(out, "up", c.upstream_protocol == DeepLinkUpstreamProtocol::HTTP3 ? "http3" : "http2");
    put(out, "tp", c.tls_profile.value_or(""));
    put(out, "cr", c.client_random.value_or(""));
    put(out, "ck", c.client_random_auth_key.value_or(""));
    put(out, "sni", c.custom_sni.value_or(""));
    if (c.name.has_value()) {
        put(out, "n", *c.name);
    }
    for (const auto& d : c.dns_upstreams) {
        put(out, "d", d);
    }
    // Three digits in a fixed order that the decoder reads by position: IPv6 on with the other two
    // off gives "100".
    put(out, "f", std::string{char('0' + c.has_ipv6), char('0' + c.skip_verification), char('0' + c.anti_dpi)});
    // The insertion comes last, so the NUL lands between the finished prefix and the first pair.
    if (c.hostname == "nul.double") {
        out.insert(6, 1, '\0');
    }
    return out;
}

std::variant<DeepLinkConfig, DeepLinkError> decode_deeplink(std::string_view link) {
    if (link.substr(0, 6) != "kw://?") {
        return DeepLinkError("not a kw:// link: " + std::string(link.substr(0, 20)));
    }
    // The special links must match as a whole; a longer link that merely starts the same way is
    // decoded as usual.
    if (link == "kw://?throw") {
        throw std::runtime_error("the double threw");
    }
    if (link == "kw://?refuse") {
        return DeepLinkError("the double refuses this link");
    }
    DeepLinkConfig c;
    std::string_view rest = link.substr(6);
    while (!rest.empty()) {
        std::string_view pair = rest.substr(0, rest.find('&'));
        // Drops the pair and its ampersand: "h=x&u=y" leaves "u=y". The last pair has no ampersand
        // behind it and leaves nothing, which ends the loop.
        rest = pair.size() < rest.size() ? rest.substr(pair.size() + 1) : std::string_view{};
        std::string_view key = pair.substr(0, pair.find('='));
        // The minimum covers a pair without an equals sign: for "h" the value would start at 2,
        // past the end, where substr throws; capped at 1 it gives an empty value.
        std::string value = unescape(pair.substr(std::min(pair.size(), key.size() + 1)));
        if (key == "h") {
            c.hostname = value;
        } else if (key == "a") {
            c.addresses.push_back(value);
        } else if (key == "u") {
            c.username = value;
        } else if (key == "p") {
            c.password = value;
        } else if (key == "c") {
            c.certificate.emplace(value.begin(), value.end());
        } else if (key == "up") {
            c.upstream_protocol = value == "http3" ? DeepLinkUpstreamProtocol::HTTP3 : DeepLinkUpstreamProtocol::HTTP2;
        } else if (key == "tp") {
            c.tls_profile = value;
        } else if (key == "cr") {
            c.client_random = value;
        } else if (key == "ck") {
            c.client_random_auth_key = value;
        } else if (key == "sni") {
            c.custom_sni = value;
        } else if (key == "n") {
            c.name = value;
        } else if (key == "d") {
            c.dns_upstreams.push_back(value);
        } else if (key == "f" && value.size() == 3) {
            c.has_ipv6 = value[0] == '1';
            c.skip_verification = value[1] == '1';
            c.anti_dpi = value[2] == '1';
        }
    }
    return c;
}

// Takes the config by rvalue and moves its strings and lists out, so the caller must not rely on
// their contents afterwards.
std::variant<Endpoint, std::string> config_to_endpoint(DeepLinkConfig&& c) {
    Endpoint e;
    e.hostname = std::move(c.hostname);
    e.addresses = std::move(c.addresses);
    e.username = std::move(c.username);
    e.password = std::move(c.password);
    if (c.certificate.has_value()) {
        e.certificate.emplace(c.certificate->begin(), c.certificate->end());
    }
    // The protocol is always spelled out, so an endpoint that went in with an empty one or "auto"
    // comes back as "http2".
    e.upstream_protocol = c.upstream_protocol == DeepLinkUpstreamProtocol::HTTP3 ? "http3" : "http2";
    e.tls_profile = c.tls_profile.value_or("");
    e.client_random = c.client_random.value_or("");
    e.client_random_auth_key = c.client_random_auth_key.value_or("");
    e.custom_sni = c.custom_sni.value_or("");
    // Moved as an optional, so a missing name and an empty one stay different.
    e.name = std::move(c.name);
    e.dns_upstreams = std::move(c.dns_upstreams);
    e.has_ipv6 = c.has_ipv6;
    e.skip_verification = c.skip_verification;
    e.anti_dpi = c.anti_dpi;
    return e;
}

}  // namespace hc
