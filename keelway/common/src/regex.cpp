/*
 * Wraps a PCRE2 pattern that is compiled once in the constructor and can then be matched or
 * substituted through repeatedly. A failed compile is logged and leaves an object whose match()
 * gives false and whose replace() gives nothing, so both can be called without a check first. Both
 * take their bounds from context(), and both sort the PCRE2 return code into success, a configured
 * bound being reached (debug log) or another error (warning). The compiled code has one owner at a
 * time and moves with the object.
 */
#include "keelway/common/regex.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "keelway/common/logger.h"

namespace hc {

static const Logger g_log{"regex"};

namespace {
void log_compile_failure(int error, size_t offset, std::string_view pattern) {
    std::string_view function = "compile_regex";
    if (g_log.is_enabled(LOG_LEVEL_WARN)) {
        // The last field pads an empty string to offset columns, so the caret lands under the
        // place where compiling stopped: offset 3 gives three spaces, then the caret.
        std::string caret = fmt::format("{} (offset = {})\n\t\t{}\n\t\t{: >{}}^", Regex::get_error_text(error), offset,
                                        pattern, "", offset);
        g_log.log(LOG_LEVEL_WARN, "{}: Failed to compile Regex: {}", function, caret);
    }
}

// One match vector per thread, reused by every match: a match needs no groups, and a
// vector smaller than the pattern's groups still reports the match (result 0).
struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    MatchData() = default;
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    ~MatchData() { pcre2_match_data_free(data); }
};

// One match context per thread, for the patterns with limits of their own.
struct MatchContext {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    MatchContext() = default;
    MatchContext(const MatchContext&) = delete;
    MatchContext& operator=(const MatchContext&) = delete;
    ~MatchContext() { pcre2_match_context_free(context); }
};

// PCRE2's own bound of that kind.
uint32_t default_limit(uint32_t what) {
    uint32_t value = 0;
    pcre2_config(what, &value);
    return value;
}

bool is_limit_error(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT;
}
}  // namespace

Regex::Regex(std::string_view pattern, uint32_t options, RegexLimits limits) : limits_(limits) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    valid_ = code_ != nullptr;
    if (!valid_) {
        log_compile_failure(error, offset, pattern);
    }
}

Regex::~Regex() {
    pcre2_code_free(code_);
}

// The source keeps a null code and valid_ false, so its destructor frees nothing and its match()
// answers false.
Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), valid_(std::exchange(other.valid_, false)), limits_(other.limits_) {}

Regex& Regex::operator=(Regex&& other) noexcept {
    // Moving onto itself must do nothing: the free below would release the very code that is then
    // taken over.
    if (this != &other) {
        pcre2_code_free(code_);
        code_ = std::exchange(other.code_, nullptr);
        valid_ = std::exchange(other.valid_, false);
        limits_ = other.limits_;
    }
    return *this;
}

// A null result makes PCRE2 work with its own default bounds.
pcre2_match_context* Regex::context() const {
    if (!has_limits()) {
        return nullptr;
    }
    thread_local MatchContext match_context;
    if (match_context.context == nullptr) {
        return nullptr;
    }
    // Setting a bound is a store into the context: cheap enough for every match.
    pcre2_set_match_limit(match_context.context,
                          limits_.match != 0 ? limits_.match : default_limit(PCRE2_CONFIG_MATCHLIMIT));
    // Both bounds are written on each pass, a 0 as PCRE2's default, because the context is shared
    // by the thread's Regex objects and would otherwise keep the values of the one used before.
    pcre2_set_depth_limit(match_context.context,
                          limits_.depth != 0 ? limits_.depth : default_limit(PCRE2_CONFIG_DEPTHLIMIT));
    return match_context.context;
}

bool Regex::match(std::string_view subject) const {
    if (!valid_) {
        return false;
    }
    thread_local MatchData match_data;
    if (match_data.data == nullptr) {
        return false;
    }
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, match_data.data,
                         context());
    if (rc >= 0) {
        return true;
    }
    // PCRE2's default bounds can give these codes too; for an object without bounds of its own
    // that is unexpected and goes to the warning below.
    if (is_limit_error(rc) && has_limits()) {
        dbglog(g_log, "Regex match stopped at its bound: {}", get_error_text(rc));
    } else if (rc != PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_PARTIAL) {
        warnlog(g_log, "Error regex matching: {}", get_error_text(rc));
    }
    return false;
}

std::optional<std::string> Regex::replace(std::string_view subject, std::string_view replacement) const {
    if (!valid_) {
        return std::nullopt;
    }
    constexpr uint32_t kOptions = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                                  PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    // First guess: the result is no longer than the subject, plus the NUL that PCRE2 writes after
    // it.
    std::vector<PCRE2_UCHAR> buffer(subject.size() + 1);
    PCRE2_SIZE length = buffer.size();
    auto substitute = [&] {
        return pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, kOptions,
                                nullptr, context(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                replacement.size(), buffer.data(), &length);
    };
    int rc = substitute();
    // With the OVERFLOW_LENGTH option, length now holds the full size needed, NUL included, so one
    // more call is enough. If "aaa" grows to nine bytes, the 4-byte buffer fails, length comes
    // back as 10, and the second call fills the buffer.
    if (rc == PCRE2_ERROR_NOMEMORY) {
        buffer.resize(length);
        length = buffer.size();
        rc = substitute();
    }
    if (rc < 0) {
        if (is_limit_error(rc) && has_limits()) {
            dbglog(g_log, "Regex replace stopped at its bound: {}", get_error_text(rc));
        } else {
            warnlog(g_log, "Failed to regex replace: {}", get_error_text(rc));
        }
        return std::nullopt;
    }
    // After a successful call length no longer counts the NUL.
    return std::string(reinterpret_cast<const char*>(buffer.data()), length);
}

std::string Regex::get_error_text(int code) {
    PCRE2_UCHAR buffer[256];
    int rc = pcre2_get_error_message(code, buffer, sizeof(buffer));
    if (rc >= 0) {
        return std::string(reinterpret_cast<const char*>(buffer), size_t(rc));
    }
    // The message was longer than the buffer and PCRE2 left it cut short; 252 bytes and the three
    // dots make 255 characters.
    if (rc == PCRE2_ERROR_NOMEMORY) {
        return std::string(reinterpret_cast<const char*>(buffer), 252) + "...";
    }
    return fmt::format("Unknown error code: {}", code);
}

}  // namespace hc
