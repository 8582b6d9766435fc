#include "keelway/common/data_buffer.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace hc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes seq(uint8_t from, size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

Bytes peek_bytes(DataBuffer& buf) {
    auto [err, view] = buf.peek();
    EXPECT_FALSE(err.has_value()) << *err;
    return Bytes(view.begin(), view.end());
}

// Takes the chunks one by one until the buffer is empty; an empty chunk before that is a fault.
Bytes drain_all(DataBuffer& buf) {
    Bytes out;
    while (buf.size() > 0) {
        Bytes chunk = peek_bytes(buf);
        EXPECT_FALSE(chunk.empty());
        if (chunk.empty()) {
            break;
        }
        out.insert(out.end(), chunk.begin(), chunk.end());
        buf.drain(chunk.size());
    }
    return out;
}

// Consumes the next chunks, one peek and drain each.
void drain_chunks(DataBuffer& buf, int chunks) {
    for (int i = 0; i < chunks; ++i) {
        Bytes b = peek_bytes(buf);
        buf.drain(b.size());
    }
}

TEST(MemoryBuffer, ChunksAndDrain) {
    MemoryBuffer buf;
    EXPECT_FALSE(buf.init().has_value());
    EXPECT_FALSE(buf.push(Bytes{}).has_value());
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_TRUE(peek_bytes(buf).empty());
    buf.push(Bytes{1, 2, 3});
    const uint8_t b[] = {4, 5};
    buf.push(std::span<const uint8_t>(b));
    EXPECT_EQ(buf.size(), 5u);
    EXPECT_EQ(peek_bytes(buf), (Bytes{1, 2, 3}));
    buf.drain(2);
    EXPECT_EQ(buf.size(), 3u);
    EXPECT_EQ(peek_bytes(buf), (Bytes{3}));
    buf.drain(1);
    EXPECT_EQ(peek_bytes(buf), (Bytes{4, 5}));
    buf.drain(2);
    EXPECT_EQ(buf.size(), 0u);
}

class MemfileBufferTest : public ::testing::Test {
protected:
    testsupport::TempDir dir_{"kw-buf"};
    std::string path_ = make_buffer_file_path(dir_.path().c_str(), 7);
};

TEST_F(MemfileBufferTest, SpillAndRefill) {
    {
        MemfileBuffer buf(path_, 4, 100);
        ASSERT_FALSE(buf.init().has_value());
        EXPECT_FALSE(std::filesystem::exists(path_));
        ASSERT_FALSE(buf.push(seq(0, 10)).has_value());
        EXPECT_EQ(buf.size(), 10u);
        ASSERT_TRUE(std::filesystem::exists(path_));
        EXPECT_EQ(std::filesystem::file_size(path_), 6u);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // tunnel traffic: owner only
        EXPECT_EQ(peek_bytes(buf), seq(0, 4));
        buf.drain(4);
        EXPECT_EQ(buf.read_offset(), 4);
        EXPECT_EQ(peek_bytes(buf), seq(4, 4));
        buf.drain(4);
        EXPECT_EQ(buf.read_offset(), 6);
        EXPECT_EQ(buf.size(), 2u);
        EXPECT_EQ(peek_bytes(buf), seq(8, 2));
        buf.drain(2);
        EXPECT_EQ(buf.size(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(path_));  // removed with its buffer
}

TEST_F(MemfileBufferTest, ViewPushKeepsOrder) {
    MemfileBuffer buf(path_, 3, 100);
    Bytes all = seq(0, 20);
    for (size_t i = 0; i < all.size(); i += 5) {
        ASSERT_FALSE(buf.push(std::span<const uint8_t>(all.data() + i, 5)).has_value());
    }
    Bytes out = drain_all(buf);
    EXPECT_EQ(out, all);
}

TEST_F(MemfileBufferTest, StripReclaimsConsumedBytes) {
    MemfileBuffer buf(path_, 1, 100);
    ASSERT_FALSE(buf.push(seq(0, 41)).has_value());  // 1 in memory, 40 in the file
    drain_chunks(buf, 31);
    EXPECT_EQ(buf.read_offset(), 31);
    ASSERT_FALSE(buf.push(Bytes{200}).has_value());  // strips first: 31 is above 30% of 100
    EXPECT_EQ(buf.read_offset(), 0);
    EXPECT_EQ(std::filesystem::file_size(path_), 40u - 31u + 1u);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    Bytes out = drain_all(buf);
    Bytes expected = seq(31, 10);
    expected.push_back(200);
    EXPECT_EQ(out, expected);
}

TEST_F(MemfileBufferTest, CapacityIsAHardLimit) {
    MemfileBuffer buf(path_, 2, 10);
    ASSERT_FALSE(buf.push(seq(0, 12)).has_value());  // 2 in memory, the file full at 10
    auto err = buf.push(Bytes{1});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "File reached its capacity");
    // more than fits: nothing of it is stored
    MemfileBuffer other(make_buffer_file_path(dir_.path().c_str(), 8), 2, 10);
    ASSERT_FALSE(other.push(seq(0, 8)).has_value());
    err = other.push(seq(0, 10));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "File reached its capacity");
    EXPECT_EQ(other.size(), 8u);
}

