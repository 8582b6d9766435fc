// The world of the DNS-through-the-TUN tests and benchmark, inside a network namespace
// of the caller's: unbound (plain, DNS over TLS and DNS over HTTPS) and an HTTP server
// in the targets' namespace at 198.18.0.1, dnsmasq on 127.0.0.1:53 as the system's
// resolver, the TUN device "ktun0" that nobody's traffic to the targets enters, and the
// test endpoint; a client session with the VPN-side DNS listens on the TUN device.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "keelway/net/dns_manager.h"
#include "keelway/net/network_manager.h"
#include "keelway/tcpip/tun_listener.h"
#include "keelway/vpn/dns/vpn_dns_makers.h"
#include "namespace_report.h"
#include "test_support.h"
#include "tls_test_peers.h"
#include "tun_namespace_rig.h"
#include "vpn_client_session_rig.h"

namespace hc::test {

// Every name under big.test: 40 addresses, an answer longer than 512 bytes.
inline std::string big_rrset_lines() {
    std::string lines = "  local-zone: \"big.test.\" redirect\n";
    for (int i = 1; i <= 40; ++i) {
        lines += "  local-data: \"big.test. 60 IN A 198.18.1." + std::to_string(i) + "\"\n";
    }
    return lines;
}

// Names of unbound's: only-unbound.test, every name under only.test, excluded.test (as
// 198.18.0.9), site.test (the target) and the RFC 7050 name. The system resolver knows excluded.test as the
// target itself, only-unbound.test as 203.0.113.99 and dns.test, the upstreams' host name, as the target;
// every name under big.test has 40 addresses.
inline std::string unbound_config(const std::string& dir) {
    return "server:\n"
           "  interface: 198.18.0.1\n"
           "  interface: 198.18.0.1@853\n"
           "  interface: 198.18.0.1@443\n"
           "  port: 53\n"
           "  tls-port: 853\n"
           "  https-port: 443\n"
           "  http-endpoint: \"/dns-query\"\n"
           "  tls-service-key: \"" +
           dir + "/key.pem\"\n" + "  tls-service-pem: \"" + dir + "/cert.pem\"\n" +
           "  do-ip6: no\n"
           "  do-daemonize: no\n"
           "  username: \"\"\n"
           "  chroot: \"\"\n"
           "  directory: \"" +
           dir +
           "\"\n"
           "  pidfile: \"\"\n"
           "  logfile: \"\"\n"
           "  use-syslog: no\n"
           "  verbosity: 1\n"
           "  num-threads: 1\n"
           "  access-control: 0.0.0.0/0 allow\n"
           "  module-config: \"iterator\"\n"
           "  local-zone: \"test.\" static\n"
           "  local-data: \"only-unbound.test. 60 IN A 198.18.0.7\"\n"
           "  local-data: \"excluded.test. 60 IN A 198.18.0.9\"\n"
           "  local-data: \"site.test. 60 IN A 198.18.0.1\"\n"
           "  local-zone: \"only.test.\" redirect\n"
           "  local-data: \"only.test. 60 IN A 198.18.0.8\"\n"
           "  local-zone: \"ipv4only.arpa.\" static\n"
           "  local-data: \"ipv4only.arpa. 60 IN A 192.0.0.170\"\n" +
           big_rrset_lines();
}

// The files of the world, made before the namespace is entered.
class DnsTunFiles {
public:
    DnsTunFiles() : dir("kw-vdns-tun") {
        ::chmod(dir.path().c_str(), 0755);
        testsupport::write_file(dir / "page", "straight to the target\n", 0644);
        testsupport::write_file(dir / "unbound.conf", unbound_config(dir.path().string()), 0644);
        // The upstreams' certificates are checked by the client's function, which takes them.
        TestCert root = make_cert(CertSpec{"Unbound Test Root", nullptr, {}, true, nullptr});
        TestCert leaf = make_cert(CertSpec{"198.18.0.1", &root, {"IP:198.18.0.1", "DNS:dns.test"}, false, nullptr});
        write_pem(leaf, dir.path(), {root.cert.get()});
        ::chmod((dir / "key.pem").c_str(), 0644);
    }
    testsupport::TempDir dir;
};

inline std::vector<const char*> dns_tun_programs() {
    return {"ip", "dig", "unbound", "dnsmasq", "curl", "setpriv", "nsenter", "unshare", "python3"};
}

// Skips the current test, naming the first of the rig's peer programs that is missing.
#define VARDA_REQUIRE_DNS_TUN_PROGRAMS()                             \
    do {                                                             \
        for (const char* program : ::hc::test::dns_tun_programs()) { \
            if (!::testsupport::have_program(program)) {             \
                GTEST_SKIP() << program << " missing";               \
            }                                                        \
        }                                                            \
    } while (0)

// Inside the caller's namespace.
class DnsTunWorld {
public:
    DnsTunWorld(Report& r, const DnsTunFiles& files)
        : ns(r),
          unbound(ns.in({"unbound", "-d", "-c", (files.dir / "unbound.conf").string()})),
          http(ns.in(
              {"python3", "-m", "http.server", "--bind", kTarget, "--directory", files.dir.path().string(), "80"})),
          system_dns({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                      "--listen-address=127.0.0.1", "--port=53", "--pid-file=", "--user=root", "--local-ttl=60",
                      std::string("--host-record=excluded.test,") + kTarget,
                      "--host-record=only-unbound.test,203.0.113.99",
                      std::string("--host-record=dns.test,") + kTarget}) {
        r.check(testsupport::wait_for_port(80, std::chrono::seconds(10), kTarget), "target up");
        r.check(answers("198.18.0.1", "only-unbound.test", "198.18.0.7"), "unbound up");
        r.check(answers("127.0.0.1", "excluded.test", kTarget), "dnsmasq up");
        SystemDnsServers servers;
        servers.main.push_back({"127.0.0.1", std::nullopt});
        dns_manager_set_system_servers(vpn_network_manager_dns_manager(), servers);
        fd = open_tun(r);
        // The device queue the OS tunnel gives its device, instead of the kernel's 500.
        r.equal(sh({"ip", "link", "set", "ktun0", "txqueuelen", "8192"}), "", "device queue");
        auto options = e2e_endpoint_options();
        options.allowed_targets.push_back(SocketAddress(kTarget, 0));
        endpoint = std::make_unique<vpn::test::TestEndpoint>(options);
        r.check(endpoint->start(), "endpoint");
    }
    ~DnsTunWorld() {
        endpoint.reset();
        ::close(fd);
    }
    DnsTunWorld(const DnsTunWorld&) = delete;
    DnsTunWorld& operator=(const DnsTunWorld&) = delete;

