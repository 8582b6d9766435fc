// The buffer file's rewrite against an entry planted under its temporary name while the
// rewrite runs: fanotify holds each open in the buffer's directory until the test has
// looked at it, so the entry goes in exactly between the rename and the copy.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "keelway/common/data_buffer.h"
#include "test_support.h"

namespace hc {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Holds every open of a file in `dir` until `on_open` has seen its path, on a thread of its
// own. `on_open` must not open files in `dir` itself (it would wait for its own answer).
class OpenGate {
public:
    OpenGate(const fs::path& dir, std::function<void(const std::string&)> on_open) : on_open_(std::move(on_open)) {
        fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (fan_ < 0 || stop_ < 0 ||
            fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0) {
            error_ = std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~OpenGate() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (fan_ >= 0) {
            close(fan_);
        }
        if (stop_ >= 0) {
            close(stop_);
        }
    }
    const std::string& error() const { return error_; }

private:
    void serve() {
        alignas(fanotify_event_metadata) char buf[4096];
        for (;;) {
            pollfd p[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) {
                return;
            }
            ssize_t n = read(fan_, buf, sizeof buf);
            if (n <= 0) {
                continue;
            }
            auto* md = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (; FAN_EVENT_OK(md, n); md = FAN_EVENT_NEXT(md, n)) {
                if (md->fd < 0) {
                    continue;
                }
                std::error_code ec;
                fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(md->fd), ec);
                on_open_(opened.string());
                fanotify_response answer{md->fd, FAN_ALLOW};
                (void)!write(fan_, &answer, sizeof answer);
                close(md->fd);
            }
        }
    }

    std::function<void(const std::string&)> on_open_;
    int fan_ = -1;
    int stop_ = -1;
    std::string error_;
    std::thread thread_;
};

Bytes seq(uint8_t from, size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

TEST(MemfileBufferRewrite, EntryPlantedAtTheTemporaryNameIsNeitherReadNorFollowed) {
    VARDA_REQUIRE_ROOT();
    enum Kind { REGULAR, HARD_LINK, SYMLINK };
    for (Kind kind : {REGULAR, HARD_LINK, SYMLINK}) {
        SCOPED_TRACE(int(kind));
        testsupport::TempDir tmp("kw-strip");
        const fs::path dir = tmp.path() / "buffers";
        const fs::path outside = tmp.path() / "outside";
        fs::create_directories(dir);
        fs::create_directories(outside);
        const std::string path = (dir / "cbuf-1-1.dat").string();
        const std::string temporary = path + ".tmp";
        // Another user's file on the same file system, and what could be planted.
        const fs::path secret = outside / "secret";
        const std::string secret_text(64, 'S');
        testsupport::write_file(secret, secret_text);
        const fs::path planted = outside / "planted";
        testsupport::write_file(planted, std::string(64, 'P'));

        // The rewrite makes the new buffer file while the old one has the temporary name:
        // that is when the entry goes in.
        std::atomic<bool> did_plant{false};
        OpenGate gate(dir, [&](const std::string& opened) {
            struct stat st {};
            if (did_plant || opened != path || lstat(temporary.c_str(), &st) != 0) {
                return;
            }
            fs::remove(temporary);
            switch (kind) {
                case REGULAR:
                    fs::rename(planted, temporary);
                    break;
                case HARD_LINK:
                    fs::create_hard_link(secret, temporary);
                    break;
                case SYMLINK:
                    fs::create_symlink(secret, temporary);
                    break;
            }
            did_plant = true;
        });
        ASSERT_EQ(gate.error(), "");

        {
            MemfileBuffer buf(path, 1, 100);
            ASSERT_FALSE(buf.push(seq(0, 41)).has_value());  // 1 in memory, 40 in the file
            for (int i = 0; i < 31; ++i) {
                auto [err, view] = buf.peek();
                ASSERT_FALSE(err.has_value()) << *err;
                buf.drain(view.size());
            }
            ASSERT_EQ(buf.read_offset(), 31);
            auto err = buf.push(Bytes{200});  // rewrites first: 31 is above 30% of 100
            EXPECT_FALSE(err.has_value()) << *err;
            EXPECT_TRUE(did_plant);
            EXPECT_EQ(buf.read_offset(), 0);
            Bytes out;
            while (buf.size() > 0) {
                auto [peek_err, view] = buf.peek();
                ASSERT_FALSE(peek_err.has_value()) << *peek_err;
                ASSERT_FALSE(view.empty());
                out.insert(out.end(), view.begin(), view.end());
                buf.drain(view.size());
            }
            Bytes expected = seq(31, 10);
            expected.push_back(200);
            EXPECT_EQ(out, expected) << "the buffer gives back exactly what was pushed";
        }
        EXPECT_EQ(testsupport::read_file(secret), secret_text);
        EXPECT_FALSE(fs::exists(path)) << "the buffer file goes with the buffer";
    }
}

}  // namespace
}  // namespace hc
