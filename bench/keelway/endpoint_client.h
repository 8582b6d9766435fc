// The client record the endpoint upstream benchmarks open their sessions from.
#pragma once

#include <sys/socket.h>

#include <cstring>
#include <string>

#include "keelway/net/vpn_client.h"
#include "keelway/vpn/vpn_records.h"

namespace keelway_bench {

// Aims the client record at the endpoint named `host` at `address`, with its credentials.
// Every certificate passes: the benchmarks measure transport, not the certificate check.
inline void aim_at_endpoint(hc::VpnClient& vpn, const std::string& host, const hc::SocketAddress& address,
                            const std::string& username, const std::string& password) {
    hc::VpnEndpoint e{};
    e.name = host.c_str();
    std::memcpy(&e.address, address.c_sockaddr(), address.c_socklen());
    hc::vpn_endpoint_clone(vpn.upstream_config.endpoint.get(), &e);
    vpn.upstream_config.username = username;
    vpn.upstream_config.password = password;
    vpn.cert_verify_handler = {[](const char*, const sockaddr*, hc::VpnCertVerifyRequest&, void*) { return 1; },
                               nullptr};
}

}  // namespace keelway_bench