    // A connected session listening on the TUN device with this user DNS upstream;
    // streams_after_connect: the endpoint's stream count before the listen.
    std::unique_ptr<SessionRig> start_session(Report& r, const std::string& upstream, VpnMode mode,
                                              const std::string& exclusions, size_t* streams_after_connect = nullptr) {
        return start_session(r, std::vector<std::string>{upstream}, mode, exclusions, streams_after_connect);
    }
    std::unique_ptr<SessionRig> start_session(Report& r, const std::vector<std::string>& upstreams, VpnMode mode,
                                              const std::string& exclusions, size_t* streams_after_connect = nullptr) {
        auto rig = std::make_unique<SessionRig>();
        rig->loop.run([&] { rig->session->set_dns_makers(vpn_dns_makers()); });
        r.equal(rig->init().code, VPN_EC_NOERROR, "init");
        rig->loop.run([&] { rig->session->update_exclusions(mode, exclusions.data(), exclusions.size()); });
        r.equal(rig->connect(SessionRig::config_for(*endpoint, 0)).code, VPN_EC_NOERROR, "connect");
        r.check(rig->wait_for_event(VCE_CONNECTED), "connected");
        if (streams_after_connect != nullptr) {
            *streams_after_connect = endpoint->streams();
        }
        VpnClientListenerSettings ls;
        ls.dns_upstreams = upstreams;
        rig->loop.run([&] {
            VpnTunListenerConfig config;
            config.fd = fd;
            tun = std::make_shared<TunListener>(config);
            VpnError e = rig->session->listen(tun, ls);
            r.equal(e.code, VPN_EC_NOERROR, std::string("listen: ") + (e.text != nullptr ? e.text : ""));
        });
        return rig;
    }

