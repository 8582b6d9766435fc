#include <fmt/format.h>

#include "keelway/deeplink/deeplink.h"

namespace hc::deeplink {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string DeepLinkError::text() const {
    using namespace error;
    return std::visit(
        Overloaded{
            [](const InvalidBase64& e) { return fmt::format("Invalid base64url encoding: {}", e.message); },
            [](const TruncatedTlv& e) {
                return fmt::format("Truncated TLV entry: tag {:#04x} expects {} bytes but only {} remaining", e.tag,
                                   e.expected, e.got);
            },
            [](const MissingRequiredField& e) { return fmt::format("Missing required field: {}", e.field); },
            [](const InvalidSubscriptionUrl& e) {
                return fmt::format("Invalid subscription URL '{}': must use the https:// scheme", e.url);
            },
            [](const InvalidProtocol& e) {
                return fmt::format("Invalid protocol byte: {:#04x} (expected 0x01 for http2 or 0x02 for http3)",
                                   e.byte);
            },
            [](const InvalidTlsProfile& e) {
                return fmt::format("Invalid TLS profile byte: {:#04x} (expected 0x00..=0x06)", e.byte);
            },
            [](const UnknownTlsProfile& e) { return fmt::format("Unknown tls_profile value: {}", e.name); },
            [](const UnsupportedVersion& e) {
                return fmt::format("Unsupported deep link version: {} (max supported: {})", e.found, e.max_supported);
            },
            [](const TruncatedListEntry& e) {
                return fmt::format("Truncated list entry: expected {} bytes but only {} remaining", e.expected, e.got);
            },
            [](const VarintOverflow& e) { return fmt::format("Varint value too large: {} (max: 2^62-1)", e.value); },
            [](const InvalidCertificate& e) { return fmt::format("Invalid certificate: {}", e.message); },
            [](const InvalidUtf8& e) { return fmt::format("Invalid UTF-8 string: {}", e.description); },
            [](const InvalidAddress& e) { return fmt::format("Invalid address format: {}", e.message); },
            [](const InvalidBoolean& e) {
                return fmt::format("Invalid boolean value: expected 0x00 or 0x01, got {:#04x}", e.byte);
            },
            [](const InvalidScheme& e) {
                return fmt::format("Invalid URI scheme: expected 'kw://', got '{}'", e.start);
            },
            [](const Io& e) { return fmt::format("IO error: {}", e.message); },
        },
        value_);
}

std::string DeepLinkError::debug() const {
    using namespace error;
    return std::visit(
        Overloaded{
            [](const InvalidBase64& e) { return "InvalidBase64(" + quoted(e.message) + ")"; },
            [](const TruncatedTlv& e) {
                return fmt::format("TruncatedTlv {{ tag: {}, expected: {}, got: {} }}", e.tag, e.expected, e.got);
            },
            [](const MissingRequiredField& e) { return "MissingRequiredField(" + quoted(e.field) + ")"; },
            [](const InvalidSubscriptionUrl& e) { return "InvalidSubscriptionUrl(" + quoted(e.url) + ")"; },
            [](const InvalidProtocol& e) { return fmt::format("InvalidProtocol({})", e.byte); },
            [](const InvalidTlsProfile& e) { return fmt::format("InvalidTlsProfile({})", e.byte); },
            [](const UnknownTlsProfile& e) { return "UnknownTlsProfile(" + quoted(e.name) + ")"; },
            [](const UnsupportedVersion& e) {
                return fmt::format("UnsupportedVersion {{ found: {}, max_supported: {} }}", e.found, e.max_supported);
            },
            [](const TruncatedListEntry& e) {
                return fmt::format("TruncatedListEntry {{ expected: {}, got: {} }}", e.expected, e.got);
            },
            [](const VarintOverflow& e) { return fmt::format("VarintOverflow({})", e.value); },
            [](const InvalidCertificate& e) { return "InvalidCertificate(" + quoted(e.message) + ")"; },
            [](const InvalidUtf8& e) {
                return fmt::format("InvalidUtf8([{}], {})", fmt::join(e.bytes, ", "), quoted(e.description));
            },
            [](const InvalidAddress& e) { return "InvalidAddress(" + quoted(e.message) + ")"; },
            [](const InvalidBoolean& e) { return fmt::format("InvalidBoolean({})", e.byte); },
            [](const InvalidScheme& e) { return "InvalidScheme(" + quoted(e.start) + ")"; },
            [](const Io& e) { return "Io(" + quoted(e.message) + ")"; },
        },
        value_);
}

}  // namespace hc::deeplink
