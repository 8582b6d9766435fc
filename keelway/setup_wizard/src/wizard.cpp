/*
 * Turns a command line into wizard options and global state, then runs the setup flow and returns
 * its exit status. Control passes from run_setup_wizard, which takes raw bytes, through the
 * splitting helpers to wizard_main. start_wizard_run resets the shared mode and argument record,
 * parses, and either prints the parser's final text or hands the parsed options on to
 * run_wizard_flow. One option table drives parsing, error messages and help alike. The mode and
 * the argument record live for the whole process, each behind its own mutex, so they must be reset
 * at the start of a run.
 */
#include "keelway/setup_wizard/wizard.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "keelway/deeplink-bridge/utf8.h"
#include "keelway/setup_wizard/prompt.h"
#include "keelway/setup_wizard/settings_questions.h"

namespace hc::wizard {
namespace {

// One row per option that takes a value. `id` is the key under which values are stored and also
// the placeholder in help, so it may differ from `long_name`: `--hostname x` is stored as {"host",
// "x"}. `multiple` lets the option repeat.
struct OptionSpec {
    std::string_view id;
    char short_name;  // 0: none
    std::string_view long_name;
    bool multiple;
    bool manual;  // member of the group separate_options
};

// The order of the generated help.
constexpr std::array<OptionSpec, 9> OPTIONS{{
    {"mode", 'm', "mode", false, false},
    {"address", 'a', "address", true, true},
    {"host", 'n', "hostname", false, true},
    {"creds", 'c', "creds", false, true},
    {"cert", 0, "cert", false, true},
    {"settings", 0, "settings", false, false},
    {"custom_sni", 0, "custom_sni", false, false},
    {"endpoint_config", 'e', "endpoint_config", false, false},
    {"deeplink", 'd', "deeplink", false, false},
}};

// The first entry is printed as the default in the help. The parser and start_wizard_run also
// compare against "non-interactive" and "interactive" as literals, so a renamed choice must be
// changed there as well.
constexpr std::array<std::string_view, 2> MODE_CHOICES{"interactive", "non-interactive"};

// Expects an id from the table. An unknown one yields the first row, mode, instead of an error, so
// a misspelt id would show up as a wrong name in a message.
const OptionSpec& spec_of(std::string_view id) {
    for (const auto& o : OPTIONS) {
        if (o.id == id) {
            return o;
        }
    }
    return OPTIONS[0];
}

// "--hostname <host>".
std::string display(const OptionSpec& o) {
    return fmt::format("--{} <{}>", o.long_name, o.id);
}

// The ids are tested one by one and the last return serves whatever is left, which is deeplink. A
// new table row needs its own branch here, or it would be given the deep-link text.
std::string help_of(const OptionSpec& o) {
    if (o.id == "mode") {
        return fmt::format(
            "Available wizard running modes:\n"
            "    * {} - set up only the essential without deep diving into details\n"
            "    * {} - prepare the setup without interacting with a user,\n"
            "        requires some parameters set up via command-line arguments\n",
            MODE_CHOICES[0], MODE_CHOICES[1]);
    }
    if (o.id == "address") {
        return "Endpoint addresses (IP:port or hostname:port).\n"
               "The exact address is selected by the pinger. Hostnames are resolved via DNS\n"
               "at connect time.\n"
               "Values of each parameter occurence are gathered into a list.";
    }
    if (o.id == "host") {
        return "Endpoint host name, used for TLS session establishment.";
    }
    if (o.id == "creds") {
        return "A user credentials formatted as: <username>:<password>.";
    }
    if (o.id == "cert") {
        return "Path to a endpoint's certificate file.";
    }
    if (o.id == "settings") {
        return "Path to store the library settings file.\nRequired in non-interactive mode.";
    }
    if (o.id == "custom_sni") {
        return "Custom SNI value for TLS handshake.\n"
               "If set, this value is used as the TLS SNI instead of the hostname.";
    }
    if (o.id == "endpoint_config") {
        return fmt::format(
            "Path to the client config that was generated on endpoint\n"
            "Conflicts with --{}, --{}, --{}, --{}",
            spec_of("host").long_name, spec_of("creds").long_name, spec_of("address").long_name,
            spec_of("deeplink").long_name);
    }
    return fmt::format(
        "A kw:// deep-link URI containing the endpoint configuration.\n"
        "Conflicts with --endpoint_config and manual options (--{}, --{}, --{}).",
        spec_of("address").long_name, spec_of("host").long_name, spec_of("creds").long_name);
}

// The `{0}` index lets one argument fill every occurrence of the program name. The text is a fmt
// format string, so a literal brace added to it would have to be doubled.
std::string long_description() {
    return fmt::format(
        "Generate configuration files for Keelway CLI Client.\n"
        "\n"
        "TYPICAL WORKFLOW:\n"
        "1. Get the endpoint config file from your Keelway endpoint server\n"
        "   (generated via: ./keelway_endpoint vpn.toml hosts.toml -c <user> -a <ip> -f toml)\n"
        "2. Run: {0} --mode non-interactive --endpoint_config <config> --settings keelway_client.toml\n"
        "3. Start client: ./keelway_client -c keelway_client.toml\n"
        "\n"
        "Alternatively, import from a deep-link URI:\n"
        "  {0} --mode non-interactive --deeplink \"kw://...\" --settings keelway_client.toml\n"
        "\n"
        "For advanced settings (vpn_mode, killswitch, DNS upstreams, exclusions),\n"
        "edit the generated TOML file directly. See README.md for all options.",
        PROGRAM_NAME);
}

std::string after_help() {
    return fmt::format(
        "EXAMPLES:\n"
        "    # Interactive mode (guided setup):\n"
        "    {0}\n"
        "\n"
        "    # Non-interactive with endpoint config:\n"
        "    {0} -m non-interactive -e endpoint_config.toml --settings client.toml\n"
        "\n"
        "    # Non-interactive with deep-link URI:\n"
        "    {0} -m non-interactive -d \"kw://...\" --settings client.toml\n"
        "\n"
        "    # Non-interactive with manual parameters:\n"
        "    {0} -m non-interactive \\\n"
        "        -a 192.168.1.100:443 \\\n"
        "        -n vpn.example.com \\\n"
        "        -c myuser:qelbrintox \\\n"
        "        --cert server.pem \\\n"
        "        --settings client.toml\n",
        PROGRAM_NAME);
}

// Writes the head indented by two spaces, then each line of the text indented by ten. Blank lines
// get no indentation, so the help carries no trailing spaces.
void append_help_entry(std::string& out, std::string_view head, std::string_view text) {
    out += "  ";
    out += head;
    out += '\n';
    while (!text.empty()) {
        // With no newline left, find gives npos and the minimum turns it into the length of the
        // rest. The same capping below keeps remove_prefix within the view when the last line has
        // no newline after it.
        size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (!line.empty()) {
            out += "          ";
            out += line;
        }
        out += '\n';
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

std::string usage_line() {
    return fmt::format("Usage: {} [OPTIONS]", PROGRAM_NAME);
}

// Status 2 with the message in the error field and nothing for standard output; start_wizard_run
// writes the two fields to their own streams.
ParseEnd usage_error(const std::string& text) {
    return ParseEnd{2, {}, wizard_usage_error(text)};
}

const OptionSpec* find_long(std::string_view name) {
    for (const auto& o : OPTIONS) {
        if (o.long_name == name) {
            return &o;
        }
    }
    return nullptr;
}

const OptionSpec* find_short(char c) {
    for (const auto& o : OPTIONS) {
        // Rows without a short name hold 0, so the first test keeps a zero character from matching
        // them.
        if (o.short_name != 0 && o.short_name == c) {
            return &o;
        }
    }
    return nullptr;
}

std::string missing_value(const OptionSpec& o) {
    return fmt::format("a value is required for '{}' but none was supplied", display(o));
}

struct ModeFlag {
    std::mutex mutex;
    WizardMode mode = WizardMode::Interactive;
};

// The function-local static is built on first use, and C++ makes that initialisation thread-safe.
// The mutex then guards the reads and writes of the mode.
ModeFlag& mode_flag() {
    static ModeFlag flag;
    return flag;
}

struct ArgsRecord {
    std::mutex mutex;
    WizardArgs args;
};

ArgsRecord& args_record() {
    static ArgsRecord record;
    return record;
}

}  // namespace

// Adds the usage line and the help hint around the text. The flow uses it too, for the
// non-interactive check it makes after parsing, so both kinds of error have the same layout.
std::string wizard_usage_error(std::string_view text) {
    return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", text, usage_line());
}

std::string_view wizard_mode_name(WizardMode mode) {
    return mode == WizardMode::Interactive ? "Interactive" : "NonInteractive";
}

// Returns the first value stored under the id. For options that cannot repeat it is the only one,
// because the parser rejects a second.
std::optional<std::string> ParsedOptions::get(std::string_view id) const {
    for (const auto& [k, v] : values) {
        if (k == id) {
            return v;
        }
    }
    return std::nullopt;
}

// Values come back in command-line order, and the result is empty when the option was not given.
std::vector<std::string> ParsedOptions::get_all(std::string_view id) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values) {
        if (k == id) {
            out.push_back(v);
        }
    }
    return out;
}

// The long and short forms differ in the opening description and in the wording of the `--help`
// entry; the option entries and the examples are the same in both.
std::string wizard_help(bool long_form) {
    std::string out = long_form ? long_description() : "Generate configuration files for Keelway CLI Client";
    out += "\n\n";
    out += usage_line();
    out += "\n\nOptions:\n";
    for (const auto& o : OPTIONS) {
        // The four leading spaces take the place of "-x, ", so long names line up whether or not
        // an option has a short one.
        std::string head = o.short_name != 0 ? fmt::format("-{}, --{} <{}>", o.short_name, o.long_name, o.id)
                                             : fmt::format("    --{} <{}>", o.long_name, o.id);
        std::string text = help_of(o);
        if (o.id == "mode") {
            // The mode text already ends in a newline, so the one that starts this addition leaves
            // a blank line before the default.
            text += fmt::format("\n[default: {}]\n[possible values: {}, {}]", MODE_CHOICES[0], MODE_CHOICES[0],
                                MODE_CHOICES[1]);
        }
        append_help_entry(out, head, text);
        out += '\n';
    }
    append_help_entry(out, "-h, --help",
                      long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')");
    out += '\n';
    append_help_entry(out, "-V, --version", "Print version");
    out += '\n';
    out += after_help();
    return out;
}

// Scans the arguments once, checking each option as it is met, then checks the combinations. The
// first problem ends the parse. `--help` and `--version` act when the scan reaches them, so an
// error earlier on the line wins over them. Element 0 is the program name and is skipped.
ParseOutcome parse_wizard_command_line(const std::vector<std::string>& argv) {
    ParsedOptions result;
    // Checks one option and its value, then stores them. A returned ParseEnd means the parse must
    // stop; nullopt means the value was accepted.
    auto take = [&](const OptionSpec& o, std::string value) -> std::optional<ParseEnd> {
        // Covers an attached value with nothing in it, as in `--mode=`, as well as an empty
        // argument following the option.
        if (value.empty()) {
            return usage_error(missing_value(o));
        }
        if (!o.multiple && result.get(o.id).has_value()) {
            return usage_error(fmt::format("the argument '{}' cannot be used multiple times", display(o)));
        }
        if (o.id == "mode" && std::find(MODE_CHOICES.begin(), MODE_CHOICES.end(), value) == MODE_CHOICES.end()) {
            return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}, {}]", value,
                                           display(o), MODE_CHOICES[0], MODE_CHOICES[1]));
        }
        result.values.emplace_back(std::string(o.id), std::move(value));
        return std::nullopt;
    };
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const OptionSpec* o = nullptr;
        std::optional<std::string> attached;
        if (arg.size() > 2 && arg.starts_with("--")) {
            std::string_view body = std::string_view(arg).substr(2);
            // Only the first '=' splits, so `--creds=u:p=1` gives the value "u:p=1". Without one,
            // eq is npos and substr takes the whole body as the name.
            size_t eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            if (name == "help") {
                return ParseEnd{0, wizard_help(true), {}};
            }
            if (name == "version") {
                return ParseEnd{0, fmt::format("{} {}\n", WIZARD_NAME, WIZARD_VERSION), {}};
            }
            o = find_long(name);
            if (o == nullptr) {
                return usage_error(fmt::format("unexpected argument '--{}' found", name));
            }
            if (eq != std::string_view::npos) {
                attached = std::string(body.substr(eq + 1));
            }
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            if (arg[1] == 'h') {
                return ParseEnd{0, wizard_help(false), {}};
            }
            if (arg[1] == 'V') {
                return ParseEnd{0, fmt::format("{} {}\n", WIZARD_NAME, WIZARD_VERSION), {}};
            }
            o = find_short(arg[1]);
            if (o == nullptr) {
                return usage_error(fmt::format("unexpected argument '-{}' found", arg.substr(1, 1)));
            }
            // Both `-mVALUE` and `-m=VALUE` are accepted: for the second, the value starts at
            // index 3 so that the '=' is left out.
            if (arg.size() > 2) {
                attached = arg.substr(arg[2] == '=' ? 3 : 2);
            }
        } else {
            // Reached by positional arguments, an empty argument, a lone "-" and a bare "--", none
            // of which this parser gives a meaning.
            return usage_error(fmt::format("unexpected argument '{}' found", arg));
        }
        std::string value;
        if (attached.has_value()) {
            // An attached value may start with '-'. A separate one may not, unless it is just "-",
            // so `--settings --mode` reports a missing value for settings instead of swallowing
            // the next option.
            value = std::move(*attached);
        } else if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
            // The increment consumes the value, so the loop does not read it again as an option.
            value = argv[++i];
        } else {
            return usage_error(missing_value(*o));
        }
        if (auto end = take(*o, std::move(value))) {
            return std::move(*end);
        }
    }

    // Three variants that cannot be mixed: the manual options, an endpoint config file and
    // a deep link.
    const OptionSpec* first_manual = nullptr;
    // Remembers the first manual option in command-line order, to be named in a conflict message
    // and to mark that the manual variant is in use.
    for (const auto& [id, v] : result.values) {
        if (spec_of(id).manual && first_manual == nullptr) {
            first_manual = &spec_of(id);
        }
    }
    // endpoint_config is tried first and looks for deeplink itself, so a command line with both is
    // reported once, from that side. `-c u:p -e f` gives "the argument '--endpoint_config
    // <endpoint_config>' cannot be used with '--creds <creds>'".
    for (std::string_view variant : {"endpoint_config", "deeplink"}) {
        if (!result.get(variant).has_value()) {
            continue;
        }
        const OptionSpec* other = nullptr;
        if (variant == "endpoint_config" && result.get("deeplink").has_value()) {
            other = &spec_of("deeplink");
        } else if (first_manual != nullptr) {
            other = first_manual;
        }
        if (other != nullptr) {
            return usage_error(
                fmt::format("the argument '{}' cannot be used with '{}'", display(spec_of(variant)), display(*other)));
        }
    }
    std::vector<std::string> missing;
    // Any manual option, even `--cert` alone, makes host, creds and address required. Missing ones
    // are collected and reported together: `-m non-interactive -n vpn.example.com` lists creds,
    // address and settings.
    if (first_manual != nullptr) {
        for (std::string_view id : {"host", "creds", "address"}) {
            if (!result.get(id).has_value()) {
                missing.push_back(display(spec_of(id)));
            }
        }
    }
    // An absent mode is nullopt and does not equal the literal, so settings is required only when
    // non-interactive mode was asked for explicitly.
    if (result.get("mode") == std::optional<std::string>("non-interactive") && !result.get("settings").has_value()) {
        missing.push_back(display(spec_of("settings")));
    }
    if (!missing.empty()) {
        std::string text = "the following required arguments were not provided:";
        for (const auto& m : missing) {
            text += "\n  " + m;
        }
        return usage_error(text);
    }
    return result;
}

