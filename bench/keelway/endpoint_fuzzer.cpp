// The endpoint record: deserialize_endpoint on raw bytes; whatever reads is written and
// must read back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keelway/deeplink-bridge/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto endpoint = hc::deserialize_endpoint(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!endpoint.has_value()) {
        return 0;
    }
    auto text = hc::serialize_endpoint(*endpoint, &error);
    if (!text.has_value()) {
        __builtin_trap();  // toml++ only reads valid UTF-8, so every value read can be written
    }
    auto back = hc::deserialize_endpoint(*text, &error);
    if (!back.has_value() || !(*back == *endpoint)) {
        __builtin_trap();
    }
    return 0;
}
