// Address ranges from settings, imported links and filter lists: parsing, printing back,
// containment and halving.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/common/cidr_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    hc::CidrRange range(text);
    if (!range.valid()) {
        if (!range.address().empty() || range.error().empty()) {
            __builtin_trap();  // an invalid range carries its reason and no address
        }
        return 0;
    }
    size_t len = range.address().size();
    if ((len != 4 && len != 16) || range.mask().size() != len || range.prefix_len() > 8 * len) {
        __builtin_trap();
    }
    hc::CidrRange again(range.to_string());
    if (!(again == range) || again.mask() != range.mask()) {
        __builtin_trap();  // what we print we must read back
    }
    if (!range.contains(hc::Uint8View(range.address())) || !range.contains(range)) {
        __builtin_trap();
    }
    if (auto halves = range.split()) {
        if (!range.contains(halves->first) || !range.contains(halves->second) || !(halves->first < halves->second) ||
            halves->first.contains(halves->second)) {
            __builtin_trap();
        }
    }
    (void)hc::CidrRange(text, size % 130);
    return 0;
}
