/*
 * Wraps POSIX file calls behind plain integer descriptors and adds two ways to read text lines. A
 * descriptor from open goes to the other calls, and the caller must hand it to close, as nothing
 * here owns it. for_each_line walks the file through the descriptor's shared position, while
 * read_line uses positioned reads and leaves that position alone. Failure shows in the return
 * value: -1 for the descriptor calls, 0 for modification times, an empty optional for read_line.
 */
#include "keelway/common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace hc::file {

bool is_valid(int fd) {
    return fd >= 0;
}

int open(const std::string& path, int flags) {
    int sys_flags;
    switch (flags & 3) {
        case WRONLY:
            sys_flags = O_WRONLY;
            break;
        case RDWR:
            sys_flags = O_RDWR;
            break;
        default:
            sys_flags = O_RDONLY;
            break;
    }
    if (flags & CREAT) {
        sys_flags |= O_CREAT;
    }
    if (flags & APPEND) {
        sys_flags |= O_APPEND;
    }
    // POSIX leaves O_TRUNC with O_RDONLY undefined, so TRUNC is dropped unless the file is opened
    // for writing.
    if ((flags & TRUNC) && (sys_flags & O_ACCMODE) != O_RDONLY) {
        sys_flags |= O_TRUNC;
    }
    // O_CLOEXEC keeps the descriptor from leaking into programs started by exec. The mode 0666
    // counts only when a file is created, and the umask narrows it.
    return ::open(path.c_str(), sys_flags | O_CLOEXEC, 0666);
}

int close(int fd) {
    return fd < 0 ? 0 : ::close(fd);
}

ssize_t read(int fd, char* buf, size_t size) {
    return ::read(fd, buf, size);
}

ssize_t pread(int fd, char* buf, size_t size, size_t offset) {
    return ::pread(fd, buf, size, off_t(offset));
}

// One system call, so fewer bytes than asked may be written; the caller must check the count and
// go on with the rest.
ssize_t write(int fd, std::span<const uint8_t> data) {
    return ::write(fd, data.data(), data.size());
}

ssize_t get_position(int fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

ssize_t set_position(int fd, size_t offset) {
    return ::lseek(fd, off_t(offset), SEEK_SET);
}

ssize_t get_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    return st.st_size;
}

int64_t get_modification_time(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return int64_t(st.st_mtim.tv_sec) * 1'000'000;
}

int64_t get_modification_time(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return 0;
    }
    return int64_t(st.st_mtim.tv_sec) * 1'000'000;
}

}  // namespace hc::file

namespace hc::utils {

int for_each_line(int fd, LineAction action, void* arg) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    size_t file_size = st.st_size > 0 ? size_t(st.st_size) : 0;
    size_t block = std::min<size_t>(file_size, 65536);
    if (block == 0) {
        return 0;
    }
    auto buffer = std::make_unique<char[]>(block);
    std::string line;
    size_t line_start = 0;  // offset of the current line, counted from where the walk began
    size_t offset = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.get(), block)) > 0) {
        const char* data = buffer.get();
        size_t i = 0;
        // The next '\n' and '\r' of the block, searched again only once passed.
        size_t next_lf = 0;
        size_t next_cr = 0;
        auto find_from = [&](char c, size_t from) {
            const void* p = std::memchr(data + from, c, size_t(n) - from);
            return p == nullptr ? size_t(n) : size_t(static_cast<const char*>(p) - data);
        };
        while (i < size_t(n)) {
            // Copy the run up to the next line end at once rather than byte by byte.
            if (next_lf < i || i == 0) {
                // A byte absent from the rest of the block yields n, which i never passes, so a
                // block without '\r' is scanned for it just once.
                next_lf = find_from('\n', i);
            }
            if (next_cr < i || i == 0) {
                next_cr = find_from('\r', i);
            }
            size_t end = std::min(next_lf, next_cr);
            line.append(data + i, end - i);
            offset += end - i;
            // The line runs on into the next block: its text stays in line and line_start keeps
            // its value.
            if (end == size_t(n)) {
                break;
            }
            // Both '\r' and '\n' end a line, so "a\r\nb" gives (0, a), (2, empty) and, after the
            // loop, (3, b).
            bool go_on = action(uint32_t(line_start), trim(line), arg);
            line.clear();
            line_start = offset + 1;
            ++offset;
            i = end + 1;
            if (!go_on) {
                return 0;
            }
        }
    }
    if (line_start < file_size) {
        action(uint32_t(line_start), trim(line), arg);
    }
    return n == 0 ? 0 : -1;
}

std::optional<std::string> read_line(int fd, size_t offset) {
    // Positioned reads: the descriptor may be shared by threads. Most lines are short, so
    // the first read is small and only a longer line reads on in larger blocks.
    std::string line;
    char buffer[4096];
    size_t want = 256;
    ssize_t n;
    while ((n = ::pread(fd, buffer, want, off_t(offset))) > 0) {
        std::string_view block{buffer, size_t(n)};
        size_t end = block.find_first_of("\r\n");
        if (end != std::string_view::npos) {
            line.append(block.substr(0, end));
            break;
        }
        line.append(block);
        offset += size_t(n);
        want = sizeof(buffer);
    }
    // Reaching the end of the file is no error: an offset at or past it gives an empty string.
    if (n < 0) {
        return std::nullopt;
    }
    return std::string{trim(line)};
}

}  // namespace hc::utils
