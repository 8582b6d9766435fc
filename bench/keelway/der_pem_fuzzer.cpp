// der_to_pem on raw bytes: whatever it splits comes back byte for byte through
// pem_to_der. pem_to_der on the same bytes as text only has to end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "keelway/deeplink/deeplink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> der(data, size);
    auto pem = hc::deeplink::der_to_pem(der);
    if (const auto* text = std::get_if<std::string>(&pem)) {
        auto back = hc::deeplink::pem_to_der(*text);
        if (size == 0) {
            if (!std::holds_alternative<hc::deeplink::DeepLinkError>(back)) {
                __builtin_trap();  // "\n" holds no block
            }
        } else if (!std::holds_alternative<std::vector<uint8_t>>(back) ||
                   !std::equal(der.begin(), der.end(), std::get<std::vector<uint8_t>>(back).begin(),
                               std::get<std::vector<uint8_t>>(back).end())) {
            __builtin_trap();
        }
    }
    auto blocks = hc::deeplink::pem_to_der(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const auto* e = std::get_if<hc::deeplink::DeepLinkError>(&blocks)) {
        if (e->text().empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
