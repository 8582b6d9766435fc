// A settings file that cannot be written whole (a full 64 KiB tmpfs in a mount
// namespace of its own) leaves the old file byte for byte as it was.
#include <sched.h>
#include <sys/mount.h>

#include <fstream>

#include <gtest/gtest.h>

#include "keelway/setup_wizard/wizard.h"
#include "test_support.h"

namespace hc::wizard {
namespace {

TEST(WizardFullDisk, OldFileStaysWhole) {
    if (!testsupport::is_root()) {
        GTEST_SKIP() << "needs root (mount namespaces)";
    }
    testsupport::TempDir dir("kw-wizard-full");
    const std::string mount_point = (dir / "disk").string();
    std::filesystem::create_directories(mount_point);
    std::string result = testsupport::in_new_namespaces(CLONE_NEWNS, [&]() -> std::string {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return "mount failed";
        }
        const std::string target = mount_point + "/client.toml";
        const std::string old_text = "# the user's settings\n[endpoint]\nhostname = \"old\"\n";
        std::ofstream(target) << old_text;
        // Fill the rest of the file system.
        {
            std::ofstream filler(mount_point + "/filler", std::ios::binary);
            std::string block(4096, 'x');
            for (int i = 0; i < 64 && filler.good(); ++i) {
                filler.write(block.data(), std::streamsize(block.size()));
                filler.flush();
            }
        }
        const std::string config = (dir / "endpoint.toml").string();
        std::ofstream(config) << "hostname = \"new\"\n";
        std::string buffer;
        for (const std::string& a :
             std::vector<std::string>{"-m", "non-interactive", "-e", config, "--settings", target}) {
            buffer += a;
            buffer += '\0';
        }
        int32_t status = run_setup_wizard(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
        std::string now = testsupport::read_file(target);
        if (status != 1) {
            return "status " + std::to_string(status);
        }
        if (now != old_text) {
            return "file changed: " + now;
        }
        for (const auto& e : std::filesystem::directory_iterator(mount_point)) {
            if (e.path().filename().string().starts_with("client.toml.tmp")) {
                return "temporary file left: " + e.path().string();
            }
        }
        return "ok";
    });
    EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace hc::wizard
