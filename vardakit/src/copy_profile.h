// copy-json: the stored Xray document of one profile, byte for byte.
#pragma once

#include <filesystem>
#include <string>

namespace vardakit {

inline constexpr const char* kChooseServer = "Выберите профиль сервера";
inline constexpr const char* kOtherFormat = "Для этого движка используется другой формат конфигурации";
inline constexpr const char* kDamagedJson = "Повреждённый JSON";

// Returns the file's text exactly as stored (no line end added).
std::string copyProfile(const std::filesystem::path& store, const std::string& id);

}  // namespace vardakit
