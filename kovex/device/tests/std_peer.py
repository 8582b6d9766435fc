#!/usr/bin/env python3
"""A peer of the standard protocol, written from its public description, used by the tests
as the far end of a real UDP exchange with our device; it also speaks the obfuscated wire
(random prefixes, type ranges, header protection, random trailers, junk and special
datagrams), written from that wire's own description.

Usage:
  std_peer.py DEVICE_PORT DEVICE_PUBLIC_HEX OWN_PRIVATE_HEX PACKET_HEX [DEVICE_HOST]
    Sends a handshake initiation to DEVICE_HOST (default 127.0.0.1) port DEVICE_PORT, checks and consumes the
    response, sends PACKET (an IP packet) as the first transport message, then waits for one transport message
    back and prints, as name=hex lines, what it saw on the wire and the packet it got (standard wire).
  std_peer.py tun SETTINGS TUN_NAME
    A far end of the tunnel on a kernel TUN device: answers initiations, carries IP packets both ways. SETTINGS
    is a file of key=value lines: private_key, peer_public_key (hex), listen_port, and the wire settings under
    their configuration names (s1-s4, h1-h4, jc, jmin, jmax, header_protection_key, random_trailers, i1-i5).
    Prints "up" once it listens, then one line per received datagram: "rx <kind> <length>" (kind init, response,
    cookie, transport or unknown); with "initiate=SECONDS" it also starts a handshake of its own that many seconds
    after its first session, preceded by its special and junk datagrams.
  std_peer.py classify SETTINGS
    Reads capture lines "<way> <length> <hex of the datagram's first bytes>" on standard input and prints
    "<way> <kind> <length>" for each, classified under the settings.
"""
import base64
import fcntl
import hashlib
import hmac
import os
import random
import select
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"


def H(*parts):
    h = hashlib.blake2s()
    for p in parts:
        h.update(p)
    return h.digest()


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def KDF(n, key, data):
    prk = hmac.new(key, data, hashlib.blake2s).digest()
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hmac.new(prk, prev + bytes([i]), hashlib.blake2s).digest()
        out.append(prev)
    return out


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def dh(priv, pk):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pk))


def aead(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def aead_open(key, counter, sealed, ad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), sealed, ad)


def tai64n():
    now = time.time_ns()
    secs, nanos = divmod(now, 1_000_000_000)
    return struct.pack(">QI", (1 << 62) + 10 + secs, nanos & ~0xffffff)


# ---------------------------------------------------------------------------------------------
# The obfuscated wire.

INIT, RESPONSE, COOKIE, TRANSPORT, UNKNOWN = "init", "response", "cookie", "transport", "unknown"
SIZES = {INIT: 148, RESPONSE: 92, COOKIE: 64, TRANSPORT: 32}
KINDS = (INIT, RESPONSE, COOKIE, TRANSPORT)
DEFAULT_WINDOW = 500
NONCE_SIZE = 12
SO_RCVBUFFORCE = 33  # Linux; the socket module has no name for it


def parse_range(text):
    parts = text.split("-")
    if len(parts) > 2:
        raise ValueError("wrong format")
    lo, hi = int(parts[0]), int(parts[-1])
    if not (0 <= lo <= 0xffffffff and 0 <= hi <= 0xffffffff) or hi < lo:
        raise ValueError("wrong range specified")
    return lo, hi


LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def parse_template(spec):
    """A special-datagram template: a list of (tag, argument) pieces; an empty list sends nothing."""
    pieces, i = [], 0
    while True:
        lt = spec.find("<", i)
        if lt < 0:
            return pieces
        gt = spec.find(">", lt + 1)
        if gt < 0:
            raise ValueError("missing enclosing >")
        fields = spec[lt + 1:gt].split()
        if not fields:
            raise ValueError("empty tag")
        tag, arg = fields[0], fields[1] if len(fields) > 1 else ""
        if tag == "b":
            h = arg[2:] if arg.startswith("0x") else arg
            if not h or len(h) % 2:
                raise ValueError("bad bytes")
            pieces.append((tag, bytes.fromhex(h)))
        elif tag in ("r", "rc", "rd", "dz"):
            pieces.append((tag, int(arg)))
        elif tag in ("t", "d", "ds"):
            pieces.append((tag, None))
        else:
            raise ValueError("unknown tag <%s>" % tag)
        i = gt + 1


