#include <fmt/format.h>

#include "keelway/common/text_utils.h"
#include "keelway/deeplink-bridge/utf8.h"
#include "keelway/deeplink/deeplink.h"
#include "keelway/deeplink/pem.h"

namespace hc::deeplink {

namespace {

// These numbers are written into links, so changing one would make existing links read
// differently. Their order here is not the order in which encode_tlv writes the entries.
enum Tag : uint64_t {
    VERSION = 0,
    HOSTNAME = 1,
    ADDRESS = 2,
    CUSTOM_SNI = 3,
    HAS_IPV6 = 4,
    USERNAME = 5,
    PASSWORD = 6,
    SKIP_VERIFICATION = 7,
    CERTIFICATE = 8,
    UPSTREAM_PROTOCOL = 9,
    ANTI_DPI = 10,
    CLIENT_RANDOM = 11,
    NAME = 12,
    DNS_UPSTREAMS = 13,
    SUBSCRIPTION_URL = 14,
    CLIENT_RANDOM_AUTH_KEY = 15,
    TLS_PROFILE = 16,
};

constexpr std::string_view SCHEME = "kw://";
constexpr std::string_view SCHEME_WITH_QUERY = "kw://?";
constexpr size_t SCHEME_SHOWN_CHARACTERS = 20;

using Bytes = std::span<const uint8_t>;

// The field is set only after the bytes pass as UTF-8. Setting it replaces an earlier value, so
// when a text tag occurs twice the last one wins.
std::optional<DeepLinkError> utf8_text(Bytes value, std::optional<std::string>& field) {
    std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    if (auto fault = find_utf8_fault(text)) {
        return error::InvalidUtf8{{value.begin(), value.end()}, describe_utf8_fault(*fault)};
    }
    field.emplace(text);
    return std::nullopt;
}

// A one-byte value of the wrong length reports its first byte, or 0xff when empty.
uint8_t shown_byte(Bytes value) {
    return value.empty() ? 0xFF : value[0];
}

// Exactly one byte of 0 or 1 is accepted. Any other value or length is an error and leaves the
// field as it was.
std::optional<DeepLinkError> boolean(Bytes value, bool& field) {
    if (value.size() != 1 || value[0] > 1) {
        return error::InvalidBoolean{shown_byte(value)};
    }
    field = value[0] == 1;
    return std::nullopt;
}

// Empty when the text is an even number of hex digits, else the cause.
std::optional<std::string> hex_fault(std::string_view text) {
    // The byte count is checked before the characters, so "xyz" reports an odd number of digits
    // and not the 'x'. Empty text passes.
    if (text.size() % 2 != 0) {
        return std::string("Odd number of digits");
    }
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            continue;
        }
        // The whole character, also when it takes several bytes.
        size_t width = 1;
        while (i + width < text.size() && (uint8_t(text[i + width]) & 0xC0) == 0x80) {
            ++width;
        }
        return fmt::format("Invalid character '{}' at position {}", text.substr(i, width), i);
    }
    return std::nullopt;
}

// Accepts hex, optionally followed by '/' and a hex mask. Without a slash, find returns npos and
// substr takes the whole text as the prefix. "ab/cd" passes and "abc/de" fails on the odd prefix;
// a second slash falls into the mask and is refused there.
std::optional<DeepLinkError> check_client_random(std::string_view text) {
    size_t slash = text.find('/');
    std::string_view prefix = text.substr(0, slash);
    if (auto fault = hex_fault(prefix)) {
        return error::InvalidAddress{"client_random_prefix must be valid hex: " + *fault};
    }
    if (slash != std::string_view::npos) {
        if (auto fault = hex_fault(text.substr(slash + 1))) {
            return error::InvalidAddress{"client_random_prefix mask must be valid hex: " + *fault};
        }
    }
    return std::nullopt;
}

// Reads the layout encode_list_value writes: a length and its text, repeated until the value ends.
// The entries gather in a local list that replaces the target at the end, so a bad entry leaves
// the target unchanged and a repeated tag replaces the list instead of extending it.
std::optional<DeepLinkError> read_list(Bytes value, std::vector<std::string>& list) {
    std::vector<std::string> parsed;
    size_t pos = 0;
    while (pos < value.size()) {
        auto length = read_varint(value, pos);
        if (auto* e = std::get_if<DeepLinkError>(&length)) {
            return *e;
        }
        auto [size, next] = std::get<0>(length);
        uint64_t left = value.size() - next;
        // Comparing with the bytes left, instead of adding size to next, avoids an overflow when
        // the link claims a huge length. It also keeps the subspan below in range.
        if (size > left) {
            return error::TruncatedListEntry{size, left};
        }
        Bytes entry = value.subspan(next, size);
        std::optional<std::string> text;
        if (auto e = utf8_text(entry, text)) {
            return e;
        }
        parsed.push_back(std::move(*text));
        pos = next + size;
    }
    list = std::move(parsed);
    return std::nullopt;
}

