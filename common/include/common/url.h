// A URL parser in place of a URL library (none is packaged): the generic
// scheme://user:pass@host:port/path?query#fragment syntax with percent
// decoding of each component, enough for share links and subscription
// addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

struct Url {
    std::string scheme;        // lower-cased
    std::string opaque;        // set when there is no "//" after the scheme (scheme:opaque)
    bool hasUser = false;
    std::string user;          // decoded
    bool hasPassword = false;
    std::string password;      // decoded
    std::string host;          // decoded, without brackets for IPv6 literals
    std::string port;          // digits as written (may be empty)
    std::string path;          // decoded
    std::string rawPath;       // as written
    std::string rawQuery;      // after '?', before '#', as written
    bool hasFragment = false;
    std::string fragment;      // decoded
    std::string rawFragment;   // as written
    std::string hostPort() const;  // host (bracketed when it holds ':') + (":" + port if any)
};

// Returns nullopt (and a short reason) for input that is not a URL: no
// scheme, control characters, bad percent escapes, a bad port, unbalanced
// brackets.
std::optional<Url> parseUrl(std::string_view text, std::string* error = nullptr);

// One query parameter: key and value decoded ('+' as space), in order of appearance.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
// Splits on '&' (empty parts skipped). nullopt on a bad escape.
std::optional<QueryParams> parseQuery(std::string_view rawQuery);

}  // namespace common
