#include "kovex/device/obf.h"

#include <chrono>
#include <cstring>

#include "kovex/device/messages.h"
#include "kovex/device/random.h"
#include "kovex/device/uint_range.h"

namespace kovex::device {

namespace {

// Writes the same bytes each time and ignores the source. newBytesObf refuses an empty argument,
// so data_ holds at least one byte.
class bytesObf final : public Obf {
public:
    explicit bytesObf(std::vector<uint8_t> data) : data_(std::move(data)) {}
    void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const override {
        std::memcpy(dst.data(), data_.data(), data_.size());
    }
    size_t ObfuscatedLen(size_t) const override { return data_.size(); }

private:
    std::vector<uint8_t> data_;
};

class timestampObf final : public Obf {
public:
    void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const override {
        auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // Keeps the low 32 bits of the Unix time in seconds. They are written high byte first,
        // unlike the little-endian message fields: 0x01020304 becomes 01 02 03 04.
        auto v = static_cast<uint32_t>(static_cast<uint64_t>(secs));
        dst[0] = static_cast<uint8_t>(v >> 24);
        dst[1] = static_cast<uint8_t>(v >> 16);
        dst[2] = static_cast<uint8_t>(v >> 8);
        dst[3] = static_cast<uint8_t>(v);
    }
    size_t ObfuscatedLen(size_t) const override { return 4; }
};

class randObf final : public Obf {
public:
    explicit randObf(size_t length) : length_(length) {}
    void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const override {
        // Drawn anew on each call, so two packets from one chain differ here.
        CryptoRandom(dst.first(length_));
    }
    size_t ObfuscatedLen(size_t) const override { return length_; }

private:
    size_t length_;
};

// Random text from a given alphabet. Only a view of the alphabet is kept, so its characters must
// outlive the object; the builder table passes string literals.
class randCharsetObf final : public Obf {
public:
    randCharsetObf(size_t length, std::string_view alphabet) : length_(length), alphabet_(alphabet) {}
    void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t>) const override {
        CryptoRandom(dst.first(length_));
        for (size_t i = 0; i < length_; ++i) {
            // The random byte is replaced in place by the character it selects: with the ten
            // digits, 137 % 10 = 7 gives '7'.
            dst[i] = static_cast<uint8_t>(alphabet_[dst[i] % alphabet_.size()]);
        }
    }
    size_t ObfuscatedLen(size_t) const override { return length_; }

private:
    size_t length_;
    std::string_view alphabet_;
};

class dataObf final : public Obf {
public:
    void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
        // An empty span may carry a null pointer, which memcpy does not accept even for zero
        // bytes.
        if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
    }
    size_t ObfuscatedLen(size_t n) const override { return n; }
};

// Writes the source as base64 without '=' padding, so the output length depends on the source
// length alone.
class dataStringObf final : public Obf {
public:
    void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        size_t o = 0, i = 0;
        for (; i + 3 <= src.size(); i += 3) {
            // Three bytes form 24 bits, read off as four 6-bit groups from the top: "Man" gives
            // 19, 22, 5, 46, hence "TWFu".
            uint32_t v = static_cast<uint32_t>(src[i]) << 16 | static_cast<uint32_t>(src[i + 1]) << 8 | src[i + 2];
            for (int k = 3; k >= 0; --k) dst[o++] = static_cast<uint8_t>(alphabet[(v >> (6 * k)) & 63]);
        }
        // One leftover byte needs two characters and two need three, with the missing low bits as
        // zeros: "M" gives "TQ", "Ma" gives "TWE".
        size_t rest = src.size() - i;
        if (rest == 1) {
            uint32_t v = static_cast<uint32_t>(src[i]) << 16;
            dst[o++] = static_cast<uint8_t>(alphabet[(v >> 18) & 63]);
            dst[o++] = static_cast<uint8_t>(alphabet[(v >> 12) & 63]);
        } else if (rest == 2) {
            uint32_t v = static_cast<uint32_t>(src[i]) << 16 | static_cast<uint32_t>(src[i + 1]) << 8;
            dst[o++] = static_cast<uint8_t>(alphabet[(v >> 18) & 63]);
            dst[o++] = static_cast<uint8_t>(alphabet[(v >> 12) & 63]);
            dst[o++] = static_cast<uint8_t>(alphabet[(v >> 6) & 63]);
        }
    }
    size_t ObfuscatedLen(size_t n) const override {
        size_t rem = n % 3;
        // Must match the loop and the tail above: 5 bytes give 4 * 1 + 3 = 7 characters.
        return 4 * (n / 3) + (rem == 0 ? 0 : rem + 1);
    }
};

