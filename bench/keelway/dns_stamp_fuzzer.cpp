// Stamp and upstream URL reading on arbitrary text: every stamp read from "sdns://"
// writes back a text that reads as an equal stamp; the URL reader and the writers
// run on whatever the readers accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keelway/dns/common/url.h"
#include "keelway/dns/dnsstamp/dns_stamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text{reinterpret_cast<const char*>(data), size};
    (void)hc::dns::parse_url(text);
    auto sdns = hc::dns::ServerStamp::from_sdns(text);
    if (sdns.has_value()) {
        auto again = hc::dns::ServerStamp::from_sdns(sdns->str());
        if (!again.has_value() || !(*again == *sdns)) {
            std::abort();
        }
    }
    auto any = hc::dns::ServerStamp::from_string(text);
    if (any.has_value()) {
        (void)any->str();
        (void)any->pretty_url(false);
    }
    return 0;
}
