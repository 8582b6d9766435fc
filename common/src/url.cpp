/*
 * Splits a URL into decoded and raw pieces, and query strings into key and value pairs. parseUrl
 * cuts off the fragment, then the scheme, the query and, after "//", the authority, which is
 * divided into userinfo and host. Each piece is percent-decoded only after it has been cut out, so
 * an escaped delimiter cannot move a boundary. The first failure ends parsing with an empty
 * optional and stores a message if the caller passed a string for it.
 */
#include "common/url.h"

#include "common/encoding.h"

namespace common {

namespace {

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a digit that isHex has accepted, because the last return takes everything else for 'A'
// to 'F'.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

void setError(std::string* error, const char* text) {
    if (error) *error = text;
}

// Beside letters and digits: the unreserved marks and the sub-delimiters.
bool isMarkOrSubDelim(unsigned char c) {
    switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// ASCII characters a host may carry unescaped: letters, digits, the
// unreserved marks and the sub-delimiters (plus ':' '[' ']' '<' '>' '"').
bool hostCharAllowed(unsigned char c) {
    // Bytes from 0x80 up pass, so a host may hold raw UTF-8.
    if (c >= 0x80 || isAlnum(c) || isMarkOrSubDelim(c)) return true;
    switch (c) {
        case ':':
        case '[':
        case ']':
        case '<':
        case '>':
        case '"':
            return true;
        default:
            return false;
    }
}

// Host decoding: every ASCII character must be allowed as it stands, and an
// escape may only stand for a non-ASCII byte or "%25" (which introduces a zone).
std::optional<std::string> decodeHost(std::string_view s, bool zone) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // Both digits must lie inside s: for "a%4", i is 1 and i + 2 equals the size 3, so the
            // host is refused.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
            const int v = hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]);
            const bool pct25 = s.substr(i, 3) == "%25";
            if (zone) {
                // In a zone an escape may also stand for a space or for ASCII that hostCharAllowed
                // accepts: "%20" passes, "%2F" is refused.
                if (!pct25 && v != ' ' && v < 0x80 && !hostCharAllowed(static_cast<unsigned char>(v)))
                    return std::nullopt;
            } else if (v < 0x80 && !pct25) {
                return std::nullopt;
            }
            out += static_cast<char>(v);
            i += 2;
            continue;
        }
        if (!hostCharAllowed(c)) return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view p) {
    if (p.empty()) return true;
    if (p[0] != ':') return false;
    // Only the characters are checked, not the number, so ":99999" passes, and so does a lone ":".
    for (char c : p.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool parseHost(std::string_view text, Url& u, std::string* error) {
    std::string_view hostPart;
    std::string_view colonPort;
    const bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        // The last ']' closes the literal: "[::1]:80" gives hostPart "::1" and colonPort ":80".
        const size_t close = text.rfind(']');
        if (close == std::string_view::npos) {
            setError(error, "missing ']' in host");
            return false;
        }
        colonPort = text.substr(close + 1);
        hostPart = text.substr(1, close - 1);
    } else {
        // The last colon starts the port, so a name without a colon leaves colonPort empty.
        const size_t colon = text.rfind(':');
        if (colon != std::string_view::npos) {
            colonPort = text.substr(colon);
        }
        hostPart = text.substr(0, colon == std::string_view::npos ? text.size() : colon);
        if (hostPart.find_first_of("[]") != std::string_view::npos) {
            setError(error, "unbalanced brackets in host");
            return false;
        }
    }
    if (!validOptionalPort(colonPort)) {
        setError(error, "invalid port after host");
        return false;
    }
    std::optional<std::string> host;
    if (bracketed) {
        // A zone of an IPv6 literal is written "%25zone".
        const size_t zone = hostPart.find("%25");
        if (zone != std::string_view::npos) {
            auto a = decodeHost(hostPart.substr(0, zone), false);
            // The "%25" stays at the head of the zone part, where it decodes to '%':
            // "fe80::1%25eth0" becomes "fe80::1%eth0".
            auto b = decodeHost(hostPart.substr(zone), true);
            if (a && b) host = *a + *b;
        } else {
            host = decodeHost(hostPart, false);
        }
        // hostCharAllowed lets brackets through, so an extra one inside the literal, as in
        // "[a]b]", has to be refused here.
        if (host && host->find_first_of("[]") != std::string::npos) host.reset();
    } else {
        host = decodeHost(hostPart, false);
    }
    if (!host) {
        setError(error, "invalid host");
        return false;
    }
    u.host = std::move(*host);
    // The colon is dropped, so "host:" and "host" both end with an empty port.
    u.port = colonPort.empty() ? std::string() : std::string(colonPort.substr(1));
    return true;
}

bool validUserinfo(std::string_view s) {
    for (unsigned char c : s) {
        // '%' passes here unchecked because percentDecode later refuses broken escapes. '@' passes
        // because parseAuthority splits at the last one, which can leave earlier ones in the
        // userinfo.
        if (isAlnum(c) || isMarkOrSubDelim(c) || c == ':' || c == '%' || c == '@') continue;
        return false;
    }
    return true;
}

bool parseAuthority(std::string_view authority, Url& u, std::string* error) {
    const size_t at = authority.rfind('@');
    // The host is parsed before the userinfo, so when both are bad the error text is about the
    // host.
    if (!parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), u, error)) return false;
    if (at == std::string_view::npos) return true;
    const std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) {
        setError(error, "invalid userinfo");
        return false;
    }
    u.hasUser = true;
    // The first colon ends the user name: "me:a:b" gives user "me" and password "a:b". With no
    // colon, substr gets npos as its count and takes the whole userinfo.
    const size_t colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    if (!user) {
        setError(error, "invalid escape in userinfo");
        return false;
    }
    u.user = std::move(*user);
    if (colon != std::string_view::npos) {
        auto password = percentDecode(userinfo.substr(colon + 1));
        if (!password) {
            setError(error, "invalid escape in userinfo");
            return false;
        }
        // The flag tells "me:@host", which has an empty password, from "me@host", which has none.
        u.hasPassword = true;
        u.password = std::move(*password);
    }
    return true;
}

