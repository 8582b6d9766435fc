// Small helpers of the DNS library: log-safe upstream addresses and the calling
// thread's system error.
#pragma once

#include <string>
#include <string_view>

namespace hc::dns {

// The URL with its user information (user name and password) replaced by "***"; any
// text without "://" or without '@' in the authority is unchanged.
std::string mask_url_credentials(std::string_view url);

// The calling thread's errno.
int last_error();
// The system's text for an error code.
std::string error_string(int code);

}  // namespace hc::dns
