/*
 * Runs real DNS servers as child processes on loopback ports and provides small wire-level helpers
 * to query them. Each DnsServer constructor picks its port first, because the port goes into the
 * command line or configuration, and then hands the finished arguments to start(). That method
 * launches the process and polls it with make_a_query() and blocking_udp_query() until something
 * answers. A server that never answers does not throw but leaves ready() false, so callers check
 * it before sending queries. Dnsdist additionally owns a Dnsmasq or Unbound as its backend, which
 * has to be up before its own configuration is written. PythonDns stands outside this hierarchy
 * and takes both its readiness and its query log from the child's output.
 */
#include "keelway/dns/tests/support/dns_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "keelway/dns/common/ldns.h"

namespace hc::dns::test {

namespace {

// Tests the port by binding it and closing the socket at once, which leaves it free for the server
// to take. SO_REUSEADDR is not set, so a port with old connections still in TIME_WAIT counts as
// taken too. Failure to create a socket also reads as not bindable.
bool tcp_bindable(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

// DNS servers listen on the same number for UDP and TCP, so a candidate from free_port() is kept
// only if a TCP bind works as well. After 100 rejected candidates it throws instead of looping on.
uint16_t free_dns_port() {
    for (int i = 0; i < 100; ++i) {
        uint16_t port = testsupport::free_port(true);
        if (tcp_bindable(port)) {
            return port;
        }
    }
    throw std::runtime_error("no port free for both UDP and TCP");
}

// Returns an empty vector when the name does not parse or the packet cannot be encoded.
Uint8Vector make_a_query(const std::string& name, uint16_t id) {
    ldns_pkt* pkt = nullptr;
    if (ldns_pkt_query_new_frm_str(&pkt, name.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK) {
        return {};
    }
    // Takes ownership before the next step that can fail, so the early return below also frees the
    // packet.
    ldns_pkt_ptr owner{pkt};
    ldns_pkt_set_id(pkt, id);
    uint8_t* wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) {
        return {};
    }
    // ldns allocates the wire buffer with malloc and leaves it to the caller, hence the copy
    // followed by free().
    Uint8Vector out(wire, wire + size);
    free(wire);  // NOLINT(cppcoreguidelines-no-malloc)
    return out;
}

// The id is the first two bytes in network order: 0x12 0x34 gives 0x1234. A real id of 0 looks the
// same as a message that is too short.
uint16_t message_id(const Uint8Vector& wire) {
    return wire.size() < 2 ? 0 : static_cast<uint16_t>((wire[0] << 8) | wire[1]);
}

// Records of other types are skipped, so a CNAME followed by its A record yields just the address.
// An empty result can mean an unparsable message or a reply without A records.
std::vector<std::string> a_records(const Uint8Vector& wire) {
    std::vector<std::string> out;
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) {
        return out;
    }
    ldns_pkt_ptr owner{pkt};
    // The list belongs to the packet and is freed with it through owner.
    ldns_rr_list* answer = ldns_pkt_answer(pkt);
    for (size_t i = 0; i < ldns_rr_list_rr_count(answer); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(answer, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) {
            continue;
        }
        ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
        // inet_ntop() reads exactly four bytes for AF_INET, so rdata of another length must not
        // reach it.
        if (ldns_rdf_size(rdf) != 4) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, ldns_rdf_data(rdf), text, sizeof text);
        out.emplace_back(text);
    }
    return out;
}

// Sends once and waits for one datagram, without retrying or comparing message ids. An empty
// datagram gives an empty vector, which differs from nullopt for a timeout or socket error.
std::optional<Uint8Vector> blocking_udp_query(uint16_t port, const Uint8Vector& query, Millis timeout) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<Uint8Vector> out;
    // Connecting a UDP socket limits what it receives to that peer. It also reports a closed port
    // as an error: poll() then returns 1, recv() fails, and the caller gets nullopt without
    // waiting out the timeout.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send(fd, query.data(), query.size(), 0) >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            // No UDP payload exceeds 65535 bytes, so the reply is never cut here; the resize below
            // trims the buffer to the received length.
            Uint8Vector buf(65535);
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n >= 0) {
                buf.resize(static_cast<size_t>(n));
                out = std::move(buf);
            }
        }
    }
    close(fd);
    return out;
}

// All of standard output comes before all of standard error, so the order of the text is not the
// order in time.
std::string DnsServer::log() const {
    return child_ == nullptr ? std::string{} : child_->out() + child_->err();
}

void DnsServer::signal(int sig) {
    if (child_ != nullptr) {
        child_->signal(sig);
    }
}

