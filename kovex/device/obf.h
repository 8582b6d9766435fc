// Special-packet templates: a text of tags such as <b 0xff>, <r 16> or <t>, parsed into a
// chain of obfuscators that each write one piece of a datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovex/device/errors.h"

namespace kovex::device {

class Obf {
public:
    virtual ~Obf() = default;
    // Writes exactly ObfuscatedLen(src.size()) bytes into dst.
    virtual void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> src) const = 0;
    virtual size_t ObfuscatedLen(size_t srcLen) const = 0;
};

using ObfBuilder = std::function<Error(std::string_view arg, std::unique_ptr<Obf>& out)>;

// The tag table, built once on first use and only read afterwards.
const std::map<std::string, ObfBuilder, std::less<>>& obfBuilders();

class ObfChain {
public:
    std::string Spec;
    std::vector<std::unique_ptr<Obf>> obfs;

    size_t ObfuscatedLen(size_t srcLen) const;
    void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> src) const;
    // The special datagram of this template: the chain's output for an empty source.
    std::vector<uint8_t> SpecialPacket() const;
};

// Parses a template; `out` stays empty (and no error) when the text holds no tag.
Error newObfChain(std::string_view spec, std::shared_ptr<const ObfChain>& out);

}  // namespace kovex::device
