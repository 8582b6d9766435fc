// The profile store: manifest profiles.json, the engine files beside it, the
// directory lock and insertSource, the one way Xray-family profiles enter.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace vardakit {

using common::Json;
namespace fs = std::filesystem;

inline constexpr int kMaxProfiles = 32;
inline constexpr int kFirstPort = 23400;

inline constexpr const char* kBadManifest = "Не удалось прочитать список профилей";
inline constexpr const char* kStoreFull = "Уже заняты все 32 места для профилей";

// A manifest entry held as its JSON object, so unknown members survive
// rewrites; their numbers are raw nodes of the text as written, the numbers
// of the members this tool owns are numbers. An element that was null in profiles.json stays null (it reads as
// an entry with no members and is written back as null).
using Entry = Json;

// Kinds and their engine-file extensions.
bool isXrayFamilyKind(const std::string& kind);
bool isNativeKind(const std::string& kind);  // naive, mieru, kovex, keelway
bool isKnownKind(const std::string& kind);
// ".json", ".conf" or ".toml"; empty for unknown kinds.
std::string engineExtension(const std::string& kind);

// ^own-[0-9a-f]{20}$
bool isOwnId(std::string_view id);

// The subscription record (fields in the order they are written).
struct Subscription {
    Json record;     // the record as JSON (member order is the record's own)
    std::string id;  // 20 hex digits
    std::string name;
    bool hidden = false;
};

struct Item {
    std::string id;
    std::string kind;
    std::string name;
    Json config;  // normalised, checked Xray document (an object)
};

// Returns the entries, none when profiles.json (or the directory) is missing.
// Throws UserError(kBadManifest) on a bad manifest, filesystem_error on other
// read failures.
std::vector<Entry> load(const fs::path& store);
// The decoding step of load, on the manifest text.
std::vector<Entry> parseManifest(std::string_view text);

// The manifest text: {"profiles":[...]} with each entry's members sorted by
// name; member values are written in the order they are held, so records
// such as `source` keep their own member order and loaded values come back as
// they were read.
std::string manifestText(const std::vector<Entry>& entries);

// Atomically replaces profiles.json (temp file ".manifest-XXXXXX", fsync,
// rename). The temporary file never survives the call.
void storeManifest(const fs::path& store, const std::vector<Entry>& entries);

// Exclusive flock on the store directory for as long as the object lives.
// Failing to open the directory throws filesystem_error; failing to lock
// throws std::system_error.
class StoreLock {
public:
    // create: make the directory (0700, with parents) first; otherwise it must exist.
    explicit StoreLock(const fs::path& store, bool create = true);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

// Adds items (and refreshes a subscription's entries); returns the count of
// files written, or with a subscription the number of items given. On a
// failure before the manifest is stored every engine file this call wrote
// (also a partly written one) is removed.
int insertSource(const fs::path& store, const std::vector<Item>& items, const std::optional<Subscription>& sub);

// Smallest port from 23400 upward that is not in `taken`.
int smallestFreePort(const std::vector<int>& taken);

}  // namespace vardakit
