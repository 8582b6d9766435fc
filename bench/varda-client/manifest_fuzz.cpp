// Manifest decoding and the host readers of stored configurations.
#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog.h"
#include "router.h"

// Passes one input to the bundle decoder and to three independent host readers; results are
// ignored, so a finding has to arise inside those calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    vc::bundle b;
    (void)vc::decodeBundle(text, b);
    std::string captured;
    (void)vc::matchKovexEndpoint(text, captured);
    (void)vc::matchKeelwayAddress(text, captured);
    (void)vc::catalogHost(text);
    return 0;
}
