// The kw:// decoder on raw text: a record it accepts encodes, and that link decodes to
// the same record and encodes to the same link. An empty client random or auth key is
// never written, so it comes back absent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keelway/deeplink/deeplink.h"

namespace {

using hc::deeplink::DeepLinkConfig;
using hc::deeplink::DeepLinkError;

void drop_empty(std::optional<std::string>& text) {
    if (text.has_value() && text->empty()) {
        text.reset();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto decoded = hc::deeplink::decode_deeplink(input);
    if (const auto* e = std::get_if<DeepLinkError>(&decoded)) {
        if (e->text().empty() || e->debug().empty()) {
            __builtin_trap();
        }
        return 0;
    }
    DeepLinkConfig config = std::get<DeepLinkConfig>(std::move(decoded));
    auto link = hc::deeplink::encode_deeplink(config);
    if (!std::holds_alternative<std::string>(link)) {
        __builtin_trap();  // a decoded record is valid
    }
    auto again = hc::deeplink::decode_deeplink(std::get<std::string>(link));
    if (!std::holds_alternative<DeepLinkConfig>(again)) {
        __builtin_trap();
    }
    drop_empty(config.client_random);
    drop_empty(config.client_random_auth_key);
    if (!(std::get<DeepLinkConfig>(again) == config)) {
        __builtin_trap();
    }
    if (std::get<std::string>(hc::deeplink::encode_deeplink(config)) != std::get<std::string>(link)) {
        __builtin_trap();
    }
    // An endpoint made from a link converts back, unless its certificate came from an
    // empty DER value ("\n" holds no block).
    auto endpoint = hc::deeplink::config_to_endpoint(std::move(config));
    if (const auto* e = std::get_if<hc::Endpoint>(&endpoint)) {
        if (e->certificate != "\n" && std::holds_alternative<std::string>(hc::deeplink::endpoint_to_config(*e))) {
            __builtin_trap();
        }
    }
    return 0;
}