// Needs port_ set and any configuration files written beforehand. ready_ stays false if no reply
// comes within 20 seconds or the child exits first, as it may on a rejected configuration.
void DnsServer::start(const std::vector<std::string>& argv, const std::string& probe_name) {
    child_ = std::make_unique<testsupport::Child>(argv);
    // Ready once it answers: a fixed pause is too short on a loaded machine.
    Uint8Vector query = make_a_query(probe_name, 0x4242);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end && child_->running();) {
        // Any non-empty reply counts, including an error code such as NXDOMAIN, so the probe name
        // need not exist.
        if (auto reply = blocking_udp_query(port_, query, Millis(200)); reply && !reply->empty()) {
            ready_ = testsupport::wait_for_port(port_, std::chrono::seconds(10));
            return;
        }
        // While the port is still closed the query can fail immediately; without this pause the
        // loop would spin.
        std::this_thread::sleep_for(Millis(20));
    }
}

// Staying in the foreground keeps the server itself as the child, so running() and signal() refer
// to it. Skipping resolv.conf and the hosts file keeps the machine's own names and upstream
// servers out of the answers.
Dnsmasq::Dnsmasq(const std::vector<ARecord>& records, const DnsmasqArgs& extra) {
    port_ = free_dns_port();
    std::vector<std::string> argv{"dnsmasq",
                                  "--no-daemon",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--bind-interfaces",
                                  "--listen-address=127.0.0.1",
                                  "--port=" + std::to_string(port_),
                                  "--pid-file=",
                                  "--user=" + std::string(testsupport::is_root() ? "root" : "")};
    for (const ARecord& r : records) {
        argv.push_back("--host-record=" + r.name + "," + r.address);
    }
    argv.insert(argv.end(), extra.args.begin(), extra.args.end());
    start(argv, records.empty() ? "probe.test" : records.front().name);
}

// Builds the configuration as text in a temporary directory. The static "test." zone is answered
// locally, so unlisted names under it, such as probe.test, get a reply without recursion.
Unbound::Unbound(const std::vector<ARecord>& records, const std::optional<UnboundTls>& tls, const UnboundExtra& extra) {
    port_ = free_dns_port();
    dir_ = std::make_unique<testsupport::TempDir>("keelway-unbound");
    std::string conf =
        "server:\n"
        "  interface: 127.0.0.1@" +
        std::to_string(port_) +
        "\n"
        "  port: " +
        std::to_string(port_) +
        "\n"
        "  do-ip6: no\n"
        "  do-daemonize: no\n"
        "  username: \"\"\n"
        "  chroot: \"\"\n"
        "  directory: \"" +
        dir_->path().string() +
        "\"\n"
        "  pidfile: \"\"\n"
        "  use-syslog: no\n"
        "  logfile: \"\"\n"
        "  verbosity: 0\n"
        "  num-threads: 1\n"
        "  module-config: \"" +
        extra.module_config +
        "\"\n"
        "  access-control: 127.0.0.0/8 allow\n"
        "  local-zone: \"test.\" static\n";
    // These lines, the records and the TLS options all belong to the "server:" clause, so they
    // must come before extra.sections, which may open other clauses.
    for (const std::string& line : extra.server_lines) {
        conf += "  " + line + "\n";
    }
    for (const ARecord& r : records) {
        const char* type = r.address.find(':') != std::string::npos ? " 60 IN AAAA " : " 60 IN A ";
        conf += "  local-data: \"" + r.name + "." + type + r.address + "\"\n";
    }
    if (tls.has_value()) {
        tls_port_ = tls->port != 0 ? tls->port : testsupport::free_port();
        // Fixed ticket keys of this server only: unbound issues no tickets without them.
        std::string keys(80, '\0');
        // The bytes depend only on the index and port_: with port 5353 the first two are 233 and
        // 14. The 80 bytes are the length unbound expects of a ticket key file.
        for (size_t i = 0; i < keys.size(); ++i) {
            keys[i] = static_cast<char>((i * 37 + port_) & 0xff);
        }
        testsupport::write_file(dir_->path() / "ticket.key", keys);
        conf += "  interface: 127.0.0.1@" + std::to_string(tls_port_) + "\n";
        conf += "  tls-port: " + std::to_string(tls_port_) + "\n";
        conf += "  tls-service-key: \"" + tls->key.string() + "\"\n";
        conf += "  tls-service-pem: \"" + tls->pem.string() + "\"\n";
        conf += "  tls-session-ticket-keys: \"" + (dir_->path() / "ticket.key").string() + "\"\n";
    }
    conf += extra.sections;
    conf += "remote-control:\n  control-enable: no\n";
    testsupport::write_file(dir_->path() / "unbound.conf", conf);
    start({"unbound", "-d", "-c", (dir_->path() / "unbound.conf").string()},
          records.empty() ? "probe.test" : records.front().name);
    // The probe in start() covers plain DNS only, so the TLS port is waited for separately.
    if (ready_ && tls_port_ != 0) {
        ready_ = testsupport::wait_for_port(tls_port_, std::chrono::seconds(10));
    }
}