    static bool answers(const std::string& server, const std::string& name, const std::string& address) {
        return testsupport::wait_until([&] {
            return testsupport::run({"dig", "@" + server, name, "+short", "+time=1", "+tries=1"}).out.find(address) !=
                   std::string::npos;
        });
    }

    TargetNamespace ns;
    testsupport::Child unbound;
    testsupport::Child http;
    testsupport::Child system_dns;
    int fd = -1;
    std::unique_ptr<vpn::test::TestEndpoint> endpoint;
    std::shared_ptr<TunListener> tun;
};

// dig as nobody, so through the TUN device: the answer's addresses, one per line.
inline std::string dig_through_tun(const std::string& name, int tries = 2) {
    auto r = testsupport::run(as_nobody({"dig", "@198.18.0.1", name, "A", "+short", tries > 1 ? "+time=5" : "+time=2",
                                         "+tries=" + std::to_string(tries), "+retry=" + std::to_string(tries - 1)}));
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return r.status == 0 ? out : "dig failed: " + r.err;
}

// A TCP DNS client as nobody that sends its queries on one connection, ends its sending
// right after them and prints how many answers carried the address it looked for.
inline constexpr const char* kHalfCloseDnsClient = R"PY(
import socket, struct, sys
name, count = sys.argv[1], int(sys.argv[2])
out = b''
for i in range(count):
    q = struct.pack('>HHHHHH', i & 0xffff, 0x0100, 1, 0, 0, 0)
    for label in name.split('.'):
        q += bytes([len(label)]) + label.encode()
    q += b'\x00' + struct.pack('>HH', 1, 1)
    out += struct.pack('>H', len(q)) + q
s = socket.create_connection(('198.18.0.1', 53), timeout=20)
s.sendall(out)
s.shutdown(socket.SHUT_WR)
got = b''
while True:
    d = s.recv(65536)
    if not d:
        break
    got += d
n = 0
while len(got) >= 2:
    size = struct.unpack('>H', got[:2])[0]
    a, got = got[2:2 + size], got[2 + size:]
    n += 1 if bytes([198, 18, 0, 7]) in a[12:] else 0
print(n)
)PY";

// A UDP DNS client as nobody that asks for q<i>.<zone>, i < count, keeping up to
// `outstanding` queries unanswered at a time (sending whenever its socket takes more and
// reading answers whenever there are some), then waits up to the given seconds for the
// rest; it prints how many answers carried the address, how many were SERVFAIL, and how
// many queries got nothing.
inline constexpr const char* kBurstDnsClient = R"PY(
import select, socket, struct, sys, time
zone, count, outstanding, wait = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
address = bytes(map(int, sys.argv[5].split('.')))
def query(i):
    q = struct.pack('>HHHHHH', i, 0x0100, 1, 0, 0, 0)
    for label in ('q%d.%s' % (i, zone)).split('.'):
        q += bytes([len(label)]) + label.encode()
    return q + b'\x00' + struct.pack('>HH', 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# Room for every outstanding answer: with the default receive buffer (about 200 of them) a
# client that a loaded machine leaves unscheduled for a moment drops answers in its own socket.
room = outstanding * 4096
try:
    s.setsockopt(socket.SOL_SOCKET, getattr(socket, 'SO_RCVBUFFORCE', 33), room)
except PermissionError:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, room)
s.connect(('198.18.0.1', 53))
s.setblocking(False)
pending = set()
good = servfail = 0
def read():
    global good, servfail
    while True:
        try:
            a = s.recv(65536)
        except BlockingIOError:
            return
        i = struct.unpack('>H', a[:2])[0]
        if i not in pending:
            continue
        pending.discard(i)
        if a[3] & 0x0f == 2:
            servfail += 1
        elif address in a[12:]:
            good += 1
