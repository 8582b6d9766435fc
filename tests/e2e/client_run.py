"""The engine e2e tests' common steps: one profile imported into a store, and the client on
it, started in a namespace and handed over once its status file names that profile the
active one."""
import base64
import contextlib
import json
import os
import signal
import subprocess
import sys
import zlib

import harness


@contextlib.contextmanager
def running_client(cns, client, store, engines, status, probe_dir, profile_id, timeout, what, tail=3000):
    """Yields the client's process once its status file reports profile_id active; if that never
    comes, stops it and prints the last `tail` characters of its error output before failing."""
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(probe_dir, "ca.pem"))
    argv = [client, "-config", os.path.join(store, "profiles.json"), "-engines", engines, "-status", status,
            "-profile", profile_id]
    with harness.Proc(cns.wrap(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env) as c:
        def active():
            try:
                return json.load(open(status))["Active"][0]
            except (OSError, ValueError, KeyError, IndexError):
                return None

        try:
            harness.wait_until(lambda: active() == profile_id, timeout=timeout, what=what)
        except SystemExit:
            c.send_signal(signal.SIGTERM)
            print(c.stderr.read().decode()[-tail:], file=sys.stderr)
            raise
        yield c


def add_profile(t, vardakit, kind, name, config):
    """Imports one profile of `kind` in its transfer form into a new store under t with
    `vardakit add`; returns the store and the profile's id."""
    rec = json.dumps({"k": kind, "n": name, "c": config}, separators=(",", ":"))
    transfer = "varda-profile:1:" + base64.urlsafe_b64encode(zlib.compress(rec.encode())).decode().rstrip("=")
    store = os.path.join(t, "store")
    out = subprocess.run([vardakit, "add", store], input=(transfer + "\n").encode(), capture_output=True)
    if out.returncode != 0 or out.stdout.decode().strip() != "1":
        harness.fail("vardakit add: %r %r" % (out.stdout, out.stderr))
    profiles = json.load(open(os.path.join(store, "profiles.json")))["profiles"]
    if [p["kind"] for p in profiles] != [kind]:
        harness.fail("profiles %r" % profiles)
    return store, profiles[0]["id"]