// Writes a complete "test." zone, so record names have to lie under "test.".
Nsd::Nsd(const std::vector<ARecord>& records, const std::vector<TxtRecord>& txt) {
    port_ = free_dns_port();
    dir_ = std::make_unique<testsupport::TempDir>("keelway-nsd");
    const std::string dir = dir_->path().string();
    const std::string port = std::to_string(port_);
    std::string conf = "server:\n  ip-address: 127.0.0.1@" + port + "\n  port: " + port +
                       "\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" + dir + "\"\n  database: \"\"\n" +
                       "  pidfile: \"" + dir + "/nsd.pid\"\n  xfrdfile: \"" + dir + "/xfrd.state\"\n" +
                       "  zonelistfile: \"" + dir + "/zone.list\"\n  logfile: \"" + dir + "/nsd.log\"\n" +
                       "  verbosity: 0\n  server-count: 1\n  do-ip6: no\n" +
                       "remote-control:\n  control-enable: no\nzone:\n  name: \"test.\"\n  zonefile: \"test.zone\"\n";
    // The SOA and NS records make the zone loadable, and probe.test gives start() a name that
    // exists even when records is empty.
    std::string zone =
        "$ORIGIN test.\n$TTL 60\n@ IN SOA ns.test. admin.test. 1 3600 600 86400 60\n@ IN NS ns.test.\n"
        "ns IN A 127.0.0.1\nprobe IN A 127.0.0.1\n";
    for (const ARecord& r : records) {
        zone += r.name + ". IN " + (r.address.find(':') != std::string::npos ? "AAAA " : "A ") + r.address + "\n";
    }
    for (const TxtRecord& r : txt) {
        // Each string becomes a TXT record of its own under the shared name, so three texts give a
        // set of three records.
        for (const std::string& text : r.texts) {
            zone += r.name + ". IN TXT \"" + text + "\"\n";
        }
    }
    testsupport::write_file(dir_->path() / "nsd.conf", conf);
    testsupport::write_file(dir_->path() / "test.zone", zone);
    start({"nsd", "-d", "-c", (dir_->path() / "nsd.conf").string()}, "probe.test");
}

// Serves the given text unchanged as the zone file, and uses the zone name itself as the probe.
Nsd::Nsd(const std::string& zone, const std::string& zone_text) {
    port_ = free_dns_port();
    dir_ = std::make_unique<testsupport::TempDir>("keelway-nsd");
    const std::string dir = dir_->path().string();
    testsupport::write_file(dir_->path() / "zone.txt", zone_text);
    std::string conf = fmt::format(
        "server:\n"
        "  ip-address: 127.0.0.1@{0}\n"
        "  port: {0}\n"
        "  do-ip6: no\n"
        "  username: \"\"\n"
        "  chroot: \"\"\n"
        "  database: \"\"\n"
        "  zonelistfile: \"{1}/zone.list\"\n"
        "  xfrdfile: \"{1}/xfrd.state\"\n"
        "  xfrdir: \"{1}\"\n"
        "  pidfile: \"\"\n"
        "  zonesdir: \"{1}\"\n"
        "  server-count: 1\n"
        "  verbosity: 1\n"
        "remote-control:\n"
        "  control-enable: no\n"
        "zone:\n"
        "  name: \"{2}\"\n"
        "  zonefile: \"{1}/zone.txt\"\n",
        port_, dir, zone);
    testsupport::write_file(dir_->path() / "nsd.conf", conf);
    // Any answer shows it serves; a name outside its zone is refused at once.
    start({"nsd", "-d", "-c", (dir_->path() / "nsd.conf").string()}, zone);
}

