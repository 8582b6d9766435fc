// How the configured endpoint addresses become the engine's endpoint and relay records:
// the names of each address, the relay marker, and one record per resolved address.
// Pure functions of the configuration and the resolver's answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelway/client/config.h"
#include "keelway/common/socket_address.h"
#include "keelway/vpn/vpn_records.h"

namespace hc {

// One configured address with the names its endpoints get.
struct EndpointEntry {
    std::string name;       // the TLS server name
    std::string remote_id;  // the certificate name; empty: the server name
    std::string address;    // without the relay marker
    bool relay = false;     // the address began with "|"
};

// The entries in configuration order; nothing when an address has both a custom_sni and
// a hostname in the "name|id" form.
std::optional<std::vector<EndpointEntry>> endpoint_entries(const EndpointSettings& endpoint);

// The engine's records of one location and the bytes they point to. Move-only; the
// authentication keys are wiped before their memory is freed.
class LocationRecords {
public:
    LocationRecords() = default;
    LocationRecords(LocationRecords&&) = default;
    LocationRecords& operator=(LocationRecords&&) = default;
    LocationRecords(const LocationRecords&) = delete;
    LocationRecords& operator=(const LocationRecords&) = delete;
    ~LocationRecords();

    std::vector<VpnEndpoint> endpoints;
    std::vector<VpnRelay> relays;
    // Entries that resolved to nothing, in order ("relay" or "endpoint", address).
    std::vector<std::pair<std::string, std::string>> unresolved;

    // Storage of the texts and blobs the records point to (stable addresses).
    const char* keep(std::string text);
    VpnBytes keep(std::vector<uint8_t> bytes, bool secret = false);

private:
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> blobs_;
    std::vector<std::vector<uint8_t>*> secrets_;
};

// `resolved` holds one list per entry, in the same order. A relay takes its first
// address only; an endpoint address gives one record per resolved address.
LocationRecords build_location_records(const EndpointSettings& endpoint, const std::vector<EndpointEntry>& entries,
                                       const std::vector<std::vector<SocketAddress>>& resolved);

}  // namespace hc
