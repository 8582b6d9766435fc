"""The setup wizard's prompts driven in tmux as a person would: keys sent with send-keys,
pastes with load-buffer and paste-buffer -p, the screen read with capture-pane. Every
case runs keelway_wizard_test_driver in a pane of its own tmux server; after the driver
ends, the pane shows its exit status and `stty -a`, so the terminal state it left behind
can be checked."""
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
import harness  # noqa: E402

DRIVER = harness.program("keelway_wizard_test_driver")
# Whole wizard runs go through the real program, as a person starts them.
CLIENT = harness.program("keelway_client")
WAIT = 30.0  # generous: only a broken prompt ever waits this long


class Pane:
    counter = 0
    live = []

    def __init__(self, work, argv, env=None, after="", cwd=None, width=250):
        Pane.counter += 1
        Pane.live.append(self)
        self.work = work
        self.socket = "kw-wizard-%d-%d" % (os.getpid(), Pane.counter)
        self.out_file = os.path.join(work, "result-%d" % Pane.counter)
        script = os.path.join(work, "run-%d.sh" % Pane.counter)
        exports = "".join("export %s=%s\n" % (k, shlex.quote(v)) for k, v in (env or {}).items())
        with open(script, "w") as f:
            # The program under test replaces a shell that shows its process id.
            f.write("#!/bin/bash\n%sexport KW_DRIVER_OUT=%s\nbash -c 'echo \"PID=$$\"; exec \"$@\"' run %s\n"
                    "echo \"EXIT=$?\"\n"
                    "stty -a | tr '\\n' ' '; echo; echo STTY-END\n%s\nexec sleep 600\n"
                    % (exports, shlex.quote(self.out_file), " ".join(shlex.quote(a) for a in argv), after))
        os.chmod(script, 0o755)
        self.tmux("new-session", "-d", "-s", "w", "-x", str(width), "-y", "60", "-c", cwd or work, "exec " + script)
        self.wait_for("PID=")
        self.pid = int(re.search(r"PID=(\d+)", self.screen()).group(1))

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                              check=check, capture_output=True, text=True,
                              env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "w").stdout

    def wait_for(self, text):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            s = self.screen()
            if (text.search(s) if hasattr(text, "search") else text in s):
                return s
            time.sleep(0.05)
        raise AssertionError("never shown: %r\n--- screen ---\n%s" % (text, self.screen()))

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "w", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "w", "-l", text)

    def paste(self, data):
        path = os.path.join(self.work, "paste-%d" % Pane.counter)
        with open(path, "wb") as f:
            f.write(data)
        self.tmux("load-buffer", path)
        self.tmux("paste-buffer", "-p", "-t", "w")

    def exit_status(self):
        s = self.wait_for(re.compile(r"EXIT=\d+"))
        return int(re.search(r"EXIT=(\d+)", s).group(1))

    def stty(self):
        s = self.wait_for("STTY-END")
        return s[s.rindex("EXIT="):s.index("STTY-END")]

    def result(self):
        self.exit_status()
        with open(self.out_file, "rb") as f:
            return f.read().decode()

    def cursor_visible(self):
        return self.tmux("display-message", "-p", "-t", "w", "#{cursor_flag}").stdout.strip() == "1"

    def close(self):
        self.tmux("kill-server", check=False)


def terminal_is_normal(stty):
    words = stty.split()
    return "icanon" in words and "echo" in words and "isig" in words


CASES = []


def case(f):
    CASES.append(f)
    return f


@case
def selection_moved_and_chosen(work):
    p = Pane(work, [DRIVER, "select", "Pick one", "-", "alpha", "beta", "gamma"])
    p.wait_for("Pick one")
    p.wait_for("gamma")
    p.keys("Down")
    p.wait_for("❯ beta")
    p.keys("Enter")
    assert p.result() == "1"
    s = p.screen()
    assert "✔ Pick one · beta" in s, s
    assert "gamma" not in s.split("✔")[1], s  # the list is cleared
    p.close()


@case
def selection_preselects_the_default(work):
    p = Pane(work, [DRIVER, "select", "Pick", "2", "alpha", "beta", "gamma"])
    p.wait_for("❯ gamma")
    p.keys("Enter")
    assert p.result() == "2"
    p.close()


