// A ZIP archive built in memory: every entry deflated and carrying only its
// name (DOS time and date 0, no extra fields, no attributes, made on FAT), so a
// bundle says nothing about the machine or the time it was made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vardakit {

class ZipWriter {
public:
    void add(std::string_view name, std::string_view data);
    // The complete archive (local entries, central directory, end record).
    std::string finish() const;

private:
    struct Central {
        std::string name;
        uint32_t crc = 0, compressed = 0, size = 0, offset = 0;
    };
    std::string body_;
    std::vector<Central> entries_;
};

// Raw deflate (no zlib or gzip wrapper) at the default level.
std::string deflateRaw(std::string_view data);

}  // namespace vardakit
