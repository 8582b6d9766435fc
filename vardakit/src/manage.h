// delete and export: profiles chosen by id, checked against the manifest as a
// whole before anything changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vardakit {

inline constexpr const char* kBadProfileId = "Недопустимый профиль";
inline constexpr const char* kChooseProfiles = "Выберите профили";
inline constexpr const char* kUnknownKind = "Неизвестный тип профиля";
inline constexpr const char* kExportHidden = "Экспорт этого профиля скрыт";
inline constexpr const char* kListChanged = "Список профилей изменился";

// Without a bundle path the profiles are deleted; with one they are written
// into a new ZIP bundle there and the store is left as it is.
void manage(const std::filesystem::path& store, const std::optional<std::filesystem::path>& bundle,
            const std::vector<std::string>& ids);

}  // namespace vardakit
