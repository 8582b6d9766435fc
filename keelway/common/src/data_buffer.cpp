/*
 * Queues bytes in order, in memory up to a limit and beyond it in a file. MemfileBuffer keeps the
 * oldest bytes in head_ and appends the overflow to the file; peek and drain move file bytes back
 * into head_ as room appears, advancing read_offset_. Bytes already moved stay at the front of the
 * file until strip rewrites it. A reader peeks a piece, uses it, then drains that many bytes.
 */
#include "keelway/common/data_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "keelway/common/common_utils.h"

namespace hc {

namespace {

// Buffer files hold tunnel traffic in clear: readable by the owner only.
constexpr mode_t kBufferFileMode = 0600;

std::string errno_text(const char* format) {
    // Saved first, because the calls below may change errno; for the same reason this is called
    // straight after the failing call. The format must take a %s and then a %d.
    int err = errno;
    return str_format(format, std::strerror(err), err);
}

// The name is predictable (time and stream id), so the file is only ever made new: an entry
// already at the path, a planted symbolic link included, is neither read nor written.
int create_buffer_file(const std::string& path) {
    // O_APPEND sends each write to the end of the file, even though refill moves the descriptor's
    // offset in order to read.
    return ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, kBufferFileMode);
}

std::optional<uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

ErrorText MemoryBuffer::push(std::span<const uint8_t> data) {
    return push(std::vector<uint8_t>(data.begin(), data.end()));
}

ErrorText MemoryBuffer::push(std::vector<uint8_t>&& data) {
    // Empty chunks are not stored, so an empty span from peek without an error means an empty
    // buffer.
    if (data.empty()) {
        return std::nullopt;
    }
    byte_count_ += data.size();
    chunks_.push_back(std::move(data));
    return std::nullopt;
}

// Gives the first chunk only, not all bytes held. The span points into that chunk, so drain
// invalidates it.
std::pair<ErrorText, std::span<const uint8_t>> MemoryBuffer::peek() {
    if (chunks_.empty()) {
        return {std::nullopt, {}};
    }
    return {std::nullopt, std::span<const uint8_t>(chunks_.front())};
}

void MemoryBuffer::drain(size_t n) {
    n = size_t(std::min<uint64_t>(n, byte_count_));
    byte_count_ -= n;
    while (n > 0 && !chunks_.empty()) {
        // With chunks of 3 and 5 bytes, drain(4) removes the first whole, then erases one byte of
        // the second and leaves 4.
        auto& front = chunks_.front();
        size_t m = std::min(n, front.size());
        front.erase(front.begin(), front.begin() + ptrdiff_t(m));
        if (front.empty()) {
            chunks_.pop_front();
        }
        n -= m;
    }
}

MemfileBuffer::MemfileBuffer(std::string path, uint64_t memory_limit, uint64_t file_capacity)
    : memory_limit_(memory_limit), file_capacity_(file_capacity), path_(std::move(path)) {}

MemfileBuffer::~MemfileBuffer() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (owns_file_ && !path_.empty()) {
        ::unlink(path_.c_str());
    }
}

uint64_t MemfileBuffer::size() const {
    uint64_t in_file = 0;
    if (fd_ >= 0) {
        in_file = file_size(fd_).value_or(0);
    }
    // Bytes before read_offset_ have already moved to head_, so they are not counted again here.
    uint64_t unread = in_file > uint64_t(read_offset_) ? in_file - uint64_t(read_offset_) : 0;
    return unread + head_.size();
}

ErrorText MemfileBuffer::push(std::span<const uint8_t> data) {
    // With room for 3 bytes and 10 pushed, 3 go to memory and 7 to the file. When all fit,
    // write_to_file gets an empty span and creates no file.
    uint64_t room = head_room();
    if (room > 0) {
        size_t to_head = size_t(std::min<uint64_t>(room, data.size()));
        head_.push(data.subspan(0, to_head));
        data = data.subspan(to_head);
    }
    return write_to_file(data);
}

