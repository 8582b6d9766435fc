#!/usr/bin/env python3
"""Subscription server for the vardakit tests.

Serves the files of a directory over HTTP or HTTPS on 127.0.0.1 and appends
one JSON line per request (path as sent, Cookie, Via, User-Agent and
Accept-Encoding headers) to a log file, so a test can tell which requests
arrived. File names are the percent-decoded last part of the path. Special
paths:
  /redirect   302 to /plain
  /hang       accepts and never answers
  /status/N   answers with status N and a short body
  /gzip/NAME  the file NAME with Content-Encoding gzip, when the request
              accepts gzip (else as it is)
Usage: subscription_server.py --port P --root DIR --log FILE [--cert C --key K]
"""
import argparse
import gzip
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        line = json.dumps({
            "path": self.path,
            "cookie": self.headers.get("Cookie"),
            "via": self.headers.get("Via"),
            "user_agent": self.headers.get("User-Agent"),
            "accept_encoding": self.headers.get("Accept-Encoding"),
        })
        with self.server.log_lock:
            with open(self.server.log_path, "a") as f:
                f.write(line + "\n")

    def send_body(self, status, body, extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        path = self.path.split("?", 1)[0]
        if path == "/hang":
            time.sleep(60)
            return
        if path == "/redirect":
            self.send_body(302, b"moved\n", [("Location", "/plain")])
            return
        if path.startswith("/status/"):
            self.send_body(int(path[len("/status/"):]), b"status\n")
            return
        name = urllib.parse.unquote(os.path.basename(path))
        full = os.path.join(self.server.root, name)
        if not name or not os.path.isfile(full):
            self.send_body(404, b"missing\n")
            return
        with open(full, "rb") as f:
            body = f.read()
        accepted = [e.split(";")[0].strip() for e in self.headers.get("Accept-Encoding", "").split(",")]
        if path.startswith("/gzip/") and "gzip" in accepted:
            self.send_body(200, gzip.compress(body), [("Content-Encoding", "gzip")])
            return
        self.send_body(200, body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    srv = Server(("127.0.0.1", a.port), Handler)
    srv.root = a.root
    srv.log_path = a.log
    srv.log_lock = threading.Lock()
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    open(a.log, "a").close()
    print("ready", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
