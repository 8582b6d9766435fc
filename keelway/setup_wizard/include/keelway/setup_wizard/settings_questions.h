// The settings the wizard builds: the VPN mode, the endpoint (from one of its sources)
// and the listener are asked; every other field is carried over from the existing
// settings or takes its default.
#pragma once

#include <optional>
#include <string>

#include "keelway/setup_wizard/certificate.h"
#include "keelway/setup_wizard/settings.h"
#include "keelway/setup_wizard/wizard.h"

namespace hc::wizard {

// "socks" or "tun".
std::string listener_kind_name(const Listener& listener);

// Nothing when the user declined a deep-link configuration.
std::optional<Settings> ask_settings(const Settings* existing, const Clock& now = system_clock());

// The rest of a run after a successful parse: mode checks, the existing settings of the
// current directory, the questions, the file and the summary. Gives the exit status.
int32_t run_wizard_flow(const ParsedOptions& parsed);

}  // namespace hc::wizard
