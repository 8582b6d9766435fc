#!/usr/bin/env python3
# A DNS server on 127.0.0.1 (UDP and TCP on one port) for the VPN DNS client's tests, on
# dnspython. Argument: the port. Every query is logged as "U <id> <name>" (UDP) or
# "T <id> <name>" (TCP) before it is handled; "ready" is printed once both sockets
# listen. What a query gets depends on its first label:
#   silent - nothing;
#   big    - TXT records filling more than 5000 bytes (UDP without truncation);
#   close  - over TCP the connection is closed at once; over UDP nothing;
#   anything else - an A record 192.0.2.53.
import socket, struct, sys, threading

import dns.message
import dns.rdatatype
import dns.rrset

port = int(sys.argv[1])
lock = threading.Lock()


def log(line):
    with lock:
        print(line, flush=True)


def first_label(query):
    if not query.question:
        return ""
    labels = query.question[0].name.labels
    return labels[0].decode() if labels and labels[0] else ""


def answer(query):
    reply = dns.message.make_response(query)
    name = query.question[0].name
    if first_label(query) == "big":
        texts = ['"%s"' % (chr(ord("a") + i) * 250) for i in range(20)]
        reply.answer.append(dns.rrset.from_text(name, 60, "IN", "TXT", " ".join(texts)))
    else:
        reply.answer.append(dns.rrset.from_text(name, 60, "IN", "A", "192.0.2.53"))
    return reply.to_wire(max_size=65535)


def serve_udp(sock):
    while True:
        data, peer = sock.recvfrom(65535)
        try:
            query = dns.message.from_wire(data)
        except Exception:
            continue
        log("U %d %s" % (query.id, query.question[0].name if query.question else "-"))
        if first_label(query) in ("silent", "close"):
            continue
        sock.sendto(answer(query), peer)


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def serve_tcp_client(conn):
    with conn:
        while True:
            head = read_exact(conn, 2)
            if head is None:
                return
            body = read_exact(conn, struct.unpack("!H", head)[0])
            if body is None:
                return
            query = dns.message.from_wire(body)
            log("T %d %s" % (query.id, query.question[0].name if query.question else "-"))
            label = first_label(query)
            if label == "close":
                return
            if label == "silent":
                continue
            wire = answer(query)
            conn.sendall(struct.pack("!H", len(wire)) + wire)


def serve_tcp(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_client, args=(conn,), daemon=True).start()


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", port))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind(("127.0.0.1", port))
tcp.listen(64)
threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
log("ready")
threading.Event().wait()
