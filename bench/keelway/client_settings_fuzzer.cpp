// Settings files: bytes -> toml++ -> build_config. Messages are dropped.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/common/toml.h"

#include "keelway/client/config_reader.h"

// Passes each input through the TOML parser and, if it parses, through build_config, whose result
// is discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs on the first call, so the callback is in place before parsing.
    static const bool quiet = [] {
        hc::Logger::set_callback([](hc::LogLevel, std::string_view) {});
        return true;
    }();
    (void)quiet;
    toml::table root;
    try {
        root = toml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const toml::parse_error&) {
        return 0;
    }
    auto config = hc::build_config(root);
    (void)config;
    return 0;
}
