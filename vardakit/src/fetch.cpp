#include "fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/encoding.h"
#include "common/url.h"
#include "errors.h"
#include "version.h"

namespace vardakit {

namespace {

constexpr const char* kInsecureHttp = "Для HTTP включите «Разрешать небезопасные» в форме подписки";
constexpr const char* kBadAddress = "Некорректный адрес подписки";
constexpr const char* kFetchFailed = "Не удалось получить подписку";
constexpr const char* kReadFailed = "Не удалось прочитать подписку";

bool hasPrefixIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && common::equalsIgnoreCaseAscii(s.substr(0, prefix.size()), prefix);
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Sink {
    std::string body;
    bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    // Keep one byte beyond the limit, so that an over-long body is told
    // apart from one of exactly 1 MiB; then stop the transfer.
    size_t room = kMaxSubscriptionBody + 1 - sink->body.size();
    if (n > room) {
        sink->body.append(data, room);
        sink->overflow = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

bool validCookieOctet(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
           (c >= 0x5D && c <= 0x7E);
}

// Length of the white-space character at the start of s (ASCII or Unicode
// white space in UTF-8), or 0.
size_t whiteSpaceAt(std::string_view s) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    for (auto w : kWide)
        if (s.substr(0, w.size()) == w) return w.size();
    return 0;
}

// A raw space in the path, which a URL cannot carry, escaped as %20 (as an
// HTTP client's request builder escapes a path). Spaces elsewhere stay and
// leave the address unusable.
std::string escapePathSpaces(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t start = url.find_first_of("/?#", scheme + 3);
    if (start == std::string_view::npos || url[start] != '/') return std::string(url);
    const size_t end = std::min(url.find_first_of("?#", start), url.size());
    std::string out(url.substr(0, start));
    for (size_t i = start; i < end; ++i) {
        if (url[i] == ' ') {
            out += "%20";
        } else {
            out += url[i];
        }
    }
    out += url.substr(end);
    return out;
}

}  // namespace

std::string sanitizeCookieValue(std::string_view value) {
    std::string out;
    bool quote = false;
    for (unsigned char c : value) {
        if (c == ' ' || c == ',') {
            quote = true;
            out.push_back(static_cast<char>(c));
        } else if (validCookieOctet(c)) {
            out.push_back(static_cast<char>(c));
        }
    }
    if (quote) out = "\"" + out + "\"";
    return out;
}

std::string fetchBody(const std::string& url, const FetchOptions& options) {
    if (hasPrefixIgnoreCase(url, "http://") && !options.allowInsecure) throw UserError(kInsecureHttp);

    // The request must be buildable before anything goes out.
    if (!common::parseUrl(url)) throw UserError(kBadAddress);
    globalInit();
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    const std::string requestUrl = escapePathSpaces(url);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, requestUrl.c_str(), 0) != CURLUE_OK)
        throw UserError(kBadAddress);

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw UserError(kFetchFailed);
    CURL* h = curl.get();
    Sink sink;
    std::string cookie;
    const std::string userAgent = std::string("vardakit/") + kVersion;  // the program and its version
    curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kFetchTimeoutMs);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
    // Every encoding libcurl can decode is offered; the body limit applies
    // to the decoded bytes, which are what the write callback sees.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // libcurl reads http_proxy, https_proxy, HTTPS_PROXY, all_proxy and
    // no_proxy itself; HTTP_PROXY in capitals is the usual name too, except
    // under CGI (REQUEST_METHOD set), where a client's "Proxy:" request header
    // arrives as HTTP_PROXY and must not pick our proxy.
    const char* upperHttpProxy = std::getenv("HTTP_PROXY");
    if (hasPrefixIgnoreCase(url, "http://") && std::getenv("http_proxy") == nullptr && upperHttpProxy != nullptr &&
        *upperHttpProxy != '\0' && std::getenv("REQUEST_METHOD") == nullptr)
        curl_easy_setopt(h, CURLOPT_PROXY, upperHttpProxy);
    if (options.allowInsecure) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (options.sendCookie && !options.cookie.empty()) {
        // The value comes from the caller's record: only cookie octets reach
        // the header, so it can never add header lines of its own.
        cookie = "HWID=" + sanitizeCookieValue(options.cookie);
        curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) throw UserError(kBadAddress);
        // Without a response the exchange itself failed; with one, reading its body did.
        if (status == 0 && !sink.overflow) throw UserError(kFetchFailed);
        throw UserError(kReadFailed);
    }
    if (sink.overflow || sink.body.size() > kMaxSubscriptionBody || status != 200) throw UserError(kReadFailed);
    return std::move(sink.body);
}

std::string prepareBody(std::string_view body) {
    std::string_view trimmed = common::trimSpace(body);
    if (trimmed.empty() || trimmed.front() == '[' || trimmed.front() == '{' ||
        trimmed.find("://") != std::string_view::npos)
        return std::string(trimmed);
    std::string compact;
    compact.reserve(trimmed.size());
    for (size_t i = 0; i < trimmed.size();) {
        if (size_t w = whiteSpaceAt(trimmed.substr(i))) {
            i += w;
        } else {
            compact.push_back(trimmed[i++]);
        }
    }
    for (auto variant : {common::Base64::Std, common::Base64::RawStd, common::Base64::Url, common::Base64::RawUrl}) {
        if (auto decoded = common::base64Decode(compact, variant)) return *decoded;
    }
    return std::string(trimmed);
}

std::string fetchSubscription(const std::string& url, const FetchOptions& options) {
    return prepareBody(fetchBody(url, options));
}

}  // namespace vardakit
