// Named loggers sharing one process-wide level and one process-wide sink.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "keelway/common/enum_names.h"

namespace hc {

enum LogLevel : int {
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
    LOG_LEVEL_TRACE = 4,
};

HC_ENUM_NAMES(LogLevel, LOG_LEVEL_ERROR, LOG_LEVEL_WARN, LOG_LEVEL_INFO, LOG_LEVEL_DEBUG, LOG_LEVEL_TRACE)

// The text that LogToFile prints for a level: "ERROR" ... "TRACE", "UNKNOWN" otherwise.
std::string_view log_level_name(LogLevel level);

class Logger {
public:
    // A sink receives the level and the line "<logger name> <message>" without a line end.
    using Callback = std::function<void(LogLevel, std::string_view)>;

    // Writes each line with date, time, level and thread id to a stream it does not own.
    class LogToFile {
    public:
        explicit LogToFile(std::FILE* stream) : stream_(stream) {}
        void operator()(LogLevel level, std::string_view line) const;

    private:
        std::FILE* stream_;
    };

    explicit Logger(std::string_view name, std::optional<LogLevel> level = std::nullopt) : name_(name), level_(level) {}

    const std::string& name() const { return name_; }

    bool is_enabled(LogLevel level) const { return level <= (level_.has_value() ? *level_ : get_default_level()); }

    template <typename... Args>
    void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
        vlog(level, format, fmt::make_format_args(args...));
    }

    void vlog(LogLevel level, fmt::string_view format, fmt::format_args args) const;

    static void set_default_level(LogLevel level);
    static LogLevel get_default_level();
    // Replaces the process-wide sink; an empty callable restores the standard-error sink.
    static void set_callback(Callback callback);

private:
    std::string name_;
    std::optional<LogLevel> level_;
};

namespace utils {
// System-wide id of the calling thread, low 32 bits; 0 when it cannot be read.
int32_t get_thread_id();
}  // namespace utils

// Cuts the qualified function name out of a compiler's pretty function name.
std::string_view extract_function_name(std::string_view pretty_name, std::string_view plain_name);

}  // namespace hc

// Log sites: the level test comes first, so a disabled line evaluates no argument.
// The message begins with the enclosing function's plain name.
#define HC_LOG(logger_, level_, format_, ...)                                                             \
    do {                                                                                                  \
        if ((logger_).is_enabled(level_)) {                                                               \
            (logger_).log(level_, "{}: " format_, std::string_view{__func__} __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                                 \
    } while (0)

#define errlog(logger_, format_, ...) HC_LOG(logger_, ::hc::LOG_LEVEL_ERROR, format_ __VA_OPT__(, ) __VA_ARGS__)
#define warnlog(logger_, format_, ...) HC_LOG(logger_, ::hc::LOG_LEVEL_WARN, format_ __VA_OPT__(, ) __VA_ARGS__)
#define infolog(logger_, format_, ...) HC_LOG(logger_, ::hc::LOG_LEVEL_INFO, format_ __VA_OPT__(, ) __VA_ARGS__)
#define dbglog(logger_, format_, ...) HC_LOG(logger_, ::hc::LOG_LEVEL_DEBUG, format_ __VA_OPT__(, ) __VA_ARGS__)
#define tracelog(logger_, format_, ...) HC_LOG(logger_, ::hc::LOG_LEVEL_TRACE, format_ __VA_OPT__(, ) __VA_ARGS__)
