// The Xray configuration checker: in place of the core's configuration
// builder, two pure steps on a document's canonical bytes. decode checks
// shape and member types; build checks the meaning of the values against the
// rule table in xray_checker.cpp. Neither prints, opens files or sockets.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"

namespace vardakit::xray {

// A document that decoded: the parsed value, shapes and types checked.
struct Config {
    common::Json document;
};

// nullopt on a document the core could not decode ("Некорректные параметры Xray").
std::optional<Config> decode(std::string_view bytes);

// false when the core would refuse to build it ("Ядро Xray отклонило параметры профиля").
bool build(const Config& config);

}  // namespace vardakit::xray
