// Reads the parsed settings file into the client configuration.
#pragma once

#include <optional>

#include "keelway/common/toml.h"

#include "keelway/client/config.h"

namespace hc {

// The filled record, or nothing after the reason was logged (logger KEELWAY_CLIENT).
std::optional<KeelwayConfig> build_config(const toml::table& root);

}  // namespace hc
