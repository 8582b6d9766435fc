#!/usr/bin/env python3
"""keelway_client's device side end to end, in the namespaces of the program's own end-to-end
runs (client, endpoint, origin in a row; keelway/client/tests/client_e2e.py): what kernel clients
and byte-level SOCKS5 clients see through the TUN and SOCKS listeners.

Scenarios (argument 1):
  resolver  a run killed with SIGKILL, then a normal run: the client namespace's resolver file
            ends as it was before the first run; while the tunnel runs, the system resolver's
            lookups are answered (the origin namespace plays the public resolvers)
  udp       kernel-fragmented and empty datagrams through the TUN echoed whole; bursts of 2,000
            datagrams on one flow and on 2,000 flows not dropped at the device
  reuse     1,000 sequential fetches through the TUN from a server that closes first, on eight
            ephemeral ports: every connection answered at once
  socks     a request with its data in one write relayed; a client that ends its sending inside
            the greeting closed; names that are no host names refused before anything goes
            upstream
"""
import os
import socket
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "keelway", "client", "tests"))
sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "keelway", "net", "tests"))
import client_e2e as e2e  # noqa: E402
import harness  # noqa: E402
from socks5_steps import recv_exact  # noqa: E402

TUN_PEERS = os.path.join(os.environ["VARDA_SOURCE_DIR"], "keelway", "tcpip", "tests", "tun_peers.py")

expect = e2e.expect
ORIGIN = e2e.ORIGIN_ADDR
# The public resolvers the tunnel names in the resolver file, played by the origin namespace.
RESOLVERS = ("1.1.1.1", "9.9.9.9")
RESOLVED = "10.62.0.99"
TUN_LISTENER = ('[listener.tun]\nincluded_routes = ["0.0.0.0/0"]\nexcluded_routes = []\nmtu_size = 1500\n'
                'change_system_dns = %s\n')


