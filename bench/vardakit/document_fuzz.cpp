// Xray documents from outside: clientDocument never crashes, refuses with one
// of its eight messages, and its output is a fixed point (normalising the
// result again gives the same id).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "document.h"
#include "errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vardakit::Item item;
    try {
        item = vardakit::clientDocument(text);
    } catch (const vardakit::UserError& e) {
        const std::string_view m = e.what();
        for (const char* k :
             {vardakit::kBadJson, vardakit::kNoOutbounds, vardakit::kGenericLinkMessage, vardakit::kUnsupportedSection,
              vardakit::kExtraListener, vardakit::kLocalFiles, vardakit::kBadXrayParams, vardakit::kXrayRejected})
            if (m == k) return 0;
        std::abort();
    }
    vardakit::Item again;
    try {
        again = vardakit::clientDocumentValue(item.config);
    } catch (const vardakit::UserError&) {
        std::abort();
    }
    if (again.id != item.id || again.kind != item.kind) std::abort();
    return 0;
}
