#include "zip_writer.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace vardakit {

namespace {

constexpr uint16_t kVersion = 20;  // 2.0: deflate; high byte 0: FAT, no attribute semantics
constexpr uint16_t kDeflate = 8;

void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t checked32(size_t v) {
    if (v > std::numeric_limits<uint32_t>::max()) throw std::length_error("ZIP entry too large");
    return static_cast<uint32_t>(v);
}

}  // namespace

std::string deflateRaw(std::string_view data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate: initialisation failed");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    const size_t produced = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(produced);
    return out;
}

void ZipWriter::add(std::string_view name, std::string_view data) {
    Central c;
    c.name = name;
    c.size = checked32(data.size());
    c.crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const std::string packed = deflateRaw(data);
    c.compressed = checked32(packed.size());
    c.offset = checked32(body_.size());
    if (name.size() > 0xffff) throw std::length_error("ZIP entry name too long");

    put32(body_, 0x04034b50);
    put16(body_, kVersion);
    put16(body_, 0);  // flags
    put16(body_, kDeflate);
    put16(body_, 0);  // time
    put16(body_, 0);  // date
    put32(body_, c.crc);
    put32(body_, c.compressed);
    put32(body_, c.size);
    put16(body_, static_cast<uint16_t>(name.size()));
    put16(body_, 0);  // extra length
    body_ += name;
    body_ += packed;
    checked32(body_.size());
    entries_.push_back(std::move(c));
}

std::string ZipWriter::finish() const {
    std::string out = body_;
    const uint32_t dirOffset = checked32(out.size());
    for (const auto& c : entries_) {
        put32(out, 0x02014b50);
        put16(out, kVersion);  // made by
        put16(out, kVersion);  // needed
        put16(out, 0);
        put16(out, kDeflate);
        put16(out, 0);
        put16(out, 0);
        put32(out, c.crc);
        put32(out, c.compressed);
        put32(out, c.size);
        put16(out, static_cast<uint16_t>(c.name.size()));
        put16(out, 0);  // extra
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, 0);  // external attributes
        put32(out, c.offset);
        out += c.name;
    }
    const uint32_t dirSize = checked32(out.size() - dirOffset);
    if (entries_.size() > 0xffff) throw std::length_error("too many ZIP entries");
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint16_t>(entries_.size()));
    put16(out, static_cast<uint16_t>(entries_.size()));
    put32(out, dirSize);
    put32(out, dirOffset);
    put16(out, 0);  // comment length
    return out;
}

}  // namespace vardakit
