// DNS stamps: what the DNS library knows of a server, read from an "sdns://" stamp
// or from an upstream URL, and written back as a stamp or a readable URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/enum_names.h"
#include "keelway/common/error.h"
#include "keelway/common/types.h"

namespace hc::dns {

// The protocol identifiers of the stamp format.
enum StampProtoType : uint8_t {
    PLAIN = 0,
    DNSCRYPT = 1,
    DOH = 2,
    TLS = 3,
    DOQ = 4,
};
HC_ENUM_NAMES(StampProtoType, PLAIN, DNSCRYPT, DOH, TLS, DOQ)

struct ServerStamp {
    enum FromStringError {
        FSE_INVALID_PREFIX = 0,
        FSE_UNSUPPORTED_URL = 1,
        FSE_INVALID_STAMP = 2,
        FSE_TOO_SHORT = 3,
        FSE_UNSUPPORTED_PROTO = 4,
        FSE_INVALID_HOST_PORT = 5,
        FSE_INVALID_ADDRESS = 6,
        FSE_INVALID_PORT = 7,
        FSE_GARBAGE_AFTER_END = 8,
    };
    using FromStringResult = Result<ServerStamp, FromStringError>;

    // An IPv4 address or a bracketed IPv6 address, either optionally with ":port";
    // ":port" alone; or empty. For a stamp made from a URL, the URL's host and port.
    std::string server_addr_str;
    Uint8Vector server_pk;            // DNSCrypt provider public key
    std::vector<Uint8Vector> hashes;  // certificate hashes of a DoH, DoT or DoQ server
    std::string provider_name;        // DNSCrypt provider name, or the server host name[:port]
    std::string path;                 // HTTP path of a DoH server
    std::optional<uint64_t> props;    // informal properties word; absent for a URL
    StampProtoType proto = PLAIN;

    // An "sdns://" stamp or an upstream URL ("udp://", "tcp://", "tls://", "https://",
    // "h3://", "quic://", or a bare IP address with optional port).
    static FromStringResult from_string(std::string_view text);
    // An "sdns://" stamp only.
    static FromStringResult from_sdns(std::string_view text);

    // The "sdns://" text, or the readable URL when there is no properties word. Empty
    // when a field does not fit the stamp's one-byte lengths.
    std::string str() const;
    // A readable URL; for DNSCrypt "dnscrypt://<provider name>" with the flag, else the stamp text.
    std::string pretty_url(bool short_dnscrypt) const;

    bool operator==(const ServerStamp&) const = default;
};

using StampError = Error<ServerStamp::FromStringError>;

std::string_view code_text(ServerStamp::FromStringError code);

}  // namespace hc::dns
