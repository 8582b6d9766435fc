// The message model of the HTTP session engines: ordered header field lists,
// request and response heads, HTTP version codes and their text forms.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace hc::http {

// Version codes: major version in bits 8 to 15, minor version in bits 0 to 7.
constexpr uint32_t HTTP_0_9 = 9;
constexpr uint32_t HTTP_1_0 = 256;
constexpr uint32_t HTTP_1_1 = 257;
constexpr uint32_t HTTP_2_0 = 512;
constexpr uint32_t HTTP_3_0 = 768;

constexpr uint32_t version_major(uint32_t version) {
    return version >> 8;
}
constexpr uint32_t version_minor(uint32_t version) {
    return version & 0xff;
}
constexpr std::optional<uint32_t> make_version(uint32_t major, uint32_t minor) {
    return major * 256 + minor;
}

// The largest decoded header list taken from a peer, announced to it as
// SETTINGS_MAX_HEADER_LIST_SIZE: without a bound, a few kilobytes of HPACK references to
// one large table entry decode into gigabytes. A field counts its name, its value and 32
// bytes (RFC 9113, section 6.5.2).
constexpr uint32_t MAX_HEADER_LIST_SIZE = 65536;
// Counts one more received field into `list_size`; false once the list is past the bound.
constexpr bool count_header_field(size_t& list_size, size_t name_length, size_t value_length) {
    list_size += name_length + value_length + 32;
    return list_size <= MAX_HEADER_LIST_SIZE;
}

// ASCII case-insensitive equality; no other normalisation.
bool iequals(std::string_view a, std::string_view b);

using Field = std::pair<std::string, std::string>;
using FieldView = std::pair<std::string_view, std::string_view>;

class Headers {
public:
    using Fields = std::vector<Field>;
    using iterator = Fields::iterator;
    using const_iterator = Fields::const_iterator;

    // Walks the values of the fields whose name matches case-insensitively.
    class ValueIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = const std::string_view&;

        ValueIterator() = default;
        ValueIterator(Fields* fields, iterator pos, std::string_view name);

        reference operator*() const { return value_; }
        pointer operator->() const { return &value_; }
        ValueIterator& operator++();
        ValueIterator operator++(int) {
            ValueIterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const ValueIterator& other) const { return pos_ == other.pos_; }

        // Removes the field under the iterator; the result is at the next matching field.
        ValueIterator erase();

    private:
        void settle();

        Fields* fields_ = nullptr;
        iterator pos_{};
        iterator end_{};
        std::string_view name_;
        std::string_view value_;
    };

    class ValueRange {
    public:
        ValueRange(ValueIterator begin, ValueIterator end) : begin_(begin), end_(end) {}
        ValueIterator begin() const { return begin_; }
        ValueIterator end() const { return end_; }

    private:
        ValueIterator begin_;
        ValueIterator end_;
    };

    void put(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // The value of the first field of that name (case-insensitive); empty when there is none.
    std::string_view get(std::string_view name) const;
    // Present when a field of that name exists, also when its value is empty.
    std::optional<std::string_view> find(std::string_view name) const;
    ValueRange get_all(std::string_view name);
    bool contains(std::string_view name) const { return find(name).has_value(); }
    // Removes every field whose name equals `name` byte for byte (case-sensitive).
    size_t remove(std::string_view name);
    iterator erase(const_iterator pos) { return fields_.erase(pos); }
    void reserve(size_t count) { fields_.reserve(count); }

    bool has_body() const { return has_body_; }
    void set_has_body(bool has_body) { has_body_ = has_body; }

    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    iterator begin() { return fields_.begin(); }
    iterator end() { return fields_.end(); }
    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }

private:
    Fields fields_;
    bool has_body_ = false;
};

class Request;
class Response;

// The (name, value) views of a head in header-block order: the non-empty
// pseudo-headers first (":status" always, for a response), then every field.
class FieldsView {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = FieldView;
        using difference_type = std::ptrdiff_t;
        using pointer = const FieldView*;
        using reference = const FieldView&;

        Iterator() = default;
        Iterator(const Request* request, const Response* response, bool at_end);

