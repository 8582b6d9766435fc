// The DNS library's URL record and reader: WHATWG URL results for the texts that
// name DNS upstreams and proxies ("scheme://[user[:password]@]host[:port][/path][?query][#fragment]").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hc::dns {

struct Url {
    std::string scheme;            // lower-cased, without ":"
    std::string username;          // percent-decoded
    std::string password;          // percent-decoded
    std::string host;              // an IPv6 literal keeps its brackets
    std::optional<uint16_t> port;  // absent when none was given or it is the scheme's default
    std::string path;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool operator==(const Url&) const = default;
};

// Reads a URL with an authority ("//" after the scheme). "https" is read as a special
// scheme (host lower-cased, IPv4 literal forms recognised and printed in dotted form,
// port 443 dropped, empty path "/", backslash read as "/"); every other scheme keeps
// host, port and path as written. Hosts outside ASCII are refused: no IDNA mapping.
std::optional<Url> parse_url(std::string_view text);

}  // namespace hc::dns