WizardArgs read_wizard_args(const ParsedOptions& result) {
    WizardArgs a;
    // The field is assigned only when at least one address was given; otherwise it keeps the value
    // WizardArgs starts with.
    if (auto all = result.get_all("address"); !all.empty()) {
        a.addresses = std::move(all);
    }
    a.hostname = result.get("host");
    a.custom_sni = result.get("custom_sni");
    if (auto creds = result.get("creds")) {
        // Splits at the first colon, so a password may contain more of them: "myuser:a:b" becomes
        // "myuser" and "a:b". Without a colon, credentials stay as they were in the fresh record.
        size_t colon = creds->find(':');
        if (colon != std::string::npos) {
            a.credentials = Credentials{creds->substr(0, colon), creds->substr(colon + 1)};
        }
    }
    a.cert = result.get("cert");
    a.endpoint_config = result.get("endpoint_config");
    a.settings = result.get("settings");
    a.deeplink = result.get("deeplink");
    return a;
}

bool is_interactive_mode() {
    return wizard_mode() == WizardMode::Interactive;
}

WizardMode wizard_mode() {
    std::lock_guard lock(mode_flag().mutex);
    return mode_flag().mode;
}

void set_wizard_mode(WizardMode mode) {
    std::lock_guard lock(mode_flag().mutex);
    mode_flag().mode = mode;
}

