// The engine table: which program serves a profile kind, with which
// arguments, environment and standard input, and where the program file lies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advanced.h"
#include "router.h"

namespace vc {

struct EngineCommand {
    bool supported = false;  // the kind is known (external included)
    std::string program;     // program name in the engines directory; "" for external
    std::vector<std::string> args;
};

// The program and arguments for a profile kind (exact, case-sensitive). The
// kind check of start-up calls it with an empty base path.
EngineCommand command(const profile& p, std::string_view basePath);

// The base path of a profile: the absolute, cleaned form of its
// configuration directory joined with its id. nullopt when the absolute path
// cannot be formed.
std::optional<std::string> basePath(const std::filesystem::path& profileDir, const std::string& id);

// The program file: <engines>/<name> when a file exists there, else
// <engines>/lib<name>.so. Looked up anew for every start, so an engine
// installed or replaced during the run is picked up at the next start.
std::filesystem::path programFile(const std::filesystem::path& enginesDir, const std::string& name);

// The variables every engine gets on top of the client's environment
// (these win over inherited values of the same names).
std::vector<std::pair<std::string, std::string>> engineEnvironment(const std::string& basePath);

// The messenger API root URL that the health probes request; the NaiveProxy
// transport group tests its members against it.
std::string messengerProbeUrl();

// A naive document with exactly one QUIC outbound becomes a group that
// prefers whichever of HTTP/2 and HTTP/3 works (run by sing-box). nullopt
// when the document does not qualify or cannot be read.
std::optional<std::string> naiveTransports(const std::filesystem::path& documentPath);
// The same on document bytes.
std::optional<std::string> naiveTransportsOf(std::string_view document);

// Everything needed to start one profile's engine, except the program file,
// which is looked up at every start.
struct EnginePlan {
    std::string basePath;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> input;  // standard input document, or none
};

// Steps 1 to 5 of supervising a profile: base path, command, the NaiveProxy
// transport group, the Xray rewrite, the underlay. nullopt when the profile
// gets no engine for the whole run (unsupported or external kind, no base
// path, a document that cannot be read or rewritten).
std::optional<EnginePlan> planEngine(const profile& p, const std::filesystem::path& profileDir,
                                     const std::string& underlay, const advancedOptions& advanced);

}  // namespace vc
