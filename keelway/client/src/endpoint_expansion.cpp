/*
 * Expands the configured endpoint into the flat C records of the VPN core. endpoint_entries first
 * splits the pipe forms of each address; build_location_records then pairs the entries with their
 * resolved addresses by position. The records hold bare pointers into storage owned by
 * LocationRecords, so that object must outlive every use of them.
 */
#include "keelway/client/endpoint_expansion.h"

#include <algorithm>
#include <cstring>

#include <openssl/mem.h>

#include "keelway/common/text_utils.h"

namespace hc {

std::optional<std::vector<EndpointEntry>> endpoint_entries(const EndpointSettings& endpoint) {
    std::vector<EndpointEntry> entries;
    entries.reserve(endpoint.addresses.size());
    for (const EndpointAddress& a : endpoint.addresses) {
        size_t pipe = a.hostname.find('|');
        // custom_sni and a pipe both set the name to present, so having both is ambiguous and
        // rejects the whole list. Otherwise "front|real" gives name "front" and remote_id "real".
        if (!a.custom_sni.empty() && pipe != std::string::npos) {
            return std::nullopt;
        }
        EndpointEntry e;
        if (!a.custom_sni.empty()) {
            e.name = a.custom_sni;
            e.remote_id = a.hostname;
        } else if (pipe != std::string::npos) {
            e.name = a.hostname.substr(0, pipe);
            e.remote_id = a.hostname.substr(pipe + 1);
        } else {
            e.name = a.hostname;
        }
        // A leading pipe marks a relay: "|host:443" becomes a relay with address "host:443".
        if (!a.address.empty() && a.address.front() == '|') {
            e.relay = true;
            e.address = a.address.substr(1);
        } else {
            e.address = a.address;
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// Wipes the secret blobs while blobs_ still owns them; members are destroyed only after this body.
LocationRecords::~LocationRecords() {
    for (std::vector<uint8_t>* s : secrets_) {
        OPENSSL_cleanse(s->data(), s->size());
    }
}

// Each string has its own heap object, so the returned pointer stays valid when texts_ grows. Held
// directly in the vector, a short string would move with its characters.
const char* LocationRecords::keep(std::string text) {
    texts_.push_back(std::make_unique<std::string>(std::move(text)));
    return texts_.back()->c_str();
}

VpnBytes LocationRecords::keep(std::vector<uint8_t> bytes, bool secret) {
    if (bytes.empty()) {
        return {};
    }
    blobs_.push_back(std::make_unique<std::vector<uint8_t>>(std::move(bytes)));
    std::vector<uint8_t>* b = blobs_.back().get();
    if (secret) {
        secrets_.push_back(b);
    }
    return VpnBytes{b->data(), static_cast<uint32_t>(b->size())};
}

namespace {

// Clearing first leaves no stale bytes behind a shorter address such as IPv4, and the minimum
// keeps the copy inside dst.
void copy_address(VpnSocketAddressStorage& dst, const SocketAddress& src) {
    dst = {};
    std::memcpy(&dst, src.c_sockaddr(), std::min<size_t>(src.c_socklen(), sizeof(dst)));
}

}  // namespace

LocationRecords build_location_records(const EndpointSettings& endpoint, const std::vector<EndpointEntry>& entries,
                                       const std::vector<std::vector<SocketAddress>>& resolved) {
    LocationRecords r;
    // The blobs are the same for every record; each record points to the one copy.
    VpnBytes prefix = r.keep(utils::decode_from_hex(endpoint.client_random_prefix));
    VpnBytes mask = r.keep(utils::decode_from_hex(endpoint.client_random_mask));
    VpnBytes auth_key = r.keep(utils::decode_from_hex(endpoint.client_random_auth_key), true);
    for (size_t i = 0; i < entries.size(); ++i) {
        const EndpointEntry& e = entries[i];
        static const std::vector<SocketAddress> kNone;
        // resolved runs parallel to entries; an entry beyond its end is treated like one with no
        // addresses and is listed in unresolved.
        const std::vector<SocketAddress>& addresses = i < resolved.size() ? resolved[i] : kNone;
        if (addresses.empty()) {
            r.unresolved.emplace_back(e.relay ? "relay" : "endpoint", e.address);
            continue;
        }
        // A relay uses just its first address, while an endpoint gets one record per address:
        // three addresses give three records sharing the same name and remote_id pointers.
        if (e.relay) {
            VpnRelay relay{};
            copy_address(relay.address, addresses.front());
            relay.client_random_prefix = prefix;
            relay.client_random_mask = mask;
            relay.client_random_auth_key = auth_key;
            relay.tls_profile = endpoint.tls_profile;
            r.relays.push_back(relay);
            continue;
        }
        const char* name = r.keep(e.name);
        const char* remote_id = r.keep(e.remote_id);
        for (const SocketAddress& a : addresses) {
            VpnEndpoint ep{};
            copy_address(ep.address, a);
            ep.name = name;
            ep.remote_id = remote_id;
            ep.client_random_prefix = prefix;
            ep.client_random_mask = mask;
            ep.client_random_auth_key = auth_key;
            ep.has_ipv6 = endpoint.has_ipv6;
            ep.tls_profile = endpoint.tls_profile;
            r.endpoints.push_back(ep);
        }
    }
    return r;
}

}  // namespace hc
