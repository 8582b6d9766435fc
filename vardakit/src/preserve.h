// preserve: carries the importable profiles of one store into another.
#pragma once

#include <filesystem>

namespace vardakit {

void preserve(const std::filesystem::path& oldStore, const std::filesystem::path& newStore);

}  // namespace vardakit
