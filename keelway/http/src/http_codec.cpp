/*
 * Builds and queries HTTP header sets, and routes session calls to an HTTP/1.1 or HTTP/2 backend.
 * The version in the session's params picks the backend on each call, so it must stay as it was
 * when the session was opened. A session starts with http_session_open, takes input and send
 * calls, and ends with http_session_close. The header helpers need no session and work directly on
 * an HttpHeaders.
 */
#include "keelway/http/http_codec.h"

#include <charconv>

#include <fmt/format.h>

#include "keelway/common/common_utils.h"
#include "keelway/common/logger.h"
#include "http_codec_internal.h"

namespace hc {

namespace {
const Logger log_{"HTTP"};

// The major number sits in bits 8 to 15 and the minor in the low byte, so 0x0101 prints as
// HTTP/1.1.
int major_of(int32_t version) {
    return (version >> 8) & 0xff;
}
int minor_of(int32_t version) {
    return version & 0xff;
}
}  // namespace

std::string_view http_error_name(int32_t code) {
    switch (code) {
        case HTTP_SESSION_OK:
            return "HTTP_SESSION_OK";
        case HTTP_SESSION_UPGRADE:
            return "HTTP_SESSION_UPGRADE";
        case HTTP_SESSION_PARSE_ERROR:
            return "HTTP_SESSION_PARSE_ERROR";
        case HTTP_SESSION_DECOMPRESS_ERROR:
            return "HTTP_SESSION_DECOMPRESS_ERROR";
        case HTTP_SESSION_INVALID_ARGUMENT_ERROR:
            return "HTTP_SESSION_INVALID_ARGUMENT_ERROR";
        case HTTP_SESSION_INVALID_STATE_ERROR:
            return "HTTP_SESSION_INVALID_STATE_ERROR";
        default:
            return "UNKNOWN";
    }
}

// Accepts a decimal number only if it fills the whole text: "200" gives 200, while "200 ", "+200"
// and "2147483648" give nullopt. A leading minus is accepted.
std::optional<int32_t> http_parse_int32(std::string_view text) {
    int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    // from_chars stops at the first non-digit without an error, so "12a" is caught only by
    // comparing ptr with end.
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Pseudo-headers go to their own members, where a repeat overwrites the earlier value. Other
// names, including unrecognised ones starting with a colon, are appended, so duplicates are kept
// in arrival order.
void http_headers_put_field(HttpHeaders* headers, std::string name, std::string value) {
    if (!name.empty() && name[0] == ':') {
        if (case_equals(name, ":method")) {
            headers->method = std::move(value);
            return;
        }
        if (case_equals(name, ":scheme")) {
            headers->scheme = std::move(value);
            return;
        }
        if (case_equals(name, ":authority")) {
            headers->authority = std::move(value);
            return;
        }
        if (case_equals(name, ":path")) {
            headers->path = std::move(value);
            return;
        }
        if (case_equals(name, ":status")) {
            // Unparsable status text becomes 0, which http_headers_to_str treats as a request.
            headers->status = http_parse_int32(value).value_or(0);
            return;
        }
    }
    headers->fields.emplace_back(std::move(name), std::move(value));
}

bool http_headers_has_field(const HttpHeaders* headers, std::string_view name) {
    return http_headers_get_field(headers, name).has_value();
}

// Returns the first match in insertion order. The view points into the stored string, so it must
// not be used after that field is changed or the list is modified.
std::optional<std::string_view> http_headers_get_field(const HttpHeaders* headers, std::string_view name) {
    for (const auto& [n, v] : headers->fields) {
        if (case_equals(n, name)) {
            return std::string_view{v};
        }
    }
    return std::nullopt;
}

// Removes every match, not just the first. The name must not be a view into these fields, because
// erasing moves the strings while comparisons are still running.
void http_headers_remove_field(HttpHeaders* headers, std::string_view name) {
    std::erase_if(headers->fields, [name](const auto& field) { return case_equals(field.first, name); });
}

// A nonzero status selects a status line, otherwise a request line is written. With for_log set,
// spaces replace the CRLFs to keep the line endings out of the log.
std::string http_headers_to_str(const HttpHeaders* headers, bool for_log) {
    if (headers == nullptr) {
        return {};
    }
    std::string_view eol = for_log ? " " : "\r\n";
    std::string version = fmt::format("HTTP/{}.{}", major_of(headers->version), minor_of(headers->version));
    std::string out;
    if (headers->status != 0) {
        if (headers->status_text.empty()) {
            out = fmt::format("{} {}{}", version, headers->status, eol);
        } else {
            out = fmt::format("{} {} {}{}", version, headers->status, headers->status_text, eol);
        }
    } else {
        // An empty method and path give "OPTIONS * HTTP/1.1" for version 0x0101.
        out = fmt::format("{} {} {}{}", headers->method.empty() ? "OPTIONS" : headers->method,
                          headers->path.empty() ? "*" : headers->path, version, eol);
    }
    // The authority is written as Host only when the fields hold none, which avoids sending the
    // header twice.
    if (!headers->authority.empty() && !http_headers_has_field(headers, "Host")) {
        fmt::format_to(std::back_inserter(out), "Host: {}{}", headers->authority, eol);
    }
    for (const auto& [name, value] : headers->fields) {
        fmt::format_to(std::back_inserter(out), "{}: {}{}", name, value, eol);
    }
    // The extra line ending forms the blank line that closes the header block.
    out += eol;
    return out;
}

// Copies the params and returns a session the caller must release with http_session_close, or
// nullptr if the version is unsupported or the backend fails to initialize.
HttpSession* http_session_open(const HttpSessionParams* params) {
    auto session = std::make_unique<HttpSession>();
    session->params = *params;
    tracelog(log_, "[id={}] ", session->params.id);
    bool ok = false;
    switch (session->params.version) {
        case HTTP_CODEC_VERSION_2_0:
            ok = codec_detail::http2_init(session.get());
            break;
        case HTTP_CODEC_VERSION_1_1:
            ok = codec_detail::http1_init(session.get());
            break;
        case HTTP_CODEC_VERSION_3_0:
            return nullptr;
        default:
            break;
    }
    if (!ok) {
        errlog(log_, "[id={}] failed to initialize session", session->params.id);
        // A failed init may have left backend state behind, so whichever pointer is set decides
        // what gets closed, before the unique_ptr frees the session.
        if (session->h2 != nullptr) {
            codec_detail::http2_close(session.get());
        }
        if (session->h1 != nullptr) {
            codec_detail::http1_close(session.get());
        }
        return nullptr;
    }
    return session.release();
}

// Closing null is a no-op returning 0. Otherwise the session is deleted whatever the backend
// returns, so the handle is dead even after a nonzero result.
int http_session_close(HttpSession* session) {
    if (session == nullptr) {
        return 0;
    }
    int result = 0;
    switch (session->params.version) {
        case HTTP_CODEC_VERSION_2_0:
            result = codec_detail::http2_close(session);
            break;
        case HTTP_CODEC_VERSION_1_1:
            result = codec_detail::http1_close(session);
            break;
        case HTTP_CODEC_VERSION_3_0:
            result = -1;
            break;
        default:
            break;
    }
    // The backend close takes the session, so deletion has to come after it.
    delete session;  // NOLINT(cppcoreguidelines-owning-memory): the owner's handle from http_session_open
    return result;
}

// The session must not be null, as its version is read first. Versions without a backend give -1;
// otherwise the backend's result is passed through unchanged.
int http_session_input(HttpSession* session, const uint8_t* data, size_t length) {
    switch (session->params.version) {
        case HTTP_CODEC_VERSION_2_0:
            return codec_detail::http2_input(session, data, length);
        case HTTP_CODEC_VERSION_1_1:
            return codec_detail::http1_input(session, data, length);
        default:
            return -1;
    }
}

int http_session_send_headers(HttpSession* session, int32_t stream_id, const HttpHeaders* headers, bool eof) {
    switch (session->params.version) {
        case HTTP_CODEC_VERSION_2_0:
            return codec_detail::http2_send_headers(session, stream_id, headers, eof);
        case HTTP_CODEC_VERSION_1_1:
            // The HTTP/1.1 call takes no eof, so for this version the flag is passed on only by
            // http_session_send_data.
            return codec_detail::http1_send_headers(session, stream_id, headers);
        default:
            return -1;
    }
}

int http_session_send_data(HttpSession* session, int32_t stream_id, const uint8_t* data, size_t length, bool eof) {
    switch (session->params.version) {
        case HTTP_CODEC_VERSION_2_0:
            return codec_detail::http2_send_data(session, stream_id, data, length, eof);
        case HTTP_CODEC_VERSION_1_1:
            return codec_detail::http1_send_data(session, stream_id, data, length, eof);
        default:
            return -1;
    }
}

}  // namespace hc
