// Server hosts of profiles, the catalog listing, the server filters and the
// origin look-up.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "router.h"

namespace vc {

// Normalised host (lower case, no trailing dot, canonical address text), or
// "" when the text is not a usable host.
std::string catalogHost(std::string_view host);

// The server host of a profile read from its stored engine configuration, or "".
std::string profileHost(const std::string& storeDir, const profile& p);

// "vilnius", "sofia", "zurich", "chisinau" or "".
std::string profileLocation(const std::string& host);

// The profiles whose server group ("host:"+host, else "profile:"+id) is not
// listed; hidden profiles are also dropped by their "profile:" group.
std::vector<profile> enabledProfiles(const std::string& storeDir, const std::vector<profile>& profiles,
                                     const std::vector<std::string>& groups);

// -list-profiles: prints the catalog; returns "" or the manifest's read or decoding error.
std::string printCatalog(const std::string& manifestPath, std::ostream& out);

// -origin-interface: prints {"country":..,"lat":..,"lon":..} or null; returns "" or the error.
std::string printOrigin(const std::string& interfaceName, std::ostream& out);

// The origin answer line (the object with a line end, or "null" and a line
// end) from the body of the look-up service, or the error.
std::string originAnswer(std::string_view body, std::string& answer);

// The directory part of a path text ("." when there is none).
std::string dirOf(const std::string& path);

// Text matchers of stored configurations, exposed for tests.
// First value of an `Endpoint` key (any case) at a line start, up to white space, "#" or ";".
bool matchKovexEndpoint(std::string_view text, std::string& captured);
// First quoted string of an `addresses` array at a line start.
bool matchKeelwayAddress(std::string_view text, std::string& captured);

}  // namespace vc