def render_template(pieces):
    """One special datagram (its source data is empty)."""
    out = b""
    for tag, arg in pieces:
        if tag == "b":
            out += arg
        elif tag == "t":
            out += struct.pack(">I", int(time.time()) & 0xffffffff)
        elif tag == "r":
            out += os.urandom(arg)
        elif tag == "rc":
            out += bytes(ord(LETTERS[b % 52]) for b in os.urandom(arg))
        elif tag == "rd":
            out += bytes(ord("0123456789"[b % 10]) for b in os.urandom(arg))
        elif tag == "dz":
            out += b"\0" * arg
        # d and ds copy the source, which is empty here
    return out


class Wire:
    def __init__(self, cfg):
        self.prefix = {k: int(cfg.get(s, "0")) for k, s in zip(KINDS, ("s1", "s2", "s3", "s4"))}
        self.types = {k: parse_range(cfg.get(h, d)) for k, h, d in zip(KINDS, ("h1", "h2", "h3", "h4"), "1234")}
        self.jc, self.jmin, self.jmax = (int(cfg.get(k, "0")) for k in ("jc", "jmin", "jmax"))
        key = bytes.fromhex(cfg.get("header_protection_key", "00" * 32))
        self.key = None if key == b"\0" * 32 else key
        self.trailers = cfg.get("random_trailers", "false") in ("1", "t", "T", "TRUE", "true", "True")
        self.templates = [parse_template(cfg[k]) for k in ("i1", "i2", "i3", "i4", "i5") if k in cfg]

    def keystream(self, datagram, n):
        if self.key is None:
            return b"\0" * n
        nonce = b"\0" * 4 + datagram[:NONCE_SIZE]  # block counter 0, then the 12-byte nonce
        return Cipher(algorithms.ChaCha20(self.key, nonce), mode=None).encryptor().update(b"\0" * n)

    def classify(self, datagram, length=None):
        """(kind, prefix length) of a datagram; `datagram` may hold only its first bytes when `length` gives
        the whole length."""
        length = len(datagram) if length is None else length
        mask = self.keystream(datagram, 4)
        for kind in KINDS:
            s, size = self.prefix[kind], SIZES[kind]
            if kind == TRANSPORT:
                fits = length >= s + size
            else:
                fits = length == s + size or (self.trailers and length > s + size)
            if not fits or len(datagram) < s + 4:
                continue
            t = struct.unpack("<I", bytes(a ^ b for a, b in zip(datagram[s:s + 4], mask)))[0]
            lo, hi = self.types[kind]
            if lo <= t <= hi:
                return kind, s
        return UNKNOWN, 0

    def open(self, datagram):
        """(kind, message in clear) of a received datagram."""
        kind, s = self.classify(datagram)
        if kind == UNKNOWN:
            return kind, b""
        size = SIZES[kind]
        msg = datagram[s:s + size] if kind != TRANSPORT else datagram[s:]
        covered = size if kind != TRANSPORT else 16
        ks = self.keystream(datagram, covered)
        return kind, bytes(a ^ b for a, b in zip(msg[:covered], ks)) + msg[covered:]

    def type_value(self, kind):
        lo, hi = self.types[kind]
        return random.randint(lo, hi)

    @staticmethod
    def trailer_for(window, size):
        if window < size:
            return 0
        return random.randint(0, window - size - 1) if window > size else 0

    def frame(self, kind, message, window=DEFAULT_WINDOW):
        """The datagram for a message written with its drawn type (MACs already filled in)."""
        s = self.prefix[kind]
        prefix = os.urandom(s)
        covered = SIZES[kind] if kind != TRANSPORT else 16
        trailer = b""
        if kind != TRANSPORT and self.trailers:
            trailer = os.urandom(self.trailer_for(window, s + SIZES[kind]))
        head = prefix + message
        ks = self.keystream(head, covered)
        return prefix + bytes(a ^ b for a, b in zip(message[:covered], ks)) + message[covered:] + trailer

    def transport_padding(self, n, window):
        if self.trailers:
            return self.trailer_for(window, n + self.prefix[TRANSPORT] + 32)
        return (-n) % 16

    def before_initiation(self):
        """The special datagrams, then the junk datagrams, sent ahead of an initiation."""
        out = [render_template(t) for t in self.templates if t]
        for _ in range(self.jc):
            n = self.jmin if self.jmax <= self.jmin else random.randint(self.jmin, self.jmax - 1)
            out.append(os.urandom(n))
        return out


