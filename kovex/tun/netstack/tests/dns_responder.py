#!/usr/bin/env python3
"""Scripted DNS server for the netstack tests: behaviour chosen by the asked name.

Usage: dns_responder.py LOGFILE ADDR...  (serves UDP and TCP port 53 on each address)
The answer addresses can be changed with DNS_ANSWER4 and DNS_ANSWER6; DNS_NAMES (comma-separated) adds names
answered like web.lab. Every query is logged as "proto local qname qtype id"; "ready" is logged once all sockets listen.
"""
import os
import socket
import struct
import sys
import threading

LOG = sys.argv[1]
ADDRS = sys.argv[2:]
lock = threading.Lock()
last_tc_id = {}


def log(line):
    with lock:
        with open(LOG, "a") as f:
            f.write(line + "\n")


def parse_question(msg):
    pos = 12
    labels = []
    while msg[pos] != 0:
        n = msg[pos]
        labels.append(msg[pos + 1:pos + 1 + n])
        pos += 1 + n
    qtype, qclass = struct.unpack("!HH", msg[pos + 1:pos + 5])
    return labels, qtype, qclass, pos + 5


def name_wire(labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


def rr(name, rtype, rdata, ttl=60):
    return name + struct.pack("!HHIH", rtype, 1, ttl, len(rdata)) + rdata


def build(qid, flags, labels, qtype, answers=(), qlabels=None):
    qlabels = labels if qlabels is None else qlabels
    head = struct.pack("!HHHHHH", qid, flags, 1, len(answers), 0, 0)
    return head + name_wire(qlabels) + struct.pack("!HH", qtype, 1) + b"".join(answers)


A = 1
AAAA = 28
CNAME = 5
QR_RD_RA = 0x8180
IP4 = socket.inet_aton(os.environ.get("DNS_ANSWER4", "10.77.0.1"))
IP6 = socket.inet_pton(socket.AF_INET6, os.environ.get("DNS_ANSWER6", "fd77::1"))
NAMES = {"web.lab", "tunnel-only.lab"} | {n.strip().lower() for n in os.environ.get("DNS_NAMES", "").split(",") if n.strip()}


def answer_for(labels, qtype):
    rec = IP4 if qtype == A else IP6
    return rr(b"\xc0\x0c", qtype, rec)


def respond(proto, local, msg):
    """Returns the list of responses to send (UDP may send several)."""
    qid = struct.unpack("!H", msg[:2])[0]
    labels, qtype, _, _ = parse_question(msg)
    qname = b".".join(labels).decode().lower()
    log(f"{proto} {local} {qname} {qtype} {qid}")
    if qname == "tc.lab":
        if proto == "udp":
            last_tc_id[local] = qid
            return [build(qid, QR_RD_RA | 0x0200, labels, qtype)]
        if last_tc_id.get(local) != qid:
            return [build(qid, QR_RD_RA | 2, labels, qtype)]
        upper = [l.upper() for l in labels]
        return [build(qid, QR_RD_RA, labels, qtype, [answer_for(labels, qtype)], qlabels=upper)]
    if qname == "fail.lab":
        return [build(qid, QR_RD_RA | 2, labels, qtype)]
    if qname == "nx.lab":
        return [build(qid, QR_RD_RA | 3, labels, qtype)]
    if qname == "lame.lab":
        return [build(qid, 0x8000, labels, qtype)]
    if qname == "wrongid.lab":
        good = build(qid, QR_RD_RA, labels, qtype, [answer_for(labels, qtype)])
        bad = build(qid ^ 0x5555, QR_RD_RA, labels, qtype, [rr(b"\xc0\x0c", A, socket.inet_aton("10.9.9.9"))])
        return [bad, good]
    if qname == "cname.lab":
        alias = name_wire([b"alias", b"lab"])
        return [build(qid, QR_RD_RA, labels, qtype, [rr(b"\xc0\x0c", CNAME, alias), rr(alias, qtype, IP4 if qtype == A else IP6)])]
    if qname in NAMES:
        return [build(qid, QR_RD_RA | 0x0400, labels, qtype, [answer_for(labels, qtype)])]
    if qname == "empty.lab":
        return [build(qid, QR_RD_RA | 0x0400, labels, qtype)]
    return [build(qid, QR_RD_RA | 3, labels, qtype)]


def serve_udp(sock, local):
    while True:
        msg, peer = sock.recvfrom(4096)
        try:
            for r in respond("udp", local, msg):
                sock.sendto(r, peer)
        except Exception as e:  # a malformed query is only logged
            log(f"error {e}")


def recv_exact(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d:
            return None
        b += d
    return b


def serve_tcp_conn(c, local):
    with c:
        while True:
            h = recv_exact(c, 2)
            if h is None:
                return
            msg = recv_exact(c, struct.unpack("!H", h)[0])
            if msg is None:
                return
            r = respond("tcp", local, msg)[-1]
            c.sendall(struct.pack("!H", len(r)) + r)


def serve_tcp(sock, local):
    while True:
        c, _ = sock.accept()
        threading.Thread(target=serve_tcp_conn, args=(c, local), daemon=True).start()


threads = []
for a in ADDRS:
    fam = socket.AF_INET6 if ":" in a else socket.AF_INET
    u = socket.socket(fam, socket.SOCK_DGRAM)
    u.bind((a, 53))
    t = socket.socket(fam, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((a, 53))
    t.listen(16)
    threads.append(threading.Thread(target=serve_udp, args=(u, a), daemon=True))
    threads.append(threading.Thread(target=serve_tcp, args=(t, a), daemon=True))
for th in threads:
    th.start()
log("ready")
for th in threads:
    th.join()
