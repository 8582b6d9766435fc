/*
 * Copies the importable profiles of one store into another. A first pass over the old manifest
 * carries native "qr-" entries one by one and collects "own-" profiles for a single insertSource
 * call. A second step, under the new store's lock, copies the subscription members onto the
 * entries with the same id. Entries of other forms are passed over.
 */
#include "preserve.h"

#include "commands.h"
#include "common/fs.h"
#include "errors.h"
#include "store.h"

namespace vardakit {

namespace {

bool hasSource(const Entry& e) {
    const Json* s = e.is_object() ? common::fieldObject(e, "source") : nullptr;
    return s && !s->empty();
}

}  // namespace

void preserve(const fs::path& oldStore, const fs::path& newStore) {
    const std::vector<Entry> old = load(oldStore);
    std::vector<Item> items;
    for (const auto& e : old) {
        if (!e.is_object()) continue;
        const std::string id = common::fieldString(e, "id");
        const std::string kind = common::fieldString(e, "kind");
        if (id.starts_with("qr-") && isNativeKind(kind)) {
            carryTransferProfile(oldStore, newStore, id);
        } else if (isOwnId(id)) {
            auto doc = common::parseJson(common::readFile(oldStore / (id + ".json")));
            if (!doc || !doc->is_object()) throw UserError(kBadLink);
            items.push_back(Item{id, kind, common::fieldString(e, "name"), std::move(*doc)});
        }
    }
    if (items.empty()) return;
    // insertSource takes the new store's lock and gives it back before returning. The lock below
    // must come after it, because flock through a second descriptor would wait for the first, even
    // within one process.
    insertSource(newStore, items, std::nullopt);

    bool anySource = false;
    for (const auto& e : old) anySource = anySource || hasSource(e);
    if (!anySource) return;

    // The carried profiles stay members of their subscriptions.
    StoreLock lock(newStore, true);
    std::vector<Entry> entries = load(newStore);
    for (const auto& o : old) {
        if (!hasSource(o)) continue;
        const std::string id = common::fieldString(o, "id");
        for (auto& n : entries) {
            if (!n.is_object() || common::fieldString(n, "id") != id) continue;
            for (const char* m : {"source", "subscriptionID", "subscriptionName", "hidden"}) {
                auto it = o.find(m);
                // A member the old entry lacks is left as it stands in the new one.
                if (it != o.end()) n[m] = *it;
            }
            break;
        }
    }
    storeManifest(newStore, entries);
}

}  // namespace vardakit