@case
def selection_left_with_esc_q_and_ctrl_c(work):
    for key in ("Escape", "q", "C-c"):
        p = Pane(work, [DRIVER, "select", "Pick one", "0", "alpha", "beta"])
        p.wait_for("beta")
        p.keys(key)
        assert p.exit_status() == 130, key
        assert terminal_is_normal(p.stty()), (key, p.stty())
        p.close()


@case
def text_with_and_without_default(work):
    p = Pane(work, [DRIVER, "text", "Your name", "fallback"])
    p.wait_for("Your name")
    p.keys("Enter")
    assert p.result() == "fallback"
    p.close()
    p = Pane(work, [DRIVER, "text", "Your name"])
    p.wait_for("Your name")
    p.keys("Enter")
    p.wait_for("An answer is required")
    p.type("Ada")
    p.keys("BSpace")
    p.type("a L")
    p.keys("Enter")
    assert p.result() == "Ada L"
    p.close()


@case
def password_shows_nothing(work):
    p = Pane(work, [DRIVER, "password", "Password for authorization"])
    p.wait_for("Password for authorization")
    p.type("hunter2")
    time.sleep(0.3)
    assert "hunter2" not in p.screen()
    p.keys("Enter")
    p.wait_for("EXIT=")
    assert "hunter2" not in p.screen().split("RESULT=")[0]
    assert p.result() == "hunter2"
    p.close()


@case
def confirmations(work):
    for default, keys, expected in (("yes", ["Enter"], "yes"), ("no", ["Enter"], "no"), ("no", ["y"], "yes"),
                                    ("yes", ["x", "n"], "no")):
        p = Pane(work, [DRIVER, "confirm", "Go on?", default])
        p.wait_for("(Y/n)" if default == "yes" else "(y/N)")
        p.keys(*keys)
        assert p.result() == expected, (default, keys)
        p.close()


@case
def overwrite_check(work):
    regular = os.path.join(work, "existing.toml")
    with open(regular, "w") as f:
        f.write("x")
    for path in (work, os.path.join(work, "missing.toml")):
        p = Pane(work, [DRIVER, "overwrite", path, "Overwrite it?"])
        assert p.result() == "yes"
        assert "Overwrite it?" not in p.screen()
        p.close()
    p = Pane(work, [DRIVER, "overwrite", regular, "Overwrite it?"])
    p.wait_for("Overwrite it? (y/N)")
    p.keys("Enter")
    assert p.result() == "no"
    p.close()


def pasted_pane(work, after=""):
    # Standard output through tee, so the echo is kept byte for byte.
    echo = os.path.join(work, "echo-%d" % (Pane.counter + 1))
    p = Pane(work, ["bash", "-c", DRIVER + " pasted 'Paste deep-link URI' | tee " + echo + "; exit ${PIPESTATUS[0]}"],
             after=after)
    p.wait_for("Paste deep-link URI")
    p.echo_file = echo
    return p


def echoed(p):
    with open(p.echo_file, "rb") as f:
        text = f.read().decode().split("RESULT=")[0]
    assert text.startswith("? Paste deep-link URI › \x1b[?2004h"), repr(text[:60])
    body = text[len("? Paste deep-link URI › \x1b[?2004h"):]
    assert body.endswith("\x1b[?2004l\n"), repr(body[-40:])
    return body[:-len("\x1b[?2004l\n")]


@case
def pasted_text(work):
    long_text = "".join(chr(ord("a") + i % 26) for i in range(3000))
    p = pasted_pane(work)
    p.type("typed")
    p.paste(long_text.encode())
    assert p.result() == long_text
    assert echoed(p) == long_text[:1024] + "..."
    p.close()
    exact = long_text[:1024]
    p = pasted_pane(work)
    p.paste(exact.encode())
    assert p.result() == exact
    assert echoed(p) == exact
    p.close()
    p = pasted_pane(work)
    p.keys("Enter")
    assert p.result() == ""
    p.close()


@case
def pasted_text_interrupted(work):
    p = pasted_pane(work, after="cat -v")
    p.keys("C-c")
    assert p.exit_status() == 130
    assert terminal_is_normal(p.stty())
    p.paste(b"after-paste")
    p.wait_for("after-paste")
    assert "^[[200~" not in p.screen()
    p.close()


@case
def sigint_during_a_question(work):
    p = Pane(work, [DRIVER, "text", "Waiting here"])
    p.wait_for("Waiting here")
    os.kill(p.pid, signal.SIGINT)
    assert p.exit_status() == 130
    assert terminal_is_normal(p.stty())
    p.close()


