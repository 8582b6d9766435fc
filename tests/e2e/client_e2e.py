#!/usr/bin/env python3
"""The whole suite from the outside: share links and transfer strings go
into a store with `vardakit add`; the router client's catalog names their
servers; `varda-client` runs the stand-in engines
(in a network namespace of the test, so its fixed ports are its own); curl
reaches an outside origin through SOCKS5, the loopback HTTP proxy and the
application proxy; the status file names the chosen profile; after SIGTERM
no engine process and no staging directory is left."""

import base64
import json
import os
import signal
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
import harness  # noqa: E402

SRC = os.environ["VARDA_SOURCE_DIR"]
HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "probe_targets.py")
ORIGIN = "203.0.113.80"  # lives on the namespace's loopback device only


fail = harness.fail
wait_until = harness.wait_until


def main():
    harness.require_root()
    for p in ("curl", "microsocks", "tinyproxy", "openssl", "ip"):
        harness.require_program(p)
    vardakit = harness.program("vardakit")
    client = harness.program("varda-client-loopback")
    engines = os.path.join(SRC, "varda-client", "tests", "fixtures", "engines")

    with harness.temp_dir("vc-e2e") as t, harness.NetNs("e2e") as ns:
        store = os.path.join(t, "store")
        links = "\n".join([
            "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.2:8388#SS",
            "trojan://pw@t.example:443#Trojan",
            "socks://dXNlcjpwYXNz@198.51.100.3:1080#Socks",
            # protectable: served by the application proxy
            "vless://2b3c4d5e-1111-2222-3333-444455556666@198.51.100.9:443?type=xhttp&security=tls&path=%2Fx"
            "&sni=x.example#XHTTP",
        ]) + "\n"
        out = subprocess.run([vardakit, "add", store], input=links.encode(), capture_output=True)
        if out.returncode != 0 or out.stdout.decode().strip() != "4":
            fail("vardakit add of links: %r %r" % (out.stdout, out.stderr))
        kovex = "[Interface]\nPrivateKey = a\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = b\nEndpoint = 192.0.2.1:51820\n"
        rec = json.dumps({"k": "kovex", "n": "Kovex", "c": kovex}, separators=(",", ":"))
        transfer = "varda-profile:1:" + base64.urlsafe_b64encode(zlib.compress(rec.encode())).decode().rstrip("=")
        out = subprocess.run([vardakit, "add", store], input=(transfer + "\n").encode(), capture_output=True)
        if out.returncode != 0 or out.stdout.decode().strip() != "1":
            fail("vardakit add of a transfer string: %r %r" % (out.stdout, out.stderr))
        keelway = ('vpn_mode = "general"\n[endpoint]\nhostname = "kw.example"\n'
                   "addresses = ['198.51.100.12:443']\nusername = 'u'\npassword = 'p\"w'\n[listener.tun]\n")
        rec = json.dumps({"k": "keelway", "n": "Keelway", "c": keelway}, separators=(",", ":"))
        transfer = "varda-profile:1:" + base64.urlsafe_b64encode(zlib.compress(rec.encode())).decode().rstrip("=")
        out = subprocess.run([vardakit, "add", store], input=transfer.encode(), capture_output=True)
        if out.returncode != 0 or out.stdout.decode().strip() != "1":
            fail("vardakit add of a keelway transfer string: %r %r" % (out.stdout, out.stderr))
        manifest = json.load(open(os.path.join(store, "profiles.json")))["profiles"]
        ids = [p["id"] for p in manifest]
        kinds = sorted(p["kind"] for p in manifest)
        if kinds != ["keelway", "kovex", "shadowsocks", "socks", "trojan", "xhttp-tls"]:
            fail("kinds %r" % kinds)
        # The router client's catalog names the server of every profile written by vardakit.
        out = subprocess.run([client, "-list-profiles", "-config", os.path.join(store, "profiles.json")],
                             capture_output=True)
        if out.returncode != 0:
            fail("varda-client -list-profiles: %r" % out.stderr)
        hosts = {e["kind"]: e.get("endpoint") for e in json.loads(out.stdout)}
        if hosts.get("keelway") != "198.51.100.12" or hosts.get("kovex") != "192.0.2.1":
            fail("catalog hosts %r" % hosts)

        # The namespace: an outside origin, probe targets that pass.
        ns.sh("ip addr add %s/32 dev lo" % ORIGIN)
        www = os.path.join(t, "www")
        os.makedirs(www)
        open(os.path.join(www, "index.html"), "w").write("outside origin")
        probe_dir = os.path.join(t, "probe")
        subprocess.run(["python3", PROBE, "setup", ns.name, probe_dir, "api.messenger.test", "web.chat.test"],
                       check=True)
        try:
            run_client(ns, t, store, ids, client, engines, www, probe_dir)
        finally:
            subprocess.run(["python3", PROBE, "cleanup", ns.name])
    print("client e2e: ok")