// Writes the byte count of the source, not its content, as a big-endian number of length_ bytes. A
// field too narrow keeps the low bytes: 300 is 01 2c in two bytes and 2c in one.
class dataSizeObf final : public Obf {
public:
    explicit dataSizeObf(size_t length) : length_(length) {}
    void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> src) const override {
        uint64_t n = src.size();
        for (size_t i = 0; i < length_; ++i) {
            size_t shift = 8 * (length_ - 1 - i);
            // Shifting a 64-bit value by 64 or more is undefined, so bytes beyond the eighth from
            // the end are set to zero directly.
            dst[i] = shift >= 64 ? 0 : static_cast<uint8_t>(n >> shift);
        }
    }
    size_t ObfuscatedLen(size_t) const override { return length_; }

private:
    size_t length_;
};

// Counts that cannot describe a sendable datagram are refused when the template is parsed.
Error parseLength(std::string_view arg, size_t& out) {
    int64_t v = 0;
    if (auto err = ParseInt64(arg, v)) return err;
    // Has to come before the cast below, which would turn a negative value into a huge unsigned
    // one. Zero is accepted and gives a piece without output.
    if (v < 0) return std::string("negative length ") + std::to_string(v);
    if (static_cast<uint64_t>(v) > MaxDatagramSize) {
        return "length " + std::to_string(v) + " exceeds the datagram limit of " + std::to_string(MaxDatagramSize) +
               " bytes";
    }
    out = static_cast<size_t>(v);
    return Ok();
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Error newBytesObf(std::string_view arg, std::unique_ptr<Obf>& out) {
    // The prefix is optional. A bare "0x" is left empty and refused, and error offsets count from
    // after the prefix.
    if (arg.size() >= 2 && arg.substr(0, 2) == "0x") arg.remove_prefix(2);
    if (arg.empty()) return std::string("empty argument");
    if (arg.size() % 2 != 0) return std::string("odd amount of symbols");
    std::vector<uint8_t> data(arg.size() / 2);
    for (size_t i = 0; i < arg.size(); ++i) {
        if (hexDigit(arg[i]) < 0) return "encoding/hex: invalid byte at offset " + std::to_string(i);
    }
    for (size_t i = 0; i < data.size(); ++i) {
        // Every character was checked above, so hexDigit cannot return -1 here.
        data[i] = static_cast<uint8_t>(hexDigit(arg[2 * i]) << 4 | hexDigit(arg[2 * i + 1]));
    }
    if (data.size() > MaxDatagramSize) {
        return "byte string exceeds the datagram limit of " + std::to_string(MaxDatagramSize) + " bytes";
    }
    out = std::make_unique<bytesObf>(std::move(data));
    return Ok();
}

// Wraps a constructor that takes a length into a builder for the tag table. On a bad length, make
// is not called and out stays as it was.
template <class Make>
ObfBuilder lengthBuilder(Make make) {
    return [make](std::string_view arg, std::unique_ptr<Obf>& out) -> Error {
        size_t n = 0;
        if (auto err = parseLength(arg, n)) return err;
        out = make(n);
        return Ok();
    };
}

// Unicode white space, decoded from UTF-8; returns the byte length of the space at i, 0 if none.
size_t spaceAt(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // U+0085 and U+00A0 are the two-byte spaces, encoded as c2 85 and c2 a0.
    if (c == 0xc2 && i + 1 < s.size()) {
        auto d = static_cast<unsigned char>(s[i + 1]);
        if (d == 0x85 || d == 0xa0) return 2;
        return 0;
    }
    // The remaining spaces take three bytes, so a shorter tail cannot hold one.
    if (i + 2 >= s.size()) return 0;
    auto d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
    uint32_t cp = 0;
    if ((c & 0xf0) == 0xe0 && (d & 0xc0) == 0x80 && (e & 0xc0) == 0x80) {
        // Joins 4 + 6 + 6 payload bits: e3 80 80 gives 0x3000, the ideographic space.
        cp = (c & 0x0fu) << 12 | (d & 0x3fu) << 6 | (e & 0x3fu);
    } else {
        return 0;
    }
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
        cp == 0x205f || cp == 0x3000) {
        return 3;
    }
    return 0;
}