// Stores one entry in the config, or returns the error that ends the decoding. Each address entry
// adds to the list, while a repeat of another stored field overwrites it.
std::optional<DeepLinkError> take_entry(uint64_t tag, Bytes value, DeepLinkConfig& c) {
    switch (tag) {
        case VERSION: {
            auto version = read_varint(value, 0);
            if (auto* e = std::get_if<DeepLinkError>(&version)) {
                return *e;
            }
            uint64_t found = std::get<0>(version).first;
            // A version up to FORMAT_VERSION passes. The number is only checked here and is not
            // kept in the config.
            if (found > FORMAT_VERSION) {
                return error::UnsupportedVersion{found, FORMAT_VERSION};
            }
            return std::nullopt;
        }
        case HOSTNAME:
            return utf8_text(value, c.hostname);
        case ADDRESS: {
            std::optional<std::string> address;
            if (auto e = utf8_text(value, address)) {
                return e;
            }
            c.addresses.push_back(std::move(*address));
            return std::nullopt;
        }
        case CUSTOM_SNI:
            return utf8_text(value, c.custom_sni);
        case HAS_IPV6:
            return boolean(value, c.has_ipv6);
        case USERNAME:
            return utf8_text(value, c.username);
        case PASSWORD:
            return utf8_text(value, c.password);
        case SKIP_VERIFICATION:
            return boolean(value, c.skip_verification);
        case CERTIFICATE:
            // The bytes are taken as they are. der_to_pem walks their structure later, when the
            // record becomes an endpoint.
            c.certificate.emplace(value.begin(), value.end());
            return std::nullopt;
        case UPSTREAM_PROTOCOL:
            // The check comes before the cast so that the enum can hold only 1 or 2.
            if (value.size() != 1 || (value[0] != 1 && value[0] != 2)) {
                return error::InvalidProtocol{shown_byte(value)};
            }
            c.upstream_protocol = static_cast<Protocol>(value[0]);
            return std::nullopt;
        case ANTI_DPI:
            return boolean(value, c.anti_dpi);
        case CLIENT_RANDOM: {
            std::optional<std::string> text;
            if (auto e = utf8_text(value, text)) {
                return e;
            }
            if (auto e = check_client_random(*text)) {
                return e;
            }
            c.client_random = std::move(text);
            return std::nullopt;
        }
        case NAME:
            return utf8_text(value, c.name);
        case DNS_UPSTREAMS:
            return read_list(value, c.dns_upstreams);
        case SUBSCRIPTION_URL:
            return utf8_text(value, c.subscription_url);
        case CLIENT_RANDOM_AUTH_KEY: {
            std::optional<std::string> text;
            if (auto e = utf8_text(value, text)) {
                return e;
            }
            if (auto fault = hex_fault(*text)) {
                return error::InvalidAddress{"client_random_auth_key must be valid hex: " + *fault};
            }
            c.client_random_auth_key = std::move(text);
            return std::nullopt;
        }
        case TLS_PROFILE:
            // The bound is the BORINGSSL enumerator, so a profile added after it must move this
            // bound too or its links will be refused.
            if (value.size() != 1 || value[0] > uint8_t(TlsProfile::BORINGSSL)) {
                return error::InvalidTlsProfile{shown_byte(value)};
            }
            c.tls_profile = static_cast<TlsProfile>(value[0]);
            return std::nullopt;
        // An unknown tag is no error: decode_tlv already has the entry's length and steps over it,
        // so links with additional entries stay readable.
        default:
            return std::nullopt;  // a later format's entry
    }
}

Bytes text_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The top two bits of the first byte give the size: 0 to 3 stand for 1, 2, 4 or 8 bytes, with the
// value big-endian in the remaining bits. 300 is 0x012C and becomes 41 2C. A value of 2^62 or more
// would run into the size bits, so callers compare with VARINT_MAX first.
void append_varint(std::vector<uint8_t>& out, uint64_t value) {
    if (value < (uint64_t{1} << 6)) {
        out.push_back(uint8_t(value));
    } else if (value < (uint64_t{1} << 14)) {
        out.push_back(uint8_t(0x40 | (value >> 8)));
        out.push_back(uint8_t(value));
    } else if (value < (uint64_t{1} << 30)) {
        out.push_back(uint8_t(0x80 | (value >> 24)));
        for (int shift = 16; shift >= 0; shift -= 8) {
            out.push_back(uint8_t(value >> shift));
        }
    } else {
        out.push_back(uint8_t(0xC0 | (value >> 56)));
        for (int shift = 48; shift >= 0; shift -= 8) {
            out.push_back(uint8_t(value >> shift));
        }
    }
}