SETTINGS = """[endpoint]
hostname = "old.test"
addresses = ["9.9.9.9:443"]
username = "old-user"
password = "old-pass"
dns_upstreams = ["8.8.8.8:53"]
"""


def answer(p, text_shown, keys=(), typed=None):
    p.wait_for(text_shown)
    if typed is not None:
        p.type(typed)
    p.keys(*(list(keys) + ["Enter"]))


@case
def manual_questions(work):
    p = Pane(work, [DRIVER, "endpoint"])
    answer(p, "How would you like to provide endpoint configuration?")
    answer(p, "Path to endpoint config, empty if no")
    p.wait_for("Must be delimited by whitespace.")
    p.type("  a.test:1")
    p.keys("Tab")
    p.type(" b.test:2\u3000 c.test:3  ")
    p.keys("Enter")
    answer(p, "Username for authorization", typed="bob")
    answer(p, "Password for authorization", typed="pw")
    answer(p, "Delimit by whitespace, leave empty for default.", typed="   ")
    answer(p, "Enter a path to certificate:")
    answer(p, "Endpoint host name, used for TLS session establishment", typed="h.test")
    answer(p, "Leave empty if not needed.")
    answer(p, "Skip the endpoint certificate verification?")
    r = p.result()
    assert 'addresses = ["a.test:1", "b.test:2", "c.test:3"]' in r, r
    assert 'password = "pw"' in r and 'hostname = "h.test"' in r and "dns_upstreams = []" in r, r
    assert "skip_verification = false" in r, r
    p.close()


@case
def existing_password_kept(work):
    settings = os.path.join(work, "settings.toml")
    with open(settings, "w") as f:
        f.write(SETTINGS)
    p = Pane(work, [DRIVER, "endpoint", "--existing", settings])
    answer(p, "How would you like to provide endpoint configuration?")
    answer(p, "Path to endpoint config, empty if no")
    answer(p, "(9.9.9.9:443)")
    answer(p, "Username for authorization (old-user)")
    answer(p, "Overwrite password? (y/N)", keys=["n"])
    answer(p, "Delimit by whitespace, leave empty for default. (8.8.8.8:53)")
    answer(p, "Enter a path to certificate:")
    answer(p, "(old.test)")
    answer(p, "Leave empty if not needed.")
    answer(p, "Skip the endpoint certificate verification?")
    r = p.result()
    assert 'password = "old-pass"' in r and 'username = "old-user"' in r, r
    assert 'dns_upstreams = ["8.8.8.8:53"]' in r and 'addresses = ["9.9.9.9:443"]' in r, r
    p.close()


def make_certificate(work, name):
    key, pem = os.path.join(work, name + ".key"), os.path.join(work, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", pem, "-days", "30", "-subj", "/CN=" + name + ".test"],
                   check=True, capture_output=True)
    with open(pem) as f:
        return f.read()


@case
def existing_certificate_offered(work):
    pem = make_certificate(work, "kept")
    settings = os.path.join(work, "settings-cert.toml")
    quoted = pem.replace("\n", "\\n")
    with open(settings, "w") as f:
        f.write(SETTINGS + 'certificate = "%s"\n' % quoted)
    p = Pane(work, [DRIVER, "endpoint", "--existing", settings, "-a", "x.test:1", "-n", "x.test", "-c", "u:p"])
    answer(p, "How would you like to provide endpoint configuration?")
    answer(p, "Path to endpoint config, empty if no")
    answer(p, "(x.test:1)")
    answer(p, "Username for authorization (u)")
    answer(p, "Delimit by whitespace")
    answer(p, 'Use an existent certificate? Cert { common_name: "kept.test", alt_names: [], expiration_date: "',
           keys=["y"])
    answer(p, "(x.test)")
    answer(p, "Leave empty if not needed.")
    r = p.result()
    assert "Enter a path to certificate" not in p.screen()
    assert "Skip the endpoint certificate verification" not in p.screen()
    assert "BEGIN CERTIFICATE" in r and "skip_verification = false" in r, r
    p.close()


