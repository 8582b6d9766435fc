// The value conversions shared by the readers of TOML records (the endpoint record, the
// wizard's settings and endpoint config files) and their refusal messages:
// "missing field `{}`", "invalid type: {}, expected {}", "invalid value: {}, expected {}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/common/toml.h"

namespace hc::toml_values {

// The value found: "string \"x\"", "integer `5`", "floating point `1350.0`",
// "boolean `true`", "sequence", "map", "date-time `...`".
std::string describe(const toml::node& node);

std::string missing_field(std::string_view key);
std::string invalid_type(const toml::node& node, std::string_view expected);
std::string invalid_value(const toml::node& node, std::string_view expected);

// A refused value: the node at fault (an element for a list) and the message.
struct Fault {
    const toml::node* node;
    std::string message;
};

// Each fills `out` only on success.
std::optional<Fault> to_string(const toml::node& node, std::string& out);
std::optional<Fault> to_bool(const toml::node& node, bool& out);
// An integer from 0 to `max`; `expected` names the type ("u16", "u32", "u64").
std::optional<Fault> to_unsigned(const toml::node& node, uint64_t max, std::string_view expected, uint64_t& out);
std::optional<Fault> to_string_list(const toml::node& node, std::vector<std::string>& out);
std::optional<Fault> to_u16_list(const toml::node& node, std::vector<uint16_t>& out);

}  // namespace hc::toml_values