// Appends one entry; only a length of 2^62 bytes or more fails.
std::optional<DeepLinkError> append_tlv(std::vector<uint8_t>& out, uint64_t tag, Bytes value) {
    // Both checks come before the first write, so a failed call leaves the output unchanged.
    if (tag > VARINT_MAX) {
        return error::VarintOverflow{tag};
    }
    if (value.size() > VARINT_MAX) {
        return error::VarintOverflow{uint64_t(value.size())};
    }
    append_varint(out, tag);
    append_varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return std::nullopt;
}

}  // namespace

// Returns the value together with the position just after it, so that callers can read the next
// item from there.
Result<std::pair<uint64_t, size_t>> read_varint(std::span<const uint8_t> bytes, size_t position) {
    if (position >= bytes.size()) {
        return error::Io{"unexpected end of data while reading varint"};
    }
    // The top two bits select the size: 0x41 >> 6 is 1, which means two bytes.
    size_t size = size_t{1} << (bytes[position] >> 6);
    // The position is known to be inside the data, so the subtraction cannot wrap.
    if (bytes.size() - position < size) {
        return error::Io{fmt::format("truncated {}-byte varint", size)};
    }
    // The mask removes the size bits. For 41 2C the value starts at 1 and becomes 1 << 8 | 0x2C,
    // which is 300. A longer form than needed is accepted too: 40 05 reads as 5.
    uint64_t value = bytes[position] & 0x3F;
    for (size_t k = 1; k < size; ++k) {
        value = value << 8 | bytes[position + k];
    }
    return std::pair{value, position + size};
}

Result<std::vector<uint8_t>> write_varint(uint64_t value) {
    if (value > VARINT_MAX) {
        return error::VarintOverflow{value};
    }
    std::vector<uint8_t> out;
    append_varint(out, value);
    return out;
}

// Builds a single entry on its own: tag 1 with the text "h" gives 01 01 68.
Result<std::vector<uint8_t>> write_tlv(uint64_t tag, std::span<const uint8_t> value) {
    std::vector<uint8_t> out;
    if (auto e = append_tlv(out, tag, value)) {
        return *e;
    }
    return out;
}

