#!/usr/bin/python3
"""A hostile HTTP/2 peer over TLS, written from RFC 9113 with raw frames (HPACK from
python3-hpack), apart from the engines it tests. It does what the RFC forbids or what
nobody does, one fault per run, and writes what it saw as JSON lines to a log.

  h2_hostile_peer.py server PORT CERT KEY ROLE FAULT LOG
      ROLE tunnel: an endpoint answering CONNECT ("_check" and "_udp2" too); inside a
      CONNECT it answers HTTP/1.1 requests: "/big" (BIG_SIZE) and "/small" (64 KiB) are
      bytes of a fixed pattern, anything else "origin page\\n". The fault is made on a CONNECT to a host that
      starts with "fault.", once its first data has arrived.
      ROLE doh: a DNS-over-HTTPS server answering every GET "?dns=" query with an A
      record 192.0.2.1; the fault is made on the first connection's first request.
  h2_hostile_peer.py client PORT FAULT TARGET LOG
      A hostile client of a server role on 127.0.0.1:PORT, CONNECTing to TARGET
      (host:port of an HTTP server with "/big") where the fault needs a stream, with
      the "user:password" of the environment's PEER_CREDENTIALS when set.

Faults: none, rst-idle, data-idle, window-overflow, initial-window, max-frame,
push-promise, hpack-bomb, goaway-drain, goaway-zero (see FAULTS).

Log lines: {"event": ..., "conn": n, "t": seconds since start, ...}; events conn,
request, fault, goaway (received), rst (received), eof (with "after_fault"), done.
"""
import base64
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20
INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE = 4, 5
BIG_SIZE = 8 << 20
# The bodies of the tunnel role; "/small" fits in one stream window.
SIZES = {"/big": BIG_SIZE, "/small": 64 << 10}
# One 4,000-byte value put in the peer's HPACK table, then referenced this often: 104 KB
# on the wire (seven frames: nghttp2 takes at most eight CONTINUATION frames per block),
# 400 MB decoded.
BOMB_VALUE, BOMB_REFERENCES = 4000, 100000

FAULTS = {
    "none": "behaves",
    "rst-idle": "RST_STREAM on a stream that was never opened (connection error, section 6.4)",
    "data-idle": "DATA on a stream that was never opened (connection error, section 6.1)",
    "window-overflow": "a connection WINDOW_UPDATE past 2^31-1 (FLOW_CONTROL_ERROR, section 6.9.1)",
    "initial-window": "SETTINGS_INITIAL_WINDOW_SIZE 2^31 (FLOW_CONTROL_ERROR, section 6.5.2)",
    "max-frame": "SETTINGS_MAX_FRAME_SIZE 100 (PROTOCOL_ERROR, section 6.5.2)",
    "push-promise": "PUSH_PROMISE although push is off (PROTOCOL_ERROR, section 8.4)",
    "hpack-bomb": "a header block that decodes to 400 MB",
    "goaway-drain": "GOAWAY(NO_ERROR) with work in flight, which then finishes",
    "goaway-zero": "GOAWAY(NO_ERROR) with last_stream_id 0",
}

START = time.monotonic()
LOG_LOCK = threading.Lock()


def log(log_file, /, **record):
    record["t"] = round(time.monotonic() - START, 4)
    with LOG_LOCK, open(log_file, "a") as f:
        f.write(json.dumps(record) + "\n")


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, stream) + payload


def literal(name, value):
    """A field as a literal without indexing and with a literal name: nothing enters the
    receiver's table, so whatever else this peer put there cannot shift an index."""
    out = bytearray(b"\x00")
    for part in (name, value):
        out += hpack_int(len(part), 7, 0) + part
    return bytes(out)


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = bytearray([first | limit])
    value -= limit
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def header_block(fields):
    return b"".join(literal(n.encode() if isinstance(n, str) else n, v.encode() if isinstance(v, str) else v)
                    for n, v in fields)


def bomb_block(first_fields):
    # Literal with incremental indexing and a new name (RFC 7541, section 6.2.1), then
    # indexed references to that entry, dynamic index 62.
    block = bytearray(header_block(first_fields))
    block += b"\x40" + hpack_int(4, 7, 0) + b"x-hb" + hpack_int(BOMB_VALUE, 7, 0) + b"v" * BOMB_VALUE
    block += bytes([0x80 | 62]) * BOMB_REFERENCES
    return bytes(block)


