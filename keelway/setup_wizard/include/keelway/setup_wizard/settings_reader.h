// Reading a client settings file into `Settings` and an endpoint config file into
// `EndpointConfig`: keys by exact name, unknown keys skipped at every level, absent keys
// at their defaults, and the first value of the wrong kind failing the whole read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keelway/setup_wizard/settings.h"

namespace hc::wizard {

struct ReadFailure {
    struct Position {
        size_t line = 0;    // 1-based
        size_t column = 0;  // 1-based
        bool operator==(const Position&) const = default;
    };
    std::string message;
    std::optional<Position> position;  // of the value or table at fault, when known
    std::vector<std::string> keys;     // the chain of keys that leads to it
    // "TOML parse error at line {}, column {}", the line, a marker under the part at
    // fault and the message; without a position the message and "in `a.b`".
    std::string report;
};

template <typename T>
using ReadResult = std::variant<T, ReadFailure>;

// The text is the whole file, valid UTF-8.
ReadResult<Settings> deserialize_settings(std::string_view text);
ReadResult<EndpointConfig> deserialize_endpoint_config(std::string_view text);

}  // namespace hc::wizard
