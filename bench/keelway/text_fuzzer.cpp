// Text helpers fed with rule lists, settings values and encoded payloads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/common/text_utils.h"
#include "keelway/common/time_utils.h"

// Runs one input through the base64, hex, splitting, line, time and UTF-8 helpers in turn. Only
// base64 has its result checked; the other results are dropped, so those calls show only crashes
// and sanitizer reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The view has no terminating zero and may contain zero bytes, so helpers must go by its
    // length.
    std::string_view text(reinterpret_cast<const char *>(data), size);
    for (bool url : {false, true}) {
        auto decoded = hc::utils::decode_base64(text, url);
        if (decoded.has_value()) {
            auto encoded = hc::utils::encode_base64(*decoded, url);
            auto again = hc::utils::decode_base64(encoded, url);
            // Compares decoded bytes, not text, since differing texts may decode alike.
            if (!again.has_value() || *again != *decoded) {
                __builtin_trap();
            }
        }
    }
    // Unlike base64, this round trip is not compared.
    auto hex = hc::utils::decode_from_hex(text);
    (void)hc::utils::encode_to_hex(hex);
    (void)hc::utils::split_by(text, ",", true, true);
    (void)hc::utils::split_by_any_of(text, " \t|", false, true);
    (void)hc::utils::split_by_width(text, size % 17);
    hc::utils::for_each_line(text, [](uint32_t, std::string_view, void *) { return true; }, nullptr);
    (void)hc::utils::parse_utc_zone(text);
    (void)hc::utils::parse_time(text, "%Y-%m-%d %H:%M:%S");
    (void)hc::utils::wstring_to_utf8(hc::utils::utf8_to_wstring(text));
    return 0;
}