def read_settings(path):
    cfg = {}
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line:
                k, v = line.split("=", 1)
                cfg[k] = v
    return cfg


def ip_length(packet):
    if packet and packet[0] >> 4 == 4 and len(packet) >= 20:
        return struct.unpack(">H", packet[2:4])[0]
    if packet and packet[0] >> 4 == 6 and len(packet) >= 40:
        return 40 + struct.unpack(">H", packet[4:6])[0]
    return 0


class Session:
    def __init__(self, local, remote, send_key, recv_key):
        self.local, self.remote = local, remote
        self.send_key, self.recv_key = ChaCha20Poly1305(send_key), ChaCha20Poly1305(recv_key)
        self.counter = 0
        self.confirmed = False  # the responder sends only once the initiator has used the keys


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, 0x400454ca, struct.pack("16sH", name.encode(), 0x0001 | 0x1000))  # TUNSETIFF: TUN, no PI
    return fd


class Far:
    """The far end: answers handshakes, starts its own when asked, carries IP packets to and from a TUN."""

    def __init__(self, cfg, tun_name):
        self.wire = Wire(cfg)
        self.sk = bytes.fromhex(cfg["private_key"])
        self.pk = pub(self.sk)
        self.peer_pk = bytes.fromhex(cfg["peer_public_key"])
        self.initiate_after = float(cfg.get("initiate", "0"))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:  # beyond the system's default cap when we may, so that no datagram is lost at the socket
            self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        except PermissionError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("", int(cfg.get("listen_port", "51820"))))
        self.tun = open_tun(tun_name)
        self.sessions = {}  # our index -> Session
        self.current = None
        self.endpoint = None
        self.window = DEFAULT_WINDOW
        self.pending = None  # our own initiation in flight: (index, ck, h, ephemeral)
        self.first_session_at = None
        self.initiated = False

    def send(self, kind, message):
        self.sock.sendto(self.wire.frame(kind, message, self.window), self.endpoint)

    def answer_initiation(self, msg, source):
        if MAC(H(b"mac1----", self.pk), msg[:116]) != msg[116:132]:
            print("bad mac1", flush=True)
            return
        sender = struct.unpack("<I", msg[4:8])[0]
        ei_pub = msg[8:40]
        ck = H(CONSTRUCTION)
        h = H(H(ck, IDENTIFIER), self.pk)
        ck = KDF(1, ck, ei_pub)[0]
        h = H(h, ei_pub)
        ck, k = KDF(2, ck, dh(self.sk, ei_pub))
        si_pub = aead_open(k, 0, msg[40:88], h)
        if si_pub != self.peer_pk:
            print("unknown initiator", flush=True)
            return
        h = H(h, msg[40:88])
        ck, k = KDF(2, ck, dh(self.sk, si_pub))
        aead_open(k, 0, msg[88:116], h)
        h = H(h, msg[88:116])
        er = os.urandom(32)
        er_pub = pub(er)
        h = H(h, er_pub)
        ck = KDF(1, ck, er_pub)[0]
        ck = KDF(1, ck, dh(er, ei_pub))[0]
        ck = KDF(1, ck, dh(er, si_pub))[0]
        ck, tau, k = KDF(3, ck, b"\0" * 32)
        h = H(h, tau)
        empty = aead(k, 0, b"", h)
        index = struct.unpack("<I", os.urandom(4))[0]
        resp = struct.pack("<III", self.wire.type_value(RESPONSE), index, sender) + er_pub + empty
        resp += MAC(H(b"mac1----", si_pub), resp) + b"\0" * 16
        recv_key, send_key = KDF(2, ck, b"")
        self.sessions[index] = Session(index, sender, send_key, recv_key)
        self.endpoint = source
        self.send(RESPONSE, resp)

    def initiate(self):
        """Starts a handshake of our own: special and junk datagrams, then the initiation."""
        ei = os.urandom(32)
        ei_pub = pub(ei)
        index = struct.unpack("<I", os.urandom(4))[0]
        ck = H(CONSTRUCTION)
        h = H(H(ck, IDENTIFIER), self.peer_pk)
        ck = KDF(1, ck, ei_pub)[0]
        h = H(h, ei_pub)
        ck, k = KDF(2, ck, dh(ei, self.peer_pk))
        enc_static = aead(k, 0, self.pk, h)
        h = H(h, enc_static)
        ck, k = KDF(2, ck, dh(self.sk, self.peer_pk))
        enc_ts = aead(k, 0, tai64n(), h)
        h = H(h, enc_ts)
        msg = struct.pack("<II", self.wire.type_value(INIT), index) + ei_pub + enc_static + enc_ts
        msg += MAC(H(b"mac1----", self.peer_pk), msg) + b"\0" * 16
        self.pending = (index, ck, h, ei)
        for d in self.wire.before_initiation():
            self.sock.sendto(d, self.endpoint)
        self.send(INIT, msg)

    def take_response(self, msg):
        receiver = struct.unpack("<I", msg[8:12])[0]
        if self.pending is None or receiver != self.pending[0]:
            return
        if MAC(H(b"mac1----", self.pk), msg[:60]) != msg[60:76]:
            print("bad mac1", flush=True)
            return
        index, ck, h, ei = self.pending
        er_pub = msg[12:44]
        h = H(h, er_pub)
        ck = KDF(1, ck, er_pub)[0]
        ck = KDF(1, ck, dh(ei, er_pub))[0]
        ck = KDF(1, ck, dh(self.sk, er_pub))[0]
        ck, tau, k = KDF(3, ck, b"\0" * 32)
        h = H(h, tau)
        aead_open(k, 0, msg[44:60], h)
        send_key, recv_key = KDF(2, ck, b"")
        session = Session(index, struct.unpack("<I", msg[4:8])[0], send_key, recv_key)
        session.confirmed = True
        self.sessions[index] = session
        self.current = session
        self.pending = None
        print("initiated", flush=True)
        self.send_packet(b"")  # a keepalive confirms the new keys to the responder

    def take_transport(self, msg):
        receiver, counter = struct.unpack("<IQ", msg[4:16])
        session = self.sessions.get(receiver)
        if session is None:
            return
        plain = session.recv_key.decrypt(b"\0" * 4 + struct.pack("<Q", counter), msg[16:], b"")
        if not session.confirmed:
            session.confirmed = True
            self.current = session
            if self.first_session_at is None:
                self.first_session_at = time.time()
        self.window = max(self.window, len(plain) + self.wire.prefix[TRANSPORT] + 16)
        n = ip_length(plain)
        if n:
            os.write(self.tun, plain[:n])

    def send_packet(self, packet):
        s = self.current
        if s is None or self.endpoint is None:
            return
        n = len(packet)
        self.window = max(self.window, n + self.wire.prefix[TRANSPORT] + 32)
        padded = packet + b"\0" * self.wire.transport_padding(n, self.window)
        sealed = s.send_key.encrypt(b"\0" * 4 + struct.pack("<Q", s.counter), padded, b"")
        msg = struct.pack("<IIQ", self.wire.type_value(TRANSPORT), s.remote, s.counter) + sealed
        s.counter += 1
        self.send(TRANSPORT, msg)

    def run(self):
        print("up", flush=True)
        while True:
            timeout = None
            if self.first_session_at is not None and self.initiate_after and not self.initiated:
                timeout = max(0.0, self.first_session_at + self.initiate_after - time.time())
            ready, _, _ = select.select([self.sock, self.tun], [], [], timeout)
            if not ready:
                self.initiated = True
                self.initiate()
                continue
            if self.sock in ready:
                datagram, source = self.sock.recvfrom(65535)
                kind, msg = self.wire.open(datagram)
                print("rx %s %d" % (kind, len(datagram)), flush=True)
                if kind == INIT:
                    self.answer_initiation(msg, source)
                elif kind == RESPONSE:
                    self.take_response(msg)
                elif kind == TRANSPORT:
                    self.take_transport(msg)
            if self.tun in ready:
                self.send_packet(os.read(self.tun, 65535))


