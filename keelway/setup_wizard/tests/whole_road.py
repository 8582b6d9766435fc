#!/usr/bin/env python3
"""The whole road of a settings file: a kw:// link of the test endpoint (with the
certificate the client needs to verify it) goes to a non-interactive wizard run of the
real keelway_client; `keelway_client -c` on the written file connects, and curl through
its SOCKS5 listener (set by hand: a non-interactive run writes a TUN listener) reaches an nginx origin behind the endpoint, over HTTP/2 and over
HTTP/3. Everything runs on the loopback of a network namespace of its own."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
import harness  # noqa: E402

CLIENT = harness.program("keelway_client")
DRIVER = harness.program("keelway_wizard_test_driver")
ENDPOINT = harness.program("keelway_client_test_endpoint")
ENDPOINT_PORT = 8443
ORIGIN_PORT = 8080
SOCKS_PORT = 1080
USER, PASSWORD = "road-user", "road \"secret\""


def start_nginx(ns, work, stack):
    www = os.path.join(work, "www")
    os.makedirs(os.path.join(www, "logs"))
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("the origin at the end of the road\n")
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("user root;\nworker_processes 1;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                "events { worker_connections 256; }\nhttp { access_log off;\n"
                "  server { listen 127.0.0.1:%d; root %s; } }\n" % (www, www, ORIGIN_PORT, www))
    stack.enter_context(harness.Proc(ns.wrap(["nginx", "-c", conf, "-p", www]), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL))
    harness.wait_until(lambda: ns.sh("curl -sf http://127.0.0.1:%d/ >/dev/null" % ORIGIN_PORT, check=False)
                       .returncode == 0, what="nginx")


def start_endpoint(ns, work, stack):
    ready = os.path.join(work, "ready")
    ca = os.path.join(work, "ca.pem")
    stack.enter_context(harness.Proc(ns.wrap([ENDPOINT, "--user", USER, "--password", PASSWORD, "--host",
                                              "endpoint.test", "--port", str(ENDPOINT_PORT), "--http3", "--map",
                                              "origin.lab=127.0.0.1", "--ca-file", ca, "--ready-file", ready]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    harness.wait_until(lambda: os.path.exists(ready), what="the endpoint")
    with open(ready) as f:
        _tcp, udp = (int(x) for x in f.read().split())
    # QUIC reaches the endpoint on the same port number as TLS.
    stack.enter_context(harness.Proc(ns.wrap(["socat", "UDP4-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr" % ENDPOINT_PORT,
                                              "UDP4:127.0.0.1:%d" % udp]), stderr=subprocess.DEVNULL))
    with open(ca) as f:
        return f.read()


def make_link(work, ca_pem, protocol):
    toml = os.path.join(work, "endpoint-%s.toml" % protocol)
    with open(toml, "w") as f:
        f.write("[endpoint]\nhostname = \"endpoint.test\"\naddresses = [\"127.0.0.1:%d\"]\nusername = %s\n"
                "password = %s\ncertificate = %s\nupstream_protocol = \"%s\"\n"
                % (ENDPOINT_PORT, json.dumps(USER), json.dumps(PASSWORD), json.dumps(ca_pem), protocol))
    r = subprocess.run([DRIVER, "link", toml], capture_output=True, text=True)
    if r.returncode != 0:
        harness.fail("link: " + r.stderr)
    return r.stdout.strip()


def road(ns, work, ca_pem, protocol):
    d = os.path.join(work, protocol)
    os.mkdir(d)
    settings = os.path.join(d, "keelway_client.toml")
    # An existing file is replaced without a question.
    with open(settings, "w") as f:
        f.write('vpn_mode = "general"\n\n[endpoint]\nhostname = "old.test"\naddresses = ["10.0.0.1:443"]\n'
                'username = "old"\npassword = "old"\n\n[listener.socks]\naddress = "127.0.0.1:1"\n')
    link = make_link(work, ca_pem, protocol)
    r = subprocess.run([CLIENT, "--setup-wizard", "-m", "non-interactive", "-d", link, "--settings", settings],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=d)
    if r.returncode != 0:
        harness.fail("wizard (%d): %s %s" % (r.returncode, r.stdout, r.stderr))
    text = open(settings).read()
    if "endpoint.test" not in text or "\n[listener.tun]\n" not in text:
        harness.fail("the written file:\n" + text)
    # A non-interactive run always writes a TUN listener; the SOCKS5 listener is set by hand, as
    # the wizard's help says for settings beyond its questions.
    text = text[:text.index("\n[listener.tun]\n")] + '\n[listener.socks]\naddress = "127.0.0.1:%d"\n' % SOCKS_PORT
    with open(settings, "w") as f:
        f.write(text)
    log_path = os.path.join(d, "client.log")
    with open(log_path, "w") as log:
        p = subprocess.Popen(ns.wrap([CLIENT, "-c", settings]), stdout=log, stderr=subprocess.STDOUT)
        try:
            def connected():
                if p.poll() is not None:
                    harness.fail("the client ended (%s):\n%s" % (p.returncode, open(log_path).read()[-3000:]))
                return "Successfully connected to endpoint" in open(log_path).read()
            try:
                harness.wait_until(connected, timeout=60, what="the client's session")
            except SystemExit:
                print(open(log_path).read()[-5000:], file=sys.stderr)
                raise
            r = subprocess.run(ns.wrap(["curl", "-sS", "--max-time", "30", "--socks5-hostname",
                                        "127.0.0.1:%d" % SOCKS_PORT, "http://origin.lab:%d/" % ORIGIN_PORT]),
                               capture_output=True, text=True)
            if r.stdout != "the origin at the end of the road\n":
                harness.fail("curl over %s: %s %s\n%s" % (protocol, r.stdout, r.stderr, open(log_path).read()[-3000:]))
            p.send_signal(signal.SIGTERM)
            if p.wait(60) != 0:
                harness.fail("client status %s" % p.returncode)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    return open(log_path).read()


def main():
    harness.require_root()
    for prog in ("nginx", "curl", "socat"):
        harness.require_program(prog)
    with harness.temp_dir("kw-whole-road") as work, contextlib.ExitStack() as stack:
        os.chmod(work, 0o755)
        ns = stack.enter_context(harness.NetNs("road"))
        # A default route gives the client's network monitor a network to report.
        peer = stack.enter_context(harness.NetNs("roadp"))
        harness.veth_pair(ns, peer, "10.81.0.2/24", "10.81.0.1/24", name="kr%d1" % os.getpid())
        ns.sh("ip route add default via 10.81.0.1")
        start_nginx(ns, work, stack)
        ca_pem = start_endpoint(ns, work, stack)
        for protocol in ("http2", "http3"):
            road(ns, work, ca_pem, protocol)
    print("ok")


if __name__ == "__main__":
    main()
