/*
 * Stores header fields, finds them by case-insensitive name, walks a message as a flat list of
 * names and values, and writes requests and responses as text. Both iterators step and then call
 * settle(), which moves on to the next position that yields something or to the end. The text
 * comes from request_text and response_text, whose strip flag separates two uses: to_string keeps
 * the values as they are, and the HTTP/1.1 session transmits that form, while log_string passes
 * each value through log_value so that credentials are replaced.
 */
#include "keelway/http/headers.h"

#include <algorithm>

namespace hc::http {

namespace {

constexpr std::string_view STRIPPED = "__stripped__";

// Folds ASCII letters only and ignores the locale, so bytes outside A-Z compare as they are.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Writes one "name: value" line per field in stored order, repeated names included. The empty line
// that ends a head is left to the caller.
void append_fields(std::string& out, const Headers& headers, bool strip) {
    for (const auto& [name, value] : headers) {
        out.append(name);
        out.append(": ");
        out.append(strip ? log_value(name, value) : std::string_view{value});
        out.append("\r\n");
    }
}

// The version decides the first lines. Up to HTTP/1.1 that is an ordinary request line, with
// "OPTIONS" and "*" standing in for an empty method and path; scheme and authority are not written
// there. For 2.0 and 3.0 the remaining pseudo-headers follow as lines of their own.
std::string request_text(const Request& request, bool strip) {
    std::string out;
    out.append(request.method().empty() ? std::string_view{"OPTIONS"} : request.method());
    out.push_back(' ');
    switch (request.version()) {
        case HTTP_0_9:
        case HTTP_1_0:
        case HTTP_1_1:
            out.append(request.path().empty() ? std::string_view{"*"} : request.path());
            out.push_back(' ');
            out.append(version_to_string(request.version()));
            out.append("\r\n");
            break;
        case HTTP_2_0:
        case HTTP_3_0: {
            bool connect = request.method() == "CONNECT";
            // CONNECT names its target by authority, so the authority takes the place of the path
            // in the first line, and a path, if set, moves to a ":path" line. Other methods do the
            // reverse, so neither value is printed twice.
            if (connect) {
                out.append(request.authority().empty() ? std::string_view{"<empty :authority>"} : request.authority());
            } else {
                out.append(request.path().empty() ? std::string_view{"<empty :path>"} : request.path());
            }
            out.push_back(' ');
            out.append(version_to_string(request.version()));
            out.append("\r\n");
            if (!request.scheme().empty()) {
                fmt::format_to(std::back_inserter(out), ":scheme: {}\r\n", request.scheme());
            }
            if (connect && !request.path().empty()) {
                fmt::format_to(std::back_inserter(out), ":path: {}\r\n", request.path());
            } else if (!connect && !request.authority().empty()) {
                fmt::format_to(std::back_inserter(out), ":authority: {}\r\n", request.authority());
            }
            break;
        }
        // A version outside the list gets no request line; the text then starts with the fields.
        default:
            break;
    }
    append_fields(out, request.headers(), strip);
    out.append("\r\n");
    return out;
}

std::string response_text(const Response& response, bool strip) {
    std::string out = fmt::format("{} {}", version_to_string(response.version()), response.status_code());
    // The reason phrase belongs to HTTP/1.x only. With it the line reads "HTTP/1.1 404 Not Found",
    // without it "HTTP/1.1 404".
    if (response.version() < HTTP_2_0 && !response.status_text().empty()) {
        out.push_back(' ');
        out.append(response.status_text());
    }
    out.append("\r\n");
    append_fields(out, response.headers(), strip);
    out.append("\r\n");
    return out;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Settles at once, so a new iterator already stands on a matching field or at the end.
Headers::ValueIterator::ValueIterator(Fields* fields, iterator pos, std::string_view name)
    : fields_(fields), pos_(pos), end_(fields->end()), name_(name) {
    settle();
}

// Leaves pos_ where it is when the field there matches; callers that want the next match must step
// first. value_ is refreshed here, and is empty at the end.
void Headers::ValueIterator::settle() {
    while (pos_ != end_ && !iequals(pos_->first, name_)) {
        ++pos_;
    }
    value_ = (pos_ != end_) ? std::string_view{pos_->second} : std::string_view{};
}

Headers::ValueIterator& Headers::ValueIterator::operator++() {
    ++pos_;
    settle();
    return *this;
}

// Erasing shifts the later fields into place, so end_ is read again and the search resumes at the
// same position. The iterator then stands on the next match already: a loop that erases must not
// also increment for that round.
Headers::ValueIterator Headers::ValueIterator::erase() {
    pos_ = fields_->erase(pos_);
    end_ = fields_->end();
    settle();
    return *this;
}

// A missing field and a field with an empty value both give an empty view; use find() where the
// difference matters.
std::string_view Headers::get(std::string_view name) const {
    return find(name).value_or(std::string_view{});
}

// The first match wins. The view points into the stored value, so it is good only while that field
// stays unchanged.
std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (iequals(n, name)) {
            return std::string_view{v};
        }
    }
    return std::nullopt;
}

Headers::ValueRange Headers::get_all(std::string_view name) {
    return {ValueIterator{&fields_, fields_.begin(), name}, ValueIterator{&fields_, fields_.end(), name}};
}

size_t Headers::remove(std::string_view name) {
    return std::erase_if(fields_, [name](const Field& f) { return f.first == name; });
}

// Without a request and a response the walk is empty. If both are given, the request is used.
FieldsView::Iterator::Iterator(const Request* request, const Response* response, bool at_end)
    : request_(request), response_(response) {
    if (at_end || (request == nullptr && response == nullptr)) {
        state_ = END;
        return;
    }
    state_ = (request != nullptr) ? METHOD : STATUS;
    settle();
}

// Moves from the current state to the first one that yields a field.
void FieldsView::Iterator::settle() {
    // Each pass either yields a field and returns or moves one state on. A request with only a
    // method and a path therefore gives ":method", ":path" and then its fields, because the empty
    // scheme and authority are passed over.
    while (state_ != END) {
        switch (state_) {
            case METHOD:
                if (!request_->method().empty()) {
                    current_ = {":method", request_->method()};
                    return;
                }
                state_ = SCHEME;
                break;
            case SCHEME:
                if (!request_->scheme().empty()) {
                    current_ = {":scheme", request_->scheme()};
                    return;
                }
                state_ = PATH;
                break;
            case PATH:
                if (!request_->path().empty()) {
                    current_ = {":path", request_->path()};
                    return;
                }
                state_ = AUTHORITY;
                break;
            case AUTHORITY:
                if (!request_->authority().empty()) {
                    current_ = {":authority", request_->authority()};
                    return;
                }
                state_ = FIELDS;
                field_ = 0;
                break;
            // The value is the status text, not the number; set_status_code puts the digits there
            // for the versions it tests.
            case STATUS:
                current_ = {":status", response_->status_text()};
                return;
            case FIELDS: {
                const Headers& headers = (request_ != nullptr) ? request_->headers() : response_->headers();
                if (field_ < headers.size()) {
                    const Field& f = *(headers.begin() + static_cast<std::ptrdiff_t>(field_));
                    current_ = {f.first, f.second};
                    return;
                }
                state_ = END;
                field_ = 0;
                break;
            }
            case END:
                return;
        }
    }
}

// Leaves the current state first, since settle() would otherwise yield the same entry again.
// Within the fields only the index grows, and at the end a further step changes nothing.
FieldsView::Iterator& FieldsView::Iterator::operator++() {
    switch (state_) {
        case METHOD:
            state_ = SCHEME;
            break;
        case SCHEME:
            state_ = PATH;
            break;
        case PATH:
            state_ = AUTHORITY;
            break;
        case AUTHORITY:
        case STATUS:
            state_ = FIELDS;
            field_ = 0;
            break;
        case FIELDS:
            ++field_;
            break;
        case END:
            return *this;
    }
    settle();
    return *this;
}

void Response::set_status_code(uint32_t status) {
    status_code_ = status;
    // From this version on the text holds the decimal code, so FieldsView can hand out ":status"
    // as a view without formatting a number.
    if (version_ >= 258) {
        status_text_ = std::to_string(status);
    }
}

std::string version_to_string(uint32_t version) {
    return fmt::format("HTTP/{}.{}", version_major(version), version_minor(version));
}

std::string to_string(const Field& field) {
    return fmt::format("{}: {}", field.first, field.second);
}

std::string to_string(const Headers& headers) {
    std::string out;
    append_fields(out, headers, false);
    return out;
}

std::string to_string(const Request& request) {
    return request_text(request, false);
}
std::string to_string(const Response& response) {
    return response_text(response, false);
}

// The single list of names whose values stay out of log text; log_value, and through it
// log_string, depends on it.
bool is_credential_field(std::string_view name) {
    return iequals(name, "authorization") || iequals(name, "proxy-authorization");
}

// Copies nothing: the result is either the constant or the caller's own view, and lives as long as
// that does.
std::string_view log_value(std::string_view name, std::string_view value) {
    return is_credential_field(name) ? STRIPPED : value;
}

std::string log_string(const Headers& headers) {
    std::string out;
    append_fields(out, headers, true);
    return out;
}

std::string log_string(const Request& request) {
    return request_text(request, true);
}
std::string log_string(const Response& response) {
    return response_text(response, true);
}

}  // namespace hc::http
