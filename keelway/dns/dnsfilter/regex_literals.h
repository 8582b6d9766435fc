// The literal texts an expression cannot match without: a cheap test that lets the
// scan of expression rules skip most of them before the expression itself runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hc::dns::dnsfilter {

// Lowercased texts of which at least one occurs in every subject, lowercased, that
// `expression` matches with PCRE2_CASELESS (8-bit, no other option). Null when no
// such set can be told: syntax this reader does not follow, a branch or a group
// that may match without a literal, or a literal shorter than `min_length`.
// At most `max_alternatives` texts are returned.
std::optional<std::vector<std::string>> required_literals(std::string_view expression, size_t min_length,
                                                          size_t max_alternatives);

}  // namespace hc::dns::dnsfilter
