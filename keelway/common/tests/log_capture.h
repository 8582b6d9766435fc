// Collects the lines that reach the process-wide sink while it lives.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "keelway/common/logger.h"

namespace hc::test {

class LogCapture {
public:
    LogCapture() {
        // The sink keeps a pointer to this object, which is why copying is deleted.
        Logger::set_callback([this](LogLevel level, std::string_view line) {
            std::scoped_lock lock(mutex_);
            lines_.emplace_back(level, std::string{line});
        });
    }
    // Installs the default sink, not the one that was set before, so captures must not be nested.
    ~LogCapture() { Logger::set_callback({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<LogLevel, std::string>> lines() const {
        // Copies under the lock, so other threads may go on logging while the caller reads.
        std::scoped_lock lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace hc::test
