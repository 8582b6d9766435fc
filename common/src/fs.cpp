#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace common {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::system_category()));
}

// Closes on scope exit unless released; close errors of the happy path are checked by the caller.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the error of close().
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int openForRead(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("cannot open file", path, errno);
    return fd;
}

// Reads up to max bytes (max == 0: no limit).
std::string readUpTo(const fs::path& path, int fd, size_t max) {
    std::string out;
    char buf[65536];
    while (max == 0 || out.size() < max) {
        size_t want = sizeof buf;
        if (max != 0 && max - out.size() < want) want = max - out.size();
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read file", path, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Forces the mode of a regular file exactly (umask and an existing file's mode
// do not matter) and writes data. Returns 0 or an errno. A path that leads to a
// device or a pipe keeps the mode it has: writing data never changes who may
// use a device node.
int writeThrough(int fd, std::string_view data, unsigned mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (S_ISREG(st.st_mode) && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return errno;
    return writeAll(fd, data);
}

}  // namespace

std::string readFile(const fs::path& path) {
    Fd fd(openForRead(path));
    return readUpTo(path, fd.get(), 0);
}

std::string readFileLimited(const fs::path& path, size_t limit, bool* truncated) {
    Fd fd(openForRead(path));
    std::string out = readUpTo(path, fd.get(), limit + 1);
    const bool longer = out.size() > limit;
    if (longer) out.resize(limit);
    if (truncated) *truncated = longer;
    return out;
}

void writeFile(const fs::path& path, std::string_view data, unsigned mode) {
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
    if (raw < 0) fail("cannot create file", path, errno);
    Fd fd(raw);
    if (const int err = writeThrough(fd.get(), data, mode)) fail("cannot write file", path, err);
    if (const int err = fd.close()) fail("cannot write file", path, err);
}

void writeFileExclusive(const fs::path& path, std::string_view data, unsigned mode) {
    const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
    if (raw < 0) fail("cannot create file", path, errno);
    Fd fd(raw);
    int err = writeThrough(fd.get(), data, mode);
    const int closeErr = fd.close();
    if (!err) err = closeErr;
    if (err) {
        // The file is ours alone: a partial one must not stay behind.
        ::unlink(path.c_str());
        fail("cannot write file", path, err);
    }
}

void replaceFileAtomic(const fs::path& path, std::string_view data, unsigned mode, std::string_view tempSuffix) {
    fs::path temp = path;
    temp += std::string(tempSuffix);
    const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
    if (raw < 0) fail("cannot create file", temp, errno);
    Fd fd(raw);
    int err = writeThrough(fd.get(), data, mode);
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    const int closeErr = fd.close();
    if (!err) err = closeErr;  // the first failure is the one reported
    if (err) {
        ::unlink(temp.c_str());
        fail("cannot write file", temp, err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
        fail("cannot replace file", path, err);
    }
    // Make the rename itself durable; the data is already in place, so a
    // failure here is not worth failing the call for.
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void createDirectories(const fs::path& path, unsigned mode) {
    if (path.empty()) fail("cannot create directory", path, ENOENT);
    fs::path current;
    for (const auto& part : path) {
        current /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(current.c_str(), static_cast<mode_t>(mode & 0777)) == 0) {
            // mkdir is subject to the umask; the mode asked for is the mode we want.
            if (::chmod(current.c_str(), static_cast<mode_t>(mode)) != 0)
                fail("cannot create directory", current, errno);
            continue;
        }
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(current.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            fail("cannot create directory", current, ENOTDIR);
        }
        fail("cannot create directory", current, err);
    }
}

}  // namespace common
