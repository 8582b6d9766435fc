"""Helpers for script tests (tests/e2e and module script tests).

Import with:
    sys.path.insert(0, os.path.join(os.environ["VARDA_SOURCE_DIR"], "tests", "support"))
    import harness
Exit with harness.SKIP (77) to mark a test skipped, with the reason on stderr.
"""
import contextlib
import itertools
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def program(name):
    """Path of a program built by this tree."""
    return os.path.join(os.environ["VARDA_BIN_DIR"], name)


def skip(reason):
    print("SKIP: " + reason, file=sys.stderr)
    sys.exit(SKIP)


def require_root():
    if os.geteuid() != 0:
        skip("needs root (network namespaces/TUN)")


def require_program(name):
    if shutil.which(name) is None:
        skip("needs %s (scripts/deps.sh installs it)" % name)


def fail(msg):
    """Ends the test as failed with one line on standard error."""
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def wait_until(pred, timeout=15.0, what="condition", detail=None):
    """Polls pred every 50 ms; fails the test when it has not held within timeout seconds,
    with what detail() returns (a program's log, say) below the line."""
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return
        time.sleep(0.05)
    fail("timed out waiting for " + what + ("\n" + detail() if detail else ""))


def _bindable(port, udp):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _claim(directory, port, owner_pid):
    """Claims the port in the registry the C++ test support shares (a file per port holding the
    owner's process id; taken while the owner lives)."""
    path = os.path.join(directory, str(port))
    for _ in range(2):
        try:
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        except FileExistsError:
            try:
                with open(path) as f:
                    owner = int(f.read().strip() or "0")
            except (OSError, ValueError):
                owner = 0
            if owner > 0:
                try:
                    os.kill(owner, 0)
                    return False
                except PermissionError:
                    return False
                except ProcessLookupError:
                    pass
            try:
                os.unlink(path)
            except OSError:
                return False
            continue
        except OSError:
            return False
        os.write(fd, str(owner_pid).encode())
        os.close(fd)
        return True
    return False


def free_port(udp=False, owner=None):
    """A port on 127.0.0.1 that is free and that no other test process is given while this one runs.
    Ports come from below the ephemeral range, where no outgoing connection's source port can take
    one before a server binds it. `owner` is the process the claim lasts for (this one by default);
    a script that asks through a short-lived python3 passes its own pid, or the port would be free
    for others as soon as python3 ends."""
    owner = owner or os.getpid()
    first = 24100  # above the port range stores hand out (from 23400)
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    last = min(32000, low - 1)
    if last > first:
        import fcntl
        import random
        directory = os.path.join(tempfile.gettempdir(), "varda-test-ports")
        with contextlib.suppress(FileExistsError):
            os.mkdir(directory, 0o1777)
            os.chmod(directory, 0o1777)
        with contextlib.suppress(OSError):
            with open(os.path.join(directory, ".lock"), "a+") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                span = last - first + 1
                start = random.randrange(span)
                for i in range(span):
                    port = first + (start + i) % span
                    if _bindable(port, udp) and _claim(directory, port, owner):
                        return port
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_port(port, host="127.0.0.1", timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError):
            with socket.create_connection((host, port), timeout=0.5):
                return True
        time.sleep(0.01)
    return False


@contextlib.contextmanager
def temp_dir(prefix="varda-e2e"):
    d = tempfile.mkdtemp(prefix=prefix + "-")
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


_ns_counter = itertools.count()


class NetNs:
    """A network namespace for one test; deleted (with its processes) on exit."""

    def __init__(self, hint="t"):
        self.name = "vs%s%d%d" % (hint[:4], os.getpid() % 100000, next(_ns_counter))

    def __enter__(self):
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.sh("ip link set lo up")
        return self

    def __exit__(self, *exc):
        pids = subprocess.run(["ip", "netns", "pids", self.name], capture_output=True, text=True).stdout.split()
        for p in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(p), 9)
        subprocess.run(["ip", "netns", "del", self.name])

    def wrap(self, argv):
        return ["ip", "netns", "exec", self.name] + list(argv)

    def sh(self, cmd, check=True, **kw):
        return subprocess.run(self.wrap(["sh", "-c", cmd]), check=check, **kw)

    def popen(self, argv, **kw):
        return subprocess.Popen(self.wrap(argv), **kw)


def veth_pair(ns_a, ns_b, addr_a, addr_b, name=None):
    """Joins two namespaces (NetNs or None for the host) with a veth pair; addresses with prefix, e.g. 10.200.0.1/24."""
    name = name or "vv%d" % (next(_ns_counter) + os.getpid() % 1000)
    a, b = name + "a", name + "b"
    subprocess.run(["ip", "link", "add", a, "type", "veth", "peer", "name", b], check=True)
    for dev, ns, addr in ((a, ns_a, addr_a), (b, ns_b, addr_b)):
        if ns is not None:
            subprocess.run(["ip", "link", "set", dev, "netns", ns.name], check=True)
            ns.sh("ip addr add %s dev %s && ip link set %s up" % (addr, dev, dev))
        else:
            subprocess.run(["sh", "-c", "ip addr add %s dev %s && ip link set %s up" % (addr, dev, dev)], check=True)
    return a, b


class Proc:
    """A background process killed (with its group) on exit."""

    def __init__(self, argv, **kw):
        kw.setdefault("start_new_session", True)
        self.p = subprocess.Popen(argv, **kw)

    def __enter__(self):
        return self.p

    def __exit__(self, *exc):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.p.pid, 9)
        self.p.wait()
