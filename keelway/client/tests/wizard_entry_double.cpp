// The wizard's entry as the command-line tests see it: the argument block is written,
// byte for byte, to the file KEELWAY_WIZARD_RECORD names, and the status is 7.
#include <cstdio>
#include <cstdlib>

#include "keelway/setup_wizard/wizard.h"

namespace hc::wizard {

int32_t run_setup_wizard(const uint8_t* data, size_t length) {
    const char* path = std::getenv("KEELWAY_WIZARD_RECORD");
    if (path == nullptr) {
        return 9;
    }
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        return 8;
    }
    if (length != 0) {
        std::fwrite(data, 1, length, f);
    }
    std::fclose(f);
    return 7;
}

}  // namespace hc::wizard