class DeviceLab(e2e.Lab):
    """The program's lab with the public resolvers in the origin namespace, which the endpoint may
    reach, and the client namespace's own resolver file."""

    def _enter(self):
        lab = super()._enter()
        for address in RESOLVERS:
            self.o.sh("ip addr add %s/32 dev lo" % address)
            self.e.sh("ip route add %s/32 via %s" % (address, ORIGIN))
        self.stack.enter_context(harness.Proc(self.o.wrap(
            ["dnsmasq", "--no-daemon", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
             "--listen-address=" + ",".join(RESOLVERS), "--pid-file=", "--address=/resolver.lab/" + RESOLVED]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        harness.wait_until(lambda: subprocess.run(
            self.o.wrap(["dig", "+short", "+time=1", "+tries=1", "@" + RESOLVERS[0], "resolver.lab"]),
            capture_output=True, text=True).stdout.strip() == RESOLVED, what="the public resolvers up")
        # ip netns exec puts /etc/netns/<ns>/resolv.conf over /etc/resolv.conf for the client.
        etc = "/etc/netns/" + self.c.name
        os.makedirs(etc, exist_ok=True)
        self.stack.callback(lambda: subprocess.run(["rm", "-rf", etc]))
        self.resolv = os.path.join(etc, "resolv.conf")
        self.resolv_before = "# the client namespace's own\nnameserver %s\noptions timeout:2\n" % ORIGIN
        with open(self.resolv, "w") as f:
            f.write(self.resolv_before)
        return lab

    def start_endpoint(self, port=None):
        # The endpoint relays only to the targets it is told of.
        wrap = self.e.wrap
        extra = [arg for address in RESOLVERS for arg in ("--allow", address)]
        self.e.wrap = lambda argv: wrap(list(argv) + extra if argv and argv[0] == e2e.ENDPOINT else argv)
        try:
            super().start_endpoint(port)
        finally:
            self.e.wrap = wrap

    def resolver_file(self):
        with open(self.resolv) as f:
            return f.read()

    def tun_client(self, change_system_dns=False):
        c = self.client(self.settings(listener=TUN_LISTENER % ("true" if change_system_dns else "false")))
        c.wait_log("Successfully connected to endpoint")
        # The device and its routes are set up once connected, which may follow the log line.
        harness.wait_until(lambda: " dev utun" in self.run(["ip", "route", "get", ORIGIN]).stdout,
                           what="the origin routed through utunN")
        return c

    def run(self, argv, **kw):
        return subprocess.run(self.c.wrap(argv), capture_output=True, text=True, **kw)

    def python(self, script, *args, timeout=300):
        """A script run in the client namespace: inline text, or the path of a file."""
        argv = [script] if os.path.isfile(script) else ["-c", script]
        r = self.run([sys.executable] + argv + [str(a) for a in args], timeout=timeout)
        expect(r.returncode == 0, "client-side script failed: " + r.stderr)
        return r.stdout


def stop(c):
    expect(c.stop() == 0, "status after SIGTERM:\n" + c.text()[-3000:])
    c.check_clean()


# ---- resolver -------------------------------------------------------------------------------

def scenario_resolver(work):
    with DeviceLab(work) as lab:
        c = lab.tun_client(change_system_dns=True)
        harness.wait_until(lambda: lab.resolver_file() != lab.resolv_before, what="the resolver file rewritten")
        c.p.kill()
        c.p.wait(30)
        expect(lab.resolver_file() != lab.resolv_before, "the killed run gave the file back")

        c = lab.tun_client(change_system_dns=True)
        harness.wait_until(lambda: "nameserver " + RESOLVERS[0] in lab.resolver_file(),
                           what="the resolver file naming the public resolvers",
                           detail=lambda: lab.resolver_file())
        # The machine's own lookups go where the resolver file says, through the tunnel.
        dig = lab.run(["dig", "+short", "+time=5", "+tries=2", "resolver.lab"])
        expect(dig.stdout.strip() == RESOLVED, "a lookup through the system resolver: " + dig.stdout + dig.stderr)
        stop(c)
        expect(lab.resolver_file() == lab.resolv_before,
               "the resolver file is not as before the first run:\n" + lab.resolver_file())


# ---- udp ------------------------------------------------------------------------------------


def tx_dropped(lab, device):
    return int(lab.run(["cat", "/sys/class/net/%s/statistics/tx_dropped" % device]).stdout)


def counted_at(path):
    """What the counting peer has counted so far."""
    try:
        with open(path) as f:
            return int(f.read() or 0)
    except FileNotFoundError:
        return 0


def scenario_udp(work):
    with DeviceLab(work) as lab:
        counted = os.path.join(work, "counted")
        for peer in (["mirror", ORIGIN, "5400"], ["count", ORIGIN, "5401", counted]):
            out = open(os.path.join(work, peer[0] + ".out"), "w+")
            lab.stack.enter_context(harness.Proc(lab.o.wrap([sys.executable, TUN_PEERS] + peer), stdout=out))
            harness.wait_until(lambda: open(out.name).read() == "ready\n", what="the UDP %s up" % peer[0])
        c = lab.tun_client()
        sizes = ["3000", "65507", "0", "1473", "1472", "20000"]
        got = lab.python(TUN_PEERS, "sizes", ORIGIN, 5400, *sizes)
        expect(got == "".join("%s whole\n" % n for n in sizes), "datagrams through the TUN:\n" + got)

        device = lab.run(["ip", "route", "get", ORIGIN]).stdout.split(" dev ")[1].split()[0]
        expected = 0
        for mode in ("one", "new"):
            before = tx_dropped(lab, device)
            got = lab.python(TUN_PEERS, "burst", ORIGIN, 5401, 2000, mode)
            expect(got == "refused 0\n", mode + ": " + got)
            expected += 2000
            # Wherever else a datagram may be lost, none is at the device.
            with_drops = tx_dropped(lab, device) - before
            expect(with_drops == 0, "%s: %d datagrams dropped at the device" % (mode, with_drops))
            harness.wait_until(lambda: counted_at(counted) >= expected, timeout=60,
                               what="%s: the burst at the origin" % mode,
                               detail=lambda: "counted %d" % counted_at(counted))
        stop(c)


# ---- reuse ----------------------------------------------------------------------------------


def syn_retransmissions(lab):
    return int(lab.python(TUN_PEERS, "syn-retransmissions"))


def scenario_reuse(work):
    with DeviceLab(work) as lab:
        c = lab.tun_client()
        # The origin's HTTP/1.0 server closes first; eight ports make nearly every fetch a reuse.
        lab.run(["sysctl", "-qw", "net.ipv4.ip_local_port_range=40200 40207"])
        before = syn_retransmissions(lab)
        got = lab.python(TUN_PEERS, "fetches", ORIGIN, 80, 1000, 0, "GET /index.html HTTP/1.0\\r\\n\\r\\n",
                         "origin page\n", timeout=580)
        expect(got == "ok\n", "sequential fetches: " + got)
        retransmitted = syn_retransmissions(lab) - before
        expect(retransmitted == 0, "%d connections not answered at once" % retransmitted)
        stop(c)


# ---- socks ----------------------------------------------------------------------------------

def socks_connect(name, data=b"", greeting=b"\x05\x01\x00"):
    """A CONNECT to name:80 on the client's SOCKS listener, with data behind the request in the
    same write; returns the socket and the reply code."""
    s = socket.create_connection(("127.0.0.1", 1080), timeout=20)
    s.sendall(greeting)
    expect(s.recv(2) == b"\x05\x00", "method reply")
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", 80) + data)
    head = recv_exact(s, 5)
    reply = head + recv_exact(s, head[4] + 2 if head[3] == 3 else 5)
    return s, reply[1]


def read_to_end(s):
    data = b""
    try:
        while True:
            d = s.recv(65536)
            if not d:
                return data
            data += d
    except ConnectionResetError:
        return data


def socks_checks():
    """The byte-level SOCKS5 client against keelway_client, in the client namespace."""
    # The request and the data behind it in one write: relayed once the reply is out.
    s, rep = socks_connect(b"origin.lab", b"GET /index.html HTTP/1.0\r\n\r\n")
    expect(rep == 0, "optimistic data: reply %d" % rep)
    page = read_to_end(s)
    expect(page.endswith(b"origin page\n"), "optimistic data: got %r" % page[-200:])
    s.close()
    # A client that ends its sending inside the greeting is closed at once.
    s = socket.create_connection(("127.0.0.1", 1080), timeout=10)
    s.sendall(b"\x05\x02\x00")
    s.shutdown(socket.SHUT_WR)
    try:
        expect(read_to_end(s) == b"", "partial greeting: data")
    except socket.timeout:
        expect(False, "partial greeting then end: still open")
    s.close()
    # Names that are no host names never go upstream.
    for name in (b"a\r\nx-injected: 1", b"origin.lab\x00", b"origin lab", b"origin.lab:80", b"\xff\xfe"):
        s, rep = socks_connect(name)
        expect(rep != 0, "%r: reply %d" % (name, rep))
        expect(read_to_end(s) == b"", "%r: not closed" % name)
        s.close()
    print("ok")


def scenario_socks(work):
    with DeviceLab(work) as lab:
        c = lab.client(lab.settings())
        c.wait_log("Successfully connected to endpoint")
        r = lab.run([sys.executable, os.path.abspath(__file__), "socks-client"], timeout=300)
        expect(r.returncode == 0 and r.stdout == "ok\n", "SOCKS checks: " + r.stdout + r.stderr)
        # The connection is still good for others: nothing upstream saw a bad name.
        expect(e2e.fetch_page(lab), "a page after the refused names")
        stop(c)
        record = lab.stop_endpoint()
        expect("x-injected" not in record and "origin lab" not in record, "a bad name reached the endpoint:\n" + record)


def main():
    if sys.argv[1] == "socks-client":
        socks_checks()  # inside the client namespace, for scenario_socks
        return
    harness.require_root()
    for prog in ("socat", "curl", "dnsmasq", "dig"):
        harness.require_program(prog)
    scenario = sys.argv[1]
    with harness.temp_dir("kw-device-e2e") as work:
        {"resolver": scenario_resolver, "udp": scenario_udp, "reuse": scenario_reuse,
         "socks": scenario_socks}[scenario](work)
    print("ok")


if __name__ == "__main__":
    main()
