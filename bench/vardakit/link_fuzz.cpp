// Share links from outside (pasted text, subscription bodies): compatibleLink
// never crashes or hangs, and every refusal carries one of the import messages.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "document.h"
#include "errors.h"
#include "links.h"

namespace {

bool knownMessage(std::string_view m) {
    for (const char* k :
         {vardakit::kBadConvertedLink, vardakit::kBadVMess, vardakit::kVMessAlterId, vardakit::kUnknownWireGuardParam,
          vardakit::kGenericLinkMessage, vardakit::kBadJson, vardakit::kNoOutbounds, vardakit::kUnsupportedSection,
          vardakit::kExtraListener, vardakit::kLocalFiles, vardakit::kBadXrayParams, vardakit::kXrayRejected})
        if (m == k) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string link(common::trimSpace(std::string_view(reinterpret_cast<const char*>(data), size)));
    vardakit::Item item;
    try {
        item = vardakit::compatibleLink(link);
    } catch (const vardakit::UserError& e) {
        if (!knownMessage(e.what())) std::abort();
        return 0;
    }
    if (item.id.size() != 24 || !item.id.starts_with("own-") || item.name.empty() || !item.config.is_object())
        std::abort();
    // What a link produced is a client document the normalisation accepts again.
    try {
        vardakit::clientDocumentValue(item.config);
    } catch (const vardakit::UserError&) {
        std::abort();
    }
    return 0;
}