TEST_F(MemfileBufferTest, FailedWriteStoresNothing) {
    MemfileBuffer buf(path_, 2, 1000);
    ASSERT_FALSE(buf.push(seq(0, 8)).has_value());  // 2 in memory, 6 in the file
    // A file size limit of 10 bytes lets the next write store 4 of its 10 bytes and then fail.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old_limit;
    small.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto err = buf.push(seq(8, 10));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("Failed to write data: ", 0), 0u) << *err;
    EXPECT_EQ(buf.size(), 8u);
    EXPECT_EQ(std::filesystem::file_size(path_), 6u);
    ASSERT_FALSE(buf.push(seq(20, 2)).has_value());
    Bytes out = drain_all(buf);
    Bytes expected = seq(0, 8);
    expected.push_back(20);
    expected.push_back(21);
    EXPECT_EQ(out, expected);
}

TEST_F(MemfileBufferTest, OpenFailureIsReported) {
    MemfileBuffer buf((dir_ / "missing-dir" / "cbuf-1-1.dat").string(), 1, 10);
    auto err = buf.push(seq(0, 3));
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("Failed to open file: ", 0), 0u) << *err;
    EXPECT_EQ(buf.size(), 1u);  // the byte that went into memory stays
}

std::string read_all(DataBuffer& buf) {
    std::string out;
    while (buf.size() > 0) {
        auto [err, view] = buf.peek();
        if (err || view.empty()) {
            out += "<" + err.value_or("empty") + ">";
            break;
        }
        out.append(reinterpret_cast<const char*>(view.data()), view.size());
        buf.drain(view.size());
    }
    return out;
}

Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Whatever already stands at the buffer file's predictable name is neither read as stream
// data nor written through; the push that needed the file fails, the bytes in memory stay,
// and the entry is left as it was, also when the buffer goes away.
TEST_F(MemfileBufferTest, EntryAlreadyAtPathIsNeverUsed) {
    namespace fs = std::filesystem;
    enum Kind { REGULAR, SYMLINK, DANGLING_SYMLINK };
    for (Kind kind : {REGULAR, SYMLINK, DANGLING_SYMLINK}) {
        SCOPED_TRACE(int(kind));
        fs::path target = dir_ / "target";
        fs::remove(path_);
        fs::remove(target);
        if (kind == REGULAR) {
            testsupport::write_file(path_, "FOREIGN-DATA");
        } else {
            if (kind == SYMLINK) {
                testsupport::write_file(target, "TARGET-DATA");
            }
            fs::create_symlink(target, path_);
        }
        {
            MemfileBuffer buf(path_, 4, 100);
            auto err = buf.push(text_bytes("abcdef"));
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(*err, "Failed to open file: File exists (17)");
            EXPECT_EQ(buf.size(), 4u);
            // A later push fails the same way and stores nothing beyond memory.
            EXPECT_TRUE(buf.push(std::span<const uint8_t>(text_bytes("gh"))).has_value());
            EXPECT_EQ(read_all(buf), "abcd");
        }
        if (kind == REGULAR) {
            EXPECT_EQ(testsupport::read_file(path_), "FOREIGN-DATA");
        } else {
            EXPECT_TRUE(fs::is_symlink(path_));
            EXPECT_EQ(fs::read_symlink(path_), target);
            if (kind == SYMLINK) {
                EXPECT_EQ(testsupport::read_file(target), "TARGET-DATA");
            } else {
                EXPECT_FALSE(fs::exists(target));
            }
        }
    }
}

