#!/usr/bin/env python3
# A DNS server on 127.0.0.1 (UDP and TCP on one port) for the plain upstream and VPN DNS
# client tests, on dnspython. Arguments: port, mode and, optionally, the address to listen
# on instead of 127.0.0.1. Every query is logged as
# "U <id> <name> <source port>" (UDP) or "T <id> <name> <source port>" (TCP) before it is
# handled; "ready" is printed once both sockets listen. Modes:
#   answer  - an A record 192.0.2.53 for every question, over both transports;
#   spoof   - each UDP query gets three replies: one with another id, one for another
#             question, then the right one;
#   silent  - nothing is answered;
#   echo    - each query is first sent back as it came (QR clear), then answered, over
#             both transports;
#   once    - over TCP a connection carries one answer: the server then ends it (its
#             sending side first, then the whole connection once the client closed or
#             after a second), whatever else the client sent on it; UDP as "answer";
#   crossed - UDP queries are answered two at a time (a query alone after half a second):
#             for queries A and B from one peer, first A's answer under B's id and B's
#             answer under A's id, then B's answer and A's answer; TCP as "answer";
#   nxdomain, nodata - every question is answered with that reply and no answer records;
#   labels  - what a query gets depends on its first label:
#               silent - nothing;
#               big    - TXT records filling more than 5000 bytes (UDP without truncation);
#               close  - over TCP the connection is closed at once; over UDP nothing;
#               anything else - an A record 192.0.2.53.
import socket, struct, sys, threading

import dns.message
import dns.rcode
import dns.rrset

port = int(sys.argv[1])
mode = sys.argv[2]
address = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
lock = threading.Lock()


def log(line):
    with lock:
        print(line, flush=True)


def first_label(query):
    if mode != "labels" or not query.question:
        return ""
    labels = query.question[0].name.labels
    return labels[0].decode() if labels and labels[0] else ""


def answer(query):
    reply = dns.message.make_response(query)
    if mode == "nxdomain":
        reply.set_rcode(dns.rcode.NXDOMAIN)
        return reply
    if mode == "nodata":
        return reply
    q = query.question[0]
    if first_label(query) == "big":
        texts = ['"%s"' % (chr(ord("a") + i) * 250) for i in range(20)]
        reply.answer.append(dns.rrset.from_text(q.name, 60, "IN", "TXT", " ".join(texts)))
    else:
        reply.answer.append(dns.rrset.from_text(q.name, 60, "IN", "A", "192.0.2.53"))
    return reply


def answer_under(query, wire_id):
    reply = answer(query)
    reply.id = wire_id
    return reply.to_wire()


def serve_udp_crossed(sock):
    held = None  # (query, peer) waiting for a second one
    while True:
        sock.settimeout(0.5 if held else None)
        try:
            data, peer = sock.recvfrom(65535)
        except socket.timeout:
            sock.sendto(answer(held[0]).to_wire(), held[1])
            held = None
            continue
        try:
            query = dns.message.from_wire(data)
        except Exception:
            continue
        log("U %d %s %d" % (query.id, query.question[0].name if query.question else "-", peer[1]))
        if held is None or held[1] != peer:
            if held is not None:
                sock.sendto(answer(held[0]).to_wire(), held[1])
            held = (query, peer)
            continue
        first = held[0]
        held = None
        sock.sendto(answer_under(first, query.id), peer)
        sock.sendto(answer_under(query, first.id), peer)
        sock.sendto(answer(query).to_wire(), peer)
        sock.sendto(answer(first).to_wire(), peer)


def serve_udp(sock):
    if mode == "crossed":
        serve_udp_crossed(sock)
        return
    while True:
        data, peer = sock.recvfrom(65535)
        try:
            query = dns.message.from_wire(data)
        except Exception:
            continue
        log("U %d %s %d" % (query.id, query.question[0].name if query.question else "-", peer[1]))
        if mode == "silent" or first_label(query) in ("silent", "close"):
            continue
        if mode == "echo":
            sock.sendto(data, peer)
        if mode == "spoof":
            wrong_id = answer(query)
            wrong_id.id = (query.id + 1) & 0xFFFF
            sock.sendto(wrong_id.to_wire(), peer)
            other = dns.message.make_query("other." + str(query.question[0].name), "A")
            other.id = query.id
            sock.sendto(answer(other).to_wire(), peer)
        sock.sendto(answer(query).to_wire(max_size=65535), peer)


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def serve_tcp_client(conn):
    peer_port = conn.getpeername()[1]
    with conn:
        while True:
            head = read_exact(conn, 2)
            if head is None:
                return
            body = read_exact(conn, struct.unpack("!H", head)[0])
            if body is None:
                return
            query = dns.message.from_wire(body)
            log("T %d %s %d" % (query.id, query.question[0].name if query.question else "-", peer_port))
            label = first_label(query)
            if label == "close":
                return
            if mode == "silent" or label == "silent":
                continue
            if mode == "echo":
                conn.sendall(head + body)
            wire = answer(query).to_wire(max_size=65535)
            conn.sendall(struct.pack("!H", len(wire)) + wire)
            if mode == "once":
                conn.shutdown(socket.SHUT_WR)
                conn.settimeout(1)
                try:
                    while conn.recv(65535):
                        pass
                except OSError:
                    pass
                return


def serve_tcp(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_client, args=(conn,), daemon=True).start()


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((address, port))
tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
tcp.bind((address, port))
tcp.listen(64)
threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
print("ready", flush=True)
serve_udp(udp)