// Strict gives up on the whole query at the first bad part; Lax drops just that part and reads on.
enum class QueryMode { Strict, Lax };

std::optional<QueryParams> splitQuery(std::string_view raw, QueryMode mode) {
    QueryParams out;
    while (!raw.empty()) {
        const size_t amp = raw.find('&');
        const std::string_view part = raw.substr(0, amp);
        // After the last part raw becomes empty, which ends the loop.
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        // Empty parts, as in "a=1&&b=2", are skipped in both modes and are not an error.
        if (part.empty()) continue;
        // ";" once separated parameters too; a query that still uses it is
        // refused rather than read one of two possible ways.
        if (part.find(';') != std::string_view::npos) {
            if (mode == QueryMode::Strict) return std::nullopt;
            continue;
        }
        // The first '=' divides the part, so "k=a=b" gives the value "a=b"; a part without one
        // becomes a key with an empty value.
        const size_t eq = part.find('=');
        auto key = percentDecode(part.substr(0, eq), true);
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
        if (!key || !value) {
            if (mode == QueryMode::Strict) return std::nullopt;
            continue;
        }
        out.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

}  // namespace

// parseHost strips the brackets of a literal, so they are put back when the host contains a colon:
// "::1" with port "80" gives "[::1]:80".
std::string Url::hostPort() const {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) out += ":" + port;
    return out;
}

std::optional<Url> parseUrl(std::string_view text, std::string* error) {
    Url u;
    std::string_view rest = text;
    std::string_view frag;
    // The fragment goes first because it may itself contain ':', '/' or '?', which would mislead
    // the later searches.
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        frag = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        u.hasFragment = true;
    }
    for (unsigned char c : rest) {
        if (c < 0x20 || c == 0x7f) {
            setError(error, "invalid control character in URL");
            return std::nullopt;
        }
    }
    // Scheme: a letter, then letters, digits, '+', '-' or '.', up to ':'.
    size_t colon = std::string_view::npos;
    // Stopping before a valid ':' leaves colon at npos, so "1a:x", ":x" and "/a:b" are all
    // reported as lacking a scheme.
    for (size_t i = 0; i < rest.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(rest[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':' && i > 0) colon = i;
        break;
    }
    if (colon == std::string_view::npos) {
        setError(error, "missing protocol scheme");
        return std::nullopt;
    }
    u.scheme = toLowerAscii(rest.substr(0, colon));
    rest = rest.substr(colon + 1);

    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Without a leading slash, as in "mailto:a@b", the remainder is kept undecoded in opaque, and
    // neither host nor path is set.
    if (rest.empty() || rest[0] != '/') {
        u.opaque = std::string(rest);
    } else {
        if (rest.substr(0, 2) == "//") {
            std::string_view authority = rest.substr(2);
            // The path stays empty unless the authority is followed by a slash, which then becomes
            // the path's first character.
            rest = {};
            if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
                rest = authority.substr(slash);
                authority = authority.substr(0, slash);
            }
            if (!parseAuthority(authority, u, error)) return std::nullopt;
        }
        auto path = percentDecode(rest);
        if (!path) {
            setError(error, "invalid escape in path");
            return std::nullopt;
        }
        u.path = std::move(*path);
        // The raw form keeps a difference that decoding loses: "/a%2Fb" and "/a/b" have the same
        // path.
        u.rawPath = std::string(rest);
    }
    if (u.hasFragment) {
        auto f = percentDecode(frag);
        if (!f) {
            setError(error, "invalid escape in fragment");
            return std::nullopt;
        }
        u.fragment = std::move(*f);
        u.rawFragment = std::string(frag);
    }
    return u;
}

std::optional<QueryParams> parseQuery(std::string_view rawQuery) {
    return splitQuery(rawQuery, QueryMode::Strict);
}

QueryParams parseQueryLax(std::string_view rawQuery) {
    // The optional is always filled here, since splitQuery returns nullopt only in Strict mode.
    return *splitQuery(rawQuery, QueryMode::Lax);
}

// With duplicate keys the first one wins. The pointer refers into params, so it must not outlive
// the list or be used after a change that moves its elements.
const std::string* queryValue(const QueryParams& params, std::string_view key) {
    for (const auto& [k, v] : params) {
        if (k == key) return &v;
    }
    return nullptr;
}

}  // namespace common
