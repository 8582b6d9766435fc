// The share-link converter: vmess (standard form), vless, trojan, ss, socks,
// hysteria2/hy2 links, or a base64 text of such link lines, become one Xray
// document {"outbounds":[...]} with one outbound per link. Pure: no I/O.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"

namespace vardakit {

// nullopt when the text is no supported link and no base64 of link lines, or
// when no usable outbound is left.
std::optional<common::Json> convertLinks(std::string_view text);

// One link to one outbound object; nullopt when it is unusable.
std::optional<common::Json> convertLink(std::string_view link);

}  // namespace vardakit
