// Engine configuration files of the native kinds (mieru, naive, kovex,
// keelway), checked and rendered for the profile's loopback port.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "transfer.h"

namespace vardakit {

// The engine file's bytes for local port `port`; throws UserError(kBadTransfer)
// when the configuration is unacceptable or the kind is not native.
std::string nativeConfig(const Transfer& t, int port);

// Whether every member name is one of the blank-separated `names` and holds no blank.
bool onlyKeys(const common::Json& object, std::string_view names);

}  // namespace vardakit
