#!/usr/bin/env python3
"""Peers of the TUN tests (the listener's root tests and the program's end-to-end runs).

usage: tun_peers.py mirror HOST PORT         every datagram back to its sender; "big" gets 65500 bytes
       tun_peers.py count HOST PORT FILE     counts the datagrams it receives into FILE
       (both print "ready" once they are bound)
       tun_peers.py sizes HOST PORT N...     one datagram of each size in turn on one socket; says how
                                             each came back ("N whole"), or that none did
       tun_peers.py big-answer HOST PORT     asks for the mirror's long answer, then sends a short
                                             datagram on the same socket
       tun_peers.py burst HOST PORT N MODE   N datagrams as fast as it can, from one socket ("one") or
                                             each from a socket of its own ("new"), all made first;
                                             says how many sends the kernel refused
       tun_peers.py closing-server HOST PORT  answers each connection's first read with "answer" and
                                             closes it first; prints "ready" once it listens
       tun_peers.py fetches HOST PORT N LOCAL REQUEST ANSWER
                                             N connections in a row, from port LOCAL (0: one the
                                             kernel chooses), each sending REQUEST and reading to the
                                             end, which must end in ANSWER; prints "ok" or the first
                                             fetch that failed
       tun_peers.py syn-retransmissions      the SYN retransmissions of this namespace's kernel
"""
import errno
import os
import resource
import socket
import sys
import time


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def mirror(host, port):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.bind((host, port))
    print("ready", flush=True)
    while True:
        data, peer = s.recvfrom(65536)
        s.sendto(b"b" * 65500 if data == b"big" else data, peer)


def count(host, port, path):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
    s.bind((host, port))
    print("ready", flush=True)
    n = 0
    while True:
        s.recv(65536)
        n += 1
        with open(path, "w") as f:
            f.write(str(n))


def sizes(host, port, lengths):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.settimeout(10)
    for n in lengths:
        payload = os.urandom(n)
        s.sendto(payload, (host, port))
        try:
            got = s.recv(65536)
        except socket.timeout:
            print(n, "no answer")
            return
        print(n, "whole" if got == payload else "came back as %d bytes" % len(got))


def big_answer(host, port):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(b"big", (host, port))
    try:
        print("answer of %d bytes" % len(s.recv(65536)))
    except socket.timeout:
        print("no answer")
    s.settimeout(10)
    s.sendto(b"short", (host, port))
    print("then whole" if s.recv(65536) == b"short" else "then something else")


def burst(host, port, n, mode):
    if mode == "one":
        senders = [socket.socket(family(host), socket.SOCK_DGRAM)] * n
    else:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, n + 64), max(hard, n + 64)))
        senders = [socket.socket(family(host), socket.SOCK_DGRAM) for _ in range(n)]
        for s in senders:
            s.bind(("::" if ":" in host else "0.0.0.0", 0))
    refused = 0
    for i, s in enumerate(senders):
        try:
            s.sendto(b"%06d" % i + b"x" * 94, (host, port))
        except OSError:
            refused += 1
    print("refused", refused)


def closing_server(host, port):
    s = socket.socket(family(host))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        c.recv(4096)
        c.sendall(b"answer")
        c.close()


def fetch(host, port, local, request):
    """One connection's answer; OSError when it failed."""
    s = socket.socket(family(host))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.settimeout(20)
    if local:
        s.bind(("::" if ":" in host else "0.0.0.0", local))
    while True:
        try:
            s.connect((host, port))
            break
        except OSError as e:
            # The last connection on this port still waits for the acknowledgement of its end.
            if e.errno != errno.EADDRNOTAVAIL:
                raise
            time.sleep(0.01)
    s.sendall(request)
    data = b""
    while True:
        d = s.recv(65536)
        if not d:
            break
        data += d
    s.close()
    return data


def fetches(host, port, n, local, request, answer):
    for i in range(n):
        try:
            data = fetch(host, port, local, request)
        except OSError as e:
            print("fetch", i, e)
            return
        if not data.endswith(answer):
            print("fetch", i, "got", data[-100:])
            return
    print("ok")


def syn_retransmissions():
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            print(dict(zip(names.split(), values.split()))["TCPSynRetrans"])
            return
    print(0)


def main():
    what = sys.argv[1]
    if what == "syn-retransmissions":
        syn_retransmissions()
        return
    host, port, rest = sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    if what == "mirror":
        mirror(host, port)
    elif what == "count":
        count(host, port, rest[0])
    elif what == "sizes":
        sizes(host, port, [int(n) for n in rest])
    elif what == "big-answer":
        big_answer(host, port)
    elif what == "burst":
        burst(host, port, int(rest[0]), rest[1])
    elif what == "closing-server":
        closing_server(host, port)
    elif what == "fetches":
        fetches(host, port, int(rest[0]), int(rest[1]), rest[2].encode().decode("unicode_escape").encode("latin-1"),
                rest[3].encode())
    else:
        sys.exit("unknown peer " + what)


if __name__ == "__main__":
    main()
