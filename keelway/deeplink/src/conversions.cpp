/*
 * Translates between the client's endpoint record and the deep-link record. On the way out, PEM
 * certificates become one run of DER bytes, protocol and profile names become enum values, and
 * empty texts become absent fields. On the way back, the DER run is split into PEM blocks by the
 * lengths in its own headers, and absent fields get their default texts. Certificate failures
 * arise as DeepLinkError, and the two record conversions pass on only their text.
 */
#include <array>

#include <fmt/format.h>

#include "keelway/common/text_utils.h"
#include "keelway/deeplink/deeplink.h"
#include "keelway/deeplink/pem.h"

namespace hc::deeplink {

namespace {

// The position of a name is its TlsProfile number, since both lookups below cast between the two.
// Reordering the list would give existing links another profile.
constexpr std::array<std::string_view, 7> TLS_PROFILE_NAMES{
    "chrome", "chrome_canary", "safari", "firefox", "okhttp", "openssl", "boringssl",
};

constexpr size_t PEM_LINE = 64;
constexpr uint8_t ASN1_SEQUENCE = 0x30;
constexpr size_t LENGTH_BYTES_KEPT = 8;

std::optional<std::string> present_unless_empty(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

DeepLinkError certificate_error(std::string message) {
    return error::InvalidCertificate{std::move(message)};
}

// Leaves out the newline after the END line, because der_to_pem writes the separators. The append
// stops at the end of the body, so 100 characters become lines of 64 and 36.
void append_pem_block(std::string& out, std::span<const uint8_t> der) {
    std::string body = utils::encode_base64(der, false);
    out += "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < body.size(); i += PEM_LINE) {
        out.append(body, i, PEM_LINE);
        out += '\n';
    }
    out += "-----END CERTIFICATE-----";
}

}  // namespace

Result<TlsProfile> tls_profile_from_str(std::string_view name) {
    for (size_t i = 0; i < TLS_PROFILE_NAMES.size(); ++i) {
        if (TLS_PROFILE_NAMES[i] == name) {
            return static_cast<TlsProfile>(i);
        }
    }
    return error::UnknownTlsProfile{std::string(name)};
}

std::string_view tls_profile_name(TlsProfile profile) {
    auto i = size_t(profile);
    // A number beyond the table yields "chrome" instead of an out-of-range read.
    return i < TLS_PROFILE_NAMES.size() ? TLS_PROFILE_NAMES[i] : TLS_PROFILE_NAMES[0];
}

std::string default_tls_profile() {
    return std::string(TLS_PROFILE_NAMES[0]);
}

std::string default_upstream_protocol() {
    return "http2";
}

// Joins the CERTIFICATE blocks in their order with nothing between them. No separator is needed
// because each DER certificate states its own length, which der_to_pem uses to split them. Blocks
// with another label are skipped, and text without a CERTIFICATE block is an error.
Result<std::vector<uint8_t>> pem_to_der(std::string_view pem) {
    auto blocks = read_pem_blocks(pem);
    if (auto* reason = std::get_if<std::string>(&blocks)) {
        return certificate_error("PEM parsing failed: " + *reason);
    }
    std::vector<uint8_t> der;
    bool any = false;
    for (const auto& block : std::get<std::vector<PemBlock>>(blocks)) {
        if (block.label == "CERTIFICATE") {
            der.insert(der.end(), block.bytes.begin(), block.bytes.end());
            any = true;
        }
    }
    if (!any) {
        return certificate_error("no PEM blocks found in certificate field");
    }
    return der;
}

// Splits joined certificates by reading only the outer tag and length of each; the content is
// copied without being parsed. One bad header fails the whole conversion, so a partial chain is
// not returned.
Result<std::string> der_to_pem(std::span<const uint8_t> der) {
    std::vector<std::span<const uint8_t>> certificates;
    size_t i = 0;
    while (i < der.size()) {
        if (der[i] != ASN1_SEQUENCE) {
            return certificate_error(
                fmt::format("expected ASN.1 SEQUENCE (0x30) at offset {}, got 0x{:02X}", i, der[i]));
        }
        if (i + 1 >= der.size()) {
            return certificate_error("unexpected end of data in ASN.1 length");
        }
        uint8_t first = der[i + 1];
        uint64_t length = 0;
        size_t header = 2;
        // Below 0x80 the byte is the length itself; otherwise its low seven bits count the length
        // bytes that follow. For 30 82 01 0A, n is 2, the length is 266 and the header 4, so the
        // certificate takes 270 bytes.
        if (first < 0x80) {
            length = first;
        } else {
            size_t n = first & 0x7F;
            // A count of zero is the indefinite form, which DER does not allow. The check above
            // guarantees that i + 2 is within the data, so the subtraction cannot wrap.
            if (n == 0 || der.size() - (i + 2) < n) {
                return certificate_error("invalid ASN.1 length encoding");
            }
            // A length wider than 64 bits is accepted only with zero bytes in front.
            for (size_t k = 0; k < n; ++k) {
                uint8_t b = der[i + 2 + k];
                // Only the last eight bytes fit the 64-bit length. With n = 9 the byte at k = 0
                // must be zero and the other eight are kept.
                if (k + LENGTH_BYTES_KEPT < n) {
                    if (b != 0) {
                        return certificate_error("certificate length overflow");
                    }
                    continue;
                }
                length = length << 8 | b;
            }
            header = 2 + n;
        }
        uint64_t start = i + header;
        // This must come before the addition: a wrapped end could look smaller than the data and
        // pass the truncation check.
        if (length > UINT64_MAX - start) {
            return certificate_error("certificate length overflow");
        }
        uint64_t end = start + length;
        if (end > der.size()) {
            return certificate_error("truncated DER certificate");
        }
        certificates.push_back(der.subspan(i, size_t(end) - i));
        i = size_t(end);
    }
    std::string out;
    for (size_t k = 0; k < certificates.size(); ++k) {
        if (k != 0) {
            out += '\n';
        }
        append_pem_block(out, certificates[k]);
    }
    out += '\n';
    return out;
}

std::variant<DeepLinkConfig, std::string> endpoint_to_config(const Endpoint& e) {
    DeepLinkConfig c;
    if (e.certificate.has_value() && !e.certificate->empty()) {
        auto der = pem_to_der(*e.certificate);
        if (auto* failure = std::get_if<DeepLinkError>(&der)) {
            return failure->text();
        }
        c.certificate = std::move(std::get<0>(der));
    }
    // Empty and "auto" both become HTTP2, so such an endpoint comes back from its link as "http2".
    if (e.upstream_protocol.empty() || e.upstream_protocol == "auto" || e.upstream_protocol == "http2") {
        c.upstream_protocol = Protocol::HTTP2;
    } else if (e.upstream_protocol == "http3") {
        c.upstream_protocol = Protocol::HTTP3;
    } else {
        return "unsupported upstream protocol: " + e.upstream_protocol;
    }
    if (!e.tls_profile.empty()) {
        // "default" is accepted as another name for boringssl. The error below quotes the
        // endpoint's own text, not the replacement.
        auto profile = tls_profile_from_str(e.tls_profile == "default" ? "boringssl" : e.tls_profile);
        if (std::holds_alternative<DeepLinkError>(profile)) {
            return "unsupported tls_profile: " + e.tls_profile;
        }
        // CHROME is left unset, because config_to_endpoint turns an absent profile back into
        // "chrome".
        if (std::get<TlsProfile>(profile) != TlsProfile::CHROME) {
            c.tls_profile = std::get<TlsProfile>(profile);
        }
    }
    c.hostname = e.hostname;
    c.username = e.username;
    c.password = e.password;
    c.addresses = e.addresses;
    c.dns_upstreams = e.dns_upstreams;
    // The mask stays with the endpoint: links carry the prefix only.
    c.client_random = present_unless_empty(e.client_random.substr(0, e.client_random.find('/')));
    c.client_random_auth_key = present_unless_empty(e.client_random_auth_key);
    c.custom_sni = present_unless_empty(e.custom_sni);
    if (e.name.has_value() && !e.name->empty()) {
        c.name = e.name;
    }
    c.has_ipv6 = e.has_ipv6;
    c.skip_verification = e.skip_verification;
    c.anti_dpi = e.anti_dpi;
    return c;
}

std::variant<Endpoint, std::string> config_to_endpoint(DeepLinkConfig&& config) {
    DeepLinkConfig c = std::move(config);  // released on every path
    Endpoint e;
    if (c.certificate.has_value()) {
        auto pem = der_to_pem(*c.certificate);
        if (auto* failure = std::get_if<DeepLinkError>(&pem)) {
            return failure->text();
        }
        e.certificate = std::move(std::get<0>(pem));
    }
    e.tls_profile = c.tls_profile.has_value() ? std::string(tls_profile_name(*c.tls_profile)) : default_tls_profile();
    e.upstream_protocol = c.upstream_protocol == Protocol::HTTP2 ? "http2" : "http3";
    // A record with a subscription URL may lack hostname, username and password, and they then
    // become empty texts here.
    e.hostname = std::move(c.hostname).value_or("");
    e.username = std::move(c.username).value_or("");
    e.password = std::move(c.password).value_or("");
    e.client_random = std::move(c.client_random).value_or("");
    e.client_random_auth_key = std::move(c.client_random_auth_key).value_or("");
    e.custom_sni = std::move(c.custom_sni).value_or("");
    e.addresses = std::move(c.addresses);
    e.dns_upstreams = std::move(c.dns_upstreams);
    e.name = std::move(c.name);
    e.has_ipv6 = c.has_ipv6;
    e.skip_verification = c.skip_verification;
    e.anti_dpi = c.anti_dpi;
    return e;
}

}  // namespace hc::deeplink
