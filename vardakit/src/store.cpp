/*
 * Keeps a directory of profiles: the manifest is read by load through parseManifest and written by
 * storeManifest from manifestText. insertSource ties these together, holding a StoreLock from the
 * first read to the last deletion, so that no other lock holder can pick the same port or
 * overwrite its result. load and storeManifest take no lock themselves, so a caller that reads,
 * changes and stores the manifest must hold one throughout. Engine files are written before the
 * manifest that names them and deleted only after the manifest that drops them.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "common/encoding.h"
#include "common/fs.h"
#include "errors.h"

namespace vardakit {

namespace {

constexpr const char* kXrayKinds[] = {"xray",   "vless",     "vmess",    "socks",     "shadowsocks",
                                      "trojan", "wireguard", "hysteria", "xhttp-tls", "xhttp-reality"};

// The entry members this tool writes and reads.
constexpr const char* kOwnedMembers[] = {
    "id", "kind", "port", "name", "source", "subscriptionID", "subscriptionName", "hidden"};

[[noreturn]] void throwFs(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void writeEntry(const Entry& e, std::string& out) {
    if (!e.is_object()) {
        out += common::heldJson(e);
        return;
    }
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = e.begin(); it != e.end(); ++it) members.emplace_back(it.key(), &it.value());
    // Keys are sorted through pointers to the values, so the entry itself is not reordered and
    // nested values keep their own member order.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        out += common::canonicalString(members[i].first);
        out += ':';
        out += common::heldJson(*members[i].second);
    }
    out += '}';
}

void writeAll(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        // write may take only part of the data, so the loop drops what was accepted and goes on
        // with the rest. A call interrupted by a signal is repeated.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwFs("write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

bool isXrayFamilyKind(const std::string& kind) {
    return std::find(std::begin(kXrayKinds), std::end(kXrayKinds), kind) != std::end(kXrayKinds);
}

bool isNativeKind(const std::string& kind) {
    return kind == "naive" || kind == "mieru" || kind == "kovex" || kind == "keelway";
}

bool isKnownKind(const std::string& kind) {
    return isXrayFamilyKind(kind) || isNativeKind(kind);
}

// The result is appended to an id to name the engine file, so writing, reading and deleting a
// profile must all agree on it.
std::string engineExtension(const std::string& kind) {
    if (isXrayFamilyKind(kind) || kind == "naive" || kind == "mieru") return ".json";
    if (kind == "kovex") return ".conf";
    if (kind == "keelway") return ".toml";
    return {};
}

bool isOwnId(std::string_view id) {
    // The length is 4 for the prefix plus 20 hex digits. Upper-case digits are refused, and so is
    // any character that could act as a path separator.
    if (id.size() != 24 || id.substr(0, 4) != "own-") return false;
    return std::all_of(id.begin() + 4, id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<Entry> parseManifest(std::string_view text) {
    // Numbers stay as written, so members this tool does not own are written
    // back unchanged; the members it owns read their numbers as numbers.
    auto doc = common::parseJsonKeepingNumbers(text);
    if (!doc || !doc->is_object()) throw UserError(kBadManifest);
    // The record's one member, named in any letter case; as with a repeated
    // member, the last one counts.
    Json* profiles = nullptr;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        if (common::equalsIgnoreCaseAscii(it.key(), "profiles")) profiles = &it.value();
    }
    if (!profiles || !profiles->is_array()) throw UserError(kBadManifest);
    std::vector<Entry> entries;
    entries.reserve(profiles->size());
    for (auto& e : *profiles) {
        // Null elements are let through and keep their place in the list. Any other element that
        // is not an object fails the whole manifest.
        if (!e.is_object() && !e.is_null()) throw UserError(kBadManifest);
        if (e.is_object()) {
            for (const char* owned : kOwnedMembers) {
                auto m = e.find(owned);
                // Owned members are converted here because the rest of the code reads them as
                // ordinary numbers, for instance the port in insertSource.
                if (m != e.end()) *m = common::parsedNumbers(*m);
            }
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<Entry> load(const fs::path& store) {
    std::string text;
    try {
        text = common::readFile(store / "profiles.json");
    } catch (const fs::filesystem_error& e) {
        // Only a missing file counts as an empty store. Other read errors must go on, or the next
        // write would replace an existing manifest with one that lacks its entries.
        if (e.code() == std::errc::no_such_file_or_directory) return {};
        throw;
    }
    return parseManifest(text);
}

std::string manifestText(const std::vector<Entry>& entries) {
    std::string out = "{\"profiles\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        writeEntry(entries[i], out);
    }
    out += "]}";
    return out;
}

void storeManifest(const fs::path& store, const std::vector<Entry>& entries) {
    const std::string text = manifestText(entries);
    std::string tmpl = (store / ".manifest-XXXXXX").string();
    // The temporary file lies in the store itself, so the rename stays within one file system and
    // replaces the manifest in one step. mkostemp fills in the X characters in place.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) throwFs("create", store / ".manifest-", errno);
    const fs::path tmp = tmpl;
    try {
        try {
            writeAll(fd, text, tmp);
            // The data must reach the disk before the rename, or a crash could leave the
            // manifest's name on an incomplete file.
            if (::fsync(fd) != 0) throwFs("fsync", tmp, errno);
        } catch (...) {
            ::close(fd);
            throw;
        }
        // This stands outside the inner try, so a failing close does not lead to a second close of
        // the same descriptor.
        if (::close(fd) != 0) throwFs("close", tmp, errno);
        if (::rename(tmp.c_str(), (store / "profiles.json").c_str()) != 0) {
            // errno is saved first, since building the message below may change it.
            int err = errno;
            // Not a path error of the store as far as the user is concerned:
            // report the system's own description.
            throw std::system_error(err, std::generic_category(),
                                    "rename " + tmp.string() + " " + (store / "profiles.json").string());
        }
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

StoreLock::StoreLock(const fs::path& store, bool create) {
    if (create) common::createDirectories(store, 0700);
    // The lock is on the directory and not on profiles.json, because each store replaces that file
    // with a new one and a lock on the old file would no longer exclude anybody.
    fd_ = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throwFs("open", store, errno);
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // The destructor does not run when a constructor throws, so the descriptor is closed here,
        // after errno has been saved.
        int err = errno;
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), "flock");
    }
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

// Fills gaps first: with 23400 and 23402 taken the result is 23401. Values below 23400, such as
// the 0 of an entry without a port, have no effect.
int smallestFreePort(const std::vector<int>& taken) {
    std::set<int> used(taken.begin(), taken.end());
    int port = kFirstPort;
    while (used.count(port)) ++port;
    return port;
}

int insertSource(const fs::path& store, const std::vector<Item>& items, const std::optional<Subscription>& sub) {
    StoreLock lock(store, true);
    std::vector<fs::path> written;
    std::vector<std::string> vanished;
    try {
        std::vector<Entry> loaded = load(store);
        std::vector<Entry> entries;
        entries.reserve(loaded.size() + items.size());

        if (sub) {
            std::set<std::string> incoming;
            for (const auto& it : items) incoming.insert(it.id);
            for (auto& e : loaded) {
                // Entries of this subscription are either refreshed or dropped, while those of
                // others pass through untouched. A refreshed entry keeps its id, port and engine
                // file, and all entries kept get the same record, so any one of them can later
                // supply it.
                if (e.is_object() && common::fieldString(e, "subscriptionID") == sub->id) {
                    const std::string id = common::fieldString(e, "id");
                    // Only an id of the "own-" form is dropped, because the id becomes part of the
                    // name of a file that is deleted at the end.
                    if (!incoming.count(id) && isOwnId(id)) {
                        vanished.push_back(id);
                        continue;
                    }
                    e["source"] = sub->record;
                    e["subscriptionName"] = sub->name;
                    e["hidden"] = sub->hidden;
                }
                entries.push_back(std::move(e));
            }
        } else {
            entries = std::move(loaded);
        }

        std::set<std::string> ids;
        std::vector<int> ports;
        for (const auto& e : entries) {
            if (!e.is_object()) {
                // 0 stands for no port and cannot collide, as the search starts at 23400.
                ports.push_back(0);
                continue;
            }
            ids.insert(common::fieldString(e, "id"));
            ports.push_back(static_cast<int>(common::fieldInt(e, "port")));
        }

        for (const auto& item : items) {
            // An id already in the store, or repeated within items, is skipped and its engine file
            // is not rewritten.
            if (ids.count(item.id)) continue;
            // The limit is checked per new item. With 31 entries and two new items, the first file
            // is written, the second item throws, and the handler below removes that file while
            // the stored manifest stays as it was.
            if (entries.size() >= static_cast<size_t>(kMaxProfiles)) throw UserError(kStoreFull);
            const int port = smallestFreePort(ports);
            ports.push_back(port);
            ids.insert(item.id);

            Json doc = item.config;
            // Whatever inbounds the document had are replaced by one SOCKS inbound on the loopback
            // address, with the same port as the manifest entry.
            doc["inbounds"] = Json::array({Json{{"listen", "127.0.0.1"},
                                                {"port", port},
                                                {"protocol", "socks"},
                                                {"settings", Json{{"auth", "noauth"}, {"udp", true}}}}});
            const fs::path file = store / (item.id + ".json");
            // Counted as written before the first byte, so a write that
            // fails half-way is removed with the rest.
            written.push_back(file);
            common::writeFile(file, common::canonicalJson(doc), 0600);

            Entry entry = Json::object();
            entry["id"] = item.id;
            entry["kind"] = item.kind;
            entry["port"] = port;
            entry["name"] = item.name;
            if (sub) {
                entry["source"] = sub->record;
                entry["subscriptionID"] = sub->id;
                entry["subscriptionName"] = sub->name;
                entry["hidden"] = sub->hidden;
            }
            entries.push_back(std::move(entry));
        }

        // A subscription is stored even when no file was written, since its entries may have been
        // refreshed or dropped. Without one, no new file means nothing has changed.
        if (!written.empty() || sub) storeManifest(store, entries);
    } catch (...) {
        for (const auto& f : written) ::unlink(f.c_str());
        throw;
    }
    // The files go only now that the stored manifest no longer names them. After an earlier
    // failure the old entries still have their files.
    for (const auto& id : vanished) ::unlink((store / (id + ".json")).c_str());
    return sub ? static_cast<int>(items.size()) : static_cast<int>(written.size());
}

}  // namespace vardakit
