// Filter lists in the public formats, generated from a fixed seed: the same seed
// gives the same list on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hc::dns::dnsfilter::testlists {

struct GeneratedList {
    std::string text;
    size_t rules = 0;    // lines that parse to a rule
    size_t refused = 0;  // cosmetic and browser-only lines, which must not parse
    size_t comments = 0;
    std::vector<std::string> names;  // the names of the domain and hosts lines
};

// `rules` rules: plain domain and hosts lines, "||name^" with some "$important",
// "$dnstype", "$dnsrewrite" and "$denyallow", "@@" exceptions, '*' shortcut rules,
// about 1% "/regex/" and 1% CIDR rules; about 3% more lines are comments and
// cosmetic or browser-only lines.
GeneratedList generate_list(size_t rules, uint32_t seed = 42);

// `count` distinct plain domain lines whose names are `name_length` bytes long.
GeneratedList generate_domain_list(size_t count, size_t name_length, uint32_t seed = 42);

}  // namespace hc::dns::dnsfilter::testlists