PATTERN = bytes(range(251)) * (BIG_SIZE // 251 + 2)


def pattern(offset, length):
    """The bytes of "/big" at that offset: byte i is i mod 251."""
    return PATTERN[offset % 251:offset % 251 + length]


def dns_answer(query):
    # The query's header and question, QR and RA set, one A record for the question name.
    qd_end = 12
    while query[qd_end] != 0:
        qd_end += query[qd_end] + 1
    qd_end += 5
    header = bytearray(query[:12])
    header[2] |= 0x80
    header[3] = 0x80
    header[6:8] = b"\x00\x01"
    header[8:12] = b"\x00\x00\x00\x00"
    return bytes(header) + query[12:qd_end] + b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes(
        [192, 0, 2, 1])


class Connection:
    """One HTTP/2 connection, either end. Frames in, events to the owner, frames out
    within the peer's flow-control windows."""

    def __init__(self, sock, log_path, index, server):
        self.sock = sock
        self.log_path = log_path
        self.index = index
        self.server = server
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 30
        self.buffer = b""
        self.peer_initial_window = 65535
        self.peer_max_frame = 16384
        self.conn_window = 65535
        self.windows = {}
        self.outgoing = {}  # stream -> [bytes, end_stream]
        self.open = True
        self.fault_at = None
        self.resets = {}
        self.goaway = None
        self.block = None  # (stream, flags, fragments) of a header block being received

    def log(self, event, **fields):
        log(self.log_path, event=event, conn=self.index, **fields)

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (OSError, ssl.SSLError):
            self.open = False

    def send_frame(self, kind, flags, stream, payload=b""):
        self.send(frame(kind, flags, stream, payload))

    def send_headers(self, stream, block, end_stream=False):
        chunks = [block[i:i + self.peer_max_frame] for i in range(0, len(block), self.peer_max_frame)] or [b""]
        for i, chunk in enumerate(chunks):
            last = i == len(chunks) - 1
            if i == 0:
                self.send_frame(HEADERS, (END_HEADERS if last else 0) | (END_STREAM if end_stream else 0), stream,
                                chunk)
            else:
                self.send_frame(CONTINUATION, END_HEADERS if last else 0, stream, chunk)

    def queue_data(self, stream, data, end_stream=False):
        entry = self.outgoing.setdefault(stream, [b"", False])
        entry[0] += data
        entry[1] = entry[1] or end_stream
        self.pump()

    def pump(self):
        for stream in list(self.outgoing):
            data, end = self.outgoing[stream]
            window = self.windows.setdefault(stream, self.peer_initial_window)
            while self.open and (data or end):
                n = min(len(data), self.conn_window, window, self.peer_max_frame)
                if n == 0 and data:
                    break
                last = end and n == len(data)
                self.send_frame(DATA, END_STREAM if last else 0, stream, data[:n])
                data = data[n:]
                self.conn_window -= n
                window -= n
                if last:
                    end = False
                    break
            self.windows[stream] = window
            if data or end:
                self.outgoing[stream] = [data, end]
            else:
                del self.outgoing[stream]

    def send_connection_error(self, fault, idle, open_stream):
        """The frames of a connection-error fault: `idle` is a stream of the sender's kind
        that was never opened, `open_stream` one that is. False for other faults."""
        if fault == "rst-idle":
            self.send_frame(RST_STREAM, 0, idle, struct.pack(">I", 8))
        elif fault == "data-idle":
            self.send_frame(DATA, 0, idle, b"unasked")
        elif fault == "window-overflow":
            self.send_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF))
        elif fault == "initial-window":
            self.send_frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, 0x80000000))
        elif fault == "max-frame":
            self.send_frame(SETTINGS, 0, 0, struct.pack(">HI", MAX_FRAME_SIZE, 100))
        elif fault == "push-promise":
            block = header_block([(":method", "GET"), (":scheme", "https"), (":authority", "pushed.lab"),
                                  (":path", "/")])
            self.send_frame(PUSH_PROMISE, END_HEADERS, open_stream, struct.pack(">I", 2) + block)
        else:
            return False
        return True

    def read_frames(self, timeout):
        """Frames that arrived within timeout; None once the connection ended."""
        if not self.open:
            return None
        pending = self.sock.pending() if hasattr(self.sock, "pending") else 0
        if not pending:
            ready, _, _ = select.select([self.sock], [], [], timeout)
            if not ready:
                return []
        try:
            data = self.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            return []
        except (OSError, ssl.SSLError):
            data = b""
        if not data:
            self.open = False
            self.log("eof", after_fault=None if self.fault_at is None else round(time.monotonic() - self.fault_at, 4))
            return None
        self.buffer += data
        frames = []
        while len(self.buffer) >= 9:
            length = struct.unpack(">I", b"\x00" + self.buffer[:3])[0]
            if len(self.buffer) < 9 + length:
                break
            kind, flags, stream = struct.unpack(">BBI", self.buffer[3:9])
            frames.append((kind, flags, stream & 0x7FFFFFFF, self.buffer[9:9 + length]))
            self.buffer = self.buffer[9 + length:]
        return frames

    def handle(self, kind, flags, stream, payload, on_headers, on_data):
        if kind == SETTINGS and not flags & ACK:
            for i in range(0, len(payload) - 5, 6):
                ident, value = struct.unpack(">HI", payload[i:i + 6])
                if ident == INITIAL_WINDOW_SIZE:
                    delta = value - self.peer_initial_window
                    self.peer_initial_window = value
                    for s in self.windows:
                        self.windows[s] += delta
                elif ident == MAX_FRAME_SIZE:
                    self.peer_max_frame = value
            self.send_frame(SETTINGS, ACK, 0)
        elif kind == PING and not flags & ACK:
            self.send_frame(PING, ACK, 0, payload)
        elif kind == WINDOW_UPDATE:
            increment = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
            if stream == 0:
                self.conn_window += increment
            else:
                self.windows[stream] = self.windows.setdefault(stream, self.peer_initial_window) + increment
        elif kind == RST_STREAM:
            self.resets[stream] = struct.unpack(">I", payload[:4])[0]
            self.log("rst", stream=stream, code=self.resets[stream])
            self.outgoing.pop(stream, None)
        elif kind == GOAWAY:
            last, code = struct.unpack(">II", payload[:8])
            self.goaway = code
            self.log("goaway", last_stream_id=last & 0x7FFFFFFF, code=code)
        elif kind in (HEADERS, CONTINUATION):
            if kind == HEADERS:
                body = payload
                if flags & PADDED:
                    body = body[1:len(body) - body[0]]
                if flags & PRIORITY_FLAG:
                    body = body[5:]
                self.block = (stream, flags, [body])
            elif self.block is not None:
                self.block[2].append(payload)
            if flags & END_HEADERS and self.block is not None:
                first_stream, first_flags, fragments = self.block
                self.block = None
                headers = self.decoder.decode(b"".join(fragments), raw=True)
                on_headers(first_stream, [(n.decode(), v.decode(errors="replace")) for n, v in headers],
                           bool(first_flags & END_STREAM))
        elif kind == DATA:
            body = payload
            if flags & PADDED:
                body = body[1:len(body) - body[0]]
            if payload:
                self.send_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload)))
                if not flags & END_STREAM:
                    self.send_frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", len(payload)))
            on_data(stream, body, bool(flags & END_STREAM))
        self.pump()