// The guard is given the held lock together with the record. Used as a temporary, as in
// `*lock_wizard_args() = ...`, it lasts until the end of the statement; a named guard lasts for
// its scope. The mutex is not recursive, so a thread must not call this again while it still holds
// a guard.
WizardArgsGuard lock_wizard_args() {
    ArgsRecord& r = args_record();
    return WizardArgsGuard(std::unique_lock(r.mutex), r.args);
}

// Returns the parsed options when the run should go on, or an exit status when it is already over:
// 0 after help or version, 2 after a usage error.
std::variant<ParsedOptions, int32_t> start_wizard_run(std::string_view program, std::vector<std::string> args) {
    // Clears what an earlier run in the same process left behind, before parsing, so that a run
    // that ends in the parser does not leave the old mode and arguments in place.
    set_wizard_mode(WizardMode::Interactive);
    *lock_wizard_args() = WizardArgs{};
    // The parser starts at index 1, so the program name has to occupy index 0 or the first real
    // argument would be skipped.
    args.insert(args.begin(), std::string(program));
    ParseOutcome outcome = parse_wizard_command_line(args);
    if (auto* end = std::get_if<ParseEnd>(&outcome)) {
        std::fwrite(end->out.data(), 1, end->out.size(), stdout);
        std::fflush(stdout);
        std::fwrite(end->err.data(), 1, end->err.size(), stderr);
        std::fflush(stderr);
        return end->status;
    }
    auto& parsed = std::get<ParsedOptions>(outcome);
    // The mode must be set before run_wizard_flow starts, since the flow reads it from the shared
    // flag and not from the parsed options.
    set_wizard_mode(parsed.get("mode").value_or("interactive") == "non-interactive" ? WizardMode::NonInteractive
                                                                                    : WizardMode::Interactive);
    return std::move(parsed);
}

