// Whether a connection target can be dialled at all. Target hosts come from
// outside (SOCKS5 names, HTTP authorities) and end up in requests sent to
// engines, so every path that dials checks them here first.
#pragma once

#include <string_view>

namespace vc {

// False for an empty host and for a host holding NUL, any other byte up to
// and including 0x20 (controls, blank), or 0x7F: such bytes could rewrite a
// request line or header built from the host. The caller treats the target
// as bad before anything is written: it moves to the next candidate or
// answers the client with "host unreachable".
bool dialableHost(std::string_view host);

// The same test over a whole "host:port" text, for requests that carry the
// target as it stands.
bool dialableTarget(std::string_view target);

}  // namespace vc
