// DEBUG lines of the rule parsers: only with a logger, and only formatted when
// DEBUG is enabled. The first placeholder is the tag of the rejecting step.
#pragma once

#include <string_view>

#include "keelway/common/logger.h"

#define DNSFILTER_REJECT(logger_, tag_, format_, ...)                                                   \
    do {                                                                                                \
        if ((logger_) != nullptr && (logger_)->is_enabled(::hc::LOG_LEVEL_DEBUG)) {                     \
            (logger_)->log(::hc::LOG_LEVEL_DEBUG, "{}: " format_,                                       \
                           std::string_view{tag_} __VA_OPT__(, ) __VA_ARGS__); /* NOLINT(bugprone-*) */ \
        }                                                                                               \
    } while (0)