int32_t wizard_main(std::string_view program, std::vector<std::string> args) {
    auto started = start_wizard_run(program, std::move(args));
    if (const auto* status = std::get_if<int32_t>(&started)) {
        return *status;
    }
    // A WizardFailure thrown anywhere in the flow becomes one line on standard error and status 1.
    // Standard output is flushed first, so text already printed comes before the message.
    try {
        return run_wizard_flow(std::get<ParsedOptions>(started));
    } catch (const WizardFailure& failure) {
        std::fflush(stdout);
        // Every outside text in a message is already escaped where it was put in; this
        // pass keeps any control byte that slipped through off the terminal.
        const std::string line = terminal_safe(failure.message(), true) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
}

// Arguments are separated by NUL bytes. "a\0b" and "a\0b\0" both give two arguments, since a final
// NUL adds no empty one, while "a\0\0b" gives an empty argument in the middle. Empty text gives
// none.
std::vector<std::string> split_arguments(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nul = text.find('\0', start);
        if (nul == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            break;
        }
        out.emplace_back(text.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

int32_t split_wizard_arguments(std::string_view text) {
    return wizard_main(PROGRAM_NAME, split_arguments(text));
}

// Entry point for arguments passed as a byte buffer of `length` bytes; no terminator is needed.
// Input it rejects returns 2, the same status as a usage error.
int32_t run_setup_wizard(const uint8_t* data, size_t length) {
    // Tested before the pointer, so a null pointer with length 0 is accepted and means no
    // arguments, which starts the wizard in interactive mode.
    if (length == 0) {
        return split_wizard_arguments({});
    }
    if (data == nullptr) {
        std::fputs("Invalid setup wizard arguments.\n", stderr);
        return 2;
    }
    std::string_view text(reinterpret_cast<const char*>(data), length);
    // The whole buffer is checked before it is split. NUL is itself valid UTF-8, so the separators
    // do not get in the way.
    if (find_utf8_fault(text).has_value()) {
        std::fputs("Setup wizard arguments must be valid UTF-8.\n", stderr);
        return 2;
    }
    return split_wizard_arguments(text);
}

}  // namespace hc::wizard
