// The -advanced text and the Xray documents it rewrites.
#include <cstddef>
#include <cstdint>
#include <string>

#include "advanced.h"

// Feeds one input to both ends of the advanced settings: as option text to parse, and as a
// document rewritten under fixed options once those parse without error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vc::advancedOptions o;
    (void)vc::parseAdvanced(text, o);
    vc::advancedOptions all;
    if (vc::parseAdvanced(R"({"engineDNS":"google","sniff":"on","mux":"8","ip":"UseIPv4","fragment":"tlshello"})", all)
            .empty()) {
        std::string out;
        (void)all.xrayConfig(text, out);
    }
    return 0;
}
