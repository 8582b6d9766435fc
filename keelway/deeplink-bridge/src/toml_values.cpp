/*
 * Converts single parsed TOML nodes into C++ values and words the refusal when a node does not
 * fit. Each converter returns nullopt on success, or a Fault made of the node's address and a
 * message. The output argument is written only on success, so a caller's earlier value survives a
 * refusal. The list converters run the scalar ones on each element, so a fault inside an array
 * points at the offending element and not at the array.
 */
#include "keelway/deeplink-bridge/toml_values.h"

#include <sstream>

#include <fmt/format.h>

#include "keelway/deeplink-bridge/endpoint.h"

namespace hc::toml_values {

namespace {

// The visitor receives the node as its concrete type, so toml++'s own stream operator prints it in
// TOML notation.
std::string printed(const toml::node& node) {
    std::ostringstream out;
    node.visit([&out](const auto& value) { out << value; });
    return out.str();
}

constexpr std::string_view A_STRING = "a string";
constexpr std::string_view A_BOOLEAN = "a boolean";
constexpr std::string_view A_SEQUENCE = "a sequence";

}  // namespace

// Strings go through the TOML escaper, so quotes and line breaks in a value cannot break up the
// message: a node holding yes becomes string "yes" with its quotes. Arrays and tables are named by
// kind only, without their contents.
std::string describe(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: {
            std::string out = "string ";
            append_toml_basic_string(out, node.as_string()->get());
            return out;
        }
        case toml::node_type::integer:
            return fmt::format("integer `{}`", printed(node));
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", printed(node));
        case toml::node_type::boolean:
            return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::date:
            return fmt::format("date `{}`", printed(node));
        case toml::node_type::time:
            return fmt::format("time `{}`", printed(node));
        case toml::node_type::date_time:
            return fmt::format("date-time `{}`", printed(node));
        case toml::node_type::none:
            break;
    }
    // The switch has no default label, so a compiler can warn when a node type is left out; the
    // none type ends here.
    return "nothing";
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}

// For a node of the right type whose value is out of range; a node of the wrong type goes to
// invalid_type.
std::string invalid_value(const toml::node& node, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(node), expected);
}

// Nothing is coerced: an integer node is refused here, not turned into its digits.
std::optional<Fault> to_string(const toml::node& node, std::string& out) {
    const auto* s = node.as_string();
    if (s == nullptr) {
        return Fault{&node, invalid_type(node, A_STRING)};
    }
    out = s->get();
    return std::nullopt;
}

std::optional<Fault> to_bool(const toml::node& node, bool& out) {
    const auto* b = node.as_boolean();
    if (b == nullptr) {
        return Fault{&node, invalid_type(node, A_BOOLEAN)};
    }
    out = b->get();
    return std::nullopt;
}

std::optional<Fault> to_unsigned(const toml::node& node, uint64_t max, std::string_view expected, uint64_t& out) {
    const auto* i = node.as_integer();
    if (i == nullptr) {
        return Fault{&node, invalid_type(node, expected)};
    }
    int64_t v = i->get();
    // The sign is tested before the cast, because -1 cast to uint64_t is the largest value there
    // is and would pass a max of UINT64_MAX. With max 65535, 65535 is accepted and 65536 is
    // refused as an invalid value.
    if (v < 0 || uint64_t(v) > max) {
        return Fault{&node, invalid_value(node, expected)};
    }
    out = uint64_t(v);
    return std::nullopt;
}

std::optional<Fault> to_string_list(const toml::node& node, std::vector<std::string>& out) {
    const auto* a = node.as_array();
    if (a == nullptr) {
        return Fault{&node, invalid_type(node, A_SEQUENCE)};
    }
    std::vector<std::string> values;
    values.reserve(a->size());
    for (const auto& element : *a) {
        // The element is converted straight into the new slot. On a fault the half-filled local
        // list is dropped and out stays as it was.
        if (auto fault = to_string(element, values.emplace_back())) {
            return fault;
        }
    }
    out = std::move(values);
    return std::nullopt;
}

std::optional<Fault> to_u16_list(const toml::node& node, std::vector<uint16_t>& out) {
    const auto* a = node.as_array();
    if (a == nullptr) {
        return Fault{&node, invalid_type(node, A_SEQUENCE)};
    }
    std::vector<uint16_t> values;
    values.reserve(a->size());
    for (const auto& element : *a) {
        uint64_t v = 0;
        if (auto fault = to_unsigned(element, UINT16_MAX, "u16", v)) {
            return fault;
        }
        // The cast loses nothing, since to_unsigned has already capped v at 65535.
        values.push_back(uint16_t(v));
    }
    // Replaces whatever out held; an empty array gives an empty list.
    out = std::move(values);
    return std::nullopt;
}

}  // namespace hc::toml_values
