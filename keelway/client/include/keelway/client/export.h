// --export-deeplink: the settings file's endpoint printed as a kw:// deep link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/x509.h>
#include "keelway/common/toml.h"

namespace hc {

// A new document whose only entry is a rewritten copy of the file's `endpoint` table,
// in the form the deep-link codec takes; nothing after the reason was logged (logger
// KEELWAY_CLIENT). A non-empty name replaces the file's `name`. A certificate that
// verifies for the host against the store (null: the system anchors) is left out.
std::optional<toml::table> build_deeplink_export_table(const toml::table& root, std::string_view name,
                                                       X509_STORE* store);

// The document as the TOML library's formatter prints it at its default settings.
std::string print_export_document(const toml::table& document);

// Reads the file, prints the link and a line end on standard output and returns 0;
// otherwise logs why (logger KEELWAY_CLIENT_APP) and returns 1.
int export_deeplink(std::string_view path, std::string_view name);

}  // namespace hc
