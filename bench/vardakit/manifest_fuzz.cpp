// Manifest decoding: any text either fails with the manifest message or
// decodes to entries whose written form decodes to itself again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "errors.h"
#include "store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<vardakit::Entry> entries;
    try {
        entries = vardakit::parseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const vardakit::UserError&) {
        return 0;
    }
    const std::string once = vardakit::manifestText(entries);
    const std::string twice = vardakit::manifestText(vardakit::parseManifest(once));
    if (once != twice) abort();
    return 0;
}