// Starts the backend, writes a Lua configuration that makes the keys and certificates, then starts
// dnsdist in front of it.
Dnsdist::Dnsdist(const DnsdistOptions& options) {
    if (!options.unbound_backend && options.txt.empty()) {
        backend_ = std::make_unique<Dnsmasq>(options.records);
    } else {
        UnboundExtra extra;
        for (const TxtRecord& t : options.txt) {
            std::string line = "local-data: \"" + t.name + ". 60 IN TXT";
            for (const std::string& text : t.texts) {
                // Here all strings of a set go into one TXT record, unlike Nsd, which writes one
                // record per string. The inner quotes are escaped because the whole record is
                // itself a quoted value.
                line += " \\\"" + text + "\\\"";
            }
            extra.server_lines.push_back(line + "\"");
        }
        backend_ = std::make_unique<Unbound>(options.records, std::nullopt, extra);
    }
    // Returns with ready_ false and port_ still 0; the backend's log is not part of log().
    if (!backend_->ready()) {
        return;
    }
    port_ = free_dns_port();
    dnscrypt_port_ = free_dns_port();
    dir_ = std::make_unique<testsupport::TempDir>("keelway-dnsdist");
    const std::string dir = dir_->path().string();
    std::string conf =
        "setSecurityPollSuffix('')\n"
        "generateDNSCryptProviderKeys('" +
        dir + "/provider.public', '" + dir + "/provider.private')\n";
    std::string cert_list;
    std::string key_list;
    // Certificates are numbered from 0 in option order, giving 0.cert and 0.key, then 1.cert and
    // 1.key. Both lists grow together so that each certificate keeps the same position as its key.
    for (const DnsCryptCertSpec& c : options.certs) {
        std::string n = std::to_string(cert_count_++);
        conf += fmt::format(
            "generateDNSCryptCertificate('{0}/provider.private', '{0}/{1}.cert', '{0}/{1}.key', {2}, {3}, {4}, "
            "DNSCryptExchangeVersion.VERSION{5})\n",
            dir, n, c.serial, c.ts_start, c.ts_end, c.es_version);
        cert_list += (cert_list.empty() ? "'" : ", '") + dir + "/" + n + ".cert'";
        key_list += (key_list.empty() ? "'" : ", '") + dir + "/" + n + ".key'";
    }
    conf += fmt::format("setLocal('127.0.0.1:{}')\n", port_);
    // The health check asks for a name the backend answers: a backend that cannot answer
    // the default one would be marked down.
    const std::string probe = options.records.empty() ? "probe.test" : options.records.front().name;
    // Doubled braces come out of fmt as single ones, forming the Lua table that newServer() takes.
    conf += fmt::format("newServer({{address='127.0.0.1:{}', checkInterval=1, checkName='{}.'}})\n", backend_->port(),
                        probe);
    // At least one bind is made even for a count of 0 or less. With several, each needs reusePort,
    // or the second bind to the same port would fail.
    for (int i = 0; i < std::max(1, options.dnscrypt_listeners); ++i) {
        conf += fmt::format("addDNSCryptBind('127.0.0.1:{}', '{}', {{{}}}, {{{}}}{})\n", dnscrypt_port_,
                            options.provider_name, cert_list, key_list,
                            options.dnscrypt_listeners > 1 ? ", {reusePort=true}" : "");
    }
    if (!options.tc_name.empty()) {
        conf += fmt::format("addAction(QNameRule('{}'), TCAction())\n", options.tc_name);
    }
    testsupport::write_file(dir_->path() / "dnsdist.conf", conf);
    start({"dnsdist", "--supervised", "--disable-syslog", "-C", (dir_->path() / "dnsdist.conf").string()},
          options.records.empty() ? "probe.test" : options.records.front().name);
    // dnsdist writes the key file while running its configuration, so the file is read only after
    // the server has answered. A key that is not 32 bytes long makes the server count as not
    // ready.
    if (ready_) {
        std::string key = testsupport::read_file(dir_->path() / "provider.public");
        provider_key_.assign(key.begin(), key.end());
        ready_ = provider_key_.size() == 32;
    }
}

PythonDns::PythonDns(const std::string& mode, std::string host) : host_(std::move(host)), port_(free_dns_port()) {
    const auto script = testsupport::source_dir() / "keelway/dns/tests/support/dnspython_server.py";
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"/usr/bin/python3", script.string(), std::to_string(port_), mode, host_});
    // Waits for the script's "ready" output instead of sending a probe, since a probe would be
    // logged and turn up in ids() and ports().
    ready_ = testsupport::wait_until([&] { return child_->out().find("ready") != std::string::npos; });
}

std::vector<uint16_t> PythonDns::field(char kind, size_t index) const {
    std::vector<uint16_t> out;
    std::istringstream lines{child_->out()};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields{line};
        std::string values[4];
        if (fields >> values[0] >> values[1] >> values[2] >> values[3] && values[0] == std::string(1, kind)) {
            out.push_back(static_cast<uint16_t>(std::stoul(values[index])));
        }
    }
    return out;
}

// Rebuilds the names from the counter instead of listing the directory, which keeps option order
// past ten files. If the backend failed, the count is 0 and the null dir_ is never touched.
std::vector<std::filesystem::path> Dnsdist::cert_files() const {
    std::vector<std::filesystem::path> files;
    for (size_t i = 0; i < cert_count_; ++i) {
        files.push_back(dir_->path() / (std::to_string(i) + ".cert"));
    }
    return files;
}

}  // namespace hc::dns::test
