/*
 * Formats log lines and hands them to one process-wide sink. vlog drops a message whose level is
 * not enabled, otherwise puts the logger's name before the text and calls the current sink, which
 * is a LogToFile on stderr until set_callback replaces it. The sink is held by shared_ptr under a
 * mutex, so it can be replaced while other threads are logging. LogToFile adds time, level and
 * thread id and writes the line in one call.
 */
#include "keelway/common/logger.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>

namespace hc {
namespace {

std::atomic<int> g_default_level{LOG_LEVEL_INFO};

// The mutex guards current alone; default_sink is const and read without it. current copies
// default_sink, so it must be declared after it.
struct SinkState {
    const Logger::Callback default_sink{Logger::LogToFile{stderr}};
    std::mutex mutex;
    std::shared_ptr<const Logger::Callback> current = std::make_shared<const Logger::Callback>(default_sink);
};

// Never destroyed: loggers of static objects may still write while the process exits.
SinkState& sink_state() {
    static SinkState* state = new SinkState;
    return *state;
}

// Builds the sink state at start-up, before any thread can race for it.
[[maybe_unused]] const SinkState& g_sink_init = sink_state();

std::shared_ptr<const Logger::Callback> current_sink() {
    SinkState& state = sink_state();
    std::scoped_lock lock(state.mutex);
    // The copy keeps the sink alive after the lock is gone, so a sink runs unlocked and may itself
    // log or call set_callback.
    return state.current;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LOG_LEVEL_ERROR:
            return "ERROR";
        case LOG_LEVEL_WARN:
            return "WARN";
        case LOG_LEVEL_INFO:
            return "INFO";
        case LOG_LEVEL_DEBUG:
            return "DEBUG";
        case LOG_LEVEL_TRACE:
            return "TRACE";
    }
    return "UNKNOWN";
}

void Logger::vlog(LogLevel level, fmt::string_view format, fmt::format_args args) const {
    if (!is_enabled(level)) {
        return;
    }
    fmt::basic_memory_buffer<char, 500> buffer;
    buffer.append(std::string_view{name_});
    buffer.push_back(' ');
    fmt::vformat_to(fmt::appender(buffer), format, args);
    std::shared_ptr<const Callback> sink = current_sink();
    if (sink && *sink) {
        (*sink)(level, std::string_view{buffer.data(), buffer.size()});
    }
}

void Logger::set_default_level(LogLevel level) {
    g_default_level.exchange(level);
}

LogLevel Logger::get_default_level() {
    return static_cast<LogLevel>(g_default_level.load(std::memory_order_relaxed));
}

void Logger::set_callback(Callback callback) {
    SinkState& state = sink_state();
    // An empty callback brings back the default sink. The holder is built before the lock is
    // taken, and after the swap it carries the old sink out of the locked block.
    auto holder = callback ? std::make_shared<const Callback>(std::move(callback))
                           : std::make_shared<const Callback>(state.default_sink);
    {
        std::scoped_lock lock(state.mutex);
        state.current.swap(holder);
    }
    // The previous sink dies here, or with the last log call still holding it.
}

void Logger::LogToFile::operator()(LogLevel level, std::string_view line) const {
    if (stream_ == nullptr) {
        return;
    }
    auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::time_t seconds = static_cast<std::time_t>(now / 1000000);
    long micros = static_cast<long>(now % 1000000);
    // Division rounds towards zero, so a clock before 1970 leaves a negative remainder: -1 gives 0
    // s and -1 us, corrected to -1 s and 999999 us.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    std::tm tm{};
    localtime_r(&seconds, &tm);
    fmt::basic_memory_buffer<char, 500> buffer;
    fmt::format_to(fmt::appender(buffer), "{:%d.%m.%Y %H:%M:%S}.{:06} {:5} [{}] {}\n", tm, micros,
                   log_level_name(level), utils::get_thread_id(), line);
    // One fwrite per line: the stream's own lock keeps lines of different threads apart.
    // A failed write drops the line; there is nowhere left to report it.
    [[maybe_unused]] size_t written = std::fwrite(buffer.data(), 1, buffer.size(), stream_);
}

namespace utils {
int32_t get_thread_id() {
    pid_t tid = gettid();
    if (tid <= 0) {
        return 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(tid));
}
}  // namespace utils

// Cuts the qualified name out of a full signature: for "int hc::Foo::bar(int)" and "bar", the
// parenthesis is at 16, the name at 13 and the blank before it at 3, so characters 4 to 15 give
// "hc::Foo::bar".
std::string_view extract_function_name(std::string_view pretty_name, std::string_view plain_name) {
    size_t paren = pretty_name.find('(');
    if (paren == std::string_view::npos) {
        paren = pretty_name.size();
    }
    if (plain_name.empty()) {
        return plain_name;
    }
    size_t found = pretty_name.rfind(plain_name, paren);
    if (found == std::string_view::npos || found == 0) {
        return plain_name;
    }
    size_t blank = pretty_name.rfind(' ', found);
    if (blank == std::string_view::npos) {
        // No return type stands in front, as with a constructor, so the text is taken from its
        // start.
        return pretty_name.substr(0, paren);
    }
    return pretty_name.substr(blank + 1, paren - blank - 1);
}

}  // namespace hc
