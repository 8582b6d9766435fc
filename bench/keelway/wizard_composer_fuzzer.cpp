// The settings composer on fuzzed existing files: a document that toml++ accepts, or one
// of the composer's messages; never a crash, never text toml++ refuses.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "keelway/common/toml.h"
#include "keelway/setup_wizard/settings_composer.h"

// Writes the input to a temporary file, composes settings over it and parses the printed document
// again. The file is created once per process and rewritten on each run, so runs must not overlap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char name[] = "/tmp/kw-composer-fuzz-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        return std::string(name);
    }();
    // Opening with "wb" truncates, so a short input keeps no tail of a longer one before it.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    hc::wizard::Settings settings;
    // A quote, a backslash and a newline: put into a TOML basic string unescaped, they would break
    // the parse below.
    settings.endpoint.hostname = "h\"\\\n";
    settings.endpoint.addresses = {"a:1"};
    if (size > 0 && (data[0] & 1) != 0) {
        settings.listener = hc::wizard::TunListener{};
    }
    auto composed = hc::wizard::compose_settings_file(path, settings);
    if (auto* doc = std::get_if<hc::wizard::toml_preserving::Document>(&composed)) {
        try {
            toml::table t = toml::parse(doc->print());
            static_cast<void>(t);
        } catch (const toml::parse_error&) {
            __builtin_trap();
        }
    } else if (std::get<std::string>(composed).empty()) {
        __builtin_trap();
    }
    return 0;
}
