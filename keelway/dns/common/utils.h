// Small helpers of the DNS library: log-safe upstream addresses and the calling
// thread's system error.
#pragma once

#include <string>
#include <string_view>

namespace hc::dns {

// The URL with the password of its user information replaced by "***"; any text
// without "://", without '@' in the authority, or without a password is unchanged.
std::string mask_url_credentials(std::string_view url);

// The calling thread's errno.
int last_error();
// The system's text for an error code.
std::string error_string(int code);

}  // namespace hc::dns
