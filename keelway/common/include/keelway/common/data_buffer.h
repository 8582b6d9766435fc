// FIFO byte queues for data a tunnel stream could not yet hand to its client: in
// memory, or in memory up to a limit with the rest in a file on disk.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace hc {

using ErrorText = std::optional<std::string>;  // empty on success

class DataBuffer {
public:
    virtual ~DataBuffer() = default;
    virtual ErrorText init() = 0;
    virtual uint64_t size() const = 0;
    virtual ErrorText push(std::span<const uint8_t> data) = 0;
    virtual ErrorText push(std::vector<uint8_t>&& data) = 0;
    // The first contiguous chunk; an empty view when nothing is buffered or on error.
    virtual std::pair<ErrorText, std::span<const uint8_t>> peek() = 0;
    // n must not exceed what the last peek returned.
    virtual void drain(size_t n) = 0;
};

class MemoryBuffer : public DataBuffer {
public:
    ErrorText init() override { return std::nullopt; }
    uint64_t size() const override { return byte_count_; }
    ErrorText push(std::span<const uint8_t> data) override;
    ErrorText push(std::vector<uint8_t>&& data) override;
    std::pair<ErrorText, std::span<const uint8_t>> peek() override;
    void drain(size_t n) override;

private:
    uint64_t byte_count_ = 0;
    std::deque<std::vector<uint8_t>> chunks_;
};

class MemfileBuffer : public DataBuffer {
public:
    MemfileBuffer(std::string path, uint64_t memory_limit, uint64_t file_capacity);
    ~MemfileBuffer() override;
    MemfileBuffer(const MemfileBuffer&) = delete;
    MemfileBuffer& operator=(const MemfileBuffer&) = delete;

    ErrorText init() override { return head_.init(); }
    uint64_t size() const override;
    ErrorText push(std::span<const uint8_t> data) override;
    ErrorText push(std::vector<uint8_t>&& data) override;
    std::pair<ErrorText, std::span<const uint8_t>> peek() override;
    void drain(size_t n) override;

    const std::string& path() const { return path_; }
    int64_t read_offset() const { return read_offset_; }

private:
    ErrorText write_to_file(std::span<const uint8_t> data);
    ErrorText strip();
    ErrorText refill();
    uint64_t head_room() const { return memory_limit_ > head_.size() ? memory_limit_ - head_.size() : 0; }

    MemoryBuffer head_;
    uint64_t memory_limit_;
    uint64_t file_capacity_;
    int fd_ = -1;
    int64_t read_offset_ = 0;
    std::string path_;
    bool owns_file_ = false;  // the file at path_ was made by this buffer: removed with it
};

std::string make_buffer_file_path(const char* dir, uint64_t counter);
void remove_stale_buffer_files(const char* dir);

}  // namespace hc
