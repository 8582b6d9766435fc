/*
 * Finds the entry with the given id, refuses it when it is hidden or its kind is outside the Xray
 * family, then reads its document from the store directory.
 */
#include "copy_profile.h"

#include "common/fs.h"
#include "errors.h"
#include "manage.h"
#include "store.h"

namespace vardakit {

namespace {

// A bare file name: no directory part and not a name of the directory itself.
bool bareName(const std::string& id) {
    return !id.empty() && id.find('/') == std::string::npos && id != "." && id != "..";
}

}  // namespace

std::string copyProfile(const fs::path& store, const std::string& id) {
    if (!bareName(id)) throw UserError(kChooseServer);
    const std::vector<Entry> entries = load(store);
    const Entry* entry = nullptr;
    for (const auto& e : entries) {
        if (e.is_object() && common::fieldString(e, "id") == id) {
            entry = &e;
            break;
        }
    }
    if (!entry) throw UserError(kChooseServer);
    if (common::fieldBool(*entry, "hidden")) throw UserError(kExportHidden);
    if (!isXrayFamilyKind(common::fieldString(*entry, "kind"))) throw UserError(kOtherFormat);
    // The id becomes part of a path here, so bareName must have refused slashes first.
    std::string text = common::readFile(store / (id + ".json"));
    // Parsing is only a check; the raw text is returned, so spacing and key order survive.
    if (!common::parseJson(text)) throw UserError(kDamagedJson);
    return text;
}

}  // namespace vardakit
