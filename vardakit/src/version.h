// The profile tool's version, named in the User-Agent of subscription fetches.
#pragma once

namespace vardakit {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace vardakit
