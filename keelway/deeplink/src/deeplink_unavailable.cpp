// This build carries no kw:// codec: every conversion refuses with one text, which the
// bridge passes to its callers.
#include "keelway/deeplink/deeplink.h"

namespace hc {

namespace {
constexpr const char* UNAVAILABLE = "kw:// deep links are not available in this build";
}  // namespace

std::variant<DeepLinkConfig, DeepLinkError> decode_deeplink(std::string_view) {
    return DeepLinkError(UNAVAILABLE);
}

std::variant<std::string, DeepLinkError> encode_deeplink(const DeepLinkConfig&) {
    return DeepLinkError(UNAVAILABLE);
}

std::variant<DeepLinkConfig, std::string> endpoint_to_config(const Endpoint&) {
    return std::string(UNAVAILABLE);
}

std::variant<Endpoint, std::string> config_to_endpoint(DeepLinkConfig&&) {
    return std::string(UNAVAILABLE);
}

}  // namespace hc