        reference operator*() const { return current_; }
        pointer operator->() const { return &current_; }
        Iterator& operator++();
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator& other) const { return state_ == other.state_ && field_ == other.field_; }

    private:
        enum State { METHOD, SCHEME, PATH, AUTHORITY, STATUS, FIELDS, END };
        void settle();

        const Request* request_ = nullptr;
        const Response* response_ = nullptr;
        State state_ = END;
        size_t field_ = 0;
        FieldView current_;
    };

    FieldsView(const Request* request, const Response* response) : request_(request), response_(response) {}
    Iterator begin() const { return {request_, response_, false}; }
    Iterator end() const { return {request_, response_, true}; }

private:
    const Request* request_;
    const Response* response_;
};

class Request {
public:
    explicit Request(uint32_t version = HTTP_1_1) : version_(version) {}
    Request(uint32_t version, std::string method) : version_(version), method_(std::move(method)) {}
    Request(uint32_t version, std::string method, std::string path)
        : version_(version), method_(std::move(method)), path_(std::move(path)) {}

    uint32_t version() const { return version_; }
    std::string_view method() const { return method_; }
    std::string_view path() const { return path_; }
    std::string_view scheme() const { return scheme_; }
    std::string_view authority() const { return authority_; }
    Headers& headers() { return headers_; }
    const Headers& headers() const { return headers_; }

    void set_method(std::string method) { method_ = std::move(method); }
    void set_path(std::string path) { path_ = std::move(path); }
    void set_scheme(std::string scheme) { scheme_ = std::move(scheme); }
    void set_authority(std::string authority) { authority_ = std::move(authority); }
    void set_headers(Headers headers) { headers_ = std::move(headers); }
    Headers take_headers() { return std::move(headers_); }

    FieldsView all_fields() const { return {this, nullptr}; }

private:
    uint32_t version_;
    std::string method_;
    std::string path_;
    std::string scheme_;
    std::string authority_;
    Headers headers_;
};

class Response {
public:
    explicit Response(uint32_t version = HTTP_1_1) : version_(version) {}
    Response(uint32_t version, uint32_t status) : version_(version) { set_status_code(status); }

    uint32_t version() const { return version_; }
    uint32_t status_code() const { return status_code_; }
    // From version code 258 on the status text is the decimal status (the ":status" value).
    void set_status_code(uint32_t status);
    std::string_view status_text() const { return status_text_; }
    void set_status_text(std::string text) { status_text_ = std::move(text); }
    Headers& headers() { return headers_; }
    const Headers& headers() const { return headers_; }
    void set_headers(Headers headers) { headers_ = std::move(headers); }
    Headers take_headers() { return std::move(headers_); }

    FieldsView all_fields() const { return {nullptr, this}; }

private:
    uint32_t version_;
    uint32_t status_code_ = 200;
    std::string status_text_;
    Headers headers_;
};

// Text forms; the HTTP/1.1 engine writes heads on the wire in exactly these forms.
std::string version_to_string(uint32_t version);
std::string to_string(const Field& field);
std::string to_string(const Headers& headers);
std::string to_string(const Request& request);
std::string to_string(const Response& response);

// The same text forms for log lines: the values of "authorization" and
// "proxy-authorization" (any case) read "__stripped__".
bool is_credential_field(std::string_view name);
std::string log_string(const Headers& headers);
std::string log_string(const Request& request);
std::string log_string(const Response& response);
// One field value as a log line may show it.
std::string_view log_value(std::string_view name, std::string_view value);

// An unsigned decimal: one or more digits (leading zeros allowed) whose value fits in U.
template <typename U>
std::optional<U> parse_decimal(std::string_view text) {
    static_assert(std::is_unsigned_v<U>);
    U value = 0;
    if (text.empty()) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// What a session engine knows of its side: whether it serves, the callbacks its owner
// gives, and the head it receives.
template <bool IS_SERVER, typename C>
struct SessionRole {
    static constexpr bool SERVER = IS_SERVER;
    using Callbacks = C;
    using Message = std::conditional_t<IS_SERVER, Request, Response>;
};

}  // namespace hc::http

template <>
struct fmt::formatter<hc::http::Headers> : fmt::formatter<std::string_view> {
    auto format(const hc::http::Headers& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hc::http::to_string(v), ctx);
    }
};
template <>
struct fmt::formatter<hc::http::Request> : fmt::formatter<std::string_view> {
    auto format(const hc::http::Request& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hc::http::to_string(v), ctx);
    }
};
template <>
struct fmt::formatter<hc::http::Response> : fmt::formatter<std::string_view> {
    auto format(const hc::http::Response& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(hc::http::to_string(v), ctx);
    }
};
