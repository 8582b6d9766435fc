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

// One A record: name (without trailing dot) and IPv4 address (an IPv6 address makes an
// AAAA record).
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
    // Sends a signal to the server process.
    void signal(int sig);

protected:
    void start(const std::vector<std::string>& argv, const std::string& probe_name);

    uint16_t port_ = 0;
    bool ready_ = false;
    std::unique_ptr<testsupport::TempDir> dir_;
    std::unique_ptr<testsupport::Child> child_;
};

// More dnsmasq options ("--cname=...", "--local=/test/").
struct DnsmasqArgs {
    std::vector<std::string> args;
};

class Dnsmasq : public DnsServer {
public:
    explicit Dnsmasq(const std::vector<ARecord>& records) : Dnsmasq(records, DnsmasqArgs{}) {}
    Dnsmasq(const std::vector<ARecord>& records, const DnsmasqArgs& extra);
};

// One TXT record set: owner name (without trailing dot) and its strings.
struct TxtRecord {
    std::string name;
    std::vector<std::string> texts;
};

// nsd, authoritative for "test." with these records (a TXT set larger than a UDP reply
// may carry comes back truncated over UDP).
class Nsd : public DnsServer {
public:
    Nsd(const std::vector<ARecord>& records, const std::vector<TxtRecord>& txt = {});
    // Authoritative for `zone` only, from its zone file text (with $ORIGIN).
    Nsd(const std::string& zone, const std::string& zone_text);
};

// DNS over TLS of a test unbound: the server's key and certificate chain (PEM files).
struct UnboundTls {
    std::filesystem::path key;
    std::filesystem::path pem;
    // The DNS-over-TLS port; 0 picks a free one (a restarted server keeps its port).
    uint16_t port = 0;
};

// More configuration of a test unbound: its module list, further "server:" lines (for
// example "local-data: ..." of any type) and sections after "server:" (forward zones).
struct UnboundExtra {
    std::string module_config = "iterator";
    std::vector<std::string> server_lines;
    std::string sections;
};

class Unbound : public DnsServer {
public:
    // With `tls`, unbound also serves DNS over TLS on tls_port() and issues session tickets.
    explicit Unbound(const std::vector<ARecord>& records, const std::optional<UnboundTls>& tls = std::nullopt,
                     const UnboundExtra& extra = {});
    uint16_t tls_port() const { return tls_port_; }
    SocketAddress tls_address() const { return SocketAddress{"127.0.0.1", tls_port_}; }

private:
    uint16_t tls_port_ = 0;
};

// One DNSCrypt certificate that dnsdist makes with its own generation function.
struct DnsCryptCertSpec {
    uint32_t serial = 1;
    int es_version = 2;    // 1: XSalsa20-Poly1305, 2: XChaCha20-Poly1305
    int64_t ts_start = 0;  // seconds since the Unix epoch
    int64_t ts_end = 0;
};

struct DnsdistOptions {
    std::vector<ARecord> records;  // served by its backend
    std::vector<TxtRecord> txt;
    // The backend: an unbound when set or with TXT sets, otherwise a dnsmasq. dnsdist
    // keeps its TCP connections to the backend open, and a dnsmasq in the foreground
    // stops answering over such a connection after its first answer: queries that
    // dnsdist takes over TCP want an unbound.
    bool unbound_backend = false;
    std::string provider_name = "2.dnscrypt-cert.example";
    std::vector<DnsCryptCertSpec> certs;
    // UDP queries for this name are answered with the TC flag (empty: none).
    std::string tc_name;
    // Threads serving the DNSCrypt port (one bind each, sharing the port): dnsdist
    // works out the shared key of every DNSCrypt query anew, so one thread caps its rate.
    int dnscrypt_listeners = 1;
};

// dnsdist serving DNSCrypt on dnscrypt_port() and plain DNS on port(), both on UDP and
// TCP, in front of a dnsmasq or unbound backend; provider keys and certificates are made
// at start.
class Dnsdist : public DnsServer {
public:
    explicit Dnsdist(const DnsdistOptions& options);
    uint16_t dnscrypt_port() const { return dnscrypt_port_; }
    // The provider's Ed25519 public key (32 bytes).
    const Uint8Vector& provider_key() const { return provider_key_; }
    // The certificate files in the order of the options.
    std::vector<std::filesystem::path> cert_files() const;

private:
    std::unique_ptr<DnsServer> backend_;
    uint16_t dnscrypt_port_ = 0;
    Uint8Vector provider_key_;
    size_t cert_count_ = 0;
};

// The dnspython server of the test support (dnspython_server.py) in one of its modes, on
// a free port (UDP and TCP) of 127.0.0.1 or of the given IPv4 address; it logs every
// query it receives.
class PythonDns {
public:
    explicit PythonDns(const std::string& mode, std::string host = "127.0.0.1");
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string address() const { return host_ + ":" + std::to_string(port_); }
    // The logged queries of `kind` ('U' for UDP, 'T' for TCP): their wire ids.
    std::vector<uint16_t> ids(char kind) const { return field(kind, 1); }
    // Their source ports.
    std::vector<uint16_t> ports(char kind) const { return field(kind, 3); }

private:
    // The numeric field at `index` of each line of `kind`: "<kind> <id> <name> <port>".
    std::vector<uint16_t> field(char kind, size_t index) const;

    std::string host_;
    uint16_t port_;
    bool ready_ = false;
    std::unique_ptr<testsupport::Child> child_;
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
