#!/usr/bin/env python3
"""The router client with kvx-lab-proxy as its Kovex engine (`kvx` in the
engines directory). The far end of the tunnel is our test peer on a kernel
TUN in a namespace of its own, with an HTTP origin, the health-probe targets
and a DNS server on its tunnel address; none of them is reachable from the
client's namespace except through the tunnel. The Kovex profile is imported
with `vardakit add` from a transfer string."""

import base64
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
import harness  # noqa: E402
import client_run  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "probe_targets.py")
DNS = os.path.join(os.environ["VARDA_SOURCE_DIR"], "kovex", "tun", "netstack", "tests", "dns_responder.py")
FAR_IN = "10.66.0.1"  # the far end's tunnel address (its name server listens there)
BEHIND = "203.0.113.50"  # origin and probe targets on the far end, reached only through the tunnel
PROBE_HOSTS = ["api.messenger.test", "web.chat.test"]


fail = harness.fail
wait_until = harness.wait_until


def keypair():
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives import serialization
    raw = serialization.Encoding.Raw
    k = X25519PrivateKey.generate()
    sk = k.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pk = k.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    return sk, pk


def main():
    harness.require_root()
    for p in ("curl", "openssl", "ip", "ss"):
        harness.require_program(p)
    try:
        import cryptography  # noqa: F401
    except ImportError:
        harness.skip("needs python3-cryptography")
    vardakit = harness.program("vardakit")
    client = harness.program("varda-client-loopback")
    labproxy = harness.program("kvx-lab-proxy")
    farpeer = harness.program("kvx-test-far-peer")

    with harness.temp_dir("vc-kvx") as t, harness.NetNs("kcli") as cns, harness.NetNs("kfar") as fns:
        harness.veth_pair(cns, fns, "10.99.0.1/24", "10.99.0.2/24")
        (csk, cpk), (fsk, fpk) = keypair(), keypair()
        far_cfg = os.path.join(t, "far.cfg")
        open(far_cfg, "w").write("private_key=%s\nlisten_port=51820\npublic_key=%s\nallowed_ip=10.66.0.2/32\n"
                                 % (fsk.hex(), cpk.hex()))
        b64 = lambda k: base64.b64encode(k).decode()  # noqa: E731
        kovex = ("[Interface]\nPrivateKey = %s\nAddress = 10.66.0.2/32\nDNS = %s\n\n"
                 "[Peer]\nPublicKey = %s\nEndpoint = 10.99.0.2:51820\nAllowedIPs = 0.0.0.0/0\n"
                 % (b64(csk), FAR_IN, b64(fpk)))
        store, profile_id = client_run.add_profile(t, vardakit, "kovex", "Kovex lab", kovex)

        engines = os.path.join(t, "engines")
        os.makedirs(engines)
        os.symlink(labproxy, os.path.join(engines, "kvx"))

        www = os.path.join(t, "www")
        os.makedirs(www)
        open(os.path.join(www, "index.html"), "w").write("behind the tunnel")
        probe_dir = os.path.join(t, "probe")
        subprocess.run(["python3", PROBE, "setup", fns.name, probe_dir] + PROBE_HOSTS, check=True)
        # The probe targets answer behind the far end, where the tunnel's DNS sends them.
        probe_serve = ("import ssl,sys; sys.path.insert(0,%r); import probe_targets as p\n"
                       "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(%r,%r)\n"
                       "s=p.Server((%r,443),p.Handler); s.socket=c.wrap_socket(s.socket,server_side=True)\n"
                       "s.serve_forever()\n" % (HERE, probe_dir + "/srv.pem", probe_dir + "/srv.key", BEHIND))
        dns_env = dict(os.environ, DNS_ANSWER4=BEHIND, DNS_NAMES=",".join(PROBE_HOSTS + ["origin.lab"]))
        try:
            with harness.Proc(fns.wrap([farpeer, far_cfg, "kvt0"]), stdout=subprocess.PIPE) as peer:
                if peer.stdout.readline().decode().strip() != "up":
                    fail("far peer did not come up")
                fns.sh("ip addr add %s/24 dev kvt0 && ip link set kvt0 mtu 1420 up && ip addr add %s/32 dev lo"
                       % (FAR_IN, BEHIND))
                with harness.Proc(fns.wrap(["python3", "-m", "http.server", "80", "--bind", BEHIND,
                                            "--directory", www]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), \
                        harness.Proc(fns.wrap(["python3", "-c", probe_serve])), \
                        harness.Proc(fns.wrap(["python3", DNS, os.path.join(t, "dns.log"), FAR_IN]), env=dns_env):
                    for what in ("-ltn | grep -qF '%s:80 '" % BEHIND, "-ltn | grep -qF '%s:443 '" % BEHIND,
                                 "-lun | grep -qF '%s:53 '" % FAR_IN):
                        wait_until(lambda: fns.sh("ss -H " + what, check=False, capture_output=True).returncode == 0, what=what)
                    r = cns.sh("curl -sS --max-time 2 http://%s/" % BEHIND, check=False, capture_output=True)
                    if r.returncode == 0:
                        fail("the origin is reachable without the tunnel")
                    run_client(cns, t, store, engines, client, probe_dir, profile_id)
                    # Names, the probe targets' included, were resolved by the name server inside the tunnel.
                    asked = open(os.path.join(t, "dns.log")).read()
                    for name in PROBE_HOSTS + ["origin.lab"]:
                        if " %s 1 " % name not in asked:
                            fail("%s was not asked through the tunnel: %r" % (name, asked))
        finally:
            subprocess.run(["python3", PROBE, "cleanup", fns.name])
    print("kovex engine e2e: ok")


def run_client(cns, t, store, engines, client, probe_dir, profile_id):
    status = os.path.join(t, "status.json")
    with client_run.running_client(cns, client, store, engines, status, probe_dir, profile_id, timeout=25,
                                   what="the Kovex profile chosen after its probes") as c:
        # The engine runs as `kvx` with the profile's file and port.
        ps = cns.sh("ps -eo args | grep -F -- '-config' | grep -F '%s.conf' | grep -v grep || true" % profile_id,
                    check=False, capture_output=True).stdout.decode()
        if "-listen 127.0.0.1:" not in ps:
            fail("engine command line %r" % ps)
        for url in ("http://%s/" % BEHIND, "http://origin.lab/"):
            r = cns.sh("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:17680 " + url, check=False,
                       capture_output=True)
            if r.stdout.decode() != "behind the tunnel":
                fail("%s over SOCKS5: %r %r" % (url, r.stdout, r.stderr))
        c.send_signal(signal.SIGTERM)
        c.wait(timeout=15)
        if c.returncode != 0:
            fail("exit status %r: %r" % (c.returncode, c.stderr.read()))
    left = [p for p in subprocess.run(["pgrep", "-f", os.path.join(engines, "kvx")], capture_output=True,
                                      text=True).stdout.split()]
    if left:
        fail("engine processes left: %r" % left)


if __name__ == "__main__":
    main()
