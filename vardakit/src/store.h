// The profile store: manifest profiles.json, the engine files beside it, the
// directory lock and insertSource, the one way Xray-family profiles enter.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace vardakit {

using common::Json;
namespace fs = std::filesystem;

inline constexpr int kMaxProfiles = 32;
inline constexpr int kFirstPort = 23400;

// A manifest entry held as its JSON object, so unknown members survive rewrites.
using Entry = Json;  // always an object

// Kinds and their engine-file extensions.
bool isXrayFamilyKind(const std::string& kind);
bool isNativeKind(const std::string& kind);  // naive, mieru, kovex, keelway
bool isKnownKind(const std::string& kind);
// ".json", ".conf" or ".toml"; empty for unknown kinds.
std::string engineExtension(const std::string& kind);

// The subscription record (fields in the order they are written).
struct Subscription {
    Json record;       // the record as JSON (member order is the record's own)
    std::string id;    // 20 hex digits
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
// Throws UserError("Не удалось прочитать список профилей") on a bad manifest,
// filesystem_error on other read failures.
std::vector<Entry> load(const fs::path& store);

// Atomically replaces profiles.json (temp file ".manifest-XXXXXX", fsync, rename).
void storeManifest(const fs::path& store, const std::vector<Entry>& entries);

// Exclusive flock on the store directory for as long as the object lives.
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
// files written, or with a subscription the number of items given.
int insertSource(const fs::path& store, const std::vector<Item>& items, const std::optional<Subscription>& sub);

// Smallest port from 23400 upward that is not in `taken`.
int smallestFreePort(const std::vector<int>& taken);

}  // namespace vardakit