ErrorText MemfileBuffer::push(std::vector<uint8_t>&& data) {
    uint64_t room = head_room();
    if (room == 0) {
        return write_to_file(data);
    }
    if (data.size() <= room) {
        return head_.push(std::move(data));
    }
    head_.push(std::span<const uint8_t>(data.data(), size_t(room)));
    data.erase(data.begin(), data.begin() + ptrdiff_t(room));
    return write_to_file(data);
}

ErrorText MemfileBuffer::write_to_file(std::span<const uint8_t> data) {
    if (data.empty()) {
        return std::nullopt;
    }
    if (fd_ < 0) {
        fd_ = create_buffer_file(path_);
        if (fd_ < 0) {
            return errno_text("Failed to open file: %s (%d)");
        }
        owns_file_ = true;
    }
    auto s = file_size(fd_);
    if (!s) {
        return errno_text("Failed to get file size: %s (%d)");
    }
    uint64_t offset = uint64_t(read_offset_);
    // Strips when the push would not fit, or when the consumed front is worth reclaiming: over 30%
    // of the capacity or of the file, or present at all in a file above 80% of the capacity. With
    // a capacity of 1000, a file of 500 and an offset of 160, the share of the file decides, as
    // 160 is more than 150.
    bool strip_needed =
        *s + data.size() > file_capacity_ ||
        (offset > 0 && (offset > file_capacity_ * 3 / 10 || offset > *s * 3 / 10 || *s > file_capacity_ * 8 / 10));
    if (strip_needed) {
        if (auto err = strip()) {
            return str_format("Failed to strip file: %s", err->c_str());
        }
    }
    // Measured again because strip may have put a shorter file in place.
    s = file_size(fd_);
    if (!s) {
        return errno_text("Failed to get file size: %s (%d)");
    }
    // Store all or nothing: a push never reports bytes as stored that are not.
    if (*s >= file_capacity_ || data.size() > file_capacity_ - *s) {
        return "File reached its capacity";
    }
    size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // The text is built before ftruncate, which could overwrite errno.
            ErrorText err = errno_text("Failed to write data: %s (%d)");
            // A failed push stores nothing: cut off the part that did reach the file.
            if (written > 0) {
                [[maybe_unused]] int cut = ::ftruncate(fd_, off_t(*s));
            }
            return err;
        }
        written += size_t(n);
    }
    return std::nullopt;
}

// Drops the consumed front by copying the unread remainder into a new file under the same name.
// With a file of 500 bytes and an offset of 160, 340 bytes are copied and the offset becomes 0.
// The whole remainder is held in memory meanwhile.
ErrorText MemfileBuffer::strip() {
    auto s = file_size(fd_);
    if (!s) {
        return errno_text("Failed to get file size: %s (%d)");
    }
    if (*s < uint64_t(read_offset_)) {
        return "File size is less than the read offset";
    }
    std::string tmp = str_format("%s.tmp", path_.c_str());
    // The old file keeps its descriptor through the whole rewrite: the remainder is read from
    // it, and when anything fails the buffer goes on with it. No name is opened again but to
    // make a new file, so an entry planted at either name is neither read nor followed.
    if (::rename(path_.c_str(), tmp.c_str()) != 0) {
        return errno_text("Failed to rename file: %s (%d)");
    }
    ErrorText error;
    int new_fd = create_buffer_file(path_);
    if (new_fd < 0) {
        error = errno_text("Failed to open file: %s (%d)");
    } else {
        uint64_t k = *s - uint64_t(read_offset_);
        std::vector<uint8_t> content(static_cast<size_t>(k));
        size_t got = 0;
        while (got < k && !error) {
            ssize_t n = ::pread(fd_, content.data() + got, size_t(k) - got, off_t(read_offset_) + off_t(got));
            if (n < 0) {
                if (errno != EINTR) {
                    error = str_format("Failed to transfer file content: %s", errno_text("%s (%d)").c_str());
                }
            } else if (n == 0) {
                error = "Failed to transfer file content: Unexpected EOF while reading file content";
            } else {
                got += size_t(n);
            }
        }
        size_t put = 0;
        while (!error && put < k) {
            ssize_t n = ::write(new_fd, content.data() + put, size_t(k) - put);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                error = str_format("Failed to transfer file content: %s", errno_text("%s (%d)").c_str());
            } else {
                put += size_t(n);
            }
        }
    }
    // The switch happens only once the whole remainder is in the new file, so until then fd_ and
    // read_offset_ still describe the old one.
    if (!error) {
        ::close(fd_);
        fd_ = new_fd;
        read_offset_ = 0;
    } else {
        // Only the copy made here is removed: an entry that took the path meanwhile is not ours.
        if (new_fd >= 0) {
            ::close(new_fd);
            ::unlink(path_.c_str());
        }
        // The old file takes its name back; when it cannot, it stays open without one and the
        // path is not removed with the buffer.
        owns_file_ = ::rename(tmp.c_str(), path_.c_str()) == 0;
    }
    ::unlink(tmp.c_str());
    return error;
}

