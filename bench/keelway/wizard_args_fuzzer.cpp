// The setup wizard's argument buffer split and parsed: every parse ends in options, help,
// the version or a usage report on standard error with status 2, and the options read
// from a successful parse keep their command-line values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keelway/setup_wizard/wizard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> argv = hc::wizard::split_arguments(text);
    argv.insert(argv.begin(), std::string(hc::wizard::PROGRAM_NAME));
    auto outcome = hc::wizard::parse_wizard_command_line(argv);
    if (const auto* end = std::get_if<hc::wizard::ParseEnd>(&outcome)) {
        bool usage = end->status == 2 && end->out.empty() && end->err.starts_with("error: ");
        bool shown = end->status == 0 && end->err.empty() && !end->out.empty();
        if (!usage && !shown) {
            __builtin_trap();
        }
        return 0;
    }
    const auto& parsed = std::get<hc::wizard::ParsedOptions>(outcome);
    hc::wizard::WizardArgs args = hc::wizard::read_wizard_args(parsed);
    if (args.credentials.has_value() && args.credentials->username.find(':') != std::string::npos) {
        __builtin_trap();
    }
    for (const auto& [id, value] : parsed.values) {
        if (value.empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