def run_client(ns, t, store, ids, client, engines, www, probe_dir):
    logs = os.path.join(t, "logs")
    os.makedirs(logs)
    status = os.path.join(t, "status.json")
    env = dict(os.environ, STANDIN_LOG=logs, SSL_CERT_FILE=os.path.join(probe_dir, "ca.pem"))
    with harness.Proc(ns.wrap(["python3", "-m", "http.server", "80", "--bind", ORIGIN, "--directory", www]),
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), \
            harness.Proc(ns.wrap(["python3", PROBE, "serve", probe_dir])), \
            harness.Proc(ns.wrap([client, "-config", os.path.join(store, "profiles.json"), "-engines", engines,
                                  "-status", status, "-mac-apps", "-advanced", '{"http":8080}']),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as c:

        def listening(port):
            return ns.sh("ss -Hltn | grep -q ':%d '" % port, check=False).returncode == 0

        for port in (17680, 17689, 8080, 80, 443):
            wait_until(lambda: listening(port), what="port %d" % port)

        def active():
            try:
                return json.load(open(status))["Active"]
            except (OSError, ValueError):
                return None

        wait_until(lambda: active() and active()[0] != "", timeout=20, what="a chosen profile in the status file")
        report = json.load(open(status))
        if report["Active"][0] not in ids or set(report["Profiles"]) - set(ids):
            fail("status file %r" % report)
        for entry in report["Profiles"].values():
            if list(entry) != ["Telegram", "Chat", "Secs"]:
                fail("status entry %r" % entry)

        url = "http://%s/" % ORIGIN
        checks = {
            "SOCKS5": ["--socks5", "127.0.0.1:17680", url],
            "SOCKS5 with name": ["--socks5-hostname", "127.0.0.1:17680", url],
            "HTTP proxy": ["-x", "http://127.0.0.1:8080", url],
            "HTTP CONNECT": ["-p", "-x", "http://127.0.0.1:8080", url],
            "application proxy": ["-x", "http://127.0.0.1:17689", url],
        }
        for what, args in checks.items():
            r = ns.sh("curl -sS --max-time 10 " + " ".join(args), check=False, capture_output=True)
            if r.stdout.decode() != "outside origin":
                staged = [(d, os.listdir(os.path.join(t, d))) for d in os.listdir(t) if d.startswith("protected-")]
                fail("%s: %r %r; status %r; staged %r" % (what, r.stdout, r.stderr, json.load(open(status)), staged))

        # Every engine ran; the protected staging directory exists while serving.
        started = {}
        for name in os.listdir(logs):
            for line in open(os.path.join(logs, name)):
                e = json.loads(line)
                started.setdefault(e["name"], []).append(e["pid"])
        if sorted(started) != ["keelway", "kvx", "xray"]:
            fail("engines started: %r" % started)
        staging = [d for d in os.listdir(t) if d.startswith("protected-engines-")]
        if not staging:
            fail("no staging directory while serving")

        c.send_signal(signal.SIGTERM)
        try:
            c.wait(timeout=15)
        except subprocess.TimeoutExpired:
            fail("client did not stop after SIGTERM")
        if c.returncode != 0:
            fail("exit status %r: %r" % (c.returncode, c.stderr.read()))
        out = c.stdout.read().decode()
        if "route[0] = " not in out:
            fail("no route line on standard output: %r" % out)
        for pids in started.values():
            for pid in pids:
                if os.path.exists("/proc/%d" % pid):
                    state = open("/proc/%d/stat" % pid).read().split()[2]
                    fail("engine %d left behind (state %s)" % (pid, state))
        left = [d for d in os.listdir(t) if d.startswith("protected-engines-")]
        if left:
            fail("staging directory left: %r" % left)


if __name__ == "__main__":
    main()