ErrorText MemfileBuffer::refill() {
    uint64_t room = head_room();
    if (fd_ < 0 || room == 0) {
        return std::nullopt;
    }
    auto s = file_size(fd_);
    if (!s) {
        return errno_text("Failed to get file size: %s (%d)");
    }
    if (*s == 0 || *s == uint64_t(read_offset_)) {
        return std::nullopt;
    }
    // An append leaves the descriptor's offset at the end of the file, so the reading position is
    // set anew each time.
    if (::lseek(fd_, off_t(read_offset_), SEEK_SET) < 0) {
        return errno_text("Failed to set file offset: %s (%d)");
    }
    uint64_t k = std::min(*s - uint64_t(read_offset_), room);
    std::vector<uint8_t> chunk(static_cast<size_t>(k));
    size_t got = 0;
    while (got < k) {
        ssize_t n = ::read(fd_, chunk.data() + got, size_t(k) - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno_text("Failed to read file content: %s (%d)");
        }
        if (n == 0) {
            return "Unexpected EOF while reading file content";
        }
        got += size_t(n);
        read_offset_ += n;
    }
    head_.push(std::move(chunk));
    return std::nullopt;
}

std::pair<ErrorText, std::span<const uint8_t>> MemfileBuffer::peek() {
    if (auto err = refill()) {
        return {err, {}};
    }
    return head_.peek();
}

// Refilling at once keeps a later push from taking the free room in head_ while older bytes wait
// in the file. A count beyond what head_ holds is cut to that size, so unread file bytes are not
// skipped.
void MemfileBuffer::drain(size_t n) {
    head_.drain(n);
    (void)refill();
}

// remove_stale_buffer_files parses this pattern, so the two must change together. The counter
// tells apart files named within the same second.
std::string make_buffer_file_path(const char* dir, uint64_t counter) {
    return str_format("%s/cbuf-%llu-%llu.dat", dir, static_cast<unsigned long long>(std::time(nullptr)),
                      static_cast<unsigned long long>(counter));
}

// Goes by name alone and cannot tell a file still in use, so it has to run before buffers are made
// in dir.
void remove_stale_buffer_files(const char* dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (dir == nullptr || !fs::exists(dir, ec)) {
        return;
    }
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        fs::file_status status = fs::status(it->path(), status_ec);
        if (status_ec || status.type() == fs::file_type::directory || status.type() == fs::file_type::unknown) {
            continue;
        }
        unsigned long long a = 0, b = 0;
        std::string name = it->path().filename().string();
        // sscanf counts conversions only, so the text after the second number is not checked:
        // cbuf-1-2.dat.tmp matches too, which clears up what an interrupted strip leaves behind.
        if (std::sscanf(name.c_str(), "cbuf-%llu-%llu.dat", &a, &b) == 2) {
            stale.push_back(it->path());
        }
    }
    // Deleted after the scan, since it is unspecified whether a directory iterator notices changes
    // made while it runs.
    for (const auto& p : stale) {
        std::error_code remove_ec;
        fs::remove(p, remove_ec);
    }
}

}  // namespace hc