// Splits at runs of white space, so no field is ever empty: " r  16 " gives "r" and "16". The
// results are views into s and live no longer than its text.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t sp = spaceAt(s, i);
        if (sp) {
            i += sp;
            continue;
        }
        size_t start = i;
        while (i < s.size() && spaceAt(s, i) == 0) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

// Maps a tag name to its builder; a new kind of piece is added here. std::less<> lets find take a
// string_view without building a std::string. The builders for t, d and ds ignore their argument.
const std::map<std::string, ObfBuilder, std::less<>>& obfBuilders() {
    static const std::map<std::string, ObfBuilder, std::less<>> table = {
        {"b", newBytesObf},
        {"t",
         [](std::string_view, std::unique_ptr<Obf>& out) -> Error {
             out = std::make_unique<timestampObf>();
             return Ok();
         }},
        {"r", lengthBuilder([](size_t n) { return std::make_unique<randObf>(n); })},
        {"rc", lengthBuilder([](size_t n) {
             return std::make_unique<randCharsetObf>(n, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
         })},
        {"rd", lengthBuilder([](size_t n) { return std::make_unique<randCharsetObf>(n, "0123456789"); })},
        {"d",
         [](std::string_view, std::unique_ptr<Obf>& out) -> Error {
             out = std::make_unique<dataObf>();
             return Ok();
         }},
        {"ds",
         [](std::string_view, std::unique_ptr<Obf>& out) -> Error {
             out = std::make_unique<dataStringObf>();
             return Ok();
         }},
        {"dz", lengthBuilder([](size_t n) { return std::make_unique<dataSizeObf>(n); })},
    };
    return table;
}

size_t ObfChain::ObfuscatedLen(size_t srcLen) const {
    size_t total = 0;
    for (const auto& o : obfs) total += o->ObfuscatedLen(srcLen);
    return total;
}

void ObfChain::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
    size_t off = 0;
    for (const auto& o : obfs) {
        size_t n = o->ObfuscatedLen(src.size());
        o->Obfuscate(dst.subspan(off, n), src);
        off += n;
    }
}

// Runs the chain with no source: pieces that copy or encode it write nothing, and a size piece
// writes zeros.
std::vector<uint8_t> ObfChain::SpecialPacket() const {
    std::vector<uint8_t> out(ObfuscatedLen(0));
    Obfuscate(out, {});
    return out;
}

// Text outside the angle brackets is skipped. Faulty tags are collected and reported together, one
// per line, while a missing '>' ends parsing at once with only that error.
Error newObfChain(std::string_view spec, std::shared_ptr<const ObfChain>& out) {
    // Cleared first, so out is null after any failure.
    out.reset();
    auto chain = std::make_shared<ObfChain>();
    std::vector<std::string> errors;
    size_t pos = 0;
    for (;;) {
        size_t open = spec.find('<', pos);
        if (open == std::string_view::npos) break;
        size_t close = spec.find('>', open + 1);
        if (close == std::string_view::npos) return std::string("missing enclosing >");
        auto f = fields(spec.substr(open + 1, close - open - 1));
        pos = close + 1;
        if (f.empty()) {
            errors.emplace_back("empty tag");
            continue;
        }
        const auto& builders = obfBuilders();
        auto it = builders.find(f[0]);
        if (it == builders.end()) {
            errors.push_back("unknown tag <" + std::string(f[0]) + ">");
            continue;
        }
        std::unique_ptr<Obf> obf;
        // A missing argument arrives as an empty view, which the builder itself must judge; fields
        // after the second are ignored.
        if (auto err = it->second(f.size() > 1 ? f[1] : std::string_view(), obf)) {
            errors.push_back("failed to build <" + std::string(f[0]) + ">: " + *err);
            continue;
        }
        chain->obfs.push_back(std::move(obf));
    }
    if (!errors.empty()) {
        std::string joined;
        for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "\n" : "") + errors[i];
        return joined;
    }
    // A spec without tags counts as success but leaves out null, so callers must check the pointer
    // as well as the error.
    if (chain->obfs.empty()) return Ok();
    // Each piece is bounded, but together they must still fit one UDP datagram.
    size_t total = chain->ObfuscatedLen(0);
    // The total is taken for an empty source; "<b 0x0102><t><r 8>" comes to 2 + 4 + 8 = 14 bytes.
    if (total > MaxDatagramSize) {
        return "template output of " + std::to_string(total) + " bytes exceeds the datagram limit of " +
               std::to_string(MaxDatagramSize) + " bytes";
    }
    chain->Spec = std::string(spec);
    out = std::move(chain);
    return Ok();
}

}  // namespace kovex::device
