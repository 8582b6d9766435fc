// Where the endpoint of the settings comes from: a kw:// deep link (decoded, its
// certificates checked, shown and confirmed), an endpoint config file made on the
// endpoint server, or questions with defaults from the command line and the existing
// settings. Every stop is a WizardFailure with its message; no source gives an endpoint
// without host name, addresses, user name or password (the client refuses those), and a
// certificate is kept as its CERTIFICATE blocks alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/setup_wizard/certificate.h"
#include "keelway/setup_wizard/settings.h"
#include "keelway/setup_wizard/wizard.h"

namespace hc::wizard {

// One checked certificate of a deep link.
struct SummaryCertificate {
    std::string common_name;
    std::string expires;
};

// What the deep-link import shows before asking for acceptance.
struct DeepLinkSummary {
    const Endpoint& endpoint;
    std::vector<SummaryCertificate> certificates;

    // Fourteen lines, each introduced by a line feed. Control bytes of the shown values
    // are written escaped (\x1b), so a link cannot rewrite the lines the user confirms.
    std::string text() const;
};

// The endpoint of the link, or nothing when the user declined it.
std::optional<Endpoint> import_deeplink_endpoint(std::string_view link, const Clock& now = system_clock());

// The endpoint of an endpoint config file, with fallbacks from the existing endpoint.
Endpoint endpoint_from_config_file(const std::string& path, const Endpoint* existing,
                                   const Clock& now = system_clock());

// The manual questions in their order.
Endpoint ask_manual_endpoint(const Endpoint* existing, const WizardArgs& args, const Clock& now = system_clock());

// The source choice and the chosen source; nothing when a deep link was declined.
std::optional<Endpoint> ask_endpoint(const Endpoint* existing, const WizardArgs& args,
                                     const Clock& now = system_clock());

// The pieces between runs of Unicode white space.
std::vector<std::string> split_at_white_space(std::string_view text);

// The whole file as UTF-8 text, or the system's description of the failure.
struct FileReadError {
    int code = 0;  // errno, 0 for text that is not UTF-8
    std::string message;
    std::string debug() const;
};
std::variant<std::string, FileReadError> read_text_file(const std::string& path);

}  // namespace hc::wizard
