// The unbound the DNS connection and upstream benchmarks measure against: a.test. over
// UDP, TCP and TLS, its certificate from a test PKI, and a socket factory that trusts
// that PKI's CA.
#pragma once

#include <cstdio>
#include <memory>

#include "keelway/dns/common/event_loop.h"
#include "keelway/dns/net/certificate_verifier.h"
#include "keelway/dns/net/socket_factory.h"
#include "keelway/dns/tests/support/dns_servers.h"
#include "keelway/dns/tests/support/test_pki.h"
#include "tests/support/test_support.h"

namespace keelway_bench {

// Writes the PKI into dir and starts unbound on it; null, with its log printed, when it
// did not start.
inline std::unique_ptr<hc::dns::test::Unbound> start_tls_unbound(const testsupport::TempDir& dir) {
    hc::dns::test::TestPki pki;
    pki.write(dir.path());
    // Room for the connections of both arms: ours stay open (idle) while the peer runs,
    // and unbound's default of 10 per thread would make the peer's wait for a slot.
    auto unbound = std::make_unique<hc::dns::test::Unbound>(
        std::vector<hc::dns::test::ARecord>{{"a.test", "192.0.2.1"}},
        hc::dns::test::UnboundTls{dir.path() / "key.pem", dir.path() / "cert.pem"},
        hc::dns::test::UnboundExtra{.server_lines = {"incoming-num-tcp: 100"}});
    if (!unbound->ready()) {
        std::fprintf(stderr, "unbound did not start:\n%s\n", unbound->log().c_str());
        return nullptr;
    }
    return unbound;
}

// Sockets on loop that trust the CA start_tls_unbound wrote into dir.
inline std::unique_ptr<hc::dns::SocketFactory> pki_socket_factory(hc::dns::EventLoop& loop,
                                                                  const testsupport::TempDir& dir) {
    return std::make_unique<hc::dns::SocketFactory>(hc::dns::SocketFactory::Parameters{
        .loop = loop, .verifier = std::make_unique<hc::dns::DefaultVerifier>(dir.path() / "ca.pem")});
}

}  // namespace keelway_bench
