#include "keelway/dns/dnsstamp/dns_stamp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "keelway/common/net_utils.h"
#include "keelway/common/socket_address.h"
#include "keelway/common/text_utils.h"
#include "keelway/dns/common/url.h"

namespace hc::dns {

// A value outside the listed codes falls through to an empty text. The switch has no default, so a
// compiler can warn when a new code has no text here.
std::string_view code_text(ServerStamp::FromStringError code) {
    switch (code) {
        case ServerStamp::FSE_INVALID_PREFIX:
            return "Stamps are expected to start with sdns://";
        case ServerStamp::FSE_UNSUPPORTED_URL:
            return "Unsupported URL format: expected a valid DNS upstream URL (e.g., sdns://, https://, tls://, "
                   "udp://, "
                   "etc.)";
        case ServerStamp::FSE_INVALID_STAMP:
            return "Invalid stamp";
        case ServerStamp::FSE_TOO_SHORT:
            return "Stamp is too short";
        case ServerStamp::FSE_UNSUPPORTED_PROTO:
            return "Unsupported stamp protocol identifier";
        case ServerStamp::FSE_INVALID_HOST_PORT:
            return "Can't extract host and/or port";
        case ServerStamp::FSE_INVALID_ADDRESS:
            return "Invalid server address";
        case ServerStamp::FSE_INVALID_PORT:
            return "Invalid server port";
        case ServerStamp::FSE_GARBAGE_AFTER_END:
            return "Invalid stamp (garbage after end)";
    }
    return {};
}

namespace {

constexpr std::string_view kSdnsPrefix = "sdns://";
// A field's length is written in one byte, which ends at 255.
constexpr size_t kMaxLpLength = 255;
// A hash's length has seven bits, because the eighth says whether another hash follows.
constexpr size_t kMaxHashLength = 127;

// The bytes of a binary stamp and the position the next field step reads at.
struct StampReader {
    // Not owned: the decoded bytes must outlive the reader.
    Uint8View bytes;
    size_t pos = 0;

