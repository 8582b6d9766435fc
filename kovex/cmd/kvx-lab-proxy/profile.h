// The Kovex profile reader: the INI profile of the profile store becomes the userspace network's
// settings and a text of device configuration lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovex/tun/netstack/addr.h"

namespace kovex::labproxy {

struct Profile {
    std::vector<netstack::Addr> addresses;  // exactly one interface address (prefix length dropped)
    std::vector<netstack::Addr> dns;        // one or more, in file order
    int mtu = 1280;                         // 576..1500
    std::string config;                     // device lines, then peer lines, each ending in a line feed
};

// nullopt on success; otherwise the error and `out` is left empty.
std::optional<std::string> ReadProfile(const std::string& path, Profile& out);

// Standard padded base64 of exactly 32 bytes -> 64 lower-case hex characters.
std::optional<std::string> DecodeKey(std::string_view text, std::string& hex);

}  // namespace kovex::labproxy
