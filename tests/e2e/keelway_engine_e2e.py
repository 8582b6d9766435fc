#!/usr/bin/env python3
"""The router client with keelway_client as its Keelway engine (`keelway` in the
engines directory). Three namespaces in a row: the client's (router client and
engine), the test endpoint's and the origin's, whose HTTP page, HTTPS page and
health-probe targets are reachable from the client only through the endpoint (which
maps their names to the origin). The Keelway profile is imported with `vardakit add`
from a transfer string. Argument 1: http2, http3, or dns-http2: the profile's settings
name a DNS upstream, an unbound in the origin's namespace that knows a name the endpoint
does not, reached only through the tunnel."""

import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
import harness  # noqa: E402
import client_run  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "probe_targets.py")
PROBE_HOSTS = ["api.messenger.test", "web.chat.test", "origin.lab"]
ENDPOINT_ADDR, CLIENT_ADDR, ORIGIN_ADDR = "10.71.0.1", "10.71.0.2", "10.72.0.2"
USER, PASSWORD = "suite-user", "suite-secret"
fail = harness.fail
wait_until = harness.wait_until


def main():
    harness.require_root()
    for p in ("curl", "openssl", "ip", "ss", "socat", "pgrep"):
        harness.require_program(p)
    protocol = sys.argv[1]
    dns = protocol.startswith("dns-")
    if dns:
        protocol = protocol[len("dns-"):]
        for p in ("unbound", "dig", "kdig"):
            harness.require_program(p)
    vardakit = harness.program("vardakit")
    router = harness.program("varda-client-loopback")
    keelway = harness.program("keelway_client")
    endpoint = harness.program("keelway_client_test_endpoint")

    with harness.temp_dir("vc-keelway") as t, harness.NetNs("wcli") as cns, harness.NetNs("wend") as ens, \
            harness.NetNs("worg") as ons:
        harness.veth_pair(cns, ens, CLIENT_ADDR + "/24", ENDPOINT_ADDR + "/24", name="kv%d1" % os.getpid())
        harness.veth_pair(ens, ons, "10.72.0.1/24", ORIGIN_ADDR + "/24", name="kv%d2" % os.getpid())
        cns.sh("ip route add default via " + ENDPOINT_ADDR)
        probe_dir = os.path.join(t, "probe")
        subprocess.run(["python3", PROBE, "setup", ons.name, probe_dir] + PROBE_HOSTS, check=True)
        www = os.path.join(t, "www")
        os.makedirs(www)
        open(os.path.join(www, "index.html"), "w").write("the origin behind keelway")
        probe_serve = ("import ssl,sys; sys.path.insert(0,%r); import probe_targets as p\n"
                       "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(%r,%r)\n"
                       "s=p.Server((%r,443),p.Handler); s.socket=c.wrap_socket(s.socket,server_side=True)\n"
                       "s.serve_forever()\n" % (HERE, probe_dir + "/srv.pem", probe_dir + "/srv.key", ORIGIN_ADDR))
        ready = os.path.join(t, "ready")
        ca = os.path.join(t, "endpoint-ca.pem")
        argv = [endpoint, "--user", USER, "--password", PASSWORD, "--host", "endpoint.test", "--allow", ORIGIN_ADDR,
                "--ca-file", ca, "--ready-file", ready]
        for h in PROBE_HOSTS:
            argv += ["--map", h + "=" + ORIGIN_ADDR]
        if protocol == "http3":
            argv.append("--http3")
        unbound_log = os.path.join(t, "unbound.log")
        unbound_argv = ["sleep", "3600"]
        if dns:
            conf = os.path.join(t, "unbound.conf")
            # With DNS upstreams the engine resolves the SOCKS clients' names itself: unbound
            # also knows the probe targets.
            records = "".join('  local-data: "%s. 60 IN A %s"\n' % (h, ORIGIN_ADDR) for h in PROBE_HOSTS)
            open(conf, "w").write(UNBOUND_CONF % (ORIGIN_ADDR, t, unbound_log, ORIGIN_ADDR) + records)
            os.chmod(t, 0o755)
            unbound_argv = ["unbound", "-d", "-c", conf]
        try:
            with harness.Proc(ons.wrap(unbound_argv), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), \
                    harness.Proc(ons.wrap(["python3", "-m", "http.server", "80", "--bind", ORIGIN_ADDR, "--directory",
                                        www]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), \
                    harness.Proc(ons.wrap(["python3", "-c", probe_serve])), \
                    harness.Proc(ens.wrap(argv), stdout=subprocess.PIPE) as ep:
                wait_until(lambda: os.path.exists(ready), what="the endpoint")
                tcp, udp = (int(x) for x in open(ready).read().split())
                with harness.Proc(ens.wrap(["socat", "TCP4-LISTEN:443,bind=%s,fork,reuseaddr" % ENDPOINT_ADDR,
                                            "TCP4:127.0.0.1:%d" % tcp]), stderr=subprocess.DEVNULL), \
                        harness.Proc(ens.wrap(["socat", "UDP4-LISTEN:443,bind=%s,fork,reuseaddr" % ENDPOINT_ADDR,
                                               "UDP4:127.0.0.1:%d" % udp]), stderr=subprocess.DEVNULL):
                    for ns, what in ((ons, "-ltn | grep -qF '%s:80 '" % ORIGIN_ADDR),
                                     (ons, "-ltn | grep -qF '%s:443 '" % ORIGIN_ADDR),
                                     (ens, "-ltn | grep -qF '%s:443 '" % ENDPOINT_ADDR)):
                        wait_until(lambda: ns.sh("ss -H " + what, check=False).returncode == 0, what=what)
                    # Only now: with a way out, the HTTP servers' start-up name lookups would wait for
                    # a resolver they cannot reach.
                    ons.sh("ip route add default via 10.72.0.1")
                    r = cns.sh("curl -sS --max-time 2 http://%s/" % ORIGIN_ADDR, check=False, capture_output=True)
                    if r.returncode == 0:
                        fail("the origin is reachable without the endpoint")
                    store, profile_id = import_profile(t, vardakit, open(ca).read(), protocol, dns)
                    if protocol == "http2" and not dns:
                        engine_exits_at_start(cns, t, store, router, keelway, probe_dir, profile_id)
                    run_router(cns, t, store, router, keelway, probe_dir, profile_id,
                               unbound_log if dns else None)
                ep.send_signal(signal.SIGTERM)
                record = ep.communicate(timeout=30)[0].decode()
                h3 = [line for line in record.splitlines() if line.startswith("h3 request")]
                if protocol == "http3":
                    if not any("CONNECT origin.lab:80" in line for line in h3):
                        fail("no CONNECT over h3: " + record)
                elif h3 or "h2 streams 0" in record:
                    fail("not over h2: " + record)
        finally:
            subprocess.run(["python3", PROBE, "cleanup", ons.name])
    print("keelway engine e2e (%s): ok" % protocol)


# unbound in the origin's namespace: a name of its own for the origin, and the RFC 7050
# name of the engine's DNS health check.
UNBOUND_CONF = """server:
  interface: %s
  port: 53
  do-ip6: no
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "%s"
  pidfile: ""
  logfile: "%s"
  use-syslog: no
  log-queries: yes
  verbosity: 1
  access-control: 0.0.0.0/0 allow
  module-config: "iterator"
  local-zone: "lab." static
  local-data: "unboundonly.lab. 60 IN A %s"
  local-zone: "ipv4only.arpa." static
  local-data: "ipv4only.arpa. 60 IN A 192.0.0.170"
"""


def import_profile(t, vardakit, ca_pem, protocol, dns=False):
    # The profile tool takes DNS upstreams in the endpoint's table only.
    extra = 'dns_upstreams = ["%s"]\n' % ORIGIN_ADDR if dns else ""
    config = ('vpn_mode = "general"\n\n[endpoint]\nhostname = "endpoint.test"\naddresses = ["%s:443"]\n'
              'username = %s\npassword = %s\ncertificate = %s\nupstream_protocol = "%s"\n%s'
              % (ENDPOINT_ADDR, json.dumps(USER), json.dumps(PASSWORD), json.dumps(ca_pem), protocol, extra))
    return client_run.add_profile(t, vardakit, "keelway", "Keelway lab", config)


def engine_pids(engines):
    out = subprocess.run(["pgrep", "-f", os.path.join(engines, "keelway")], capture_output=True, text=True).stdout
    return out.split()


def dns_checks(cns, engines, unbound_log):
    """A name only unbound knows, through the router client and the tunnel; then dig and
    kdig at the user DNS proxy's loopback listeners."""
    def by_name():
        return cns.sh("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:17680 http://unboundonly.lab/", check=False,
                      capture_output=True).stdout.decode() == "the origin behind keelway"
    wait_until(by_name, timeout=40, what="the origin by a name only the DNS upstream knows")
    log = open(unbound_log).read()
    if "unboundonly.lab" not in log or "10.72.0.1" not in log:
        fail("unbound did not see the query from the endpoint's side: " + log[-2000:])
    pids = engine_pids(engines)
    listeners = cns.sh("ss -Hlunp", check=False, capture_output=True).stdout.decode().splitlines()
    ports = [line.split()[3].rsplit(":", 1)[1] for line in listeners
             if line.split()[3].startswith("127.0.0.1:") and any("pid=%s," % pid in line for pid in pids)]
    answered = {"dig": False, "kdig": False}
    for port in ports:
        for tool, argv in (("dig", ["dig", "+short", "+time=3", "+tries=1", "-p", port, "@127.0.0.1", "unboundonly.lab"]),
                           ("kdig", ["kdig", "+short", "+time=3", "+retry=0", "-p", port, "@127.0.0.1",
                                     "unboundonly.lab"])):
            out = cns.sh(" ".join(argv), check=False, capture_output=True).stdout.decode().strip()
            answered[tool] = answered[tool] or out == ORIGIN_ADDR
    if not all(answered.values()):
        fail("dig/kdig at the engine's DNS listeners %r: %r" % (ports, answered))


HOLD_PORT = """
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
print("held", flush=True)
sys.stdin.read()
"""


def engine_exits_at_start(cns, t, store, router, keelway, probe_dir, profile_id):
    """The profile's port is taken, so the engine's listener cannot start and it ends with a
    failure status at once: the router client reports each end as an error and starts it
    again every 3 seconds; once the port is free the engine stays and the profile serves."""
    port = [p["port"] for p in json.load(open(os.path.join(store, "profiles.json")))["profiles"]][0]
    engines = os.path.join(t, "engines-first")
    os.makedirs(engines)
    os.symlink(keelway, os.path.join(engines, "keelway"))
    # The engine's own status, without the router client.
    with harness.Proc(cns.wrap(["python3", "-c", HOLD_PORT, str(port)]), stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE) as holder:
        if holder.stdout.readline() != b"held\n":
            fail("could not hold port %d" % port)
        alone = cns.sh("%s -c %s" % (keelway, os.path.join(store, profile_id + ".toml")), check=False,
                       capture_output=True, timeout=120)
        if alone.returncode != 1 or b"address in use" not in alone.stderr:
            fail("the engine alone on a taken port: %r %r" % (alone.returncode, alone.stderr[-2000:]))
        err_path = os.path.join(t, "router-first.err")
        status = os.path.join(t, "status-first.json")
        argv = [router, "-config", os.path.join(store, "profiles.json"), "-engines", engines, "-status", status,
                "-profile", profile_id]
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(probe_dir, "ca.pem"))
        with open(err_path, "w") as err, harness.Proc(cns.wrap(argv), stdout=subprocess.DEVNULL, stderr=err,
                                                      env=env) as c:
            line = "%s engine exited (true), retrying\n" % profile_id
            wait_until(lambda: open(err_path).read().count(line) >= 2, timeout=60,
                       what="two failed starts reported", detail=lambda: open(err_path).read()[-3000:])

            def active():
                try:
                    return json.load(open(status))["Active"]
                except (OSError, ValueError, KeyError):
                    return None

            # Meanwhile its probes fail: the profile is chosen for no class.
            wait_until(lambda: active() == ["", "", ""], timeout=60, what="no profile chosen while the engine fails",
                       detail=lambda: repr(active()))
            holder.stdin.close()
            holder.wait(timeout=30)
            wait_until(lambda: (active() or [""])[0] == profile_id, timeout=60,
                       what="the profile active once its port is free", detail=lambda: open(err_path).read()[-3000:])
            page = cns.sh("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:17680 http://origin.lab/",
                          check=False, capture_output=True).stdout.decode()
            if page != "the origin behind keelway":
                fail("the origin's page once the engine runs: %r" % page)
            if "(false)" in open(err_path).read():
                fail("a failed start reported as a clean end: " + open(err_path).read()[-3000:])
            c.send_signal(signal.SIGTERM)
            c.wait(timeout=30)
            if c.returncode != 0:
                fail("exit status %r: %r" % (c.returncode, open(err_path).read()[-3000:]))
    wait_until(lambda: not engine_pids(engines), timeout=15, what="no engine left")


