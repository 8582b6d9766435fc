// Errors of the profile tool. A UserError carries the Russian message shown to
// the user as it stands. std::filesystem::filesystem_error (any failure of the
// file system that names a path) is shown as kStoreError.
#pragma once

#include <stdexcept>
#include <string>

namespace vardakit {

inline constexpr const char* kStoreError = "Ошибка хранилища профилей";

class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vardakit
