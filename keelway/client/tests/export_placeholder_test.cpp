// The export over the codec this build carries, which has no kw:// links.
#include <gtest/gtest.h>

#include "export_run.h"

namespace hc {
namespace {

TEST(ExportPlaceholder, FailsWithTheCodecsText) {
    testsupport::TempDir dir("keelway-export");
    testsupport::write_file(
        dir / "k.toml", "[endpoint]\nhostname = \"h\"\naddresses = [\"a:1\"]\nusername = \"u\"\npassword = \"p\"\n");
    test::ExportRun r = test::run_export(dir, (dir / "k.toml").string(), "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("KEELWAY_CLIENT_APP export_deeplink: Failed to export deep-link: kw:// deep links are not "
                         "available in this build"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace hc
