// Expressions and names from anywhere: whenever PCRE2 matches the lowercased name
// caselessly, one of the texts the literal reader says the expression needs must
// occur in it, or the leftover index would lose that match. The input is the
// expression, a NUL byte, then the name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keelway/common/logger.h"
#include "keelway/common/regex.h"
#include "keelway/dns/dnsfilter/filter_tables.h"
#include "keelway/dns/dnsfilter/regex_literals.h"

using namespace hc::dns::dnsfilter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool kQuiet = [] {
        hc::Logger::set_default_level(hc::LOG_LEVEL_ERROR);
        return true;
    }();
    (void)kQuiet;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    if (split == std::string_view::npos || split > 256) {
        return 0;
    }
    std::string_view expression = input.substr(0, split);
    std::string name{input.substr(split + 1, 256)};
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    auto texts = required_literals(expression, LeftoverIndex::kMinLiteral, LeftoverIndex::kMaxLiterals);
    if (!texts.has_value()) {
        return 0;
    }
    if (texts->empty() || texts->size() > LeftoverIndex::kMaxLiterals) {
        __builtin_trap();
    }
    for (const std::string& text : *texts) {
        if (text.size() < LeftoverIndex::kMinLiteral) {
            __builtin_trap();
        }
        for (char c : text) {
            if (c >= 'A' && c <= 'Z') {
                __builtin_trap();  // texts are lowercased
            }
        }
    }
    hc::Regex regex{expression, PCRE2_CASELESS};
    if (!regex.match(name)) {
        return 0;
    }
    for (const std::string& text : *texts) {
        if (name.find(text) != std::string::npos) {
            return 0;
        }
    }
    __builtin_trap();
}
