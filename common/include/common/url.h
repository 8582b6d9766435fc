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
    std::string scheme;  // lower-cased
    std::string opaque;  // scheme:opaque, when what follows the scheme does not begin with "/"
    bool hasUser = false;
    std::string user;  // decoded
    bool hasPassword = false;
    std::string password;          // decoded
    std::string host;              // decoded, without brackets for IPv6 literals
    std::string port;              // digits as written (may be empty)
    std::string path;              // decoded
    std::string rawPath;           // as written
    std::string rawQuery;          // after '?', before '#', as written
    bool hasFragment = false;      // a '#' was present (the fragment may still be empty)
    std::string fragment;          // decoded
    std::string rawFragment;       // as written
    std::string hostPort() const;  // host (bracketed when it holds ':') + (":" + port if any)
};

// Returns nullopt (and a short reason) for input that is not a URL: no
// scheme, control characters, bad percent escapes, a bad port, unbalanced
// brackets.
std::optional<Url> parseUrl(std::string_view text, std::string* error = nullptr);

// One query parameter: key and value decoded ('+' as space), in order of appearance.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
// Splits on '&' (empty parts skipped). nullopt on a bad escape or a ';' in a
// parameter (the strict reading).
std::optional<QueryParams> parseQuery(std::string_view rawQuery);
// The lenient reading: parameters with a bad escape or a ';' are dropped, the
// rest kept in order.
QueryParams parseQueryLax(std::string_view rawQuery);
// The first value of `key` (exact name), or nullptr.
const std::string* queryValue(const QueryParams& params, std::string_view key);

}  // namespace common