    // Reads a length-prefixed field straight into `out` (a string or a byte vector).
    template <typename Out>
    bool read_lp(Out& out) {
        // On failure neither `pos` nor `out` changes. A length of 0 is valid and gives an empty
        // field.
        if (pos >= bytes.size()) {
            return false;
        }
        size_t len = bytes[pos];
        // The check above keeps the subtraction from wrapping. With 5 bytes, `pos` 2 and a length
        // of 3, only 5 - 2 - 1 = 2 bytes are left and the field is refused.
        if (bytes.size() - pos - 1 < len) {
            return false;
        }
        out.assign(bytes.begin() + static_cast<ptrdiff_t>(pos + 1),
                   bytes.begin() + static_cast<ptrdiff_t>(pos + 1 + len));
        pos += 1 + len;
        return true;
    }
};

// A plain function: stamp reading is hot enough for std::function's indirection to show.
using FieldStep = StampError (*)(StampReader&, ServerStamp&);

// Counts the whole stamp, protocol byte included. The smallest value, 17, also covers the nine
// bytes that the first step reads by index without a further check. An unknown protocol gives 0,
// but from_sdns turns those away before any step runs.
size_t shortest_length(StampProtoType proto) {
    switch (proto) {
        case PLAIN:
            return 17;
        case DNSCRYPT:
            return 66;
        case DOH:
        case TLS:
        case DOQ:
            return 19;
    }
    return 0;
}

// Digits only (leading zeros allowed), from 1 to 65535.
bool is_plain_port(std::string_view port) {
    if (port.empty()) {
        return false;
    }
    uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so the value is at most 65535 before the next multiplication
        // and cannot overflow, however long the text is.
        if (value > 65535) {
            return false;
        }
    }
    return value >= 1;
}

// The standard C conversion, which lets leading white space and a sign through.
bool is_c_port(std::string_view port) {
    std::string text{port};
    char* end = nullptr;
    // strtol reports a range error through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // `end` at the start means that no number was found, and a byte left at `end` means trailing
    // text such as "53x". A port like "+53" passes here; validate_stamp_fields applies the
    // stricter is_plain_port.
    return errno == 0 && end != text.c_str() && *end == '\0' && value >= 1 && value <= 65535;
}

// An interface's name or index as the zone of an IPv6 address: what the system's
// interface names may hold (at most 15 bytes, no separator, slash or white space).
bool is_zone_text(std::string_view zone) {
    constexpr size_t kMaxInterfaceName = 15;
    if (zone.empty() || zone.size() > kMaxInterfaceName) {
        return false;
    }
    return std::all_of(zone.begin(), zone.end(), [](char c) {
        // `c > ' '` refuses the blank and the control characters below it, and 0x7f is the one
        // control character above.
        return c > ' ' && c != 0x7f && c != '%' && c != '/' && c != ':' && c != '[' && c != ']';
    });
}

// An IP address literal, an IPv6 one with an optional zone. Read as text only: whether
// the zone's interface exists on this machine does not change what the stamp says.
bool is_ip_literal(std::string_view host) {
    uint8_t bytes[16];
    if (utils::parse_ip_literal(AF_INET, host, std::span(bytes, 4))) {
        return true;
    }
    const size_t percent = host.find('%');
    // For "fe80::1%eth0" the zone "eth0" is checked here and "fe80::1" is parsed below. An IPv4
    // address with a zone fails, since the part before '%' must then be IPv6.
    if (percent != std::string_view::npos && !is_zone_text(host.substr(percent + 1))) {
        return false;
    }
    return utils::parse_ip_literal(AF_INET6, host.substr(0, percent), bytes);
}

// Checks the syntax of what is there, with nullptr meaning no error. An empty address, or one
// without a host such as ":443", is accepted here; whether the protocol needs an address is
// decided in validate_stamp_fields.
StampError validate_server_addr_str(const std::string& addr) {
    if (addr.empty()) {
        return nullptr;
    }
    auto split = utils::split_host_port(addr, true, true);
    if (split.has_error()) {
        return make_error(ServerStamp::FSE_INVALID_HOST_PORT, {}, split.error());
    }
    auto [host, port] = split.value();
    if (!host.empty() && !is_ip_literal(host)) {
        return make_error(ServerStamp::FSE_INVALID_ADDRESS);
    }
    if (!port.empty() && !is_c_port(port)) {
        return make_error(ServerStamp::FSE_INVALID_PORT);
    }
    return nullptr;
}

// Has to be the first step: it reads the protocol by index and sets the position that the later
// steps go on from. The length check must come before the property bytes are read.
StampError read_stamp_proto_props_server_addr_str(StampReader& reader, ServerStamp& stamp) {
    stamp.proto = static_cast<StampProtoType>(reader.bytes[0]);
    if (reader.bytes.size() < shortest_length(stamp.proto)) {
        return make_error(ServerStamp::FSE_TOO_SHORT);
    }
    uint64_t props = 0;
    for (size_t i = 0; i < 8; ++i) {
        // The properties are stored low byte first, so bytes 05 00 00 00 00 00 00 00 give 5. The
        // byte is widened before the shift because shifts of up to 56 bits do not fit an int.
        props |= uint64_t{reader.bytes[1 + i]} << (8 * i);
    }
    stamp.props = props;
    reader.pos = 9;
    if (!reader.read_lp(stamp.server_addr_str)) {
        return make_error(ServerStamp::FSE_INVALID_STAMP);
    }
    return validate_server_addr_str(stamp.server_addr_str);
}

StampError read_stamp_server_pk(StampReader& reader, ServerStamp& stamp) {
    if (!reader.read_lp(stamp.server_pk)) {
        return make_error(ServerStamp::FSE_INVALID_STAMP);
    }
    return nullptr;
}

// An empty name passes this step; validate_stamp_fields refuses it for the protocols that need
// one.
StampError read_stamp_provider_name(StampReader& reader, ServerStamp& stamp) {
    if (!reader.read_lp(stamp.provider_name)) {
        return make_error(ServerStamp::FSE_INVALID_STAMP);
    }
    return nullptr;
}

StampError read_stamp_path(StampReader& reader, ServerStamp& stamp) {
    if (!reader.read_lp(stamp.path)) {
        return make_error(ServerStamp::FSE_INVALID_STAMP);
    }
    return nullptr;
}

// Each entry starts with a head byte: the low seven bits are the length and the top bit says that
// another entry follows. 0xA0 is a 32-byte hash with more to come, 0x20 a 32-byte hash that ends
// the list.
StampError read_stamp_hashes(StampReader& reader, ServerStamp& stamp) {
    while (true) {
        // Checked in each round, because a set top bit may announce an entry that the stamp does
        // not contain.
        if (reader.pos >= reader.bytes.size()) {
            return make_error(ServerStamp::FSE_INVALID_STAMP);
        }
        uint8_t head = reader.bytes[reader.pos];
        size_t len = head & 0x7fU;
        if (reader.bytes.size() - reader.pos - 1 < len) {
            return make_error(ServerStamp::FSE_INVALID_STAMP);
        }
        // A zero length stands for no hash: write_hashes writes a single 0 byte for an empty list.
        if (len > 0) {
            auto first = reader.bytes.begin() + static_cast<ptrdiff_t>(reader.pos + 1);
            stamp.hashes.emplace_back(first, first + static_cast<ptrdiff_t>(len));
        }
        reader.pos += 1 + len;
        if ((head & 0x80U) == 0) {
            return nullptr;
        }
    }
}

// Belongs after the last field step, when the position must be exactly at the end.
StampError check_garbage_after_end(StampReader& reader, ServerStamp&) {
    if (reader.pos != reader.bytes.size()) {
        return make_error(ServerStamp::FSE_GARBAGE_AFTER_END);
    }
    return nullptr;
}

// Checks the fields against each other once they are all read. A field that cannot be split into
// host and port counts as missing, so it gives the "required" error where the protocol needs it
// and is otherwise ignored.
StampError validate_stamp_fields(StampReader&, ServerStamp& stamp) {
    auto name = utils::split_host_port(stamp.provider_name);
    auto addr = utils::split_host_port(stamp.server_addr_str);
    const bool name_ok = name.has_value() && !name->first.empty();
    const bool addr_ok = addr.has_value() && !addr->first.empty();
    std::string_view name_port = name.has_value() ? name->second : std::string_view{};
    std::string_view addr_port = addr.has_value() ? addr->second : std::string_view{};

    switch (stamp.proto) {
        case DOH:
        case TLS:
        case DOQ:
            if (!name_ok) {
                return make_error(ServerStamp::FSE_INVALID_STAMP, "Server hostname is required");
            }
            break;
        case PLAIN:
            if (!addr_ok) {
                return make_error(ServerStamp::FSE_INVALID_STAMP, "Server address is required");
            }
            break;
        case DNSCRYPT:
            if (!name_ok || !addr_ok) {
                return make_error(ServerStamp::FSE_INVALID_STAMP,
                                  "Both the server address and provider name are required");
            }
            // A DNSCrypt name may not carry a port; its port can come just from the address.
            if (!name_port.empty()) {
                return make_error(ServerStamp::FSE_INVALID_STAMP, "Invalid DNSCrypt provider name");
            }
            break;
    }
    // Two ports are refused even when they are equal, so at most one of the checks below has a
    // port to look at.
    if (!addr_port.empty() && !name_port.empty()) {
        return make_error(ServerStamp::FSE_INVALID_STAMP, "Port specified in both address and hostname");
    }
    if (!addr_port.empty() && !is_plain_port(addr_port)) {
        return make_error(ServerStamp::FSE_INVALID_PORT, "Invalid port specified in address field");
    }
    if (!name_port.empty() && !is_plain_port(name_port)) {
        return make_error(ServerStamp::FSE_INVALID_PORT, "Invalid port specified in hostname field");
    }
    for (const Uint8Vector& hash : stamp.hashes) {
        if (hash.size() != 32) {
            return make_error(ServerStamp::FSE_INVALID_STAMP, "Invalid certificate hash length");
        }
    }
    return nullptr;
}

// The steps must stand in the order of the fields in the stamp, since each reads where the last
// one stopped. The first error ends the run and the half-filled stamp is dropped.
ServerStamp::FromStringResult new_server_stamp(Uint8View bytes, std::initializer_list<FieldStep> steps) {
    ServerStamp stamp;
    StampReader reader{bytes};
    for (FieldStep step : steps) {
        if (StampError error = step(reader, stamp)) {
            return error;
        }
    }
    return stamp;
}

// The length is cut to one byte, so the caller must keep the field within 255 bytes: 300 would be
// written as 44 and shift everything after it. str() checks this first.
void write_lp(Uint8Vector& out, std::string_view field) {
    out.push_back(static_cast<uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

void write_lp(Uint8Vector& out, Uint8View field) {
    out.push_back(static_cast<uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
}

void write_hashes(Uint8Vector& out, const std::vector<Uint8Vector>& hashes) {
    if (hashes.empty()) {
        out.push_back(0);
        return;
    }
    for (size_t i = 0; i < hashes.size(); ++i) {
        auto head = static_cast<uint8_t>(hashes[i].size());
        // The top bit goes on every entry but the last. A hash longer than 127 bytes would run
        // into that bit, which is why str() refuses it beforehand.
        if (i + 1 < hashes.size()) {
            head |= 0x80U;
        }
        out.push_back(head);
        out.insert(out.end(), hashes[i].begin(), hashes[i].end());
    }
}

}  // namespace

ServerStamp::FromStringResult ServerStamp::from_sdns(std::string_view text) {
    if (text.size() < kSdnsPrefix.size() || text.substr(0, kSdnsPrefix.size()) != kSdnsPrefix) {
        return make_error(FSE_INVALID_PREFIX);
    }
    std::string_view rest = text.substr(kSdnsPrefix.size());
    if (size_t at = rest.find('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    std::optional<Uint8Vector> bytes = utils::decode_base64(rest, true);
    if (!bytes) {
        return make_error(FSE_INVALID_STAMP);
    }
    // The protocol byte is read next, so at least one byte is needed.
    if (bytes->empty()) {
        return make_error(FSE_TOO_SHORT);
    }
    // The cast may give a value outside the enumeration; it then matches no case and ends in the
    // unsupported protocol error.
    switch (static_cast<StampProtoType>((*bytes)[0])) {
        case PLAIN:
            return new_server_stamp(
                *bytes, {read_stamp_proto_props_server_addr_str, check_garbage_after_end, validate_stamp_fields});
        case DNSCRYPT:
            return new_server_stamp(*bytes, {read_stamp_proto_props_server_addr_str, read_stamp_server_pk,
                                             read_stamp_provider_name, check_garbage_after_end, validate_stamp_fields});
        case DOH:
            return new_server_stamp(
                *bytes, {read_stamp_proto_props_server_addr_str, read_stamp_hashes, read_stamp_provider_name,
                         read_stamp_path, check_garbage_after_end, validate_stamp_fields});
        case TLS:
        case DOQ:
            return new_server_stamp(*bytes, {read_stamp_proto_props_server_addr_str, read_stamp_hashes,
                                             read_stamp_provider_name, check_garbage_after_end, validate_stamp_fields});
    }
    return make_error(FSE_UNSUPPORTED_PROTO);
}

ServerStamp::FromStringResult ServerStamp::from_string(std::string_view text) {
    FromStringResult sdns = from_sdns(text);
    if (sdns.has_value() || sdns.error()->code() != FSE_INVALID_PREFIX) {
        return sdns;
    }
    std::string url_text;
    if (text.find("://") != std::string_view::npos) {
        url_text = text;
    } else if (SocketAddress address(text); address.valid()) {
        url_text = "udp://" + address.str();
    } else {
        url_text = text;
    }
    std::optional<Url> url = parse_url(url_text);
    if (!url) {
        return make_error(FSE_UNSUPPORTED_URL);
    }
    if (url->host.empty()) {
        return make_error(FSE_INVALID_HOST_PORT, "Server hostname is not specified");
    }
    ServerStamp stamp;
    stamp.server_addr_str = url->host;
    if (url->port) {
        stamp.server_addr_str += ":" + std::to_string(*url->port);
    }
    const std::string& scheme = url->scheme;
    if (scheme == "udp" || scheme == "tcp") {
        stamp.proto = PLAIN;
    } else if (scheme == "tls" || scheme == "quic") {
        stamp.proto = scheme == "tls" ? TLS : DOQ;
        stamp.provider_name = url->host;
    } else if (scheme == "https" || scheme == "h3") {
        stamp.proto = DOH;
        stamp.provider_name = url->host;
        stamp.path = url->path;
    } else {
        return make_error(FSE_UNSUPPORTED_PROTO);
    }
    return stamp;
}

std::string ServerStamp::str() const {
    // Without properties the binary form is not written, and the result is the short URL. It must
    // be asked for with `true`: pretty_url(false) calls back into str() for DNSCrypt.
    if (!props) {
        return pretty_url(true);
    }
    // Anything that does not fit its length byte gives an empty string, so callers have to treat
    // empty as failure.
    if (proto > DOQ || server_addr_str.size() > kMaxLpLength || server_pk.size() > kMaxLpLength ||
        provider_name.size() > kMaxLpLength || path.size() > kMaxLpLength) {
        return {};
    }
    for (const Uint8Vector& hash : hashes) {
        if (hash.size() > kMaxHashLength) {
            return {};
        }
    }
    Uint8Vector bytes;
    bytes.push_back(proto);
    for (size_t i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(*props >> (8 * i)));
    }
    write_lp(bytes, server_addr_str);
    // The fields must be written in the order in which the steps in from_sdns read them.
    switch (proto) {
        case PLAIN:
            break;
        case DNSCRYPT:
            write_lp(bytes, Uint8View{server_pk});
            write_lp(bytes, provider_name);
            break;
        case DOH:
            write_hashes(bytes, hashes);
            write_lp(bytes, provider_name);
            write_lp(bytes, path);
            break;
        case TLS:
        case DOQ:
            write_hashes(bytes, hashes);
            write_lp(bytes, provider_name);
            break;
    }
    return std::string{kSdnsPrefix} + utils::encode_base64(bytes, true);
}

std::string ServerStamp::pretty_url(bool short_dnscrypt) const {
    std::string_view scheme;
    switch (proto) {
        case PLAIN: {
            auto split = utils::split_host_port(server_addr_str);
            return split.has_value() ? std::string{split->first} : server_addr_str;
        }
        case DNSCRYPT:
            return short_dnscrypt ? "dnscrypt://" + provider_name : str();
        case DOH:
            scheme = "https://";
            break;
        case TLS:
            scheme = "tls://";
            break;
        case DOQ:
            scheme = "quic://";
            break;
    }
    std::string port_part;
    if (!server_addr_str.empty()) {
        // An address of just a port, such as ":8443", already has the form needed and is taken as
        // it stands.
        if (server_addr_str.front() == ':') {
            port_part = server_addr_str;
        } else if (auto split = utils::split_host_port(server_addr_str); split.has_value() && !split->second.empty()) {
            port_part = ":" + std::string{split->second};
        }
    }
    std::string out{scheme};
    out += provider_name;
    out += port_part;
    if (proto == DOH) {
        out += path;
    }
    return out;
}

}  // namespace hc::dns
