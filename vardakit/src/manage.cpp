/*
 * Deletes the chosen profiles or exports them to a ZIP bundle. manage checks the ids, takes the
 * store lock, then splits the manifest into kept and selected entries while collecting the file
 * names that belong to the selected ones. Checks that fail throw before anything is written, so a
 * refused request leaves the store as it was. Export hands the selection to writeBundle; deletion
 * stores the shortened manifest and then removes the files.
 */
#include "manage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "common/encoding.h"
#include "common/fs.h"
#include "errors.h"
#include "store.h"
#include "zip_writer.h"

namespace vardakit {

namespace {

[[noreturn]] void throwFs(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

bool fileExists(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return true;
    // Only ENOENT means absent. Any other error throws, so a certificate that cannot be examined
    // is not silently left out.
    if (errno == ENOENT) return false;
    throwFs("stat", p, errno);
}

// The members that tie an entry to its subscription stay out of a bundle.
Entry bundleCopy(const Entry& e) {
    Entry copy = e;
    if (copy.is_object())
        for (const char* m : {"source", "subscriptionID", "subscriptionName", "hidden"}) copy.erase(m);
    return copy;
}

void writeBundle(const fs::path& store, const fs::path& bundle, const std::vector<Entry>& selected,
                 const std::vector<std::string>& files) {
    // O_EXCL refuses an existing path, and the open comes before the try block, so the unlink
    // below can only hit a file created by this call. Mode 0600 keeps the bundle readable by its
    // owner alone.
    int fd = ::open(bundle.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throwFs("create", bundle, errno);
    try {
        ZipWriter zip;
        zip.add("profiles.json", manifestText(selected));
        for (const auto& name : files) zip.add(name, common::readFile(store / name));
        const std::string data = zip.finish();
        std::string_view rest = data;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throwFs("write", bundle, errno);
            }
            // write may take only part of the data, so the loop goes on with the rest.
            rest.remove_prefix(static_cast<size_t>(n));
        }
        if (::fsync(fd) != 0) throwFs("fsync", bundle, errno);
        int rc = ::close(fd);
        // Cleared before rc is checked; otherwise the handler would close the same descriptor a
        // second time.
        fd = -1;
        if (rc != 0) throwFs("close", bundle, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(bundle.c_str());
        throw;
    }
}

}  // namespace

void manage(const fs::path& store, const std::optional<fs::path>& bundle, const std::vector<std::string>& ids) {
    std::set<std::string> wanted;
    for (const auto& id : ids) {
        // insert reports a repeated id through second, so duplicates are refused along with
        // malformed ids and the name "profiles", which is the manifest's own.
        if (!common::validProfileId(id) || id == "profiles" || !wanted.insert(id).second)
            throw UserError(kBadProfileId);
    }
    if (ids.empty() || ids.size() > static_cast<size_t>(kMaxProfiles)) throw UserError(kChooseProfiles);

    // Held until return, so the manifest read here still applies when it is rewritten and the
    // files are removed.
    StoreLock lock(store, false);
    std::vector<Entry> entries = load(store);

    std::vector<Entry> kept, selected;
    std::vector<std::string> files;  // engine files and certificates, in bundle order
    std::set<std::string> found;
    for (auto& e : entries) {
        const std::string id = e.is_object() ? common::fieldString(e, "id") : std::string();
        if (!wanted.count(id)) {
            kept.push_back(std::move(e));
            continue;
        }
        const std::string kind = common::fieldString(e, "kind");
        if (!isKnownKind(kind)) throw UserError(kUnknownKind);
        files.push_back(id + engineExtension(kind));
        if (fileExists(store / (id + ".pem"))) files.push_back(id + ".pem");
        // Hidden profiles can be deleted but not exported.
        if (bundle && common::fieldBool(e, "hidden")) throw UserError(kExportHidden);
        found.insert(id);
        selected.push_back(bundleCopy(e));
    }
    // A requested id that is no longer in the manifest stops the whole request, not just its own
    // part.
    if (found.size() != wanted.size()) throw UserError(kListChanged);

    if (bundle) {
        writeBundle(store, *bundle, selected, files);
        return;
    }
    // The manifest goes first: an interruption after it leaves stray files, not entries whose
    // files are gone.
    storeManifest(store, kept);
    for (const auto& name : files) {
        const fs::path p = store / name;
        // A file that is already gone counts as removed.
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) throwFs("remove", p, errno);
    }
}

}  // namespace vardakit
