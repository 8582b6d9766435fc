// Thin helpers over POSIX descriptors, and line readers over a descriptor.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keelway/common/text_utils.h"

namespace hc::file {

enum Flags : int {
    RDONLY = 0,
    WRONLY = 1,
    RDWR = 2,
    CREAT = 0x100,
    APPEND = 0x200,
    TRUNC = 0x400,
};

bool is_valid(int fd);
int open(const std::string& path, int flags);
int close(int fd);
ssize_t read(int fd, char* buf, size_t size);
ssize_t pread(int fd, char* buf, size_t size, size_t offset);
ssize_t write(int fd, std::span<const uint8_t> data);
inline ssize_t write(int fd, std::string_view data) {
    return write(fd, utils::as_bytes(data));
}
ssize_t get_position(int fd);
ssize_t set_position(int fd, size_t offset);
// Positions from the start of the file; the new position, or -1.
inline ssize_t seek(int fd, size_t offset) {
    return set_position(fd, offset);
}
ssize_t get_size(int fd);
// Microseconds since the epoch, whole seconds only; 0 on failure.
int64_t get_modification_time(const std::string& path);
int64_t get_modification_time(int fd);
inline int64_t mtime(const std::string& path) {
    return get_modification_time(path);
}

}  // namespace hc::file

namespace hc::utils {
// Walks the lines from the descriptor's current position; 0 at the end or when stopped, -1 on failure.
// A last line without a line break is passed whatever its length, a single byte included.
int for_each_line(int fd, LineAction action, void* arg);
// The line at `offset`, trimmed (empty past the end), read with positioned reads that
// leave the descriptor's position alone; nothing when a read fails.
std::optional<std::string> read_line(int fd, size_t offset);
}  // namespace hc::utils
