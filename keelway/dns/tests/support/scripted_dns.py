#!/usr/bin/env python3
# A scripted DNS server over UDP on 127.0.0.1 for the bootstrap tests. Arguments: port
# and a JSON object: "a" and "aaaa" (address lists), "delay_ms" (wait before each
# answer), "gate" (a file; queries are answered only once it exists), "drop_aaaa"
# (AAAA queries get no answer), "cname_only" (a CNAME instead of addresses), "silent"
# (nothing is answered). Each query is logged as "Q <type> <name>".
import json, os, socket, struct, sys, threading, time

port = int(sys.argv[1])
cfg = json.loads(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
print("ready", flush=True)
lock = threading.Lock()

def name_end(msg, off):
    while msg[off] != 0:
        off += 1 + msg[off]
    return off + 1

def answer(msg, peer):
    qend = name_end(msg, 12)
    qtype = struct.unpack("!H", msg[qend:qend + 2])[0]
    labels, off = [], 12
    while msg[off] != 0:
        labels.append(msg[off + 1:off + 1 + msg[off]].decode()); off += 1 + msg[off]
    with lock:
        print("Q %d %s" % (qtype, ".".join(labels)), flush=True)
    if cfg.get("silent") or (qtype == 28 and cfg.get("drop_aaaa")):
        return
    gate = cfg.get("gate")
    while gate and not os.path.exists(gate):
        time.sleep(0.01)
    time.sleep(cfg.get("delay_ms", 0) / 1000.0)
    rrs = []
    if cfg.get("cname_only"):
        target = b"".join(bytes([len(p)]) + p.encode() for p in ["alias", "test"]) + b"\0"
        rrs.append(struct.pack("!HHHIH", 0xC00C, 5, 1, 60, len(target)) + target)
    elif qtype == 1:
        for a in cfg.get("a", []):
            rrs.append(struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_pton(socket.AF_INET, a))
    elif qtype == 28:
        for a in cfg.get("aaaa", []):
            rrs.append(struct.pack("!HHHIH", 0xC00C, 28, 1, 60, 16) + socket.inet_pton(socket.AF_INET6, a))
    header = msg[:2] + struct.pack("!HHHHH", 0x8180, 1, len(rrs), 0, 0)
    with lock:
        s.sendto(header + msg[12:qend + 4] + b"".join(rrs), peer)

while True:
    msg, peer = s.recvfrom(4096)
    threading.Thread(target=answer, args=(msg, peer), daemon=True).start()