def classify_lines(cfg):
    wire = Wire(cfg)
    for line in sys.stdin:
        parts = line.split()
        if len(parts) != 3:
            continue
        way, length, head = parts[0], int(parts[1]), bytes.fromhex(parts[2])
        print("%s %s %d" % (way, wire.classify(head, length)[0], length), flush=True)


def main():
    port = int(sys.argv[1])
    sr_pub = bytes.fromhex(sys.argv[2])
    si = bytes.fromhex(sys.argv[3])
    packet = bytes.fromhex(sys.argv[4])
    host = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"
    si_pub = pub(si)
    ei = os.urandom(32)
    ei_pub = pub(ei)
    sender = struct.unpack("<I", os.urandom(4))[0]

    ck = H(CONSTRUCTION)
    h = H(H(ck, IDENTIFIER), sr_pub)
    ck = KDF(1, ck, ei_pub)[0]
    h = H(h, ei_pub)
    ck, k = KDF(2, ck, dh(ei, sr_pub))
    enc_static = aead(k, 0, si_pub, h)
    h = H(h, enc_static)
    ck, k = KDF(2, ck, dh(si, sr_pub))
    enc_ts = aead(k, 0, tai64n(), h)
    h = H(h, enc_ts)
    msg = struct.pack("<II", 1, sender) + ei_pub + enc_static + enc_ts
    msg += MAC(H(b"mac1----", sr_pub), msg) + b"\0" * 16

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1" if host == "127.0.0.1" else "", 0))
    sock.settimeout(5)
    sock.sendto(msg, (host, port))
    resp, _ = sock.recvfrom(65535)
    out = {"response_size": struct.pack("<I", len(resp)), "response_type": resp[:4]}
    rtype, r_sender, r_receiver = struct.unpack("<III", resp[:12])
    assert r_receiver == sender, "response names another initiation"
    assert MAC(H(b"mac1----", si_pub), resp[:60]) == resp[60:76], "response MAC1"
    er_pub = resp[12:44]
    h = H(h, er_pub)
    ck = KDF(1, ck, er_pub)[0]
    ck = KDF(1, ck, dh(ei, er_pub))[0]
    ck = KDF(1, ck, dh(si, er_pub))[0]
    ck, tau, k = KDF(3, ck, b"\0" * 32)
    h = H(h, tau)
    aead_open(k, 0, resp[44:60], h)
    send_key, recv_key = KDF(2, ck, b"")

    padded = packet + b"\0" * ((-len(packet)) % 16)
    sock.sendto(struct.pack("<IIQ", 4, r_sender, 0) + aead(send_key, 0, padded, b""), (host, port))

    # The device may send a keepalive first; take transport messages until one carries data.
    deadline = time.time() + 5
    while time.time() < deadline:
        data, _ = sock.recvfrom(65535)
        t, receiver, counter = struct.unpack("<IIQ", data[:16])
        plain = aead_open(recv_key, counter, data[16:], b"")
        if plain and plain[0] != 0:
            out["transport_size"] = struct.pack("<I", len(data))
            out["transport_type"] = data[:4]
            out["transport_receiver_ok"] = bytes([receiver == sender])
            out["packet"] = plain
            break
    for key, value in out.items():
        print(f"{key}={value.hex()}")


if __name__ == "__main__":
    if sys.argv[1] == "tun":
        Far(read_settings(sys.argv[2]), sys.argv[3]).run()
    elif sys.argv[1] == "classify":
        classify_lines(read_settings(sys.argv[2]))
    else:
        main()
