// The bridge over the codec this build carries: every conversion refuses.
#include <gtest/gtest.h>

#include "keelway/deeplink-bridge/deeplink_bridge.h"

namespace {

TEST(PlaceholderCodec, BothDirectionsRefuse) {
    const char* toml = "[endpoint]\nhostname = \"h\"\naddresses = [\"a:1\"]\nusername = \"u\"\npassword = \"p\"\n";
    // Each direction gets input of its own kind: the TOML text for the first function, a link for
    // the second. The error pointer starts null on each pass, so a message left from the first
    // cannot satisfy the second.
    for (auto f : {&deeplink_from_endpoint_toml, &deeplink_to_endpoint_toml}) {
        FfiError* error = nullptr;
        EXPECT_EQ(f(f == &deeplink_from_endpoint_toml ? toml : "kw://?AAAA", &error), nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(deeplink_error_message(error), "kw:// deep links are not available in this build");
        deeplink_free_error(error);
    }
}

}  // namespace
