// The setup wizard's entry: the argument buffer handed over by keelway_client's process
// entry, its splitting, the wizard's own command line, the process-wide mode flag that
// every prompt consults and the record of parsed options that the later steps read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hc::wizard {

// The name shown in usage lines, help texts and hints.
inline constexpr std::string_view PROGRAM_NAME = "keelway_client --setup-wizard";
inline constexpr std::string_view WIZARD_NAME = "Keelway CLI Client Setup Wizard";
inline constexpr std::string_view WIZARD_VERSION = "1.3.0";

enum class WizardMode { Interactive, NonInteractive };

// "Interactive" or "NonInteractive", as diagnostics show a mode.
std::string_view wizard_mode_name(WizardMode mode);

struct Credentials {
    std::string username;
    std::string password;
    bool operator==(const Credentials&) const = default;
};

// The parsed options; a field is absent unless its option was given.
struct WizardArgs {
    std::optional<std::vector<std::string>> addresses;
    std::optional<std::string> hostname;
    std::optional<std::string> custom_sni;
    std::optional<Credentials> credentials;
    std::optional<std::string> cert;
    std::optional<std::string> endpoint_config;
    std::optional<std::string> settings;
    std::optional<std::string> deeplink;
    bool operator==(const WizardArgs&) const = default;
};

// Every value given on the command line, by option id ("mode", "address", "host", ...),
// in command-line order.
struct ParsedOptions {
    std::vector<std::pair<std::string, std::string>> values;

    // The first value of the option, when given.
    std::optional<std::string> get(std::string_view id) const;
    std::vector<std::string> get_all(std::string_view id) const;
};

// How a parse ended when it did not succeed: help, version or a usage error, with the
// texts for each stream and the run's status.
struct ParseEnd {
    int32_t status = 0;
    std::string out;
    std::string err;
};

using ParseOutcome = std::variant<ParsedOptions, ParseEnd>;

// Parses the argument list; `argv[0]` is the program's own name and skipped. Prints
// nothing.
ParseOutcome parse_wizard_command_line(const std::vector<std::string>& argv);

// A usage report: "error: {text}", the usage line and the hint to "--help".
std::string wizard_usage_error(std::string_view text);

// The help shown by "-h" (short) or "--help" (long).
std::string wizard_help(bool long_form);

WizardArgs read_wizard_args(const ParsedOptions& result);

// The process-wide mode flag, read under its own lock.
bool is_interactive_mode();
WizardMode wizard_mode();
void set_wizard_mode(WizardMode mode);

// Exclusive access to the process-wide options record until the guard goes away.
class WizardArgsGuard {
public:
    WizardArgsGuard(std::unique_lock<std::mutex> lock, WizardArgs& args) : lock_(std::move(lock)), args_(&args) {}
    WizardArgs& operator*() const { return *args_; }
    WizardArgs* operator->() const { return args_; }

private:
    std::unique_lock<std::mutex> lock_;
    WizardArgs* args_;
};

WizardArgsGuard lock_wizard_args();

// The first steps of every run: mode flag and options record reset, the command line
// parsed, the mode set. A parse that ends the run has already written its output and
// gives its status; a successful one gives the parse result.
std::variant<ParsedOptions, int32_t> start_wizard_run(std::string_view program, std::vector<std::string> args);

int32_t wizard_main(std::string_view program, std::vector<std::string> args);

// Cuts the text at every NUL; only the empty piece after the last NUL is dropped.
std::vector<std::string> split_arguments(std::string_view text);
int32_t split_wizard_arguments(std::string_view text);

// The entry keelway_client calls with the arguments after "--setup-wizard", each
// followed by one NUL byte; the result is the process's exit status.
int32_t run_setup_wizard(const uint8_t* data, size_t length);

}  // namespace hc::wizard
