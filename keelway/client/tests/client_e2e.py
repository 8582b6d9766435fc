#!/usr/bin/env python3
"""keelway_client end to end: three network namespaces in a row (client, endpoint,
origin), the test endpoint program in the middle behind forwarders from its outer
address, an HTTP origin and a dnsmasq in the origin namespace.

Scenarios (argument 1): signals, socks-http2, socks-http3, tun-http2, tun-http3, dns-socks,
dns-tun, route-socks, route-tun (no default route in the client's namespace), gone-http2,
gone-http3 (a client that ends or vanishes with transfers in flight).
"""
import contextlib
import hashlib
import json
import shutil
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
import harness  # noqa: E402

CLIENT = os.environ.get("KEELWAY_CLIENT_PROGRAM") or harness.program("keelway_client")
ENDPOINT = harness.program("keelway_client_test_endpoint")
LOGIND_CTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logind_ctl.py")
ENDPOINT_ADDR = "10.61.0.1"
CLIENT_ADDR = "10.61.0.2"
ORIGIN_ADDR = "10.62.0.2"
PROBE_ADDR = "10.62.0.77"
USER, PASSWORD = "kw-user", "kw-secret"
BIG = 64 << 20


def toml_str(text):
    # A TOML basic string: JSON's escapes are TOML's for these texts.
    return json.dumps(text)


