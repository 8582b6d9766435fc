/*
 * Declares the client's command-line options and lays some of them over a configuration already
 * built from the file. Options with a default can be read even when the user left them out, so
 * apply_cmd_args asks count() whether an option was really given. That way a default does not
 * displace a value from the file.
 */
#include "keelway/client/cmd_args.h"

#include <string>

namespace hc {

namespace {
const Logger g_log{"KeelwayCliUtils"};
}  // namespace

cxxopts::Options make_client_options() {
    cxxopts::Options options("keelway_client", "Keelway console client");
    // clang-format off
    options.add_options()
        ("v,version", "Print version")
        ("s", "Skip verify certificate", cxxopts::value<bool>()->default_value("false"))
        ("c,config", "Config file name.", cxxopts::value<std::string>()->default_value("keelway_client.toml"))
        ("l,loglevel", "Logging level. Possible values: error, warn, info, debug, trace.",
         cxxopts::value<std::string>()->default_value("info"))
        ("n,name", "Human-readable server display name for the deep-link. Overrides the configuration value.",
         cxxopts::value<std::string>()->default_value(""))
        ("export-deeplink", "Print the configured endpoint as a kw:// deep-link and exit",
         cxxopts::value<bool>()->default_value("false"))
        ("setup-wizard", "Run the setup wizard (must be the first argument)",
         cxxopts::value<bool>()->default_value("false"))
        ("h,help", "Print usage");
    // clang-format on
    return options;
}

// Changes config in place and returns false on an unknown level name. By then -s may already have
// been applied, so the caller must drop the configuration on false, as run_client does.
bool apply_cmd_args(KeelwayConfig& config, const cxxopts::ParseResult& args) {
    // Without the count() test, the default "false" would undo skip_verification = true from the
    // file.
    if (args.count("s") != 0) {
        bool skip = args["s"].as<bool>();
        if (skip != config.endpoint.skip_verification) {
            infolog(g_log, "Skip verification value was overwritten: old={}, new={}", config.endpoint.skip_verification,
                    skip);
        }
        config.endpoint.skip_verification = skip;
    }
    if (args.count("loglevel") != 0) {
        const auto& text = args["loglevel"].as<std::string>();
        std::optional<LogLevel> level = find_log_level(text);
        if (!level.has_value()) {
            errlog(g_log, "Unexpected log level: {}", text);
            return false;
        }
        if (*level != config.loglevel) {
            infolog(g_log, "Log Level value was overwritten: old={}, new={}", enum_name(config.loglevel),
                    enum_name(*level));
            config.loglevel = *level;
        }
    }
    return true;
}

}  // namespace hc
