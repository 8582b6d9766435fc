// Start-up and main loop of the router client.
#pragma once

#include <optional>
#include <string>

#include "advanced.h"
#include "services.h"

namespace vc {

struct RunArgs {
    std::string config;
    std::string engines;
    std::string listen;
    std::string dns;
    std::string status;
    std::string underlay;
    std::string androidPolicy;
    std::string profile;
    std::string server;
    std::string order;
    std::string disabledServers;
    bool vpnOnly = false;
    bool macApps = false;
    bool macTun = false;
    bool chromeYandex = false;
    advancedOptions advanced;
    // VARDA_TUN_SESSION as main found it (it is removed from the environment
    // before any thread exists); nullopt when it was not set.
    std::optional<std::string> tunSession;
};

// Runs until cancelled. Returns "" after an orderly stop, else the error
// text; every clean-up has run when it returns.
std::string run(const RunArgs& args, const Services& services);

// Entry of the program (flags, dispatch); returns the exit status.
int clientMain(int argc, char** argv);

}  // namespace vc
