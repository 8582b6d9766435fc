/*
 * Builds the text of an error and its cause, in a long form with the source position and a short
 * form without it, and ends the process when a result holds neither a value nor an error. Both
 * forms let the cause render itself and append its text last.
 */
#include "keelway/common/error.h"

#include <cstdlib>

namespace hc::detail {

std::string render_error(std::string_view location, int line, std::string_view code_text, std::string_view message,
                         const ErrorBase* cause) {
    // Up to 500 characters are built without heap memory; longer text moves to the heap and is not
    // cut.
    fmt::basic_memory_buffer<char, 500> buffer;
    fmt::format_to(fmt::appender(buffer), "Error at {}:{}", location, line);
    if (!code_text.empty()) {
        fmt::format_to(fmt::appender(buffer), ": {}", code_text);
    }
    if (!message.empty()) {
        fmt::format_to(fmt::appender(buffer), ": {}", message);
    }
    if (cause != nullptr) {
        fmt::format_to(fmt::appender(buffer), "\nCaused by: {}", cause->str());
    }
    return fmt::to_string(buffer);
}

std::string render_short_error(std::string_view code_text, std::string_view message, const ErrorBase* cause) {
    fmt::basic_memory_buffer<char, 500> buffer;
    if (!code_text.empty()) {
        fmt::format_to(fmt::appender(buffer), "{}", code_text);
    }
    if (!message.empty()) {
        fmt::format_to(fmt::appender(buffer), ": {}", message);
    }
    if (cause != nullptr) {
        fmt::format_to(fmt::appender(buffer), ". {}", cause->short_str());
    }
    return fmt::to_string(buffer);
}

void result_invalid_error(std::string_view name) {
    static const Logger log_{name};
    std::string_view function = "invalid_error";
    if (log_.is_enabled(LOG_LEVEL_ERROR)) {
        log_.log(LOG_LEVEL_ERROR, "{}: Result should have either value or error", function);
    }
    // There is no value or error to hand back, so control does not return to the caller.
    std::abort();
}

}  // namespace hc::detail
