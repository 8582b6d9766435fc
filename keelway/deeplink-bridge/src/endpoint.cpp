/*
 * Reads and writes the endpoint record as TOML. Reader parses the text, finds the `endpoint` value
 * and accepts it as a table or as an array; both forms pass their values to take, which stores a
 * value by its position in FIELDS. The first fault ends the reading with a message that quotes the
 * input line. Writing goes through the fields in a fixed order and checks texts for valid UTF-8
 * before they are appended.
 */
#include "keelway/deeplink-bridge/endpoint.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include "keelway/common/toml.h"

#include "keelway/deeplink-bridge/toml_values.h"
#include "keelway/deeplink-bridge/utf8.h"

namespace hc {

namespace {

enum class Kind { TEXT, FLAG, LIST, OPTIONAL_TEXT };

struct Field {
    std::string_view key;
    Kind kind;
};

// A field's index here is its identity: the required lists, text_field, flag_field, optional_field
// and the list case in take use these numbers directly, and the array form maps its elements by
// them. Moving or inserting a row means changing all of those.
constexpr std::array<Field, ENDPOINT_FIELD_COUNT> FIELDS{{
    {"hostname", Kind::TEXT},
    {"addresses", Kind::LIST},
    {"has_ipv6", Kind::FLAG},
    {"username", Kind::TEXT},
    {"password", Kind::TEXT},
    {"client_random", Kind::TEXT},
    {"client_random_auth_key", Kind::TEXT},
    {"skip_verification", Kind::FLAG},
    {"certificate", Kind::OPTIONAL_TEXT},
    {"upstream_protocol", Kind::TEXT},
    {"tls_profile", Kind::TEXT},
    {"anti_dpi", Kind::FLAG},
    {"custom_sni", Kind::TEXT},
    {"dns_upstreams", Kind::LIST},
    {"name", Kind::OPTIONAL_TEXT},
}};

// Positions that must be given: in the table form the first four, in the array form
// also the certificate's.
constexpr std::array<size_t, 4> REQUIRED_KEYS{0, 1, 3, 4};
// Position 8 makes nine elements the shortest array accepted.
constexpr std::array<size_t, 5> REQUIRED_POSITIONS{0, 1, 3, 4, 8};

class Reader {
public:
    // Keeps a view of the text, which must outlive the reader because refusals quote lines from
    // it. `error` may be null.
    Reader(std::string_view text, std::string* error) : text_(text), error_(error) {}

    std::optional<Endpoint> read() {
        toml::table root;
        try {
            root = toml::parse(text_);
        } catch (const toml::parse_error& e) {
            return fail(e.source().begin, std::string(e.description()));
        }
        const toml::node* node = root.get("endpoint");
        if (node == nullptr) {
            // An absent key has no place in the text, so the report points to the start of the
            // document.
            return fail(toml::source_position{1, 1}, "missing field `endpoint`");
        }
        if (const auto* table = node->as_table()) {
            return read_table(*table);
        }
        if (const auto* array = node->as_array()) {
            return read_array(*array);
        }
        return fail(node->source().begin, toml_values::invalid_type(*node, "struct Endpoint"));
    }

private:
    std::optional<Endpoint> read_table(const toml::table& table) {
        // The keys in the order in which they stand, so that the first fault of the text is the one reported.
        std::vector<std::pair<size_t, const toml::node*>> known;
        for (const auto& [key, value] : table) {
            std::string_view name = key.str();
            auto it = std::find_if(FIELDS.begin(), FIELDS.end(), [name](const Field& f) { return f.key == name; });
            // Keys that are not in FIELDS are skipped without an error.
            if (it != FIELDS.end()) {
                known.emplace_back(size_t(it - FIELDS.begin()), &value);
            }
        }
        std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) {
            const auto& pa = a.second->source().begin;
            const auto& pb = b.second->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        Endpoint endpoint;
        std::array<bool, ENDPOINT_FIELD_COUNT> given{};
        for (const auto& [index, value] : known) {
            if (!take(index, *value, endpoint)) {
                return std::nullopt;
            }
            given[index] = true;
        }
        // Runs after the values are taken, so a wrong type is reported ahead of a missing key. Of
        // several missing keys, the first in record order is named. Other absent fields keep their
        // Endpoint defaults, such as has_ipv6 = true.
        for (size_t index : REQUIRED_KEYS) {
            if (!given[index]) {
                return fail(table.source().begin, toml_values::missing_field(FIELDS[index].key));
            }
        }
        return endpoint;
    }

    std::optional<Endpoint> read_array(const toml::array& array) {
        Endpoint endpoint;
        // Elements after the fifteenth are ignored. A shorter array leaves the remaining fields at
        // their defaults, provided the required positions are there.
        size_t given = std::min(array.size(), ENDPOINT_FIELD_COUNT);
        for (size_t index = 0; index < given; ++index) {
            if (!take(index, array[index], endpoint)) {
                return std::nullopt;
            }
        }
        for (size_t index : REQUIRED_POSITIONS) {
            if (index >= given) {
                return fail(array.source().begin,
                            fmt::format("invalid length {}, expected a record Endpoint of {} elements", index,
                                        ENDPOINT_FIELD_COUNT));
            }
        }
        return endpoint;
    }

