#!/usr/bin/env python3
"""A peer of the standard protocol, written from its public description, used by the tests
as the far end of a real UDP exchange with our device.

Usage: std_peer.py DEVICE_PORT DEVICE_PUBLIC_HEX OWN_PRIVATE_HEX PACKET_HEX [DEVICE_HOST]
It sends a handshake initiation to DEVICE_HOST (default 127.0.0.1) port DEVICE_PORT, checks and consumes the response,
sends PACKET (an IP packet) as the first transport message, then waits for one transport
message back and prints, as name=hex lines, what it saw on the wire and the packet it got.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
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
    main()
