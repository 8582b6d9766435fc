"""The client on one profile, as the engine e2e tests run it: started in a namespace and
handed over once its status file names that profile the active one."""
import contextlib
import json
import os
import signal
import subprocess
import sys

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
