// The setup wizard's two readers on raw text: each ends with a record or a failure whose
// report is not empty and whose position, when given, lies inside the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/setup_wizard/settings_reader.h"

namespace {

template <typename T>
void check(const hc::wizard::ReadResult<T>& r, std::string_view text) {
    const auto* f = std::get_if<hc::wizard::ReadFailure>(&r);
    if (f == nullptr) {
        return;
    }
    if (f->report.empty() || f->message.empty()) {
        __builtin_trap();
    }
    if (f->position.has_value() && f->position->line > size_t(std::count(text.begin(), text.end(), '\n')) + 1) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check(hc::wizard::deserialize_settings(text), text);
    check(hc::wizard::deserialize_endpoint_config(text), text);
    return 0;
}