class Lab:
    def __init__(self, work, http3=False, endpoint_args=()):
        self.work = work
        self.http3 = http3
        self.endpoint_args = list(endpoint_args)
        self.stack = contextlib.ExitStack()
        self.endpoint = None
        self.endpoint_out = None
        self.endpoint_ports = None
        self.records = []

    def __enter__(self):
        try:
            return self._enter()
        except BaseException:
            # A failed set-up leaves nothing behind either (namespaces, servers).
            self.__exit__(None, None, None)
            raise

    def _enter(self):
        s = self.stack
        self.c = s.enter_context(harness.NetNs("kc"))
        self.e = s.enter_context(harness.NetNs("ke"))
        self.o = s.enter_context(harness.NetNs("ko"))
        harness.veth_pair(self.c, self.e, CLIENT_ADDR + "/24", ENDPOINT_ADDR + "/24", name="kc%d1" % os.getpid())
        harness.veth_pair(self.e, self.o, "10.62.0.1/24", ORIGIN_ADDR + "/24", name="kc%d2" % os.getpid())
        self.c.sh("ip route add default via " + ENDPOINT_ADDR)
        www = os.path.join(self.work, "www")
        os.mkdir(www)
        with open(os.path.join(www, "big.bin"), "wb") as f:
            f.write(os.urandom(BIG))
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("origin page\n")
        self.big_sha = sha256_file(os.path.join(www, "big.bin"))
        s.enter_context(harness.Proc(self.o.wrap([sys.executable, "-m", "http.server", "80", "--bind", ORIGIN_ADDR,
                                                  "--directory", www]),
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, "origin.log"), "w")))
        s.enter_context(harness.Proc(self.o.wrap(["dnsmasq", "--no-daemon", "-C", "/dev/null", "--no-resolv",
                                                  "--no-hosts", "--bind-interfaces", "--listen-address=" + ORIGIN_ADDR,
                                                  "--pid-file=", "--address=/probe.lab/" + PROBE_ADDR,
                                                  "--address=/dnsonly.lab/" + ORIGIN_ADDR,
                                                  "--address=/ipv4only.arpa/192.0.0.170"]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        try:
            harness.wait_until(self._origin_up, what="the origin")
        except SystemExit:
            print(open(os.path.join(self.work, "origin.log")).read(), file=sys.stderr)
            raise
        # Only now: with a way out, the HTTP server's start-up name lookup would wait for a
        # resolver it cannot reach.
        self.o.sh("ip route add default via 10.62.0.1")
        self.start_endpoint()
        return self

    def _origin_up(self):
        r = subprocess.run(self.o.wrap(["curl", "-s", "-o", "/dev/null", "http://%s/index.html" % ORIGIN_ADDR]))
        return r.returncode == 0

    def start_endpoint(self, port=None):
        ready = os.path.join(self.work, "endpoint.ready")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(ready)
        argv = [ENDPOINT, "--user", USER, "--password", PASSWORD, "--host", "endpoint.test", "--map",
                "origin.lab=" + ORIGIN_ADDR, "--map", "probe.lab=" + ORIGIN_ADDR, "--allow", ORIGIN_ADDR,
                "--ca-file", os.path.join(self.work, "ca.pem"), "--ready-file", ready]
        if self.http3:
            argv.append("--http3")
        argv += self.endpoint_args
        if port is not None:
            argv += ["--port", str(port[0])]
        self.endpoint_out = open(os.path.join(self.work, "endpoint.%d.out" % len(self.records)), "w+")
        self.endpoint = subprocess.Popen(self.e.wrap(argv), stdout=self.endpoint_out, stderr=subprocess.STDOUT)
        harness.wait_until(lambda: os.path.exists(ready), what="the endpoint")
        with open(ready) as f:
            tcp, udp = (int(x) for x in f.read().split())
        # A restart takes the same TCP port; its UDP port is new and forwarded anew.
        if self.endpoint_ports is None or (self.http3 and udp != self.endpoint_ports[1]):
            self.forwarders(tcp, udp)
        self.endpoint_ports = (tcp, udp)
        self.ca_pem = open(os.path.join(self.work, "ca.pem")).read()

    def forwarders(self, tcp, udp):
        if getattr(self, "fwd", None) is None:
            self.fwd = {}
        if "tcp" not in self.fwd:
            self.fwd["tcp"] = self.stack.enter_context(harness.Proc(self.e.wrap(
                ["socat", "TCP4-LISTEN:443,bind=%s,fork,reuseaddr" % ENDPOINT_ADDR, "TCP4:127.0.0.1:%d" % tcp]),
                stderr=subprocess.DEVNULL))
        if self.http3:
            old = self.fwd.pop("udp", None)
            if old is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(old.pid, 9)
                old.wait()
            p = subprocess.Popen(self.e.wrap(["socat", "UDP4-LISTEN:443,bind=%s,fork,reuseaddr" % ENDPOINT_ADDR,
                                              "UDP4:127.0.0.1:%d" % udp]),
                                 stderr=subprocess.DEVNULL, start_new_session=True)
            self.fwd["udp"] = p
            self.stack.callback(lambda: (_kill_group(p)))
        harness.wait_until(lambda: subprocess.run(self.e.wrap(["sh", "-c", "ss -ltn | grep -q %s:443" % ENDPOINT_ADDR]))
                           .returncode == 0, what="the forwarder")

    def restart_endpoint(self, while_down):
        """Closes every listener and connection of the endpoint, runs while_down, then listens
        again on the same port with the same certificates."""
        ready = os.path.join(self.work, "endpoint.ready")
        self.endpoint.send_signal(signal.SIGUSR1)
        while_down()
        os.unlink(ready)
        self.endpoint.send_signal(signal.SIGUSR2)
        harness.wait_until(lambda: os.path.exists(ready), what="the endpoint again")
        with open(ready) as f:
            tcp, udp = (int(x) for x in f.read().split())
        if self.http3:
            self.forwarders(tcp, udp)
        self.endpoint_ports = (tcp, udp)

    def stop_endpoint(self):
        """SIGTERM; the endpoint's record lines."""
        self.endpoint.send_signal(signal.SIGTERM)
        self.endpoint.wait(30)
        self.endpoint_out.seek(0)
        record = self.endpoint_out.read()
        self.records.append(record)
        return record

    def settings(self, protocol="http2", listener=None, address=None, password=PASSWORD, top="", endpoint_extra="",
                 hostname="endpoint.test"):
        address = address or ENDPOINT_ADDR + ":443"
        listener = listener or '[listener.socks]\naddress = "127.0.0.1:1080"\n'
        text = ('loglevel = "debug"\nvpn_mode = "general"\n%s\n[endpoint]\nhostname = %s\n'
                'addresses = [%s]\nusername = %s\npassword = %s\ncertificate = %s\nupstream_protocol = "%s"\n%s\n%s'
                % (top, toml_str(hostname), toml_str(address), toml_str(USER), toml_str(password),
                   toml_str(self.ca_pem), protocol, endpoint_extra, listener))
        path = os.path.join(self.work, "client-%d.toml" % time.monotonic_ns())
        with open(path, "w") as f:
            f.write(text)
        return path

    def client(self, path, args=(), env=None):
        return Client(self, [CLIENT, "-c", path] + list(args), env=env)

    def __exit__(self, *exc):
        with contextlib.suppress(Exception):
            if self.endpoint and self.endpoint.poll() is None:
                self.endpoint.kill()
                self.endpoint.wait()
        self.stack.close()


def _kill_group(p):
    with contextlib.suppress(ProcessLookupError):
        os.killpg(p.pid, 9)
    p.wait()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class Client:
    def __init__(self, lab, argv, ns=True, env=None):
        self.lab = lab
        self.log_path = os.path.join(lab.work, "client-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "w+")
        self.p = subprocess.Popen(lab.c.wrap(argv) if ns else argv, stdout=self.log, stderr=subprocess.STDOUT,
                                  env=dict(os.environ, **(env or {})))

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_log(self, needle, count=1, timeout=60.0):
        harness.wait_until(lambda: self.text().count(needle) >= count or self.p.poll() is not None, timeout,
                           what="%r x%d in the client's log" % (needle, count))
        if self.text().count(needle) < count:
            if os.environ.get("KW_E2E_LOG"):
                with open(os.environ["KW_E2E_LOG"], "w") as f:
                    f.write(self.text())
            harness.fail("client ended (%s) before %r:\n%s" % (self.p.returncode, needle, self.text()[-4000:]))

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if sig is not None:
            self.p.send_signal(sig)
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            harness.fail("client did not end after signal %s:\n%s" % (sig, self.text()[-4000:]))

    def check_clean(self):
        t = self.text()
        if any(report in t for report in ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                          "ERROR: LeakSanitizer", "runtime error:")):
            harness.fail("sanitizer report:\n" + t[-8000:])


def expect(cond, msg):
    if not cond:
        harness.fail(msg)


def curl(lab, args, ns=None, timeout=120):
    ns = ns or lab.c
    return subprocess.run(ns.wrap(["curl", "-sS", "--max-time", str(timeout)] + args), capture_output=True)


def fetch_big(lab, socks=True):
    out = os.path.join(lab.work, "big.out")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(out)
    args = (["--socks5-hostname", "127.0.0.1:1080", "http://origin.lab/big.bin"] if socks
            else ["http://%s/big.bin" % ORIGIN_ADDR])
    r = curl(lab, args + ["-o", out])
    expect(r.returncode == 0, "curl of the big file failed: %s" % r.stderr.decode(errors="replace"))
    expect(sha256_file(out) == lab.big_sha, "the big file's bytes differ")


def fetch_page(lab):
    r = curl(lab, ["--socks5-hostname", "127.0.0.1:1080", "http://origin.lab/index.html"], timeout=30)
    return r.returncode == 0 and r.stdout == b"origin page\n"


UDP_ASSOCIATE = r"""
import socket, struct, sys
t = socket.create_connection(("127.0.0.1", 1080))
t.sendall(b"\x05\x01\x00"); assert t.recv(2) == b"\x05\x00"
t.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
r = t.recv(10); assert r[:2] == b"\x05\x00", r
host = socket.inet_ntoa(r[4:8]); port = struct.unpack(">H", r[8:10])[0]
q = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x03lab\x00\x00\x01\x00\x01"
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(10)
u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton(sys.argv[1]) + struct.pack(">H", 53) + q, (host, port))
d, _ = u.recvfrom(2048)
print(host, port, socket.inet_ntoa(d[-4:]))
"""


def socks_udp(lab):
    r = subprocess.run(lab.c.wrap([sys.executable, "-c", UDP_ASSOCIATE, ORIGIN_ADDR]), capture_output=True, text=True,
                       timeout=60)
    expect(r.returncode == 0, "UDP ASSOCIATE failed: " + r.stderr)
    host, port, answer = r.stdout.split()
    expect(host.startswith("127.") and int(port) != 0, "relay address " + r.stdout)
    expect(answer == PROBE_ADDR, "answer " + r.stdout)


def check_endpoint_protocol(record, http3, target="origin.lab:80"):
    streams = [int(line.split()[2]) for line in record.splitlines() if line.startswith("h2 streams")]
    h3 = [line for line in record.splitlines() if line.startswith("h3 request")]
    if http3:
        expect(any(target in line for line in h3), "no CONNECT of %s over h3:\n%s" % (target, record))
        expect(all(line.split()[2] == "CONNECT" for line in h3), "other h3 requests:\n" + record)
    else:
        expect(streams and streams[0] > 0 and not h3, "no CONNECT over h2 only:\n" + record)


# ---- scenarios --------------------------------------------------------------------------

def scenario_socks(work, protocol):
    http3 = protocol == "http3"
    with Lab(work, http3=http3) as lab:
        c = lab.client(lab.settings(protocol))
        c.wait_log("Successfully connected to endpoint")
        fetch_big(lab)
        socks_udp(lab)
        # The endpoint restarted on its port: recovery, then a new session.
        lab.restart_endpoint(lambda: c.wait_log("Waiting recovery"))
        c.wait_log("Successfully connected to endpoint", count=2, timeout=120)
        harness.wait_until(lambda: fetch_page(lab), timeout=60, what="a page after the restart")
        expect(c.stop() == 0, "status after SIGTERM:\n" + c.text()[-3000:])
        c.check_clean()
        check_endpoint_protocol(lab.stop_endpoint(), http3)


def scenario_tun(work, protocol):
    http3 = protocol == "http3"
    with Lab(work, http3=http3) as lab:
        # ip netns exec bind-mounts /etc/netns/<ns>/resolv.conf over /etc/resolv.conf for the client.
        etc = "/etc/netns/" + lab.c.name
        os.makedirs(etc, exist_ok=True)
        lab.stack.callback(lambda: subprocess.run(["rm", "-rf", etc]))
        resolv = os.path.join(etc, "resolv.conf")
        old = "# the client namespace's own\nnameserver %s\n" % ORIGIN_ADDR
        with open(resolv, "w") as f:
            f.write(old)
        listener = ('[listener.tun]\nincluded_routes = ["0.0.0.0/0"]\nexcluded_routes = []\nmtu_size = 1500\n'
                    'change_system_dns = true\n')
        c = lab.client(lab.settings(protocol, listener=listener))
        c.wait_log("Successfully connected to endpoint")

        def resolver_file():
            with open(resolv) as f:
                return f.read()

        # The resolver file is rewritten once the tunnel is set up, which may follow the log line.
        harness.wait_until(lambda: resolver_file() != old, what="the resolver file changed during the run")

        def origin_route():
            return subprocess.run(lab.c.wrap(["ip", "route", "get", ORIGIN_ADDR]), capture_output=True,
                                  text=True).stdout

        # Routes come last in the tunnel's set-up.
        harness.wait_until(lambda: " dev utun" in origin_route(), what="the origin routed through utunN")
        route = origin_route()
        dev = route.split(" dev ")[1].split()[0]
        route_ep = subprocess.run(lab.c.wrap(["ip", "route", "get", ENDPOINT_ADDR]), capture_output=True,
                                  text=True).stdout
        expect(" dev utun" not in route_ep, "endpoint route: " + route_ep)
        fetch_big(lab, socks=False)
        dig = subprocess.run(lab.c.wrap(["dig", "+short", "+time=5", "+tries=2", "@" + ORIGIN_ADDR, "probe.lab"]),
                             capture_output=True, text=True)
        expect(dig.stdout.strip() == PROBE_ADDR, "dig: " + dig.stdout + dig.stderr)
        expect(c.stop() == 0, "status after SIGTERM:\n" + c.text()[-3000:])
        c.check_clean()
        links = subprocess.run(lab.c.wrap(["ip", "-o", "link"]), capture_output=True, text=True).stdout
        expect(dev + ":" not in links, dev + " is still there:\n" + links)
        with open(resolv) as f:
            expect(f.read() == old, "the resolver file was not restored")
        check_endpoint_protocol(lab.stop_endpoint(), http3, "%s:80" % ORIGIN_ADDR)


def dnsonly_page(lab):
    r = curl(lab, ["--socks5-hostname", "127.0.0.1:1080", "http://dnsonly.lab/index.html"], timeout=30)
    return r.returncode == 0 and r.stdout == b"origin page\n"


def scenario_dns(work, mode):
    """DNS upstreams: the origin's dnsmasq, reachable only behind the endpoint, knows
    dnsonly.lab; the endpoint's name map does not."""
    with Lab(work) as lab:
        top = 'dns_upstreams = ["%s"]' % ORIGIN_ADDR
        if mode == "socks":
            # The VPN DNS resolver resolves the SOCKS client's host name through the tunnel.
            c = lab.client(lab.settings(top=top))
            c.wait_log("Successfully connected to endpoint")
            harness.wait_until(lambda: dnsonly_page(lab), timeout=60, what="a page by a name only the DNS upstream knows")
            # The engine's DNS health check asks the RFC 7050 name, which the upstream knows.
            harness.wait_until(lambda: "DNS resolver health check succeeded" in c.text(), timeout=60,
                               what="the DNS health check")
            expect("DNS resolver health check failed" not in c.text(), "health check failed")
        else:
            etc = "/etc/netns/" + lab.c.name
            os.makedirs(etc, exist_ok=True)
            lab.stack.callback(lambda: subprocess.run(["rm", "-rf", etc]))
            resolv = os.path.join(etc, "resolv.conf")
            with open(resolv, "w") as f:
                f.write("nameserver %s\n" % ORIGIN_ADDR)
            listener = ('[listener.tun]\nincluded_routes = ["0.0.0.0/0"]\nexcluded_routes = []\nmtu_size = 1500\n'
                        'change_system_dns = true\n')
            c = lab.client(lab.settings(listener=listener, top=top))
            c.wait_log("Successfully connected to endpoint")
            # The system resolver the client put in place answers through the TUN device,
            # the DNS handler, the user DNS proxy and the engine's DNS SOCKS listener.
            def servers():
                with open(resolv) as f:
                    return [line.split()[1] for line in f if line.startswith("nameserver")]

            # The TUN device and its resolver file are set up once connected, which may follow the log line.
            harness.wait_until(lambda: servers() and servers()[0] != ORIGIN_ADDR,
                               what="the resolver file changed: %s" % servers())

            def answered():
                dig = subprocess.run(lab.c.wrap(["dig", "+short", "+time=5", "+tries=1", "@" + servers()[0],
                                                 "dnsonly.lab"]), capture_output=True, text=True)
                return dig.stdout.strip() == ORIGIN_ADDR
            harness.wait_until(answered, timeout=60, what="dig through the TUN device to the DNS upstream",
                               detail=lambda: "client log:\n" + c.text()[-6000:])
        expect(c.stop() == 0, "status after SIGTERM:\n" + c.text()[-3000:])
        c.check_clean()


def scenario_signals(work):
    # A settings file that never delivers: SIGINT ends the process from the signal thread.
    fifo = os.path.join(work, "settings.fifo")
    os.mkfifo(fifo)
    with harness.Proc([CLIENT, "-c", fifo], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as p:
        time.sleep(0.3)
        p.send_signal(signal.SIGINT)
        expect(p.wait(30) == 1, "FIFO + SIGINT status %s" % p.returncode)

    with Lab(work) as lab:
        # A fixed outbound interface that does not exist: no engine, no connection.
        listener = '[listener.tun]\nbound_if = "nosuch0"\nincluded_routes = ["10.99.0.0/16"]\n'
        before = len(subprocess.run(lab.e.wrap(["ss", "-tn", "state", "established"]), capture_output=True,
                                    text=True).stdout.splitlines())
        c = lab.client(lab.settings(listener=listener))
        expect(c.stop(sig=None) == 1, "nosuch0 status:\n" + c.text())
        expect("Failed to start network monitor" in c.text(), c.text())
        expect("Successfully connected" not in c.text(), c.text())
        after = len(subprocess.run(lab.e.wrap(["ss", "-tn", "state", "established"]), capture_output=True,
                                   text=True).stdout.splitlines())
        expect(after == before, "a connection reached the endpoint")

        # Sessions that never come up end with status 1, so that a supervisor can tell
        # them from a stop. Nothing listens on the port: the first connection's attempts
        # run out.
        c = lab.client(lab.settings(address=ENDPOINT_ADDR + ":444"))
        expect(c.stop(sig=None, timeout=300) == 1, "no-listener status:\n" + c.text()[-3000:])
        expect("Error: 10 Number of connection attempts exceeded" in c.text(), c.text()[-3000:])

        # Wrong credentials: 407, the session ends without recovery.
        c = lab.client(lab.settings(password="wrong"))
        expect(c.stop(sig=None, timeout=120) == 1, "407 status:\n" + c.text()[-3000:])
        expect("Error: 5 " in c.text(), c.text()[-3000:])
        expect("Waiting recovery" not in c.text(), c.text()[-3000:])

        # The endpoint's certificate names another host.
        c = lab.client(lab.settings(hostname="other.test"))
        expect(c.stop(sig=None, timeout=120) == 1, "wrong-host status:\n" + c.text()[-3000:])
        expect("Server host name or IP doesn't match certificate" in c.text(), c.text()[-3000:])
        expect("Successfully connected" not in c.text(), c.text()[-3000:])

        # The SOCKS port is taken (by a connected client's listener): the second client's
        # listener cannot start.
        first = lab.client(lab.settings())
        first.wait_log("Successfully connected to endpoint")
        c = lab.client(lab.settings())
        expect(c.stop(sig=None, timeout=120) == 1, "address-in-use status:\n" + c.text()[-3000:])
        expect("Failed to initialize client listener: address in use" in c.text(), c.text()[-3000:])
        expect(first.stop() == 0, "status after SIGTERM:\n" + first.text()[-3000:])

        # Connected: SIGHUP makes the engine lose the network and get it back.
        c = lab.client(lab.settings())
        c.wait_log("Successfully connected to endpoint")
        harness.wait_until(lambda: fetch_page(lab), timeout=30, what="a page")
        lost = c.text().count("state=VPN_NS_NOT_CONNECTED")
        back = c.text().count("state=VPN_NS_CONNECTED")
        c.p.send_signal(signal.SIGHUP)
        # The engine hears the network go and, a second later, come back.
        c.wait_log("state=VPN_NS_NOT_CONNECTED", count=lost + 1)
        c.wait_log("state=VPN_NS_CONNECTED", count=back + 1)
        c.wait_log("Successfully connected to endpoint", count=2, timeout=60)
        harness.wait_until(lambda: fetch_page(lab), timeout=30, what="a page after SIGHUP")
        # Two SIGHUPs, then SIGTERM within the second: the run still ends orderly.
        c.p.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        c.p.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        expect(c.stop() == 0, "status after SIGHUP, SIGHUP, SIGTERM:\n" + c.text()[-3000:])
        c.check_clean()

        # SIGTERM while connected; before it, sleep and wake from a logind double on a private
        # bus reach the engine.
        env = None
        logind = None
        if shutil.which("dbus-daemon") and os.path.exists("/usr/bin/python3"):
            bus = os.path.join(work, "system_bus")
            address = "unix:path=" + bus
            lab.stack.enter_context(harness.Proc(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                  "--address=" + address]))
            harness.wait_until(lambda: os.path.exists(bus), what="the private bus")
            env = {"DBUS_SYSTEM_BUS_ADDRESS": address}
            lab.stack.enter_context(harness.Proc(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                                                  "logind"], env=dict(os.environ, **env),
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            logind = lambda what: subprocess.run(["/usr/bin/python3", LOGIND_CTL, what], capture_output=True,  # noqa: E731
                                                 text=True, env=dict(os.environ, **env))
            harness.wait_until(lambda: logind("list").returncode == 0, what="the logind double")
        c = lab.client(lab.settings(), env=env)
        c.wait_log("Successfully connected to endpoint")
        if logind is not None:
            harness.wait_until(lambda: logind("list").stdout == "sleep|keelway_client|delay\n",
                               what="the client's delay inhibitor")
            logind("sleep")
            c.wait_log("System is going to sleep")
            harness.wait_until(lambda: logind("list").stdout == "", what="the inhibitor released")
            logind("wake")
            c.wait_log("System has woken up")
            harness.wait_until(lambda: logind("list").stdout == "sleep|keelway_client|delay\n",
                               what="a new inhibitor")
        expect(c.stop() == 0, "status after SIGTERM")
        c.check_clean()


def is_satisfied_lines(c):
    # The network monitor's debug line for every path update it takes in.
    return c.text().count("is_satisfied:")


def scenario_route(work, kind):
    """No default route in the client's namespace, only the connected route towards the
    endpoint: the session connects, an unrelated address change leaves it alone, and it
    comes back after the endpoint's route and after the endpoint itself were gone."""
    with Lab(work) as lab:
        lab.c.sh("ip route del default")
        if kind == "tun":
            listener = ('[listener.tun]\nincluded_routes = ["10.62.0.0/24"]\nmtu_size = 1500\n'
                        'change_system_dns = false\n')

            def page():
                r = curl(lab, ["http://%s/index.html" % ORIGIN_ADDR], timeout=30)
                return r.returncode == 0 and r.stdout == b"origin page\n"
        else:
            listener = None
            page = lambda: fetch_page(lab)  # noqa: E731
        c = lab.client(lab.settings(listener=listener))
        c.wait_log("Successfully connected to endpoint")
        harness.wait_until(page, timeout=60, what="a page", detail=lambda: c.text()[-4000:])

        # An unrelated change, twice over, each taken in by the monitor: the second's line
        # comes after the first has been judged.
        seen = is_satisfied_lines(c)
        lab.c.sh("ip addr add 10.99.0.1/32 dev lo")
        c.wait_log("is_satisfied:", count=seen + 1)
        lab.c.sh("ip addr del 10.99.0.1/32 dev lo")
        c.wait_log("is_satisfied:", count=seen + 2)
        expect("state=VPN_NS_NOT_CONNECTED" not in c.text(), "network judged lost:\n" + c.text()[-4000:])
        expect(c.text().count("Successfully connected to endpoint") == 1, "reconnected:\n" + c.text()[-4000:])
        harness.wait_until(page, timeout=30, what="a page after an unrelated change")

        # The route to the endpoint goes with the client's address, and comes back with it.
        dev = "kc%d1a" % os.getpid()
        lab.c.sh("ip addr del %s/24 dev %s" % (CLIENT_ADDR, dev))
        c.wait_log("state=VPN_NS_NOT_CONNECTED")
        lab.c.sh("ip addr add %s/24 dev %s" % (CLIENT_ADDR, dev))
        c.wait_log("state=VPN_NS_CONNECTED")
        c.wait_log("Successfully connected to endpoint", count=2, timeout=120)
        harness.wait_until(page, timeout=60, what="a page after the route came back")

        # The endpoint restarted: recovery, then a new session.
        waiting = c.text().count("Waiting recovery")
        lab.restart_endpoint(lambda: c.wait_log("Waiting recovery", count=waiting + 1))
        c.wait_log("Successfully connected to endpoint", count=3, timeout=120)
        harness.wait_until(page, timeout=60, what="a page after the endpoint's restart")
        expect(c.stop() == 0, "status after SIGTERM:\n" + c.text()[-3000:])
        c.check_clean()


def process_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


GONE_IDLE_TIMEOUT = 8  # seconds: the endpoint's QUIC idle timeout in the gone scenario


def scenario_gone(work, protocol):
    """Transfers in flight when the client ends (SIGTERM), dies (SIGKILL) or, over HTTP/3,
    falls silent (SIGSTOP: no CONNECTION_CLOSE, no more acknowledgements): the endpoint lets
    go of the connection, its relays to the origin close, and it stays idle afterwards."""
    http3 = protocol == "http3"
    extra = ["--http3-idle-timeout", str(GONE_IDLE_TIMEOUT * 1000)] if http3 else ["--tls-thread"]
    with Lab(work, http3=http3, endpoint_args=extra) as lab:
        def relays():
            # The endpoint's connections to the origin: one per transfer in flight.
            out = subprocess.run(lab.e.wrap(["ss", "-Htn", "state", "established", "dst", ORIGIN_ADDR]),
                                 capture_output=True, text=True).stdout
            return len(out.splitlines())

        ways = [signal.SIGTERM, signal.SIGKILL] + ([signal.SIGSTOP] if http3 else [])
        for way in ways:
            c = lab.client(lab.settings(protocol))
            c.wait_log("Successfully connected to endpoint")
            outs = [os.path.join(work, "gone-%d-%d.out" % (way, i)) for i in range(3)]
            curls = [subprocess.Popen(lab.c.wrap(["curl", "-sS", "--max-time", "120", "--limit-rate", "2M",
                                                  "--socks5-hostname", "127.0.0.1:1080", "http://origin.lab/big.bin",
                                                  "-o", out]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                     for out in outs]
            harness.wait_until(lambda: all(os.path.exists(o) and os.path.getsize(o) > 0 for o in outs)
                               and relays() == len(outs), timeout=60, what="three transfers in flight",
                               detail=lambda: "relays %d\n%s" % (relays(), c.text()[-3000:]))
            c.p.send_signal(way)
            gone = time.monotonic()
            if way != signal.SIGSTOP:
                status = c.p.wait(60)
                expect(way != signal.SIGTERM or status == 0, "status after SIGTERM:\n" + c.text()[-3000:])
            for p in curls:
                p.kill()
                p.wait()
            harness.wait_until(lambda: relays() == 0, timeout=GONE_IDLE_TIMEOUT + 60,
                               what="the endpoint's relays closed after %s" % signal.Signals(way).name,
                               detail=lambda: "%d relays left" % relays())
            # Any deadline the gone connection had is past now: a loop still woken by one
            # would turn a core.
            time.sleep(max(0.0, gone + GONE_IDLE_TIMEOUT + 1 - time.monotonic()))
            before = process_cpu_seconds(lab.endpoint.pid)
            time.sleep(2)
            used = process_cpu_seconds(lab.endpoint.pid) - before
            expect(used < 0.5, "the endpoint used %.2f CPU-s in 2 s with no client after %s"
                   % (used, signal.Signals(way).name))
            if way == signal.SIGSTOP:
                c.p.kill()
                c.p.wait()
            else:
                c.check_clean()
        # The endpoint still serves a new client.
        c = lab.client(lab.settings(protocol))
        c.wait_log("Successfully connected to endpoint")
        harness.wait_until(lambda: fetch_page(lab), timeout=60, what="a page after the gone clients")
        expect(c.stop() == 0, "status after SIGTERM:\n" + c.text()[-3000:])
        check_endpoint_protocol(lab.stop_endpoint(), http3)


def main():
    harness.require_root()
    for prog in ("socat", "curl", "dnsmasq", "dig", "ss"):
        harness.require_program(prog)
    scenario = sys.argv[1]
    with harness.temp_dir("kw-client-e2e") as work:
        if scenario == "signals":
            scenario_signals(work)
        elif scenario.startswith("socks-"):
            scenario_socks(work, scenario.split("-")[1])
        elif scenario.startswith("tun-"):
            scenario_tun(work, scenario.split("-")[1])
        elif scenario.startswith("dns-"):
            scenario_dns(work, scenario.split("-")[1])
        elif scenario.startswith("route-"):
            scenario_route(work, scenario.split("-")[1])
        elif scenario.startswith("gone-"):
            scenario_gone(work, scenario.split("-")[1])
        else:
            harness.fail("unknown scenario " + scenario)
    print("ok")


if __name__ == "__main__":
    main()