    // Converts one value and stores it in the field at `index`. On a fault it fills the error and
    // returns false, and the caller discards the partly filled record.
    bool take(size_t index, const toml::node& node, Endpoint& e) {
        std::optional<toml_values::Fault> fault;
        switch (FIELDS[index].kind) {
            case Kind::TEXT:
            case Kind::OPTIONAL_TEXT: {
                std::string value;
                // Converted into a local first, because text_field makes an optional field present
                // as soon as it is called.
                if (!(fault = toml_values::to_string(node, value))) {
                    text_field(index, e) = std::move(value);
                }
                break;
            }
            case Kind::FLAG:
                fault = toml_values::to_bool(node, flag_field(index, e));
                break;
            case Kind::LIST:
                fault = toml_values::to_string_list(node, index == 1 ? e.addresses : e.dns_upstreams);
                break;
        }
        if (fault) {
            // For a list the fault's node is the offending element, so the position points there
            // and not at the list's opening bracket.
            fail(fault->node->source().begin, fault->message);
            return false;
        }
        return true;
    }

    // Reached only through the default case of text_field, for positions 8 and 14.
    static std::optional<std::string>& optional_field(size_t index, Endpoint& e) {
        return index == 8 ? e.certificate : e.name;
    }

    static std::string& text_field(size_t index, Endpoint& e) {
        switch (index) {
            case 0:
                return e.hostname;
            case 3:
                return e.username;
            case 4:
                return e.password;
            case 5:
                return e.client_random;
            case 6:
                return e.client_random_auth_key;
            case 9:
                return e.upstream_protocol;
            case 10:
                return e.tls_profile;
            case 12:
                return e.custom_sni;
            default:
                break;
        }
        // Creates an empty text for the caller to assign to, so `certificate = ""` ends up as a
        // present, empty value.
        return optional_field(index, e).emplace();
    }

    // Called for the FLAG positions 2, 7 and 11; the last one is the fallback.
    static bool& flag_field(size_t index, Endpoint& e) {
        return index == 2 ? e.has_ipv6 : index == 7 ? e.skip_verification : e.anti_dpi;
    }

    // Returns nullopt so that the read functions can return the call directly; take ignores it and
    // returns false itself.
    std::nullopt_t fail(const toml::source_position& at, const std::string& message) {
        if (error_ != nullptr) {
            *error_ = fmt::format("line {}, column {}\n{}\n{}", at.line, at.column, input_line(at.line), message);
        }
        return std::nullopt;
    }

    std::string_view input_line(size_t line) const {
        size_t start = 0;
        for (size_t i = 1; i < line; ++i) {
            size_t end = text_.find('\n', start);
            if (end == std::string_view::npos) {
                return {};
            }
            start = end + 1;
        }
        std::string_view rest = text_.substr(std::min(start, text_.size()));
        rest = rest.substr(0, rest.find('\n'));
        if (!rest.empty() && rest.back() == '\r') {
            rest.remove_suffix(1);
        }
        return rest;
    }

    std::string_view text_;
    std::string* error_;
};

// Writes ["a", "b"] for two values and [] for none.
void append_list(std::string& out, const std::vector<std::string>& values) {
    out += '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        append_toml_basic_string(out, values[i]);
    }
    out += ']';
}

}  // namespace

std::optional<Endpoint> deserialize_endpoint(std::string_view text, std::string* error) {
    return Reader(text, error).read();
}

std::optional<std::string> serialize_endpoint(const Endpoint& e, std::string* error) {
    // Names the key in the message, since the record being written has no line or column to point
    // to.
    auto check = [&](std::string_view key, std::string_view value) {
        if (std::optional<Utf8Fault> fault = find_utf8_fault(value)) {
            if (error != nullptr) {
                *error = fmt::format("field `{}` is not valid UTF-8: {}", key, describe_utf8_fault(*fault));
            }
            return false;
        }
        return true;
    };
    std::string out = "[endpoint]\n";
    auto text = [&](std::string_view key, std::string_view value) {
        if (!check(key, value)) {
            return false;
        }
        out += key;
        out += " = ";
        append_toml_basic_string(out, value);
        out += '\n';
        return true;
    };
    // Cannot fail; it returns true so that it fits into the && chain below.
    auto flag = [&](std::string_view key, bool value) {
        out += key;
        out += value ? " = true\n" : " = false\n";
        return true;
    };
    auto list = [&](std::string_view key, const std::vector<std::string>& values) {
        // The elements are checked before the key is written, so a refused list adds nothing to
        // the output.
        for (const auto& v : values) {
            if (!check(key, v)) {
                return false;
            }
        }
        out += key;
        out += " = ";
        append_list(out, values);
        out += '\n';
        return true;
    };
    // The chain stops at the first refusal, so the error names the first bad field in record
    // order. An absent certificate or name counts as success and writes no line, while a present
    // empty one is written as "".
    bool ok = text("hostname", e.hostname) && list("addresses", e.addresses) && flag("has_ipv6", e.has_ipv6) &&
              text("username", e.username) && text("password", e.password) && text("client_random", e.client_random) &&
              text("client_random_auth_key", e.client_random_auth_key) &&
              flag("skip_verification", e.skip_verification) &&
              (!e.certificate.has_value() || text("certificate", *e.certificate)) &&
              text("upstream_protocol", e.upstream_protocol) && text("tls_profile", e.tls_profile) &&
              flag("anti_dpi", e.anti_dpi) && text("custom_sni", e.custom_sni) &&
              list("dns_upstreams", e.dns_upstreams) && (!e.name.has_value() || text("name", *e.name));
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

}  // namespace hc
