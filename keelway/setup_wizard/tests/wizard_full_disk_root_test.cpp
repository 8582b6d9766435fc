// Writing the settings file where a temporary file beside it cannot serve, each on a
// tmpfs in a mount namespace of its own: a full disk leaves the old file byte for byte
// as it was; a writable file in a read-only directory is written in place.
#include <sched.h>
#include <sys/mount.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "keelway/setup_wizard/wizard.h"
#include "test_support.h"

namespace hc::wizard {
namespace {

// Mounts a tmpfs of `size` on a directory of its own in a new mount namespace, lets
// `prepare` set it up (an empty text: ready), runs a non-interactive wizard from an
// endpoint config onto `client.toml` there and lets `check` judge the status: "ok" or
// what went wrong.
std::string wizard_on_tmpfs(const std::string& size, const std::function<std::string(const std::string&)>& prepare,
                            const std::function<std::string(int32_t, const std::string&)>& check) {
    testsupport::TempDir dir("kw-wizard-write");
    const std::string mount_point = (dir / "disk").string();
    std::filesystem::create_directories(mount_point);
    const std::string config = (dir / "endpoint.toml").string();
    std::ofstream(config) << "hostname = \"new\"\naddresses = [\"a:1\"]\nusername = \"u\"\npassword = \"p\"\n";
    return testsupport::in_new_namespaces(CLONE_NEWNS, [&]() -> std::string {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mount_point.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            return "mount failed";
        }
        const std::string target = mount_point + "/client.toml";
        if (std::string problem = prepare(target); !problem.empty()) {
            return problem;
        }
        std::string buffer;
        for (const std::string& a :
             std::vector<std::string>{"-m", "non-interactive", "-e", config, "--settings", target}) {
            buffer += a;
            buffer += '\0';
        }
        return check(run_setup_wizard(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size()), target);
    });
}

TEST(WizardFileWrite, AFullDiskLeavesTheOldFileWhole) {
    if (!testsupport::is_root()) {
        GTEST_SKIP() << "needs root (mount namespaces)";
    }
    const std::string old_text = "# the user's settings\n[endpoint]\nhostname = \"old\"\n";
    std::string result = wizard_on_tmpfs(
        "64k",
        [&](const std::string& target) {
            std::ofstream(target) << old_text;
            // Fill the rest of the file system.
            std::ofstream filler(std::filesystem::path(target).parent_path() / "filler", std::ios::binary);
            std::string block(4096, 'x');
            for (int i = 0; i < 64 && filler.good(); ++i) {
                filler.write(block.data(), std::streamsize(block.size()));
                filler.flush();
            }
            return std::string();
        },
        [&](int32_t status, const std::string& target) -> std::string {
            std::string now = testsupport::read_file(target);
            if (status != 1) {
                return "status " + std::to_string(status);
            }
            if (now != old_text) {
                return "file changed: " + now;
            }
            for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(target).parent_path())) {
                if (e.path().filename().string().starts_with("client.toml.tmp")) {
                    return "temporary file left: " + e.path().string();
                }
            }
            return "ok";
        });
    EXPECT_EQ(result, "ok");
}

TEST(WizardFileWrite, AWritableFileInAReadOnlyDirectory) {
    if (!testsupport::is_root()) {
        GTEST_SKIP() << "needs root (mount namespaces)";
    }
    std::string result = wizard_on_tmpfs(
        "1m",
        [](const std::string& target) -> std::string {
            // The file stays writable through a mount of its own; the directory's mount is
            // made read-only, so nothing can be created beside the file nor renamed over it.
            std::ofstream(target) << "# the user's settings\n";
            const std::string directory = std::filesystem::path(target).parent_path().string();
            if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                return "read-only remount failed";
            }
            return {};
        },
        [](int32_t status, const std::string& target) -> std::string {
            if (status != 0) {
                return "status " + std::to_string(status);
            }
            std::string now = testsupport::read_file(target);
            return now.find("hostname = \"new\"") != std::string::npos ? "ok" : "file not written: " + now;
        });
    EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace hc::wizard
