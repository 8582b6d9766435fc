// The command line of keelway_client and the two settings it may override.
#pragma once

#include <cxxopts.hpp>

#include "keelway/client/config.h"

namespace hc {

// The program's option table, in the order the help lists it.
cxxopts::Options make_client_options();

// Applies -s and -l to the record read from the file; false when -l names no known level
// (an earlier -s change stays). Logs through KeelwayCliUtils.
bool apply_cmd_args(KeelwayConfig& config, const cxxopts::ParseResult& args);

}  // namespace hc
