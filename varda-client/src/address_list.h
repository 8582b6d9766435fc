// The embedded Russian address list as `run` loads it.
#pragma once

#include <string_view>
#include <vector>

#include <common/ip.h>

namespace vc {

// The list text that is part of the program.
std::string_view embeddedAddressList();

// Splits at white space; every field that parses as a prefix is kept, in order.
std::vector<common::IpPrefix> parseAddressList(std::string_view text);

}  // namespace vc
