// Error values of the Kovex device: none means success, otherwise the message.
#pragma once

#include <optional>
#include <string>

namespace kovex::device {

using Error = std::optional<std::string>;

inline Error Ok() {
    return std::nullopt;
}

}  // namespace kovex::device
