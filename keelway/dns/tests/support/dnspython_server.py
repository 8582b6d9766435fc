#!/usr/bin/env python3
# A DNS server on 127.0.0.1 (UDP and TCP on one port) for the plain upstream tests, on
# dnspython. Arguments: port and mode. Every query is logged as "U <id> <name>" (UDP) or
# "T <id> <name>" (TCP) before it is handled. Modes:
#   answer  - an A record 192.0.2.53 for every question, over both transports;
#   spoof   - each UDP query gets three replies: one with another id, one for another
#             question, then the right one;
#   silent  - nothing is answered;
#   nxdomain, nodata - every question is answered with that reply and no answer records.
import socket, struct, sys, threading

import dns.message
import dns.rcode
import dns.rrset

port = int(sys.argv[1])
mode = sys.argv[2]
lock = threading.Lock()


def log(line):
    with lock:
        print(line, flush=True)


def answer(query):
    reply = dns.message.make_response(query)
    if mode == "nxdomain":
        reply.set_rcode(dns.rcode.NXDOMAIN)
        return reply
    if mode == "nodata":
        return reply
    q = query.question[0]
    reply.answer.append(dns.rrset.from_text(q.name, 60, "IN", "A", "192.0.2.53"))
    return reply


def serve_udp(sock):
    while True:
        data, peer = sock.recvfrom(65535)
        try:
            query = dns.message.from_wire(data)
        except Exception:
            continue
        log("U %d %s" % (query.id, query.question[0].name if query.question else "-"))
        if mode == "silent":
            continue
        if mode == "spoof":
            wrong_id = answer(query)
            wrong_id.id = (query.id + 1) & 0xFFFF
            sock.sendto(wrong_id.to_wire(), peer)
            other = dns.message.make_query("other." + str(query.question[0].name), "A")
            other.id = query.id
            sock.sendto(answer(other).to_wire(), peer)
        sock.sendto(answer(query).to_wire(), peer)


def serve_tcp_client(conn):
    with conn:
        while True:
            head = conn.recv(2, socket.MSG_WAITALL)
            if len(head) < 2:
                return
            data = conn.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
            query = dns.message.from_wire(data)
            log("T %d %s" % (query.id, query.question[0].name if query.question else "-"))
            if mode == "silent":
                continue
            wire = answer(query).to_wire()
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
tcp.listen(16)
threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
print("ready", flush=True)
serve_udp(udp)
