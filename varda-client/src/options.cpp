/*
 * Turns the command line into an Options value and prints the matching usage text, both driven by
 * one table. Each table row ties a flag name to a member of Options through a member pointer, so a
 * new flag needs a row and a field but no new parsing code. The parser walks the words once, looks
 * each name up and writes the value through that pointer. The usage text reads its defaults
 * through the same pointers from a fresh Options, so they follow the initialisers in the struct.
 */
#include "options.h"

#include <algorithm>
#include <string_view>

namespace vc {
namespace {

// A row must set exactly one of the two member pointers: the parser checks `flag` first and
// otherwise writes through `text` without testing it.
struct FlagDef {
    const char* name;
    const char* help;
    std::string Options::*text = nullptr;  // string flags
    bool Options::*flag = nullptr;         // bool flags
};

// In order of definition.
const FlagDef kFlags[] = {
    {"config", "private profile manifest", &Options::config},
    {"engines", "trusted binaries directory", &Options::engines},
    {"listen", "local SOCKS listener", &Options::listen},
    {"dns", "system DNS IP for direct lookups", &Options::dns},
    {"status", "optional status file", &Options::status},
    {"underlay", "optional Mac interface for direct traffic and Kovex", &Options::underlay},
    {"vpn-only", "send every captured destination through the active VPN", nullptr, &Options::vpnOnly},
    {"mac-tun", "enable private packet bridge listener", nullptr, &Options::macTun},
    {"mac-apps", "serve the local VPN-only HTTP proxy for macOS applications", nullptr, &Options::macApps},
    {"chrome-yandex", "route Chrome Yandex requests through the configured Chisinau profile while using Vilnius",
     nullptr, &Options::chromeYandex},
    {"android-policy", "private Android flow policy file", &Options::androidPolicy},
    {"list-servers", "list compatible servers in the profile manifest", nullptr, &Options::listServers},
    {"profile", "optional fixed upstream profile ID", &Options::profile},
    {"server", "restrict automatic routes to an endpoint", &Options::server},
    {"disabled-servers", "server groups excluded from engines, probes and routing", &Options::disabledServers},
    {"order", "preferred profile order within the endpoint", &Options::order},
    {"list-profiles", "show safe metadata for installed profiles", nullptr, &Options::listProfiles},
    {"origin-interface", "look up the physical network origin on macOS", &Options::originInterface},
    {"advanced", "client connection preferences", &Options::advanced},
};

const FlagDef* findFlag(std::string_view name) {
    for (const auto& f : kFlags)
        if (name == f.name) return &f;
    return nullptr;
}

// Leaves `out` untouched when the text is none of the accepted spellings; mixed case such as
// "tRUE" is refused.
bool parseBool(std::string_view v, bool& out) {
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
        out = true;
        return true;
    }
    if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
        out = false;
        return true;
    }
    return false;
}

// Quotes a default value the way the usage shows it.
std::string quoted(std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
        // Quotes and backslashes get a backslash in front, so a"b is shown as "a\"b".
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // A lone "-" counts as a non-flag word too. Whatever follows the stopping word is ignored,
        // and the outcome is still Ok.
        if (a.size() < 2 || a[0] != '-') return ParseOutcome::Ok;  // first non-flag word ends parsing
        size_t dashes = 1;
        if (a[1] == '-') {
            dashes = 2;
            if (a.size() == 2) return ParseOutcome::Ok;  // "--" ends the flags
        }
        std::string_view name = a.substr(dashes);
        // Refuses forms such as "---dns" and "-=x", which have no usable name after the dashes.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            error = "bad flag syntax: " + std::string(a);
            return ParseOutcome::Error;
        }
        bool hasValue = false;
        std::string_view value;
        // Splits at the first '=', so "-order=a=b" gives the value "a=b". "-dns=" has an empty
        // value, which still counts as given, so the next word is not consumed.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            hasValue = true;
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const FlagDef* f = findFlag(name);
        if (!f) {
            // Reached when the table has no such name, so a row called "h" or "help" would take
            // precedence over the built-in help.
            if (name == "h" || name == "help") return ParseOutcome::Help;
            error = "flag provided but not defined: -" + std::string(name);
            return ParseOutcome::Error;
        }
        if (f->flag) {
            // A bool flag never takes the next word as its value: "-vpn-only false" sets it to
            // true, and "false" then ends the parsing. Turning it off needs "-vpn-only=false".
            bool b = true;
            if (hasValue && !parseBool(value, b)) {
                error = "invalid boolean value " + quoted(value) + " for -" + std::string(name) + ": parse error";
                return ParseOutcome::Error;
            }
            // Values are stored as they are met, so flags before a faulty one stay applied in
            // `out` when Error is returned; a repeated flag keeps its last value.
            out.*(f->flag) = b;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                error = "flag needs an argument: -" + std::string(name);
                return ParseOutcome::Error;
            }
            // Takes the next word whatever it looks like, so "-dns -status" stores "-status" as
            // the DNS value. The increment keeps the loop from reading that word again as a flag.
            value = args[++i];
        }
        out.*(f->text) = std::string(value);
    }
    return ParseOutcome::Ok;
}

std::string usageText(const std::string& program) {
    std::vector<const FlagDef*> sorted;
    for (const auto& f : kFlags) sorted.push_back(&f);
    // One side must be a string_view: comparing two const char* would order the rows by address
    // instead of by name.
    std::sort(sorted.begin(), sorted.end(),
              [](const FlagDef* a, const FlagDef* b) { return std::string_view(a->name) < b->name; });
    Options defaults;
    std::string u = "Usage of " + program + ":\n";
    for (const FlagDef* f : sorted) {
        std::string line = "  -" + std::string(f->name);
        if (f->text) line += " string";
        line += "\n    \t";
        line += f->help;
        if (f->text && !(defaults.*(f->text)).empty()) line += " (default " + quoted(defaults.*(f->text)) + ")";
        if (f->flag && defaults.*(f->flag)) line += " (default true)";
        u += line + "\n";
    }
    return u;
}

}  // namespace vc
