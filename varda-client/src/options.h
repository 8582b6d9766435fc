// The command line of varda-client.
#pragma once

#include <string>
#include <vector>

namespace vc {

struct Options {
    std::string config = "profiles.json";
    std::string engines = "engines";
    std::string listen = "127.0.0.1:17680";
    std::string dns;
    std::string status;
    std::string underlay;
    bool vpnOnly = false;
    bool macTun = false;
    bool macApps = false;
    bool chromeYandex = false;
    std::string androidPolicy;
    bool listServers = false;
    std::string profile;
    std::string server;
    std::string disabledServers;
    std::string order;
    bool listProfiles = false;
    std::string originInterface;
    std::string advanced = "{}";
};

enum class ParseOutcome { Ok, Help, Error };

// Parses flags (one or two dashes; "-f v" or "-f=v"; bools bare or "-b=false")
// up to the first word that is not a flag. On Error, `error` holds the flag
// error line.
ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

// The usage text: every flag with its help text and default, in name order.
std::string usageText(const std::string& program);

}  // namespace vc
