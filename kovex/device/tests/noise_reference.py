#!/usr/bin/env python3
"""Independent computation of the Noise_IKpsk2 handshake messages, transport keys, MACs
and cookie replies, written from the public protocol description. Used by the C++ tests
to catch mistakes that both C++ ends would share.

Input on stdin: lines "name=hex"; the first line "op=<name>" selects the computation.
Output: lines "name=hex".
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"
LABEL_COOKIE = b"cookie--"


def H(*parts):
    h = hashlib.blake2s()
    for p in parts:
        h.update(p)
    return h.digest()


def MAC(key, data):
    return hashlib.blake2s(data, key=key, digest_size=16).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, key, data):
    prk = HMAC(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(prk, prev + bytes([i]))
        out.append(prev)
    return out


def DH(priv, pub):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))


def PUB(priv):
    from cryptography.hazmat.primitives import serialization
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def AEAD(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def hchacha20(key, nonce16):
    # The ChaCha20 block for (counter||nonce) = nonce16 is the permuted state plus the input
    # state; HChaCha20 is the permuted state's words 0-3 and 12-15.
    block = Cipher(algorithms.ChaCha20(key, nonce16), mode=None).encryptor().update(b"\0" * 64)
    words = struct.unpack("<16I", block)
    sigma = struct.unpack("<4I", b"expand 32-byte k")
    inp = struct.unpack("<4I", nonce16)
    out = [(words[i] - sigma[i]) & 0xffffffff for i in range(4)]
    out += [(words[12 + i] - inp[i]) & 0xffffffff for i in range(4)]
    return struct.pack("<8I", *out)


def xaead_encrypt(key, nonce24, plain, ad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).encrypt(b"\0" * 4 + nonce24[16:], plain, ad)


def xaead_decrypt(key, nonce24, sealed, ad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).decrypt(b"\0" * 4 + nonce24[16:], sealed, ad)


def handshake(a):
    si, sr = a["static_i"], a["static_r"]
    ei, er = a["ephemeral_i"], a["ephemeral_r"]
    psk, ts = a["psk"], a["timestamp"]
    idx_i, idx_r = struct.unpack("<I", a["index_i"])[0], struct.unpack("<I", a["index_r"])[0]
    Si, Sr, Ei, Er = PUB(si), PUB(sr), PUB(ei), PUB(er)

    ck = H(CONSTRUCTION)
    h = H(ck, IDENTIFIER)
    out = {"initial_chain_key": ck, "initial_hash": h}
    h = H(h, Sr)
    ck = KDF(1, ck, Ei)[0]
    h = H(h, Ei)
    ck, k = KDF(2, ck, DH(ei, Sr))
    enc_static = AEAD(k, 0, Si, h)
    h = H(h, enc_static)
    ck, k = KDF(2, ck, DH(si, Sr))
    enc_ts = AEAD(k, 0, ts, h)
    h = H(h, enc_ts)
    init = struct.pack("<II", 1, idx_i) + Ei + enc_static + enc_ts
    init += MAC(H(LABEL_MAC1, Sr), init) + b"\0" * 16
    out["initiation"] = init

    h = H(h, Er)
    ck = KDF(1, ck, Er)[0]
    ck = KDF(1, ck, DH(er, Ei))[0]
    ck = KDF(1, ck, DH(er, Si))[0]
    ck, tau, k = KDF(3, ck, psk)
    h = H(h, tau)
    empty = AEAD(k, 0, b"", h)
    h = H(h, empty)
    resp = struct.pack("<III", 2, idx_r, idx_i) + Er + empty
    resp += MAC(H(LABEL_MAC1, Si), resp) + b"\0" * 16
    out["response"] = resp

    t_send_i, t_recv_i = KDF(2, ck, b"")
    out["initiator_send"] = t_send_i
    out["initiator_recv"] = t_recv_i
    out["responder_send"] = t_recv_i
    out["responder_recv"] = t_send_i
    # One transport message from the initiator: counter 0, the given content.
    content = a.get("content", b"")
    out["transport"] = struct.pack("<IIQ", 4, idx_r, 0) + AEAD(t_send_i, 0, content, b"")
    return out


def macs(a):
    """MAC1 and MAC2 of a message for a receiver key and a cookie."""
    msg, pk, cookie = a["message"], a["public_key"], a["cookie"]
    mac1 = MAC(H(LABEL_MAC1, pk), msg[:-32])
    with_mac1 = msg[:-32] + mac1 + msg[-16:]
    mac2 = MAC(cookie, with_mac1[:-16])
    return {"mac1": mac1, "mac2": mac2}


def cookie_reply(a):
    """Builds a cookie reply for a message (its MAC1 as associated data) with the given
    secret, source bytes and nonce; also opens a reply given in 'reply'."""
    pk = a["public_key"]
    key = H(LABEL_COOKIE, pk)
    out = {}
    if "secret" in a:
        cookie = MAC(a["secret"], a["source"])
        mac1 = a["message"][-32:-16]
        sealed = xaead_encrypt(key, a["nonce"], cookie, mac1)
        out["cookie"] = cookie
        out["reply"] = struct.pack("<II", a["type"][0], struct.unpack("<I", a["receiver"])[0]) + a["nonce"] + sealed
    if "reply" in a:
        r = a["reply"]
        out["opened"] = xaead_decrypt(key, r[8:32], r[32:64], a["mac1"])
    return out


def main():
    args = {}
    op = None
    for line in sys.stdin.read().splitlines():
        if not line.strip():
            continue
        k, v = line.split("=", 1)
        if k == "op":
            op = v
        else:
            args[k] = bytes.fromhex(v)
    out = {"handshake": handshake, "macs": macs, "cookie_reply": cookie_reply}[op](args)
    for k, v in out.items():
        print(f"{k}={v.hex()}")


if __name__ == "__main__":
    main()
