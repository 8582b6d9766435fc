#!/usr/bin/env python3
"""The HTTP/2 engines end to end against the hostile HTTP/2 peer
(keelway/http/tests/h2_hostile_peer.py), one fault per row, in a network namespace of
their own (loopback, and a default route over a veth pair inside it).

Part "upstream" (argument 1; the faults to run may follow, all by default): the peer is
the endpoint of keelway_client, and curl goes through the client's SOCKS listener. Per
row: a page through the tunnel; then curl to fault.lab, where the peer makes its fault;
the session fails (or drains) within a bound and the peer sees its socket closed, curl
ends at once instead of hanging, the next page goes over a fresh session, and the
client's resident memory stays within a few MB.

Part "server" (faults likewise): the peer is a hostile client of
keelway_client_test_endpoint (the server role of the same engine). Per row: the
endpoint closes the connection within a bound (or, for an oversized header list,
resets only that stream), a fresh connection is answered, and its resident memory
stays within a few MB.
"""
import contextlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
import harness  # noqa: E402

PEER = os.path.join(os.environ["VARDA_SOURCE_DIR"], "keelway", "http", "tests", "h2_hostile_peer.py")
PEER_PYTHON = "/usr/bin/python3"  # where Debian's python3-h2 and python3-hpack are
CLIENT = harness.program("keelway_client")
ENDPOINT = harness.program("keelway_client_test_endpoint")
BIG_SIZE = 8 << 20
# Well inside the time the faults used to cost (a health check's 45 s, or for ever), and
# generous for a loaded machine: the runs take milliseconds.
PROMPT = 3.0
# The memory a row may add: the header bomb used to add hundreds of MB.
MEMORY_KIB = 16 * 1024

CONNECTION_ERRORS = ["rst-idle", "data-idle", "window-overflow", "initial-window", "max-frame", "push-promise"]


def expect(cond, msg):
    if not cond:
        harness.fail(msg)


def expect_no_sanitizer_report(what, text):
    for report in ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"):
        expect(report not in text, "%s: sanitizer report:\n%s" % (what, text[-6000:]))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def read_log(path):
    with contextlib.suppress(FileNotFoundError):
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    return []


def make_certs(work):
    ca_key, ca, key, csr, cert = (os.path.join(work, n) for n in ("ca.key", "ca.pem", "key.pem", "leaf.csr",
                                                                    "cert.pem"))
    run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Hostile Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
        "-out", csr, "-subj", "/CN=endpoint.test")
    ext = os.path.join(work, "leaf.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:endpoint.test\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
        "2", "-extfile", ext)
    with open(ca) as f:
        return f.read()


class Lab:
    def __init__(self, work):
        self.work = work
        self.stack = contextlib.ExitStack()

    def __enter__(self):
        self.ns = self.stack.enter_context(harness.NetNs("h2h"))
        # The client's network monitor wants a default route; nothing goes out there.
        self.ns.sh("ip link add hh0 type veth peer name hh1 && ip addr add 10.199.0.1/24 dev hh0 && "
                   "ip link set hh0 up && ip link set hh1 up && ip route add default via 10.199.0.2 dev hh0")
        self.ca_pem = make_certs(self.work)
        return self

    def __exit__(self, *exc):
        self.stack.close()

    def proc(self, argv, log_name):
        out = open(os.path.join(self.work, log_name), "w")
        # Under AddressSanitizer freed memory waits in a quarantine of 256 MB: a small one
        # keeps resident memory a measure of what the program holds.
        env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                                     "quarantine_size_mb=4"])))
        return self.stack.enter_context(harness.Proc(self.ns.wrap(argv), stdout=out, stderr=subprocess.STDOUT,
                                                     env=env))

    def port_open(self, port):
        return subprocess.run(self.ns.wrap(["sh", "-c", "ss -ltn | grep -q 127.0.0.1:%d" % port])).returncode == 0

    def curl(self, socks, url, out="/dev/null", timeout=30):
        start = time.monotonic()
        r = subprocess.run(self.ns.wrap(["curl", "-sS", "--max-time", str(timeout), "--socks5-hostname",
                                         "127.0.0.1:%d" % socks, url, "-o", out]), capture_output=True)
        return r.returncode, time.monotonic() - start, r.stderr.decode(errors="replace")