sent = 0
end = None
while sent < count or (pending and time.monotonic() < end):
    room = sent < count and len(pending) < outstanding
    readable, writable, _ = select.select([s], [s] if room else [], [], 0.2)
    if readable:
        read()
    if writable:
        try:
            s.send(query(sent))
            pending.add(sent)
            sent += 1
        except BlockingIOError:
            pass
        if sent == count:
            end = time.monotonic() + wait
print(good, servfail, len(pending))
)PY";

// A dnspython client that sends one query per argument "name,payload,size,tcp" (payload:
// the EDNS UDP size, 0 for a query without EDNS; size: the length the query is padded to
// with EDNS padding, 0 for none; tcp: 1 to ask over TCP) and prints one line each: the
// answer's rcode, flags and answer records with their TTLs, or "none" after five seconds
// without one. Run as root it asks unbound straight, as nobody through the TUN device.
inline constexpr const char* kDnsProbe = R"PY(
import socket, struct, sys
import dns.edns, dns.flags, dns.message, dns.query, dns.rcode
for number, spec in enumerate(sys.argv[1:]):
    name, payload, size, tcp = spec.split(',')
    payload, size = int(payload), int(size)
    q = dns.message.make_query(name, 'A', use_edns=0 if payload else False, payload=payload or 512)
    q.id = number + 1
    if size:
        base = len(q.to_wire()) + 4
        q.use_edns(0, payload=payload, options=[dns.edns.GenericOption(12, bytes(max(0, size - base)))])
    wire = q.to_wire(max_size=65535)
    try:
        if tcp == '1':
            a = dns.query.tcp(q, '198.18.0.1', timeout=5)
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.settimeout(5)
            s.sendto(wire, ('198.18.0.1', 53))
            a = dns.message.from_wire(s.recv(65536))
        # A truncated answer may keep what fits of its records or none: only its header counts.
        records = sorted('%s %d %s' % (rrset.name, rrset.ttl, rd) for rrset in a.answer for rd in rrset)
        if a.flags & dns.flags.TC:
            records = ['(truncated)']
        print(spec, len(wire), dns.rcode.to_text(a.rcode()), dns.flags.to_text(a.flags), ' '.join(records))
    except (socket.timeout, dns.exception.Timeout):
        print(spec, len(wire), 'none')
)PY";

// kDnsProbe's lines for the specs, straight to unbound or through the TUN device.
inline std::string dns_probe(const std::vector<std::string>& specs, bool through_tun) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kDnsProbe};
    argv.insert(argv.end(), specs.begin(), specs.end());
    auto r = testsupport::run(through_tun ? as_nobody(argv) : argv);
    return r.status == 0 ? r.out : "client failed: " + r.err;
}

// The three counts of kBurstDnsClient, or the failure.
inline std::string udp_query_burst(const std::string& zone, int count, int outstanding, int wait_seconds,
                                   const std::string& address) {
    testsupport::RunOptions opt;
    opt.timeout = std::chrono::seconds(wait_seconds + 300);
    // CAP_NET_ADMIN for the receive buffer the outstanding answers need, beyond the system's limit.
    auto r = testsupport::run(as_nobody({"/usr/bin/python3", "-c", kBurstDnsClient, zone, std::to_string(count),
                                         std::to_string(outstanding), std::to_string(wait_seconds), address},
                                        "net_admin"),
                              opt);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return r.status == 0 ? out : "client failed: " + r.err;
}

inline std::string half_closed_tcp_queries(const std::string& name, int count) {
    auto r = testsupport::run(as_nobody({"/usr/bin/python3", "-c", kHalfCloseDnsClient, name, std::to_string(count)}));
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return r.status == 0 ? out : "client failed: " + r.err;
}

}  // namespace hc::test
