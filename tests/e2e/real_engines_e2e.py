#!/usr/bin/env python3
"""The router client with real engines: Debian's v2ray (as `xray`, through a
wrapper that translates the command line) and a shadowsocks-libev server.
The servers live in a namespace of their own behind a veth; an origin on
that side is reachable from the client's namespace only through the tunnel.
Share links of both servers are imported with `vardakit add`."""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
import harness  # noqa: E402
import client_run  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "probe_targets.py")
BEHIND = "203.0.113.50"  # origin on the server side only
SERVER = "10.77.0.2"
UUID = "6f2c1e9a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"
SS_METHOD, SS_PASSWORD = "chacha20-ietf-poly1305", "varda-ss-secret"


fail = harness.fail
wait_until = harness.wait_until


def main():
    harness.require_root()
    for p in ("v2ray", "ss-server", "curl", "openssl", "ip"):
        harness.require_program(p)
    vardakit = harness.program("vardakit")
    client = harness.program("varda-client-loopback")

    with harness.temp_dir("vc-real") as t, harness.NetNs("rcli") as cns, harness.NetNs("rsrv") as sns:
        harness.veth_pair(cns, sns, "10.77.0.1/24", SERVER + "/24")
        sns.sh("ip addr add %s/32 dev lo" % BEHIND)

        # Share links of both servers.
        vmess = {"v": "2", "ps": "V2Ray", "add": SERVER, "port": "10086", "id": UUID, "aid": "0", "net": "tcp",
                 "type": "none", "host": "", "path": "", "tls": ""}
        links = [
            "vmess://" + base64.b64encode(json.dumps(vmess).encode()).decode(),
            "ss://" + base64.urlsafe_b64encode(("%s:%s" % (SS_METHOD, SS_PASSWORD)).encode()).decode().rstrip("=")
            + "@%s:8388#SS" % SERVER,
        ]
        store = os.path.join(t, "store")
        out = subprocess.run([vardakit, "add", store], input=("\n".join(links) + "\n").encode(), capture_output=True)
        if out.returncode != 0 or out.stdout.decode().strip() != "2":
            fail("vardakit add: %r %r" % (out.stdout, out.stderr))
        profiles = json.load(open(os.path.join(store, "profiles.json")))["profiles"]
        by_kind = {p["kind"]: p["id"] for p in profiles}
        if sorted(by_kind) != ["shadowsocks", "vmess"]:
            fail("kinds %r" % by_kind)

        engines = os.path.join(t, "engines")
        os.makedirs(engines)
        shutil.copy(os.path.join(HERE, "xray_v2ray_wrapper.py"), os.path.join(engines, "xray"))
        os.chmod(os.path.join(engines, "xray"), 0o755)

        server_doc = {"log": {"loglevel": "warning"},
                      "inbounds": [{"listen": SERVER, "port": 10086, "protocol": "vmess",
                                    "settings": {"clients": [{"id": UUID, "alterId": 0}]}}],
                      "outbounds": [{"protocol": "freedom"}]}
        open(os.path.join(t, "server.json"), "w").write(json.dumps(server_doc))
        www = os.path.join(t, "www")
        os.makedirs(www)
        open(os.path.join(www, "index.html"), "w").write("behind the tunnel")
        probe_dir = os.path.join(t, "probe")
        subprocess.run(["python3", PROBE, "setup", sns.name, probe_dir, "api.messenger.test", "web.chat.test"],
                       check=True)
        try:
            with harness.Proc(sns.wrap(["v2ray", "-config", os.path.join(t, "server.json")]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), \
                    harness.Proc(sns.wrap(["ss-server", "-s", SERVER, "-p", "8388", "-k", SS_PASSWORD,
                                           "-m", SS_METHOD, "-u"]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), \
                    harness.Proc(sns.wrap(["python3", "-m", "http.server", "80", "--bind", BEHIND,
                                           "--directory", www]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), \
                    harness.Proc(sns.wrap(["python3", PROBE, "serve", probe_dir])):
                for port in (10086, 8388, 80, 443):
                    wait_until(lambda: sns.sh("ss -Hltn | grep -q ':%d '" % port, check=False).returncode == 0,
                               what="server port %d" % port)
                # Not reachable without the tunnel.
                r = cns.sh("curl -sS --max-time 2 http://%s/" % BEHIND, check=False, capture_output=True)
                if r.returncode == 0:
                    fail("the origin is reachable without the tunnel")
                for kind in ("vmess", "shadowsocks"):
                    run_client(cns, t, store, engines, client, probe_dir, by_kind[kind], kind)
        finally:
            subprocess.run(["python3", PROBE, "cleanup", sns.name])
    print("real engines e2e: ok")


def run_client(cns, t, store, engines, client, probe_dir, profile_id, kind):
    status = os.path.join(t, "status-%s.json" % kind)
    with client_run.running_client(cns, client, store, engines, status, probe_dir, profile_id, timeout=25,
                                   what="%s chosen after its probes" % kind) as c:
        url = "http://%s/" % BEHIND
        r = cns.sh("curl -sS --max-time 10 --socks5 127.0.0.1:17680 " + url, check=False, capture_output=True)
        if r.stdout.decode() != "behind the tunnel":
            fail("%s over SOCKS5: %r %r" % (kind, r.stdout, r.stderr))
        c.send_signal(signal.SIGTERM)
        c.wait(timeout=15)
        if c.returncode != 0:
            fail("%s: exit status %r: %r" % (kind, c.returncode, c.stderr.read()))
    # The engine is gone with the client.
    left = cns.sh("pgrep -x v2ray || true", check=False, capture_output=True).stdout.decode().split()
    mine = [p for p in left if subprocess.run(["ip", "netns", "identify", p], capture_output=True,
                                              text=True).stdout.strip() == cns.name]
    if mine:
        fail("%s: engine processes left: %r" % (kind, mine))


if __name__ == "__main__":
    main()
