// An in-memory list made of the fuzzer's lines, loaded with and without a budget:
// never a crash or leak, the budget holds, and the estimate never exceeds what an
// unlimited load of the same list uses. Seeds: bench/keelway/corpus/dnsfilter_load.
#include <cstddef>
#include <cstdint>
#include <string>

#include "keelway/dns/dnsfilter/filter.h"

using namespace hc::dns::dnsfilter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Filter unlimited;
    LoadResult all = unlimited.load({1, text, true, 0}, 0);
    if (all.status != LS_OK || unlimited.tables->memory_usage != all.used) {
        __builtin_trap();
    }
    uint64_t budget = 1 + size % 512;
    Filter limited;
    LoadResult part = limited.load({2, text, true, 0}, budget);
    if (part.status == LS_OK && (part.used >= budget || part.used != all.used)) {
        __builtin_trap();
    }
    if (part.status == LS_MEM_LIMIT_REACHED && (part.used < budget || part.used > all.used)) {
        __builtin_trap();
    }
    return 0;
}
