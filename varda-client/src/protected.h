// Protected engine configurations: engines whose local SOCKS5 inbound demands
// the user "varda" and a secret, staged into a temporary directory.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <common/json.h>

#include "router.h"

namespace vc {

// The result of usableXray: the canonical server host and the rendered
// fixedOutbound view (compact JSON in the view's member order).
struct XrayProtection {
    bool ok = false;
    std::string host;
    std::string view;
};
XrayProtection usableXray(const std::string& storeDir, const profile& p);

// Protected NaiveProxy and mieru documents (compact, members sorted).
struct NativeProtection {
    bool ok = false;
    std::string document;
    std::string host;
};
NativeProtection protectedNaive(const std::string& storeDir, const profile& p, int64_t port, const std::string& secret);
NativeProtection protectedMieru(const std::string& storeDir, const profile& p, int64_t port, const std::string& secret);

// The fixed error of a staging that protected nothing.
inline constexpr const char* kNoProtectedRoutes = "no compatible authenticated VPN routes";

struct Staging {
    std::vector<profile> profiles;             // staged, in input order
    std::map<std::string, std::string> hosts;  // staged id -> server host
    std::string dir;                           // the staging directory
};

// Writes the protected documents into a new "protected-engines-*" directory
// beside the store directory. Returns "" or the error; on an error no
// staging directory is left behind.
std::string stageProtectedRoutes(const std::string& storeDir, const std::vector<profile>& profiles,
                                 const std::string& secret, bool includeNative, Staging& out);
std::string prepareProtectedProfiles(const std::string& storeDir, const std::vector<profile>& profiles,
                                     const std::string& secret, Staging& out);

// Removes a staging directory with everything in it (errors ignored).
void removeStaging(const std::string& dir);

// -list-servers: the sorted, distinct hosts of the protectable Xray profiles.
std::string printProtectedServers(const std::string& manifestPath, std::ostream& out);

// The Xray protected form for one profile.
std::string protectedXrayDocument(const XrayProtection& x, int64_t port, const std::string& secret);

// A public server address: a global unicast address that is not private.
bool publicServerAddress(const std::string& text, std::string& canonical);

}  // namespace vc
