#!/usr/bin/env python3
"""Plain HTTP/1.1 DNS-over-HTTPS backend for the DoH upstream tests (TLS and HTTP/2 or
HTTP/3 are the front's). Every GET with a "dns" parameter is forwarded to a DNS server
over UDP and its reply returned as application/dns-message. The first path segment
selects a fault: /status404, /garbage/<n> (n bytes that are no DNS message), /delay/<ms>,
/silent (never answers), /headonly (a 200 head that promises more body than it sends).
Every request's path and Authorization field are appended to the log file.

usage: doh_backend.py <listen port> <dns port> <log file>
"""
import base64
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DNS_PORT = int(sys.argv[2])
LOG = sys.argv[3]
LOCK = threading.Lock()


def ask_dns(query: bytes) -> bytes:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(query, ("127.0.0.1", DNS_PORT))
        return s.recv(65535)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/dns-message"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with LOCK, open(LOG, "a") as f:
            f.write(self.path + " " + self.headers.get("Authorization", "-") + "\n")
        url = urllib.parse.urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        params = urllib.parse.parse_qs(url.query)
        knob = parts[0] if parts else ""
        if knob == "status404":
            self.answer(404, b"not here", "text/plain")
            return
        if knob == "garbage":
            self.answer(200, b"\xff" * int(parts[1]))
            return
        if knob == "silent":
            time.sleep(60)
            return
        if knob == "headonly":
            self.send_response(200)
            self.send_header("Content-Type", "application/dns-message")
            self.send_header("Content-Length", "512")
            self.end_headers()
            self.wfile.flush()
            time.sleep(60)
            return
        if knob == "delay":
            time.sleep(int(parts[1]) / 1000.0)
        if "dns" not in params:
            self.answer(400, b"no dns parameter", "text/plain")
            return
        encoded = params["dns"][0]
        query = base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))
        self.answer(200, ask_dns(query))


server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.daemon_threads = True
server.serve_forever()