// Writes each text after its length and stores no count, because the length of the enclosing entry
// marks the end. "ab" and "c" become 02 61 62 01 63.
Result<std::vector<uint8_t>> encode_list_value(const std::vector<std::string>& texts) {
    std::vector<uint8_t> out;
    for (const auto& text : texts) {
        if (text.size() > VARINT_MAX) {
            return error::VarintOverflow{uint64_t(text.size())};
        }
        append_varint(out, text.size());
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

std::optional<DeepLinkError> validate_config(const DeepLinkConfig& c) {
    if (c.subscription_url.has_value()) {
        if (!c.subscription_url->starts_with("https://")) {
            return error::InvalidSubscriptionUrl{*c.subscription_url};
        }
        return std::nullopt;
    }
    // Empty text counts as missing, so a link cannot satisfy a required field with an entry of
    // length zero.
    auto missing = [](const std::optional<std::string>& v) { return !v.has_value() || v->empty(); };
    if (missing(c.hostname)) {
        return error::MissingRequiredField{"hostname"};
    }
    if (c.addresses.empty()) {
        return error::MissingRequiredField{"addresses"};
    }
    if (missing(c.username)) {
        return error::MissingRequiredField{"username"};
    }
    if (missing(c.password)) {
        return error::MissingRequiredField{"password"};
    }
    return std::nullopt;
}

Result<DeepLinkConfig> decode_tlv(std::span<const uint8_t> bytes) {
    DeepLinkConfig config;
    size_t pos = 0;
    while (pos < bytes.size()) {
        auto tag = read_varint(bytes, pos);
        if (auto* e = std::get_if<DeepLinkError>(&tag)) {
            return *e;
        }
        // The length starts where the tag ended. The tag's size varies, so its end position must
        // come from read_varint.
        auto length = read_varint(bytes, std::get<0>(tag).second);
        if (auto* e = std::get_if<DeepLinkError>(&length)) {
            return *e;
        }
        auto [size, value_at] = std::get<0>(length);
        uint64_t left = bytes.size() - value_at;
        // The claimed length is compared with what is really left before the value is cut out, so
        // neither the subspan nor the new position can pass the end.
        if (size > left) {
            return error::TruncatedTlv{std::get<0>(tag).first, size, left};
        }
        if (auto e = take_entry(std::get<0>(tag).first, bytes.subspan(value_at, size), config)) {
            return *e;
        }
        pos = value_at + size;
    }
    // Entries may come in any order, so required fields can be judged only after the last one. An
    // empty record skips the loop and fails here for its hostname.
    if (auto e = validate_config(config)) {
        return *e;
    }
    return config;
}

Result<std::vector<uint8_t>> encode_tlv(const DeepLinkConfig& c) {
    if (auto e = validate_config(c)) {
        return *e;
    }
    std::vector<uint8_t> out;
    std::optional<DeepLinkError> failure;
    // The first failure is kept and turns later calls into no-ops. It is tested once before the
    // return, so the writes in between need no checks of their own.
    auto put = [&](uint64_t tag, Bytes value) {
        if (!failure) {
            failure = append_tlv(out, tag, value);
        }
    };
    auto put_text = [&](uint64_t tag, const std::optional<std::string>& text) {
        if (text.has_value()) {
            put(tag, text_bytes(*text));
        }
    };
    // The span points at the lambda's own parameter. That works because append_tlv copies the byte
    // before the call ends.
    auto put_byte = [&](uint64_t tag, uint8_t byte) { put(tag, Bytes(&byte, 1)); };

    put_byte(VERSION, uint8_t(FORMAT_VERSION));
    put_text(HOSTNAME, c.hostname);
    put_text(USERNAME, c.username);
    put_text(PASSWORD, c.password);
    // Addresses get one entry each, unlike the DNS upstreams, which share a single entry as a
    // packed list. take_entry relies on the same difference.
    for (const auto& address : c.addresses) {
        put(ADDRESS, text_bytes(address));
    }
    if (c.client_random.has_value() && !c.client_random->empty()) {
        put(CLIENT_RANDOM, text_bytes(*c.client_random));
    }
    if (c.client_random_auth_key.has_value() && !c.client_random_auth_key->empty()) {
        put(CLIENT_RANDOM_AUTH_KEY, text_bytes(*c.client_random_auth_key));
    }
    if (c.tls_profile.has_value()) {
        put_byte(TLS_PROFILE, uint8_t(*c.tls_profile));
    }
    put_text(CUSTOM_SNI, c.custom_sni);
    // Flags are written only when they differ from the defaults in DeepLinkConfig. The decoder
    // starts from those defaults, so changing one would change the meaning of links that omit the
    // flag.
    if (!c.has_ipv6) {
        put_byte(HAS_IPV6, 0);
    }
    if (c.skip_verification) {
        put_byte(SKIP_VERIFICATION, 1);
    }
    if (c.anti_dpi) {
        put_byte(ANTI_DPI, 1);
    }
    if (c.certificate.has_value()) {
        put(CERTIFICATE, *c.certificate);
    }
    // HTTP2 is the config's default and is left out; the decoder restores it when the entry is
    // absent.
    if (c.upstream_protocol != Protocol::HTTP2) {
        put_byte(UPSTREAM_PROTOCOL, uint8_t(Protocol::HTTP3));
    }
    put_text(NAME, c.name);
    if (!c.dns_upstreams.empty()) {
        auto list = encode_list_value(c.dns_upstreams);
        if (auto* e = std::get_if<DeepLinkError>(&list)) {
            return *e;
        }
        put(DNS_UPSTREAMS, std::get<0>(list));
    }
    put_text(SUBSCRIPTION_URL, c.subscription_url);
    if (failure) {
        return *failure;
    }
    return out;
}

Result<DeepLinkConfig> decode_deeplink(std::string_view link) {
    if (link.size() < SCHEME.size() || !link.starts_with(SCHEME)) {
        // Characters, not bytes: a character of several bytes counts once.
        size_t end = 0;
        size_t characters = 0;
        // Stepping over whole characters keeps the cut from splitting one, so the shown text stays
        // valid UTF-8 if the link was.
        while (end < link.size() && characters < SCHEME_SHOWN_CHARACTERS) {
            ++end;
            while (end < link.size() && (uint8_t(link[end]) & 0xC0) == 0x80) {
                ++end;
            }
            ++characters;
        }
        return error::InvalidScheme{std::string(link.substr(0, end))};
    }
    std::string_view body = link.size() > SCHEME.size() && link.starts_with(SCHEME_WITH_QUERY)
                                ? link.substr(SCHEME_WITH_QUERY.size())
                                : link.substr(SCHEME.size());
    auto bytes = decode_base64_strict(body, true);
    if (auto* message = std::get_if<std::string>(&bytes)) {
        return error::InvalidBase64{std::move(*message)};
    }
    return decode_tlv(std::get<std::vector<uint8_t>>(bytes));
}

Result<std::string> encode_deeplink(const DeepLinkConfig& config) {
    auto bytes = encode_tlv(config);
    if (auto* e = std::get_if<DeepLinkError>(&bytes)) {
        return *e;
    }
    std::string link(SCHEME_WITH_QUERY);
    utils::encode_base64(link, std::get<0>(bytes), true);
    return link;
}

}  // namespace hc::deeplink
