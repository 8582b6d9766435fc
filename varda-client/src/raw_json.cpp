/*
 * Offers whole-text and prefix parsing through the common raw JSON parser, and exact reading of
 * integer nodes.
 */
#include "raw_json.h"

#include <limits>

namespace vc {

using common::Json;

std::string parseRawJson(std::string_view text, Json& out) {
    return common::parseRawJson(text, out, false);
}
std::string parseRawJsonPrefix(std::string_view text, Json& out) {
    return common::parseRawJson(text, out, true);
}

bool integerValue(const Json& v, long long& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<long long>();
        return true;
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        // Refuses what a long long cannot hold: 9223372036854775808 is one too large, and out
        // stays unchanged.
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
        out = static_cast<long long>(u);
        return true;
    }
    return false;
}

}  // namespace vc