// The rewrite makes the file anew as well. A second name for the same file at the
// rewrite's temporary path makes the rename a no-op, so the path is still taken when
// the new file is made: the push fails and the buffer keeps every byte, in order.
TEST_F(MemfileBufferTest, RewriteThatFindsThePathTakenLosesNothing) {
    MemfileBuffer buf(path_, 1, 100);
    ASSERT_FALSE(buf.push(seq(0, 41)).has_value());  // 1 in memory, 40 in the file
    drain_chunks(buf, 31);
    ASSERT_EQ(buf.read_offset(), 31);
    std::filesystem::create_hard_link(path_, path_ + ".tmp");
    auto err = buf.push(Bytes{200});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(*err, "Failed to strip file: Failed to open file: File exists (17)");
    EXPECT_EQ(buf.read_offset(), 31);
    EXPECT_EQ(std::filesystem::file_size(path_), 40u);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    // The next push strips as it should.
    ASSERT_FALSE(buf.push(Bytes{201}).has_value());
    Bytes out = drain_all(buf);
    Bytes expected = seq(31, 10);
    expected.push_back(201);
    EXPECT_EQ(out, expected);
}

// A rewrite whose rename fails (a directory holds the temporary name) leaves the buffer as
// it was: the push fails, every byte stays readable, and once the name is free the next
// push rewrites as usual.
TEST_F(MemfileBufferTest, FailedRewriteRenameKeepsTheFile) {
    MemfileBuffer buf(path_, 1, 100);
    ASSERT_FALSE(buf.push(seq(0, 41)).has_value());
    drain_chunks(buf, 31);
    std::filesystem::create_directories(path_ + ".tmp/busy");
    auto err = buf.push(Bytes{200});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("Failed to strip file: Failed to rename file: ", 0), 0u) << *err;
    EXPECT_EQ(buf.size(), 10u);
    EXPECT_EQ(peek_bytes(buf), (Bytes{31}));
    std::filesystem::remove_all(path_ + ".tmp");
    ASSERT_FALSE(buf.push(Bytes{201}).has_value());
    EXPECT_EQ(buf.read_offset(), 0);
    Bytes out = drain_all(buf);
    Bytes expected = seq(31, 10);
    expected.push_back(201);
    EXPECT_EQ(out, expected);
}

TEST(BufferFiles, PathAndStaleRemoval) {
    testsupport::TempDir dir("kw-buf");
    std::string p = make_buffer_file_path(dir.path().c_str(), 42);
    EXPECT_EQ(p.rfind(dir.path().string() + "/cbuf-", 0), 0u);
    EXPECT_TRUE(p.ends_with("-42.dat")) << p;
    testsupport::write_file(p, "x");
    testsupport::write_file(p + ".tmp", "x");
    testsupport::write_file(dir / "unrelated.dat", "x");
    std::filesystem::create_directory(dir / "cbuf-1-2.dat");
    remove_stale_buffer_files(dir.path().c_str());
    EXPECT_FALSE(std::filesystem::exists(p));
    EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
    EXPECT_TRUE(std::filesystem::exists(dir / "unrelated.dat"));
    EXPECT_TRUE(std::filesystem::exists(dir / "cbuf-1-2.dat"));
    remove_stale_buffer_files((dir / "nope").c_str());
}

}  // namespace
}  // namespace hc
