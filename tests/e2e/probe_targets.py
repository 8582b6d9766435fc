"""Stand-ins for the router client's health-probe targets inside a network
namespace of a test.

  probe_targets.py setup NS DIR HOST...   test CA and a server certificate for
                                          the hosts in DIR; the hosts resolve
                                          to 127.0.0.1 for programs started
                                          with `ip netns exec NS`
  probe_targets.py serve DIR              HTTPS on 127.0.0.1:443 answering 200
  probe_targets.py cleanup NS             removes the namespace's hosts file

The client gets SSL_CERT_FILE=DIR/ca.pem so that it trusts the test CA.
"""

import http.server
import os
import shutil
import socketserver
import ssl
import subprocess
import sys


def setup(ns, d, hosts):
    os.makedirs(d, exist_ok=True)

    def run(*argv):
        subprocess.run(argv, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2",
        "-subj", "/CN=varda-test-probe-ca")
    run("openssl", "req", *ec, "-keyout", f"{d}/srv.key", "-out", f"{d}/srv.csr", "-subj", "/CN=" + hosts[0])
    with open(f"{d}/ext.cnf", "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + h for h in hosts) + "\n")
    run("openssl", "x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
        "-CAcreateserial", "-out", f"{d}/srv.pem", "-days", "2", "-extfile", f"{d}/ext.cnf")
    os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
    with open(f"/etc/netns/{ns}/hosts", "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + " ".join(hosts) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        body = b"ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_HEAD = do_GET


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(d):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{d}/srv.pem", f"{d}/srv.key")
    srv = Server(("127.0.0.1", 443), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.serve_forever()


def cleanup(ns):
    shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "setup":
        setup(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif cmd == "serve":
        serve(sys.argv[2])
    elif cmd == "cleanup":
        cleanup(sys.argv[2])