def make_link(work, hostname):
    toml = os.path.join(work, "link-endpoint.toml")
    with open(toml, "w") as f:
        f.write('[endpoint]\nhostname = "%s"\naddresses = ["10.0.0.1:443"]\nusername = "u"\npassword = "p"\n'
                % hostname)
    r = subprocess.run([DRIVER, "link", toml], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


@case
def deeplink_declined_and_accepted(work):
    link = make_link(work, "linked.test")
    for key, expected in (("Enter", "DECLINED"), ("y", None)):
        p = Pane(work, [DRIVER, "endpoint"])
        answer(p, "How would you like to provide endpoint configuration?", keys=["Down"])
        p.wait_for("Paste deep-link URI")
        p.paste(link.encode())
        p.wait_for("Accept this configuration? (y/N)")
        assert "  Hostname:          linked.test" in p.screen()
        p.keys(key)
        r = p.result()
        if expected is not None:
            assert r == expected, r
            assert "Deep-link configuration declined by user." in p.screen()
        else:
            assert 'hostname = "linked.test"' in r, r
        p.close()


def wizard_dir(work, name):
    path = os.path.join(work, name)
    os.mkdir(path)
    return path


def endpoint_config(directory):
    path = os.path.join(directory, "endpoint.toml")
    with open(path, "w") as f:
        f.write('hostname = "cfg.test"\naddresses = ["10.1.1.1:443"]\nusername = "u"\npassword = "p"\n')
    return path


@case
def wizard_new_file_from_a_pasted_link(work):
    d = wizard_dir(work, "new-from-link")
    link = make_link(work, "pasted.test")
    p = Pane(work, [CLIENT, "--setup-wizard"], cwd=d)
    p.wait_for("Welcome to the setup wizard")
    p.wait_for("Let's build the settings")
    answer(p, "* selective: route through a VPN endpoint only")
    answer(p, "How would you like to provide endpoint configuration?", keys=["Down"])
    p.wait_for("Paste deep-link URI")
    p.paste(link.encode())
    answer(p, "Accept this configuration? (y/N)", keys=["y"])
    p.wait_for("Listener type:")
    p.keys("Up")
    p.keys("Enter")
    answer(p, "IP address to bind the listener to (127.0.0.1:1080)", typed="127.0.0.1:23999")
    answer(p, "Username for authentication if desired")
    answer(p, "Password for authentication if desired")
    answer(p, "Path to a file to store the settings (keelway_client.toml)")
    assert p.exit_status() == 0
    s = p.screen()
    assert "The settings are successfully built" in s and "Setup Complete!" in s, s
    import tomllib
    with open(os.path.join(d, "keelway_client.toml"), "rb") as f:
        doc = tomllib.load(f)
    assert doc["listener"]["socks"]["address"] == "127.0.0.1:23999", doc
    assert doc["endpoint"]["hostname"] == "pasted.test", doc
    assert os.stat(os.path.join(d, "keelway_client.toml")).st_mode & 0o777 == 0o600
    p.close()


@case
def wizard_file_from_a_pasted_link_runs(work):
    """The file of an interactive run, from a link of the test endpoint (with its certificate),
    runs: keelway_client connects over HTTP/2 and curl reaches an origin through its SOCKS5
    listener. All on loopback; the client's network monitor needs a default route."""
    if not subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True).stdout.strip():
        print("skip wizard_file_from_a_pasted_link_runs: no default route")
        return
    d = wizard_dir(work, "runs-from-link")
    # The peers' files stay out of the wizard's directory, which it scans for settings.
    aux = os.path.join(work, "runs-from-link-peers")
    endpoint_port, origin_port, socks_port = harness.free_port(), harness.free_port(), harness.free_port()
    www = os.path.join(aux, "www")
    os.makedirs(www)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("reached through the wizard's file\n")
    ready, ca = os.path.join(aux, "ready"), os.path.join(aux, "ca.pem")
    procs = [subprocess.Popen([sys.executable, "-m", "http.server", str(origin_port), "--bind", "127.0.0.1",
                               "--directory", www], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
             subprocess.Popen([harness.program("keelway_client_test_endpoint"), "--user", "tmux-user", "--password",
                               "tmux-pass", "--port", str(endpoint_port), "--map", "origin.lab=127.0.0.1",
                               "--ca-file", ca, "--ready-file", ready], stdout=subprocess.DEVNULL)]
    try:
        harness.wait_until(lambda: os.path.exists(ready) and harness.wait_for_port(origin_port, timeout=0.2),
                           what="the endpoint and the origin")
        toml = os.path.join(aux, "endpoint.toml")
        with open(toml, "w") as f:
            f.write('[endpoint]\nhostname = "endpoint.test"\naddresses = ["127.0.0.1:%d"]\nusername = "tmux-user"\n'
                    'password = "tmux-pass"\ncertificate = %s\n' % (endpoint_port, json.dumps(open(ca).read())))
        r = subprocess.run([DRIVER, "link", toml], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        p = Pane(work, [CLIENT, "--setup-wizard"], cwd=d)
        answer(p, "* selective: route through a VPN endpoint only")
        answer(p, "How would you like to provide endpoint configuration?", keys=["Down"])
        p.wait_for("Paste deep-link URI")
        p.paste(r.stdout.strip().encode())
        answer(p, "Accept this configuration? (y/N)", keys=["y"])
        p.wait_for("Listener type:")
        p.keys("Up")
        p.keys("Enter")
        answer(p, "IP address to bind the listener to (127.0.0.1:1080)", typed="127.0.0.1:%d" % socks_port)
        answer(p, "Username for authentication if desired")
        answer(p, "Password for authentication if desired")
        answer(p, "Path to a file to store the settings (keelway_client.toml)")
        assert p.exit_status() == 0, p.screen()
        p.close()
        log = os.path.join(aux, "client.log")
        with open(log, "w") as out:
            client = subprocess.Popen([CLIENT, "-c", "keelway_client.toml"], cwd=d, stdout=out,
                                      stderr=subprocess.STDOUT)
        procs.append(client)
        harness.wait_until(lambda: "Successfully connected to endpoint" in open(log).read() or client.poll() is not None,
                           timeout=30, what="the session")
        assert client.poll() is None, open(log).read()[-3000:]
        r = subprocess.run(["curl", "-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:%d" % socks_port,
                            "http://origin.lab:%d/" % origin_port], capture_output=True, text=True)
        assert r.stdout == "reached through the wizard's file\n", (r.stdout, r.stderr, open(log).read()[-3000:])
        client.send_signal(signal.SIGTERM)
        assert client.wait(30) == 0
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()


def settings_directory(work, name):
    d = wizard_dir(work, name)
    with open(os.path.join(d, "notes.txt"), "w") as f:
        f.write("# my own comment\n" + SETTINGS + "\n[listener.tun]\nmtu_size = 1400\n")
    os.symlink("notes.txt", os.path.join(d, "a-link.toml"))
    with open(os.path.join(d, "no-endpoint.toml"), "w") as f:
        f.write('loglevel = "info"\n')
    return d


@case
def wizard_existing_settings_used(work):
    d = settings_directory(work, "use-it")
    before = open(os.path.join(d, "notes.txt")).read()
    p = Pane(work, [CLIENT, "--setup-wizard"], cwd=d)
    answer(p, "Found existing settings: notes.txt.")
    assert p.exit_status() == 0
    s = p.screen()
    assert "a-link.toml" not in s and "no-endpoint.toml" not in s
    assert "sudo ./keelway_client -c notes.txt" in s, s
    assert open(os.path.join(d, "notes.txt")).read() == before
    p.close()


@case
def wizard_existing_settings_modified(work):
    d = settings_directory(work, "modify")
    p = Pane(work, [CLIENT, "--setup-wizard"], cwd=d)
    answer(p, "Found existing settings: notes.txt.", keys=["Down"])
    answer(p, "* selective: route through a VPN endpoint only", keys=["Down"])
    answer(p, "How would you like to provide endpoint configuration?")
    answer(p, "Path to endpoint config, empty if no")
    answer(p, "(9.9.9.9:443)")
    answer(p, "Username for authorization (old-user)")
    answer(p, "Overwrite password? (y/N)")
    answer(p, "Delimit by whitespace, leave empty for default.")
    answer(p, "Enter a path to certificate:")
    answer(p, "(old.test)")
    answer(p, "Leave empty if not needed.")
    answer(p, "Skip the endpoint certificate verification?")
    answer(p, "Listener type:")
    answer(p, "may be used instead of a name.")
    answer(p, "Allow changing system DNS servers")
    assert p.exit_status() == 0
    text = open(os.path.join(d, "notes.txt")).read()
    assert "# my own comment\n[endpoint]\n" in text, text
    assert 'vpn_mode = "selective"' in text and "mtu_size = 1400" in text, text
    assert 'password = "old-pass"' in text, text
    p.close()


@case
def wizard_socks_password_kept(work):
    d = wizard_dir(work, "socks-password")
    with open(os.path.join(d, "mine.toml"), "w") as f:
        f.write(SETTINGS + '\n[listener.socks]\naddress = "127.0.0.1:1090"\npassword = "sockspw"\n')
    p = Pane(work, [CLIENT, "--setup-wizard", "-e", endpoint_config(d)], cwd=d)
    answer(p, "Found existing settings: mine.toml.", keys=["Down"])
    answer(p, "* selective: route through a VPN endpoint only")
    answer(p, "Path to endpoint config, empty if no")
    answer(p, "Listener type:")
    answer(p, "IP address to bind the listener to (127.0.0.1:1090)")
    answer(p, "Username for authentication if desired")
    answer(p, "Password for authentication if desired")
    assert p.exit_status() == 0
    assert "sockspw" not in p.screen()
    text = open(os.path.join(d, "mine.toml")).read()
    assert 'password = "sockspw"' in text and 'hostname = "cfg.test"' in text, text
    p.close()


@case
def wizard_declined_link_asks_no_listener(work):
    d = wizard_dir(work, "declined-link")
    link = make_link(work, "declined.test")
    p = Pane(work, [CLIENT, "--setup-wizard"], cwd=d)
    answer(p, "* selective: route through a VPN endpoint only")
    answer(p, "How would you like to provide endpoint configuration?", keys=["Down"])
    p.wait_for("Paste deep-link URI")
    p.paste(link.encode())
    answer(p, "Accept this configuration? (y/N)")
    assert p.exit_status() == 1
    s = p.screen()
    assert "Deep-link configuration declined by user." in s and "Listener type" not in s, s
    assert os.listdir(d) == []
    p.close()


@case
def wizard_overwrite_declined(work):
    d = wizard_dir(work, "declined")
    target = os.path.join(d, "keelway_client.toml")
    with open(target, "w") as f:
        f.write("not settings")
    p = Pane(work, [CLIENT, "--setup-wizard", "-e", endpoint_config(d)], cwd=d)
    answer(p, "* selective: route through a VPN endpoint only")
    answer(p, "Path to endpoint config, empty if no")
    answer(p, "Listener type:")
    answer(p, "may be used instead of a name.")
    answer(p, "Allow changing system DNS servers")
    answer(p, "Path to a file to store the settings")
    answer(p, "Overwrite the existing settings file? (y/N)")
    assert p.exit_status() == 0
    assert "Config file was not saved." in p.screen()
    assert open(target).read() == "not settings"
    p.close()


@case
def wizard_interrupted(work):
    d = settings_directory(work, "interrupted")
    before = {n: open(os.path.join(d, n)).read() for n in ("notes.txt", "no-endpoint.toml")}
    p = Pane(work, [CLIENT, "--setup-wizard"], cwd=d)
    answer(p, "Found existing settings: notes.txt.", keys=["Down"])
    p.wait_for("* selective: route through a VPN endpoint only")
    p.keys("C-c")
    assert p.exit_status() == 130
    assert terminal_is_normal(p.stty())
    assert {n: open(os.path.join(d, n)).read() for n in before} == before
    assert sorted(os.listdir(d)) == ["a-link.toml", "no-endpoint.toml", "notes.txt"]
    p.close()


VPN_QUESTION = "VPN mode.\nDefines client connections routing policy:"
TUN_QUESTION = "Name of the interface used for connections made by the VPN client."


def copies(p, text):
    return p.screen().count(text)


@case
def narrow_terminal_redraws_in_place(work):
    """At 80 columns the VPN mode lines and the TUN question wrap; moving and typing
    redraw them in place, one copy each; so does a narrower window after SIGWINCH."""
    d = wizard_dir(work, "narrow")
    p = Pane(work, [CLIENT, "--setup-wizard", "-e", endpoint_config(d), "--settings", "narrow.toml"], cwd=d, width=80)
    p.wait_for("* selective: route through a VPN endpoint only")
    for i in range(3):
        p.keys("Down")
        p.wait_for("❯ " + ("selective", "general")[i % 2])
    assert copies(p, "VPN mode.") == 1, p.screen()
    # The resize alone (no key) draws the question again for the new width.
    drawn = os.path.join(work, "narrow-output")
    p.tmux("pipe-pane", "-t", "w", "-o", "cat >> " + shlex.quote(drawn))
    p.tmux("resize-window", "-t", "w", "-x", "57")
    harness.wait_until(lambda: os.path.exists(drawn) and b"VPN mode." in open(drawn, "rb").read(), timeout=WAIT,
                       what="the question drawn again after the resize")
    p.tmux("pipe-pane", "-t", "w")
    assert copies(p, "VPN mode.") == 1, p.screen()
    p.keys("Down")
    p.wait_for("❯ general")
    assert copies(p, "VPN mode.") == 1, p.screen()
    p.keys("Up")
    p.wait_for("❯ selective")
    assert copies(p, "VPN mode.") == 1, p.screen()
    p.keys("Enter")
    p.tmux("resize-window", "-t", "w", "-x", "80")
    answer(p, "Path to endpoint config, empty if no")
    answer(p, "Listener type:")
    p.wait_for(TUN_QUESTION)
    for c in "eth0":
        p.type(c)
    p.wait_for(re.compile(r"› eth0\s*$", re.M))
    assert copies(p, TUN_QUESTION) == 1, p.screen()
    p.keys("BSpace")
    p.wait_for(re.compile(r"› eth\s*$", re.M))
    assert copies(p, TUN_QUESTION) == 1, p.screen()
    p.keys("Enter")
    answer(p, "Allow changing system DNS servers")
    answer(p, "Path to a file to store the settings (narrow.toml)")
    assert p.exit_status() == 0, p.screen()
    import tomllib
    with open(os.path.join(d, "narrow.toml"), "rb") as f:
        doc = tomllib.load(f)
    assert doc["vpn_mode"] == "selective" and doc["listener"]["tun"]["bound_if"] == "eth", doc
    p.close()


@case
def standard_output_redirected(work):
    """With standard output going to a file, leaving a selection with Esc or Ctrl-C gives
    the cursor back on the terminal, and nothing of the terminal's state goes into the file."""
    for key in ("Escape", "C-c"):
        d = wizard_dir(work, "redirected-" + key)
        out = os.path.join(work, "redirected-%s.out" % key)
        p = Pane(work, ["bash", "-c", 'exec "$0" --setup-wizard -e "$1" > "$2"', CLIENT, endpoint_config(d), out],
                 cwd=d)
        p.wait_for("* selective: route through a VPN endpoint only")
        assert not p.cursor_visible()
        p.keys(key)
        assert p.exit_status() == 130, key
        assert terminal_is_normal(p.stty()), (key, p.stty())
        assert p.cursor_visible(), key
        with open(out) as f:
            assert f.read() == "Welcome to the setup wizard\nLet's build the settings\n", key
        p.close()


@case
def termination_signals_restore_the_terminal(work):
    """SIGTERM or SIGHUP during a question (a selection, a text question) leaves the terminal
    as it was, cursor shown, and ends the wizard with 128 + the signal."""
    for sig, question in ((signal.SIGTERM, "select"), (signal.SIGHUP, "select"), (signal.SIGTERM, "text")):
        d = wizard_dir(work, "signal-%d-%s" % (sig, question))
        p = Pane(work, [CLIENT, "--setup-wizard", "-e", endpoint_config(d)], cwd=d)
        p.wait_for("* selective: route through a VPN endpoint only")
        if question == "text":
            p.keys("Enter")
            p.wait_for("Path to endpoint config, empty if no")
        os.kill(p.pid, sig)
        assert p.exit_status() == 128 + sig, (sig, question, p.screen())
        assert terminal_is_normal(p.stty()), (sig, question, p.stty())
        assert p.cursor_visible(), (sig, question)
        assert os.listdir(d) == ["endpoint.toml"], os.listdir(d)
        p.close()


def proc_field(pid, name, field):
    with open("/proc/%d/%s" % (pid, name)) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/%s" % (field, pid, name))


@case
def big_and_binary_files_beside_settings(work):
    """A 1 GiB sparse file, a binary file, a long log and a 32 MiB line without break in the
    directory are given up at their first bytes that no settings file holds: the first
    question comes without reading them (bytes read and peak memory stay small), and the
    valid candidate beside them is found as before."""
    for with_candidate in (False, True):
        d = wizard_dir(work, "big-files-%s" % with_candidate)
        if with_candidate:
            with open(os.path.join(d, "notes.txt"), "w") as f:
                f.write(SETTINGS)
        with open(os.path.join(d, "sparse.img"), "wb") as f:
            f.truncate(1 << 30)
        with open(os.path.join(d, "binary.bin"), "wb") as f:
            f.write(b"[endpoint]\n" + bytes(range(256)) * 4096)
        with open(os.path.join(d, "text.log"), "w") as f:
            f.write("2025-01-01 12:00:00 started\n" * 1000000)
        with open(os.path.join(d, "one-line.hex"), "w") as f:
            f.write("0123456789abcdef" * (2 << 20))
        p = Pane(work, [CLIENT, "--setup-wizard"], cwd=d)
        started = time.monotonic()
        p.wait_for("Found existing settings: notes.txt." if with_candidate else "VPN mode.")
        print("    first question after %.2f s (candidate: %s)" % (time.monotonic() - started, with_candidate))
        read = proc_field(p.pid, "io", "rchar")
        peak = proc_field(p.pid, "status", "VmHWM") * 1024
        assert read < 16 << 20, read
        assert peak < 512 << 20, peak
        p.keys("C-c")
        assert p.exit_status() == 130
        p.close()


@case
def byte_order_mark_and_comments_kept(work):
    """A settings file that starts with a byte-order mark is modified like any other: the
    mark, the comments inside an exclusions array whose entries stay, and the rest of the
    file's own writing survive."""
    d = wizard_dir(work, "bom")
    text = ("\ufeff# mine\nexclusions = [\n  \"example.org\",  # the web site\n  # the office\n  \"10.0.0.0/8\",\n]\n"
            + SETTINGS + "\n[listener.socks]\naddress = \"127.0.0.1:1090\"\n")
    with open(os.path.join(d, "mine.toml"), "w") as f:
        f.write(text)
    p = Pane(work, [CLIENT, "--setup-wizard", "-e", endpoint_config(d)], cwd=d)
    answer(p, "Found existing settings: mine.toml.", keys=["Down"])
    answer(p, "* selective: route through a VPN endpoint only", keys=["Down"])
    answer(p, "Path to endpoint config, empty if no")
    answer(p, "Listener type:")
    answer(p, "IP address to bind the listener to (127.0.0.1:1090)")
    answer(p, "Username for authentication if desired")
    answer(p, "Password for authentication if desired")
    assert p.exit_status() == 0, p.screen()
    with open(os.path.join(d, "mine.toml")) as f:
        now = f.read()
    assert now.startswith("\ufeff# mine\nexclusions = [\n  \"example.org\",  # the web site\n  # the office\n"), now
    assert 'vpn_mode = "selective"' in now and 'hostname = "cfg.test"' in now, now
    p.close()


@case
def empty_answers_asked_again(work):
    """Answers that would leave the endpoint without addresses, user name or password are
    asked again, with the field named; a --creds value without password asks for one."""
    p = Pane(work, [DRIVER, "endpoint", "-a", " ", "-n", "h.test", "-c", "u:"])
    answer(p, "How would you like to provide endpoint configuration?")
    answer(p, "Path to endpoint config, empty if no")
    answer(p, "Must be delimited by whitespace.")
    p.wait_for("Endpoint `addresses` must not be empty")
    p.type("   ")
    p.keys("Enter")
    p.wait_for(re.compile(r"(Endpoint `addresses` must not be empty[\s\S]*){2}"))
    p.type("a.test:1")
    p.keys("Enter")
    answer(p, "Username for authorization (u)")
    answer(p, "Password for authorization", typed="pw")
    answer(p, "Delimit by whitespace, leave empty for default.")
    answer(p, "Enter a path to certificate:")
    answer(p, "Endpoint host name, used for TLS session establishment (h.test)")
    answer(p, "Leave empty if not needed.")
    answer(p, "Skip the endpoint certificate verification?")
    r = p.result()
    assert 'addresses = ["a.test:1"]' in r and 'password = "pw"' in r, r
    p.close()


def main():
    harness.require_program("tmux")
    harness.require_program("openssl")
    failures = 0
    with tempfile.TemporaryDirectory(prefix="kw-wizard-tmux-") as work:
        # Arguments, when given, pick the cases whose names contain one of them.
        for f in [c for c in CASES if len(sys.argv) < 2 or any(a in c.__name__ for a in sys.argv[1:])]:
            try:
                f(work)
                print("ok   " + f.__name__)
            except Exception:  # noqa: BLE001 - every case is reported
                failures += 1
                print("FAIL " + f.__name__)
                traceback.print_exc()
            finally:
                for p in Pane.live:
                    p.close()
                Pane.live = []
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
