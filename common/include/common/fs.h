// File helpers shared by the profile tool and the router client. Failures
// throw std::filesystem::filesystem_error naming the path, so callers can
// tell storage errors from others.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

// The whole file. Throws filesystem_error (errc::no_such_file_or_directory when missing).
std::string readFile(const std::filesystem::path& path);
// Reads at most `limit` bytes; sets `truncated` when the file is longer.
std::string readFileLimited(const std::filesystem::path& path, size_t limit, bool* truncated);
// Creates (or truncates) the file with the given mode (also applied to an existing file) and writes data.
void writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);
// Creates the file exclusively (O_EXCL) with the given mode and writes data.
void writeFileExclusive(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);
// Writes through `path` + suffix (a temporary name in the same directory),
// fsync, then renames onto path. The temporary file never survives a failure.
void replaceFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600,
                       std::string_view tempSuffix = ".new");
// mkdir -p with mode 0700 for every directory created.
void createDirectories(const std::filesystem::path& path, unsigned mode = 0700);

}  // namespace common