# ---- keelway_client's HTTP/2 upstream against the hostile endpoint ------------------------

def client_settings(lab, peer_port, socks_port):
    path = os.path.join(lab.work, "client-%d.toml" % peer_port)
    with open(path, "w") as f:
        f.write('loglevel = "info"\nvpn_mode = "general"\n\n[endpoint]\nhostname = "endpoint.test"\n'
                'addresses = ["127.0.0.1:%d"]\nusername = "u"\npassword = "p"\ncertificate = %s\n'
                'upstream_protocol = "http2"\n\n[listener.socks]\naddress = "127.0.0.1:%d"\n'
                % (peer_port, json.dumps(lab.ca_pem), socks_port))
    return path


def upstream_row(lab, fault):
    peer_port, socks_port = harness.free_port(), harness.free_port()
    peer_log = os.path.join(lab.work, "peer-%s.log" % fault)
    lab.proc([PEER_PYTHON, PEER, "server", str(peer_port), os.path.join(lab.work, "cert.pem"),
              os.path.join(lab.work, "key.pem"), "tunnel", fault, peer_log], "peer-%s.out" % fault)
    harness.wait_until(lambda: lab.port_open(peer_port), what="the hostile endpoint")
    client_log = os.path.join(lab.work, "client-%s.log" % fault)
    client = lab.proc([CLIENT, "-c", client_settings(lab, peer_port, socks_port)], "client-%s.log" % fault)

    def client_text():
        with open(client_log) as f:
            return f.read()[-6000:]

    def page():
        code, _, _ = lab.curl(socks_port, "http://origin.lab/index.html", timeout=10)
        return code == 0

    harness.wait_until(page, timeout=60, what="[%s] a page through the tunnel" % fault, detail=client_text)
    before = rss_kib(client.pid)
    conns_before = sum(1 for e in read_log(peer_log) if e["event"] == "conn")
    out = os.path.join(lab.work, "fault-%s.out" % fault)
    path = "/big" if fault == "goaway-drain" else "/"
    code, took, err = lab.curl(socks_port, "http://fault.lab" + path, out=out, timeout=60)
    log = read_log(peer_log)
    faults = [e for e in log if e["event"] == "fault"]
    expect(faults, "[%s] no fault was made:\n%s" % (fault, log))
    conn = faults[0]["conn"]
    if fault == "goaway-drain":
        # The download in flight finishes on the draining session, byte for byte.
        expect(code == 0, "[%s] the download failed: %s" % (fault, err))
        with open(out, "rb") as f:
            body = f.read()
        pattern = bytes(range(251)) * (BIG_SIZE // 251 + 1)
        expect(body == pattern[:BIG_SIZE], "[%s] %d bytes, not the pattern" % (fault, len(body)))
    else:
        expect(code != 0, "[%s] curl through the broken session succeeded" % fault)
        expect(took < PROMPT + 1, "[%s] curl took %.1f s: %s" % (fault, took, err))
    if fault == "hpack-bomb":
        # Only the stream is refused: the session and its socket stay.
        time.sleep(0.5)
        expect(not [e for e in read_log(peer_log) if e["event"] == "eof" and e["conn"] == conn],
               "[%s] the session was closed" % fault)
    else:
        def closed():
            return [e for e in read_log(peer_log) if e["event"] == "eof" and e["conn"] == conn]
        harness.wait_until(closed, timeout=15, what="[%s] the client closing the session" % fault,
                           detail=lambda: json.dumps(read_log(peer_log)) + "\n" + client_text())
        after = closed()[0]["after_fault"]
        expect(after is not None and after < PROMPT, "[%s] closed %s s after the fault" % (fault, after))
    # The next page goes over a fresh session where the old one ended.
    harness.wait_until(page, timeout=60, what="[%s] a page after the fault" % fault, detail=client_text)
    if fault != "hpack-bomb":
        log = read_log(peer_log)
        pages = [e for e in log if e["event"] == "request" and e["authority"].startswith("origin.lab")]
        expect(pages and pages[-1]["conn"] > conn, "[%s] the page after the fault came over connection %s"
               % (fault, pages[-1]["conn"] if pages else None))
    grown = rss_kib(client.pid) - before
    expect(grown < MEMORY_KIB, "[%s] the client grew by %d KiB" % (fault, grown))
    expect_no_sanitizer_report("[%s] keelway_client" % fault, client_text())
    print("upstream %-16s curl %.2f s, closed %s s after the fault, +%d KiB, %d connections"
          % (fault, took, None if fault == "hpack-bomb" else after, grown,
             sum(1 for e in read_log(peer_log) if e["event"] == "conn") - conns_before))
    client.send_signal(15)
    client.wait(30)


# ---- the test endpoint's server role against a hostile client ------------------------------

def server_part(lab, faults):
    www = os.path.join(lab.work, "www")
    os.mkdir(www)
    with open(os.path.join(www, "big"), "wb") as f:
        f.write(os.urandom(BIG_SIZE))
    web_port = harness.free_port()
    lab.proc([sys.executable, "-m", "http.server", str(web_port), "--bind", "127.0.0.1", "--directory", www],
             "web.log")
    harness.wait_until(lambda: lab.port_open(web_port), what="the web server")
    ready = os.path.join(lab.work, "endpoint.ready")
    endpoint = lab.proc([ENDPOINT, "--user", "u", "--password", "p", "--host", "endpoint.test", "--ca-file",
                         os.path.join(lab.work, "endpoint-ca.pem"), "--ready-file", ready], "endpoint.log")
    harness.wait_until(lambda: os.path.exists(ready) and open(ready).read().strip(), what="the endpoint")
    with open(ready) as f:
        port = int(f.read().split()[0])
    target = "127.0.0.1:%d" % web_port

    def hostile(fault):
        r = subprocess.run(lab.ns.wrap(["env", "PEER_CREDENTIALS=u:p", PEER_PYTHON, PEER, "client", str(port), fault,
                                        target, os.path.join(lab.work, "client-peer-%s.log" % fault)]),
                           capture_output=True, text=True, timeout=120)
        expect(r.returncode == 0, "[%s] the hostile client failed: %s" % (fault, r.stderr))
        return json.loads(r.stdout.strip().splitlines()[-1])

    for fault in faults:
        before = rss_kib(endpoint.pid)
        result = hostile(fault)
        if fault == "hpack-bomb":
            expect(result.get("reset") is not None, "[%s] stream not reset: %s" % (fault, result))
            expect(result.get("open") and result.get("after") == "200", "[%s] connection not usable: %s"
                   % (fault, result))
        else:
            after = result.get("eof_after")
            expect(after is not None and after < PROMPT, "[%s] not closed within %s s: %s" % (fault, PROMPT, result))
            if fault in CONNECTION_ERRORS:
                expect(result.get("goaway") not in (None, 0), "[%s] no error GOAWAY: %s" % (fault, result))
            if fault == "goaway-drain":
                expect(result.get("body", 0) >= BIG_SIZE, "[%s] download cut short: %s" % (fault, result))
        fresh = hostile("none")
        expect(fresh.get("status") == "200" and fresh.get("open"), "[%s] a fresh connection: %s" % (fault, fresh))
        grown = rss_kib(endpoint.pid) - before
        expect(grown < MEMORY_KIB, "[%s] the endpoint grew by %d KiB" % (fault, grown))
        print("server   %-16s %s, +%d KiB" % (fault, json.dumps(result), grown))
    with open(os.path.join(lab.work, "endpoint.log")) as f:
        expect_no_sanitizer_report("the endpoint", f.read())


def main():
    harness.require_root()
    for prog in ("curl", "openssl", "ss", PEER_PYTHON):
        harness.require_program(prog)
    if subprocess.run([PEER_PYTHON, "-c", "import hpack"]).returncode != 0:
        harness.skip("needs python3-hpack")
    part = sys.argv[1]
    faults = sys.argv[2:] or CONNECTION_ERRORS + ["hpack-bomb", "goaway-drain", "goaway-zero"]
    with harness.temp_dir("kw-h2-hostile") as work, Lab(work) as lab:
        if part == "upstream":
            for fault in faults:
                upstream_row(lab, fault)
        elif part == "server":
            server_part(lab, faults)
        else:
            harness.fail("unknown part " + part)
    print("ok")


if __name__ == "__main__":
    main()
