// The settings file as the wizard writes it: every key behind a comment block that
// explains it, the top-level keys, [endpoint], then [listener] with the chosen kind and
// the other kind commented out as a ready alternative. A new file starts from the
// template; a modified one keeps everything the wizard does not own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keelway/setup_wizard/settings.h"
#include "keelway/setup_wizard/toml_preserving.h"

namespace hc::wizard {

// The DNS service that the DNS upstream examples name, and the published DNS-stamp
// format, as the questions and the comments of the file show them.
inline constexpr std::string_view HALCOVE_DNS_HOST = "dns.halcove.example";
inline constexpr std::string_view DNS_STAMPS_ADDRESS = "https://dnscrypt.info/stamps";

// Each line behind "# ": a line ends at a line feed (a carriage return before it is
// dropped), a final line feed adds no empty line, the lines are joined without a final
// line feed.
std::string comment_out(std::string_view text);

// The four section texts, each built once.
const std::string& top_level_section();
const std::string& endpoint_section();
const std::string& tun_section();
const std::string& socks_section();
// "\n", the four comment lines of the listener table and "[listener]\n" (177 bytes).
std::string_view listener_header();

// The template of a new file.
std::string template_document();

// The document to write, or the message of the failure.
std::variant<toml_preserving::Document, std::string> compose_settings_file(const std::optional<std::string>& path,
                                                                           const Settings& settings);

}  // namespace hc::wizard
