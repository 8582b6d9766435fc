// Names of enum values for log lines: one macro call per enumeration builds a
// constexpr table of (value, name) pairs and an `enum_name` overload found by
// argument-dependent lookup.
#pragma once

#include <string_view>
#include <utility>

#define HC_ENUM_PARENS ()
#define HC_ENUM_EXPAND(...) HC_ENUM_EXPAND4(HC_ENUM_EXPAND4(HC_ENUM_EXPAND4(HC_ENUM_EXPAND4(__VA_ARGS__))))
#define HC_ENUM_EXPAND4(...) HC_ENUM_EXPAND3(HC_ENUM_EXPAND3(HC_ENUM_EXPAND3(HC_ENUM_EXPAND3(__VA_ARGS__))))
#define HC_ENUM_EXPAND3(...) HC_ENUM_EXPAND2(HC_ENUM_EXPAND2(HC_ENUM_EXPAND2(HC_ENUM_EXPAND2(__VA_ARGS__))))
#define HC_ENUM_EXPAND2(...) HC_ENUM_EXPAND1(HC_ENUM_EXPAND1(HC_ENUM_EXPAND1(HC_ENUM_EXPAND1(__VA_ARGS__))))
#define HC_ENUM_EXPAND1(...) __VA_ARGS__

#define HC_ENUM_FOR_EACH(macro, type, ...) __VA_OPT__(HC_ENUM_EXPAND(HC_ENUM_FOR_EACH_HELPER(macro, type, __VA_ARGS__)))
#define HC_ENUM_FOR_EACH_HELPER(macro, type, a1, ...) \
    macro(type, a1) __VA_OPT__(HC_ENUM_FOR_EACH_AGAIN HC_ENUM_PARENS(macro, type, __VA_ARGS__))
#define HC_ENUM_FOR_EACH_AGAIN() HC_ENUM_FOR_EACH_HELPER

#define HC_ENUM_ENTRY(type, value) std::pair<type, std::string_view>{type::value, #value},

// HC_ENUM_NAMES(Type, A, B, C) - place it in the namespace of Type (for a nested
// enumeration: in the enclosing namespace, with the qualified type). Values not in
// the list get the empty name.
#define HC_ENUM_NAMES(type, ...)                                                                                    \
    [[maybe_unused]] constexpr std::string_view enum_name(type v) {                                                 \
        constexpr std::pair<type, std::string_view> table[] = {HC_ENUM_FOR_EACH(HC_ENUM_ENTRY, type, __VA_ARGS__)}; \
        for (const auto& entry : table) {                                                                           \
            if (entry.first == v) {                                                                                 \
                return entry.second;                                                                                \
            }                                                                                                       \
        }                                                                                                           \
        return {};                                                                                                  \
    }
