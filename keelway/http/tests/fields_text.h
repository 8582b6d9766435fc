// The fields of a head as one line for recorded test events: "[name=value]..." in order.
#pragma once

#include <string>

#include <fmt/format.h>

#include "keelway/http/headers.h"

namespace hc::http {

inline std::string fields_text(const Headers& h) {
    std::string out;
    for (const auto& [n, v] : h) {
        out += fmt::format("[{}={}]", n, v);
    }
    return out;
}

}  // namespace hc::http
