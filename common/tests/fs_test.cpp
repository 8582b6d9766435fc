#include "common/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Runs f and returns the path named by the filesystem_error it throws.
template <typename F>
fs::path failingPath(F&& f) {
    try {
        f();
    } catch (const fs::filesystem_error& e) {
        return e.path1();
    }
    ADD_FAILURE() << "no filesystem_error thrown";
    return {};
}

class CommonFs : public ::testing::Test {
protected:
    void SetUp() override { oldMask_ = ::umask(077); }
    void TearDown() override { ::umask(oldMask_); }
    testsupport::TempDir dir_;
    mode_t oldMask_ = 0;
};

TEST_F(CommonFs, WriteAndReadWithExactModes) {
    const fs::path p = dir_.path() / "a.json";
    common::writeFile(p, "hello", 0644);  // the umask 077 must not matter
    EXPECT_EQ(modeOf(p), 0644u);
    EXPECT_EQ(common::readFile(p), "hello");
    ::chmod(p.c_str(), 0666);
    common::writeFile(p, "x");  // an existing file gets the mode too, and is truncated
    EXPECT_EQ(modeOf(p), 0600u);
    EXPECT_EQ(common::readFile(p), "x");
}

TEST_F(CommonFs, ReadLimited) {
    const fs::path p = dir_.path() / "big";
    common::writeFile(p, std::string(100, 'a'));
    bool truncated = true;
    EXPECT_EQ(common::readFileLimited(p, 100, &truncated).size(), 100u);
    EXPECT_FALSE(truncated);
    EXPECT_EQ(common::readFileLimited(p, 99, &truncated).size(), 99u);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(common::readFileLimited(p, 0, &truncated), "");
    EXPECT_TRUE(truncated);
}

TEST_F(CommonFs, ErrorsNameThePath) {
    const fs::path missing = dir_.path() / "missing";
    try {
        common::readFile(missing);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), missing);
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(failingPath([&] { common::readFile(dir_.path()); }), dir_.path());
    const fs::path inMissing = dir_.path() / "nodir" / "f";
    EXPECT_EQ(failingPath([&] { common::writeFile(inMissing, "x"); }), inMissing);
    EXPECT_EQ(failingPath([&] { common::replaceFileAtomic(inMissing, "x"); }).parent_path(), inMissing.parent_path());
}

TEST_F(CommonFs, ExclusiveCreation) {
    const fs::path p = dir_.path() / "bundle.zip";
    common::writeFileExclusive(p, "zip", 0600);
    EXPECT_EQ(modeOf(p), 0600u);
    EXPECT_EQ(failingPath([&] { common::writeFileExclusive(p, "again"); }), p);
    EXPECT_EQ(common::readFile(p), "zip");
}

TEST_F(CommonFs, ReplaceAtomic) {
    const fs::path p = dir_.path() / "profiles.json";
    common::writeFile(p, "old", 0644);
    common::replaceFileAtomic(p, "new", 0600, ".tmp");
    EXPECT_EQ(common::readFile(p), "new");
    EXPECT_EQ(modeOf(p), 0600u);
    EXPECT_FALSE(fs::exists(dir_.path() / "profiles.json.tmp"));

    // Renaming onto a directory fails: the old content stays, the temp file goes.
    const fs::path target = dir_.path() / "adir";
    fs::create_directory(target);
    fs::create_directory(target / "child");
    EXPECT_EQ(failingPath([&] { common::replaceFileAtomic(target, "x", 0600, ".new"); }), target);
    EXPECT_FALSE(fs::exists(dir_.path() / "adir.new"));
    EXPECT_TRUE(fs::is_directory(target / "child"));
}

TEST_F(CommonFs, ReplaceAtomicRemovesTempWhenWriteFails) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // A temp name that is a symlink to /dev/full makes the write fail with ENOSPC.
    const fs::path p = dir_.path() / "m";
    fs::create_symlink("/dev/full", dir_.path() / "m.new");
    const unsigned deviceMode = modeOf("/dev/full");
    EXPECT_THROW(common::replaceFileAtomic(p, std::string(8192, 'x'), 0600, ".new"), fs::filesystem_error);
    EXPECT_EQ(modeOf("/dev/full"), deviceMode) << "writing through the link changed the device's mode";
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "m.new")));
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(CommonFs, CreateDirectories) {
    const fs::path deep = dir_.path() / "a" / "b" / "c";
    common::createDirectories(deep);
    EXPECT_EQ(modeOf(dir_.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    common::createDirectories(deep);  // existing is fine
    common::createDirectories(dir_.path() / "x" / "");
    EXPECT_EQ(modeOf(dir_.path() / "x"), 0700u);
    ::umask(0);
    common::createDirectories(dir_.path() / "y", 0700);
    EXPECT_EQ(modeOf(dir_.path() / "y"), 0700u);

    const fs::path file = dir_.path() / "file";
    common::writeFile(file, "");
    EXPECT_EQ(failingPath([&] { common::createDirectories(file / "sub"); }), file);
}

}  // namespace
