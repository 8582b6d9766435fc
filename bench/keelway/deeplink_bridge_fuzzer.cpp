// Both bridge converters on raw bytes (over the reversible test codec); the first byte
// chooses the converter. Everything handed out is released.
#include <cstddef>
#include <cstdint>
#include <string>

#include "keelway/deeplink-bridge/deeplink_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    FfiError* error = nullptr;
    char* out = (data[0] & 1) ? deeplink_to_endpoint_toml(input.c_str(), &error)
                              : deeplink_from_endpoint_toml(input.c_str(), &error);
    if ((out == nullptr) == (error == nullptr)) {
        __builtin_trap();  // exactly one of the two
    }
    if (error != nullptr && deeplink_error_message(error) == nullptr) {
        __builtin_trap();
    }
    deeplink_free_string(out);
    deeplink_free_error(error);
    return 0;
}
