#!/usr/bin/env python3
"""A TLS 1.3 server whose records after the handshake are made here, from the RFC 8446
record layer, under the session's own keys (learnt from the TLS library's key log).

Usage: tls13_record_peer.py CERT KEY SCENARIO

It prints the port it listens on, accepts one client, completes the handshake, sends a
first record of data through the TLS library, then writes the scenario's records itself and
prints "done". Then it reads what the client writes under the client's keys: "answered" for
the client's own KeyUpdate (its keys are updated then), "got TEXT" for data, "alert N" for an
alert. Data records carry runs of letters, so that the client's bytes show what arrived.
"""
import os
import socket
import ssl
import struct
import sys
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

APPLICATION_DATA, ALERT, HANDSHAKE = 23, 21, 22
NEW_SESSION_TICKET, KEY_UPDATE = 4, 24


def expand_label(digest, secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    return HKDFExpand(digest, length, info).derive(secret)


class Keys:
    def __init__(self, suite, secret):
        self.suite = suite
        self.digest = hashes.SHA384() if suite.endswith("SHA384") else hashes.SHA256()
        self.set(secret)

    def set(self, secret):
        self.secret = secret
        key_len = 16 if "AES_128" in self.suite else 32
        key = expand_label(self.digest, secret, b"key", key_len)
        self.iv = expand_label(self.digest, secret, b"iv", 12)
        self.aead = ChaCha20Poly1305(key) if "CHACHA20" in self.suite else AESGCM(key)
        self.seq = 0

    def update(self):
        self.set(expand_label(self.digest, self.secret, b"traffic upd", self.digest.digest_size))

    def nonce(self):
        return bytes(a ^ b for a, b in zip(self.iv, self.seq.to_bytes(12, "big")))

    def seal(self, content_type, content, padding=0, tamper=False):
        inner = content + bytes([content_type]) + b"\x00" * padding
        header = bytes([APPLICATION_DATA, 3, 3]) + struct.pack(">H", len(inner) + 16)
        sealed = self.aead.encrypt(self.nonce(), inner, header)
        self.seq += 1
        if tamper:
            sealed = sealed[:-1] + bytes([sealed[-1] ^ 1])
        return header + sealed

    def open(self, record):
        inner = self.aead.decrypt(self.nonce(), record[5:], record[:5])
        self.seq += 1
        inner = inner.rstrip(b"\x00")
        return inner[-1], inner[:-1]


def data(n, letter):
    return bytes([ord("a") + letter % 26]) * n


def key_update(requested):
    return bytes([KEY_UPDATE, 0, 0, 1, 1 if requested else 0])


def alert(level, description):
    return bytes([level, description])


def scenario(name, keys):
    """The records to write."""
    out = []

    def record(content_type, content, **kw):
        out.append(keys.seal(content_type, content, **kw))

    if name == "updates":
        record(APPLICATION_DATA, data(16384, 0))
        record(APPLICATION_DATA, data(1000, 1), padding=300)
        record(APPLICATION_DATA, b"")
        record(APPLICATION_DATA, data(16000, 2), padding=16385 - 16001)
        record(HANDSHAKE, key_update(False))
        keys.update()
        record(APPLICATION_DATA, data(5000, 3))
        record(HANDSHAKE, key_update(True))
        keys.update()
        record(APPLICATION_DATA, data(16384, 4))
        # A key update in two records, then a session ticket after data.
        message = key_update(False)
        record(HANDSHAKE, message[:3])
        record(HANDSHAKE, message[3:])
        keys.update()
        record(APPLICATION_DATA, data(7, 5))
        ticket = struct.pack(">IIB", 7200, 1, 4) + b"abcd" + struct.pack(">H", 3) + b"tkt" + b"\x00\x00"
        record(HANDSHAKE, bytes([NEW_SESSION_TICKET]) + len(ticket).to_bytes(3, "big") + ticket)
        record(APPLICATION_DATA, data(3000, 6))
        record(ALERT, alert(1, 90))  # user_canceled: a warning that is skipped
        record(APPLICATION_DATA, data(20, 7))
        record(ALERT, alert(1, 0))  # close_notify
        return out
    record(APPLICATION_DATA, data(2000, 0))
    if name == "bad_mac":
        record(APPLICATION_DATA, data(100, 1), tamper=True)
    elif name == "fatal_alert":
        record(ALERT, alert(2, 80))
    elif name == "cut_message":
        record(HANDSHAKE, key_update(False)[:2])
        record(APPLICATION_DATA, data(100, 1))
    elif name == "no_type":
        out.append(keys.seal(0, b"\x00" * 50))
    elif name == "overflow":
        record(APPLICATION_DATA, data(16385, 1))
    elif name == "padded_overflow":
        record(APPLICATION_DATA, data(100, 1), padding=16386 - 101)
    elif name == "plain_alert":
        out.append(bytes([ALERT, 3, 3, 0, 2]) + alert(2, 80))
    elif name == "unknown_message":
        record(HANDSHAKE, bytes([13, 0, 0, 0]))  # a CertificateRequest nobody asked for
    else:
        raise SystemExit("unknown scenario " + name)
    return out


def read_record(sock):
    def exactly(n):
        got = b""
        while len(got) < n:
            piece = sock.recv(n - len(got))
            if not piece:
                raise EOFError
            got += piece
        return got

    header = exactly(5)
    return header + exactly(struct.unpack(">H", header[3:5])[0])


def main():
    cert, key, name = sys.argv[1:4]
    log = tempfile.NamedTemporaryFile(prefix="tls13-peer-", suffix=".keys", delete=False)
    log.close()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    ctx.num_tickets = 0
    ctx.keylog_filename = log.name
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    tls = ctx.wrap_socket(conn, server_side=True)
    tls.sendall(b"first")  # record 0 of the server's traffic keys, through the library
    secrets = {}
    with open(log.name) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                secrets[parts[0]] = bytes.fromhex(parts[2])
    os.unlink(log.name)
    suite = tls.cipher()[0]
    keys = Keys(suite, secrets["SERVER_TRAFFIC_SECRET_0"])
    keys.seq = 1
    raw = socket.socket(fileno=os.dup(tls.fileno()))
    records = scenario(name, keys)
    raw.sendall(b"".join(records))
    print("done", flush=True)
    # What the client writes, until it goes: its own key updates, data, an alert.
    client = Keys(suite, secrets["CLIENT_TRAFFIC_SECRET_0"])
    try:
        while True:
            content_type, content = client.open(read_record(raw))
            if content_type == HANDSHAKE and content == key_update(False):
                print("answered", flush=True)
                client.update()
            elif content_type == APPLICATION_DATA:
                print("got", content.decode(errors="replace"), flush=True)
            elif content_type == ALERT:
                print("alert", content[1], flush=True)
    except (EOFError, OSError, ValueError):
        pass


if __name__ == "__main__":
    main()
