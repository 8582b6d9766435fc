// Local DNS servers for the DNS library's tests: unbound and dnsmasq started on a free
// loopback port (UDP and TCP) with their own configuration and records (never the
// packaged services), and a blocking client to check them from outside the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keelway/common/socket_address.h"
#include "keelway/common/types.h"
#include "tests/support/test_support.h"

namespace hc::dns::test {

// One A record: name (without trailing dot) and IPv4 address.
struct ARecord {
    std::string name;
    std::string address;
};

class DnsServer {
public:
    virtual ~DnsServer() = default;
    uint16_t port() const { return port_; }
    SocketAddress address() const { return SocketAddress{"127.0.0.1", port_}; }
    // False when the server did not come up (its standard error says why).
    bool ready() const { return ready_; }
    std::string log() const;

protected:
    void start(const std::vector<std::string>& argv, const std::string& probe_name);

    uint16_t port_ = 0;
    bool ready_ = false;
    std::unique_ptr<testsupport::TempDir> dir_;
    std::unique_ptr<testsupport::Child> child_;
};

class Dnsmasq : public DnsServer {
public:
    explicit Dnsmasq(const std::vector<ARecord>& records);
};

// DNS over TLS of a test unbound: the server's key and certificate chain (PEM files).
struct UnboundTls {
    std::filesystem::path key;
    std::filesystem::path pem;
};

class Unbound : public DnsServer {
public:
    // With `tls`, unbound also serves DNS over TLS on tls_port() and issues session tickets.
    explicit Unbound(const std::vector<ARecord>& records, const std::optional<UnboundTls>& tls = std::nullopt);
    uint16_t tls_port() const { return tls_port_; }
    SocketAddress tls_address() const { return SocketAddress{"127.0.0.1", tls_port_}; }

private:
    uint16_t tls_port_ = 0;
};

// A port on 127.0.0.1 free for both UDP and TCP, claimed in the test-support registry.
uint16_t free_dns_port();

// The wire form of an A query for `name` with message id `id` (recursion desired).
Uint8Vector make_a_query(const std::string& name, uint16_t id);
// The message id of a DNS message (0 when shorter than 2 bytes).
uint16_t message_id(const Uint8Vector& wire);
// The addresses of the A records in a reply's answer section (empty when it does not parse).
std::vector<std::string> a_records(const Uint8Vector& wire);
// A blocking query over UDP to 127.0.0.1:port; nothing on timeout.
std::optional<Uint8Vector> blocking_udp_query(uint16_t port, const Uint8Vector& query, Millis timeout);

}  // namespace hc::dns::test
