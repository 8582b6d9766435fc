/*
 * Turns the command line into one action and an exit status. The session token is lifted out of
 * the environment first, then the flags are parsed; a listing or origin request prints to standard
 * output and ends there, and otherwise the options are copied into a RunArgs that is handed to
 * run(). Status 0 means success or help, 1 a failed action and 2 a bad command line.
 */
#include <cstdlib>
#include <iostream>

#include "advanced.h"
#include "catalog.h"
#include "options.h"
#include "protected.h"
#include "run.h"

namespace vc {

int clientMain(int argc, char** argv) {
    // The session token is taken out of the environment before any thread
    // exists (unsetenv racing getenv is undefined), so no engine inherits it.
    std::optional<std::string> tunSession;
    // The value is copied at once because unsetenv may invalidate the pointer getenv returned. An
    // unset variable stays nullopt, while one set to nothing gives an empty string.
    if (const char* v = std::getenv("VARDA_TUN_SESSION")) tunSession = std::string(v);
    ::unsetenv("VARDA_TUN_SESSION");

    const std::string program = argc > 0 && argv[0] ? argv[0] : "varda-client";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    Options o;
    std::string flagError;
    switch (parseOptions(args, o, flagError)) {
        case ParseOutcome::Help:
            std::cerr << usageText(program);
            return 0;
        case ParseOutcome::Error:
            std::cerr << flagError << "\n" << usageText(program);
            return 2;
        case ParseOutcome::Ok:
            break;
    }

    if (!o.originInterface.empty()) {
        return printOrigin(o.originInterface, std::cout).empty() ? 0 : 1;
    }
    if (o.listProfiles) {
        if (!printCatalog(o.config, std::cout).empty()) {
            std::cerr << "Client: profile catalog unavailable\n";
            return 1;
        }
        return 0;
    }
    if (o.listServers) {
        if (auto err = printProtectedServers(o.config, std::cout); !err.empty()) {
            std::cerr << "Client: " << err << "\n";
            return 1;
        }
        return 0;
    }

    RunArgs ra;
    // Checked only after the listing modes, so bad advanced settings do not stop a listing.
    if (!parseAdvanced(o.advanced, ra.advanced).empty()) {
        std::cerr << "Invalid advanced settings\n";
        return 1;
    }
    ra.listen = o.listen;
    if (ra.advanced.Socks != 0) ra.listen = "127.0.0.1:" + std::to_string(ra.advanced.Socks);
    ra.config = o.config;
    ra.engines = o.engines;
    ra.dns = o.dns;
    ra.status = o.status;
    ra.underlay = o.underlay;
    ra.androidPolicy = o.androidPolicy;
    ra.profile = o.profile;
    ra.server = o.server;
    ra.order = o.order;
    ra.disabledServers = o.disabledServers;
    ra.vpnOnly = o.vpnOnly;
    ra.macApps = o.macApps;
    ra.macTun = o.macTun;
    ra.chromeYandex = o.chromeYandex;
    ra.tunSession = std::move(tunSession);
    if (auto err = run(ra, defaultServices()); !err.empty()) {
        std::cerr << "Client: " << err << "\n";
        return 1;
    }
    return 0;
}

}  // namespace vc