def run_router(cns, t, store, router, keelway, probe_dir, profile_id, unbound_log=None):
    engines = os.path.join(t, "engines")
    os.makedirs(engines)
    os.symlink(keelway, os.path.join(engines, "keelway"))
    status = os.path.join(t, "status.json")
    with client_run.running_client(cns, router, store, engines, status, probe_dir, profile_id, timeout=40,
                                   what="the Keelway profile chosen after its probes", tail=4000) as c:
        ps = cns.sh("ps -eo args | grep -F -- ' -c ' | grep -F '%s.toml' | grep -v grep || true" % profile_id,
                    check=False, capture_output=True).stdout.decode()
        if os.path.join(engines, "keelway") + " -c " not in ps:
            fail("engine command line %r" % ps)

        def fetch():
            page = cns.sh("curl -sS --max-time 10 --socks5-hostname 127.0.0.1:17680 http://origin.lab/", check=False,
                          capture_output=True).stdout.decode()
            tls = cns.sh("curl -sS --max-time 10 --cacert %s/ca.pem --socks5-hostname 127.0.0.1:17680 "
                         "https://origin.lab/" % probe_dir, check=False, capture_output=True).stdout.decode()
            return page == "the origin behind keelway" and tls == "ok"

        if not fetch():
            fail("the origin's pages over SOCKS5")
        if unbound_log is not None:
            dns_checks(cns, engines, unbound_log)
        first = engine_pids(engines)
        if len(first) != 1:
            fail("engine processes %r" % first)
        os.kill(int(first[0]), signal.SIGKILL)
        wait_until(lambda: engine_pids(engines) not in ([], first), timeout=40, what="the engine restarted")
        wait_until(fetch, timeout=40, what="the pages after the restart")
        c.send_signal(signal.SIGTERM)
        c.wait(timeout=30)
        if c.returncode != 0:
            fail("exit status %r: %r" % (c.returncode, c.stderr.read()[-3000:]))
    wait_until(lambda: not engine_pids(engines), timeout=15, what="no engine left")


if __name__ == "__main__":
    main()
