// Fetch of a subscription address over HTTP(S) and preparation of its body.
#pragma once

#include <string>
#include <string_view>

namespace vardakit {

inline constexpr size_t kMaxSubscriptionBody = 1048576;  // 1 MiB
inline constexpr long kFetchTimeoutMs = 12000;           // whole exchange, body included

struct FetchOptions {
    bool allowInsecure = false;  // allow http:// and turn certificate checks off
    bool sendCookie = false;     // send Cookie: HWID=<cookie> when the cookie is not empty
    std::string cookie;
};

// GET of `url` as given (a raw space in its path escaped): no redirects
// followed, the environment's proxy settings honoured, the encodings libcurl
// decodes accepted, "vardakit/" and the version as the User-Agent. Returns
// the decoded body of a 200 response (at most 1 MiB).
// Throws UserError with the user-facing message on every failure; a plain
// http:// address without allowInsecure is refused before any request.
std::string fetchBody(const std::string& url, const FetchOptions& options);

// Trims the body; keeps documents and texts holding "://" as they are;
// otherwise removes all white space and tries the four base64 variants
// (standard padded, standard raw, URL-safe padded, URL-safe raw). When none
// decodes, the trimmed body is returned.
std::string prepareBody(std::string_view body);

// fetchBody followed by prepareBody.
std::string fetchSubscription(const std::string& url, const FetchOptions& options);

// The value as it may stand in a Cookie header: bytes that a cookie value
// cannot hold are dropped, and a value with a blank or comma is quoted.
std::string sanitizeCookieValue(std::string_view value);

}  // namespace vardakit
