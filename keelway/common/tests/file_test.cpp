/*
 * Exercises the thin file wrappers and the line readers built on descriptors, using real files in
 * a temporary directory. A test usually writes its content with make, opens the returned path and
 * compares what comes back. Line offsets are byte positions in the file, counted before blanks are
 * trimmed from the text. The descriptor walk is also compared with the walk over the same text in
 * memory.
 */
#include "keelway/common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace hc {
namespace {

// GoogleTest builds a new fixture for each test, so short names such as "f" cannot clash between
// tests.
class FileTest : public ::testing::Test {
protected:
    testsupport::TempDir dir_{"kw-file"};
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string make(const std::string& name, const std::string& content) const {
        testsupport::write_file(dir_ / name, content);
        return path(name);
    }
};

TEST_F(FileTest, OpenFlags) {
    struct Case {
        int flags;
        bool emptied;
        bool writable;
    };
    // TRUNC takes effect only together with a writable mode: with RDONLY the 7 bytes of "content"
    // stay. An access mode of 3 still opens the file, but writing to it fails.
    const Case cases[] = {
        {file::RDONLY | file::TRUNC, false, false},
        {file::WRONLY | file::TRUNC, true, true},
        {file::RDWR | file::TRUNC, true, true},
        {3, false, false},
        {file::RDWR, false, true},
    };
    for (const auto& c : cases) {
        // Written anew for every row, because earlier rows may have emptied the file or changed
        // its first byte.
        std::string p = make("f", "content");
        int fd = file::open(p, c.flags);
        ASSERT_TRUE(file::is_valid(fd)) << c.flags;
        EXPECT_EQ(file::get_size(fd), c.emptied ? 0 : 7) << c.flags;
        EXPECT_EQ(file::write(fd, std::string_view{"x"}) == 1, c.writable) << c.flags;
        EXPECT_EQ(file::close(fd), 0);
    }
    EXPECT_EQ(file::open(path("missing"), file::RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    int fd = file::open(path("new"), file::RDWR | file::CREAT | file::APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(file::write(fd, std::string_view{"abc"}), 3);
    EXPECT_EQ(file::set_position(fd, 0), 0);
    EXPECT_EQ(file::write(fd, std::string_view{"de"}), 2);  // appended, not overwritten
    char buf[8] = {};
    // The file now holds "abcde", so asking for 8 bytes from offset 1 yields just the 4 that
    // remain.
    EXPECT_EQ(file::pread(fd, buf, sizeof(buf), 1), 4);
    EXPECT_EQ(std::string(buf, 4), "bcde");
    EXPECT_EQ(file::set_position(fd, 2), 2);
    EXPECT_EQ(file::read(fd, buf, 2), 2);
    EXPECT_EQ(file::get_position(fd), 4);
    file::close(fd);
    EXPECT_EQ(file::get_size(fd), -1);
    // Closing -1 counts as success, so a caller can close without checking whether the open
    // worked.
    EXPECT_EQ(file::close(-1), 0);
    EXPECT_FALSE(file::is_valid(-1));
}

// The result is in microseconds but keeps whole seconds only: the 123456789 nanoseconds set here
// vanish. A missing file gives 0 and not a negative value.
TEST_F(FileTest, ModificationTime) {
    std::string p = make("m", "x");
    timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    EXPECT_EQ(file::get_modification_time(p), int64_t(1700000000) * 1000000);
    int fd = file::open(p, file::RDONLY);
    EXPECT_EQ(file::get_modification_time(fd), int64_t(1700000000) * 1000000);
    file::close(fd);
    EXPECT_EQ(file::get_modification_time(path("missing")), 0);
}

struct Line {
    uint32_t offset;
    std::string text;
    bool operator==(const Line&) const = default;
};

// Collects the lines of a descriptor along with the walk's return code; the caller still has to
// close the descriptor. The callback captures nothing, so its state travels through the void
// pointer. A negative stop_after means the walk is never stopped early.
std::pair<int, std::vector<Line>> walk_fd(int fd, int stop_after = -1) {
    struct State {
        std::vector<Line> lines;
        int stop_after;
    } state{{}, stop_after};
    int rc = utils::for_each_line(
        fd,
        [](uint32_t offset, std::string_view line, void* arg) {
            auto* s = static_cast<State*>(arg);
            s->lines.push_back({offset, std::string{line}});
            // Returning false ends the walk: with stop_after 1 the list has one entry after the
            // first line, 1 < 1 is false, and no second line is delivered.
            return s->stop_after < 0 || int(s->lines.size()) < s->stop_after;
        },
        &state);
    return {rc, state.lines};
}

TEST_F(FileTest, ForEachLine) {
    struct Case {
        std::string content;
        std::vector<Line> expected;
    };
    // A carriage return and a newline each end a line, so "a\r\nb" has an empty line at offset 2.
    // In "x\n y \n" the text is trimmed to "y", yet its offset 2 points at the blank before it,
    // and the final newline opens no further line.
    const Case cases[] = {
        {"a\r\nb", {{0, "a"}, {2, ""}, {3, "b"}}},
        {"a\nb", {{0, "a"}, {2, "b"}}},
        {"", {}},
        {"x\n y \n", {{0, "x"}, {2, "y"}}},
    };
    for (const auto& c : cases) {
        int fd = file::open(make("lines", c.content), file::RDONLY);
        auto [rc, lines] = walk_fd(fd);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(lines, c.expected) << c.content;
        file::close(fd);
    }
    EXPECT_EQ(walk_fd(-1).first, -1);
}

TEST_F(FileTest, ForEachLineLongLineAndStop) {
    // Longer than one 64 KiB block, so the line has to be pieced together from several reads.
    std::string big(100000, 'q');
    int fd = file::open(make("big", "first\n" + big + "\nlast"), file::RDONLY);
    auto [rc, lines] = walk_fd(fd);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].offset, 6u);
    EXPECT_EQ(lines[1].text, big);
    EXPECT_EQ(lines[2].offset, 6u + 100000u + 1u);
    file::close(fd);

    fd = file::open(path("big"), file::RDONLY);
    auto [rc2, first_only] = walk_fd(fd, 1);
    // A walk stopped by its callback still returns 0; -1 is what the invalid descriptor gave.
    EXPECT_EQ(rc2, 0);
    EXPECT_EQ(first_only.size(), 1u);
    file::close(fd);
}

// The descriptor walk reads 64 KiB blocks: lines and line ends that straddle block
// boundaries come out as the walk over the same text gives them.
TEST_F(FileTest, ForEachLineAcrossBlocksEqualsTextWalk) {
    std::string text;
    // A fixed seed and wrapping unsigned arithmetic give the same text on every run, so a failure
    // can be repeated.
    uint32_t seed = 7;
    while (text.size() < 3 * 65536 + 100) {
        seed = seed * 1103515245 + 12345;
        size_t len = (seed >> 8) % 300;
        text += std::string(len, char('a' + (seed >> 4) % 26));
        const char* ends[] = {"\n", "\r\n", "\r", "  \n"};
        text += ends[(seed >> 12) % 4];
    }
    for (size_t cut : {size_t(65535), size_t(65536), size_t(65537), size_t(131072)}) {
        // Puts the carriage return at offset cut - 1 and the newline at cut. For 65536 the pair is
        // split between the first and second block, for 131072 between the second and third; 65535
        // and 65537 place it just before and just after the first boundary.
        std::string content = text.substr(0, cut - 1) + "\r\n" + text.substr(cut - 1) + "tail";
        // The in-memory walk supplies the expected lines, so this test shows that both walks
        // agree; the fixed tables above check the results themselves.
        std::vector<Line> expected;
        utils::for_each_line(
            std::string_view{content},
            [](uint32_t offset, std::string_view line, void* arg) {
                static_cast<std::vector<Line>*>(arg)->push_back({offset, std::string{line}});
                return true;
            },
            &expected);
        int fd = file::open(make("blocks", content), file::RDONLY);
        auto [rc, lines] = walk_fd(fd);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(lines, expected) << cut;
        file::close(fd);
    }
}

TEST_F(FileTest, ReadLineAtOffset) {
    // Offset 6 is the blank before "beta", which is trimmed away. Offset 12 lies inside that line
    // and gives only the rest of it, "gamma". An offset past the end yields an empty string,
    // whereas nullopt is kept for the invalid descriptor.
    int fd = file::open(make("r", "alpha\n beta gamma \r\nomega"), file::RDONLY);
    EXPECT_EQ(utils::read_line(fd, 0), std::optional<std::string>{"alpha"});
    EXPECT_EQ(utils::read_line(fd, 6), std::optional<std::string>{"beta gamma"});
    EXPECT_EQ(utils::read_line(fd, 12), std::optional<std::string>{"gamma"});
    EXPECT_EQ(utils::read_line(fd, 20), std::optional<std::string>{"omega"});
    EXPECT_EQ(utils::read_line(fd, 1000), std::optional<std::string>{""});
    EXPECT_EQ(file::get_position(fd), 0);  // positioned reads: the descriptor stays where it was
    file::close(fd);
    EXPECT_EQ(utils::read_line(-1, 0), std::nullopt);

    // Lines longer than the first read and than one block, with and without a line end.
    for (size_t length : {255, 256, 257, 4096, 10000}) {
        const std::string line(length, 'x');
        int long_fd = file::open(make("long", "a\n" + line + "\nb"), file::RDONLY);
        EXPECT_EQ(utils::read_line(long_fd, 2), std::optional<std::string>{line}) << length;
        // The long line starts at 2 and its newline stands at 2 + length, so "b" begins at 3 +
        // length.
        EXPECT_EQ(utils::read_line(long_fd, 3 + length), std::optional<std::string>{"b"}) << length;
        file::close(long_fd);
        // Here the file ends without a newline, so the end of the data must complete the line.
        int last_fd = file::open(make("last", "a\n" + line), file::RDONLY);
        EXPECT_EQ(utils::read_line(last_fd, 2), std::optional<std::string>{line}) << length;
        file::close(last_fd);
    }
}

}  // namespace
}  // namespace hc
