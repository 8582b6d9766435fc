// One compiled PCRE2 pattern (8-bit): unanchored match and global substitution.
// A pattern that does not compile gives an object that matches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace hc {

class Regex {
public:
    Regex(std::string_view pattern, uint32_t options);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;

    bool valid() const { return valid_; }
    bool match(std::string_view subject) const;
    // Replacement in PCRE2's extended substitution syntax ($1, ${name}, ...).
    std::optional<std::string> replace(std::string_view subject, std::string_view replacement) const;

    static std::string get_error_text(int code);

private:
    pcre2_code* code_ = nullptr;
    bool valid_ = false;
};

}  // namespace hc
