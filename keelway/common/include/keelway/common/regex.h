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

// Bounds on the work of one match or substitution; 0 keeps PCRE2's own default. `match`
// counts the matcher's steps (each backtracking point), `depth` how deeply they nest.
// A match that reaches a bound ends as no match.
struct RegexLimits {
    uint32_t match = 0;
    uint32_t depth = 0;
};

class Regex {
public:
    Regex(std::string_view pattern, uint32_t options, RegexLimits limits = {});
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
    bool has_limits() const { return limits_.match != 0 || limits_.depth != 0; }
    // The thread's match context set to this pattern's bounds; null without bounds.
    pcre2_match_context* context() const;

    pcre2_code* code_ = nullptr;
    bool valid_ = false;
    RegexLimits limits_;
};

}  // namespace hc