# ---- server side --------------------------------------------------------------------

class ServerConnection(Connection):
    def __init__(self, sock, log_path, index, role, fault):
        super().__init__(sock, log_path, index, True)
        self.role = role
        self.fault = fault if (role == "tunnel" or index == 0) else "none"
        self.streams = {}  # stream -> {"authority", "path", "request" bytes, "kind"}
        self.highest = 0
        self.trigger = None
        self.drain_pending = None  # (stream, offset, size): body left to send after the GOAWAY
        self.doh_requests = []
        self.first_request_at = None

    def inject(self, stream):
        fault = self.fault
        self.fault_at = time.monotonic()
        self.log("fault", fault=fault, stream=stream)
        if self.send_connection_error(fault, stream + 100, stream):
            pass
        elif fault == "hpack-bomb":
            self.send_headers(stream, bomb_block([(":status", "200")]))
        elif fault == "goaway-zero":
            self.send_frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0))
        elif fault == "goaway-drain":
            self.send_frame(GOAWAY, 0, 0, struct.pack(">II", self.highest, 0))

    def on_headers(self, stream, fields, end_stream):
        headers = dict(fields)
        self.highest = max(self.highest, stream)
        if stream in self.streams:
            return  # trailers
        entry = {"authority": headers.get(":authority", ""), "path": headers.get(":path", ""), "request": b""}
        self.streams[stream] = entry
        self.log("request", stream=stream, method=headers.get(":method"), authority=entry["authority"],
                 path=entry["path"])
        if self.role == "doh":
            if end_stream or "dns=" in entry["path"]:
                self.doh_request(stream, entry)
            return
        host = entry["authority"].rsplit(":", 1)[0]
        if host == "_check":
            self.send_headers(stream, header_block([(":status", "200")]), end_stream=True)
        elif host.startswith("fault.") and self.fault != "none" and self.trigger is None:
            self.trigger = stream
            if self.fault == "hpack-bomb":
                self.inject(stream)
            else:
                self.send_headers(stream, header_block([(":status", "200")]))
        else:
            self.send_headers(stream, header_block([(":status", "200")]))

    def on_data(self, stream, data, end_stream):
        entry = self.streams.get(stream)
        if entry is None or entry.get("answered"):
            return
        if self.role == "doh":
            entry["request"] += data
            if end_stream:
                self.doh_request(stream, entry)
            return
        if entry["authority"].rsplit(":", 1)[0] in ("_udp2", "_icmp"):
            return
        entry["request"] += data
        if b"\r\n\r\n" not in entry["request"]:
            return
        entry["answered"] = True
        line = entry["request"].split(b"\r\n", 1)[0].split()
        path = line[1].decode() if len(line) > 1 else "/"
        if stream == self.trigger and self.fault != "goaway-drain":
            self.inject(stream)
            return
        if path in SIZES:
            size = SIZES[path]
            head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size
            if stream == self.trigger:
                # A quarter of the body, then the GOAWAY (tick), then the rest.
                self.queue_data(stream, head + pattern(0, size // 4))
                self.drain_pending = (stream, size // 4, size)
            else:
                self.queue_data(stream, head + pattern(0, size), True)
        else:
            body = b"origin page\n"
            head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
            self.queue_data(stream, head + body, True)

    def doh_request(self, stream, entry):
        self.doh_requests.append(stream)
        if self.first_request_at is None:
            self.first_request_at = time.monotonic()
        if self.fault == "none":
            self.doh_answer(stream)
        elif self.fault not in ("goaway-drain", "goaway-zero"):
            if len(self.doh_requests) == 1:
                self.trigger = stream
                if self.fault != "hpack-bomb":
                    self.inject(stream)
                else:
                    self.fault_at = time.monotonic()
                    self.log("fault", fault=self.fault, stream=stream)
                    self.send_headers(stream, bomb_block([(":status", "200")]))
            else:
                self.doh_answer(stream)

    def doh_answer(self, stream):
        entry = self.streams[stream]
        entry["answered"] = True
        path = entry["path"]
        query = base64.urlsafe_b64decode(path.split("dns=", 1)[1] + "==") if "dns=" in path else entry["request"]
        answer = dns_answer(query)
        self.send_headers(stream, header_block([(":status", "200"), ("content-type", "application/dns-message"),
                                                ("content-length", str(len(answer)))]))
        self.queue_data(stream, answer, True)

    def tick(self):
        # goaway-drain, tunnel: once the first quarter has left, the GOAWAY, then the rest.
        if self.drain_pending is not None and self.drain_pending[0] not in self.outgoing:
            stream, offset, size = self.drain_pending
            self.drain_pending = None
            self.inject(stream)
            self.queue_data(stream, pattern(offset, size - offset), True)
        # The DoH GOAWAY rows: the GOAWAY once the queries sent together have arrived.
        if (self.role == "doh" and self.fault in ("goaway-drain", "goaway-zero") and self.trigger is None
                and self.doh_requests and (len(self.doh_requests) >= 2 or
                                           time.monotonic() - self.first_request_at > 0.5)):
            self.trigger = self.doh_requests[0]
            if self.fault == "goaway-drain":
                # Only the first query was taken: it is answered, the later ones are refused.
                self.highest = self.trigger
                self.inject(self.trigger)
                self.doh_answer(self.trigger)
            else:
                self.inject(self.trigger)
        # An endpoint that keeps proving itself alive.
        if self.fault_at is not None and self.fault != "goaway-drain":
            now = time.monotonic()
            if now - getattr(self, "last_ping", 0) > 0.2:
                self.last_ping = now
                self.send_frame(PING, 0, 0, b"hostile!")

    def run(self):
        # The server's preface may go before the client's (RFC 9113, section 3.4).
        self.send_frame(SETTINGS, 0, 0, struct.pack(">HIHI", 3, 100, INITIAL_WINDOW_SIZE, 1 << 24))
        self.send_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30))
        preface = b""
        while len(preface) < len(PREFACE):
            try:
                chunk = self.sock.recv(len(PREFACE) - len(preface))
            except (OSError, ssl.SSLError):
                chunk = b""
            if not chunk:
                self.sock.close()
                return
            preface += chunk
        if preface != PREFACE:
            self.sock.close()
            return
        deadline = None
        while True:
            frames = self.read_frames(0.05)
            if frames is None:
                break
            for f in frames:
                self.handle(*f, self.on_headers, self.on_data)
            self.tick()
            # A peer that never closes is given up on after a while; the log says so.
            if self.fault_at is not None and deadline is None:
                deadline = self.fault_at + 20
            if deadline is not None and time.monotonic() > deadline:
                self.log("no-eof")
                break
        self.sock.close()


def serve(port, cert, key, role, fault, log_path):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    index = 0
    while True:
        raw, _ = listener.accept()
        try:
            tls = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        tls.settimeout(10)
        log(log_path, event="conn", conn=index)
        threading.Thread(target=ServerConnection(tls, log_path, index, role, fault).run, daemon=True).start()
        index += 1


# ---- client side --------------------------------------------------------------------

class ClientConnection(Connection):
    def __init__(self, sock, log_path, target):
        super().__init__(sock, log_path, 0, False)
        self.target = target
        self.responses = {}
        self.body = {}
        self.ended = set()

    def on_headers(self, stream, fields, end_stream):
        self.responses[stream] = dict(fields).get(":status")
        if end_stream:
            self.ended.add(stream)

    def on_data(self, stream, data, end_stream):
        self.body[stream] = self.body.get(stream, 0) + len(data)
        if end_stream:
            self.ended.add(stream)

    def wait(self, until, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end and not until():
            frames = self.read_frames(0.05)
            if frames is None:
                return False
            for f in frames:
                self.handle(*f, self.on_headers, self.on_data)
        return until()

    def connect(self, stream, authority, bomb=False):
        fields = [(":method", "CONNECT"), (":authority", authority)]
        if os.environ.get("PEER_CREDENTIALS"):
            token = base64.b64encode(os.environ["PEER_CREDENTIALS"].encode()).decode()
            fields.append(("proxy-authorization", "Basic " + token))
        block = bomb_block(fields) if bomb else header_block(fields)
        self.send_headers(stream, block)

    def run(self, fault):
        self.send(PREFACE)
        self.send_frame(SETTINGS, 0, 0, struct.pack(">HI", INITIAL_WINDOW_SIZE, 1 << 24))
        self.send_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 30))
        self.wait(lambda: False, 0.2)
        result = {"fault": fault}
        if fault in ("none", "hpack-bomb", "push-promise", "goaway-drain"):
            self.connect(1, self.target, bomb=fault == "hpack-bomb")
            self.wait(lambda: 1 in self.responses or 1 in self.ended, 5)
            result["status"] = self.responses.get(1)
        self.fault_at = time.monotonic()
        log(self.log_path, event="fault", conn=0, fault=fault)
        if self.send_connection_error(fault, 5, 1):
            pass
        elif fault == "goaway-zero":
            self.send_frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0))
        elif fault == "goaway-drain":
            self.queue_data(1, b"GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.wait(lambda: self.body.get(1, 0) > 0, 10)
            self.send_frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0))
            self.wait(lambda: 1 in self.ended, 60)
            result["body"] = self.body.get(1, 0)
            # Our side of the stream ends too: the last stream, the server may close.
            self.fault_at = time.monotonic()
            self.queue_data(1, b"", True)
        elif fault == "none":
            self.wait(lambda: False, 0.2)
            result["open"] = self.open
            self.sock.close()
            return result
        if fault == "hpack-bomb":
            # The stream is reset; the connection goes on.
            self.wait(lambda: not self.open, 1)
            self.connect(3, self.target)
            self.wait(lambda: 3 in self.responses, 5)
            result["after"] = self.responses.get(3)
            result["reset"] = self.resets.get(1)
            result["open"] = self.open
            self.sock.close()
            return result
        self.wait(lambda: not self.open, 20)
        result["eof_after"] = None if self.open else round(time.monotonic() - self.fault_at, 4)
        result["goaway"] = self.goaway
        self.sock.close()
        return result


def hostile_client(port, fault, target, log_path):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    tls = context.wrap_socket(raw, server_hostname="endpoint.test")
    result = ClientConnection(tls, log_path, target).run(fault)
    log(log_path, event="done", **result)
    print(json.dumps(result))


def main():
    if sys.argv[1] == "server":
        port, cert, key, role, fault, log_path = sys.argv[2:8]
        serve(int(port), cert, key, role, fault, log_path)
    else:
        port, fault, target, log_path = sys.argv[2:6]
        hostile_client(int(port), fault, target, log_path)


if __name__ == "__main__":
    main()
