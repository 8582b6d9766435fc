#!/usr/bin/python3
"""A scripted HTTP/2 CONNECT server over TLS for the upstream tests, written apart
from the engine so that client and server do not merely agree with each other.

usage: h2_connect_peer.py PORT CERT KEY; the expected "user:password" comes in the
environment as PEER_CREDENTIALS. Authorities decide the answer:
  status-<code>[-w<warning>|-v].test  that status (with x-warning / x-halcove-vpn-error)
  rst-<code>.test                     200, then RST_STREAM with that code
  goaway-<code>.test                  GOAWAY with that code, then the connection closes
  _check                              200 and END_STREAM
  anything else                       200, then DATA is echoed; END_STREAM is answered
"""
import base64
import hmac
import os
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events


def answer(conn, sock, event, expected):
    headers = dict((k.decode(), v.decode()) for k, v in event.headers)
    auth = headers.get("proxy-authorization", "")
    if not hmac.compare_digest(auth.encode(), ("Basic " + expected).encode()):
        conn.send_headers(event.stream_id, [(":status", "407")], end_stream=True)
        return None
    host = headers.get(":authority", "").rsplit(":", 1)[0]
    sid = event.stream_id
    if host == "_check":
        conn.send_headers(sid, [(":status", "200")], end_stream=True)
        return None
    if host.endswith(".test"):
        name = host[:-5]
        if name.startswith("status-"):
            parts = name[7:].split("-")
            fields = [(":status", parts[0])]
            if len(parts) > 1 and parts[1] == "v":
                fields.append(("x-halcove-vpn-error", "refused"))
            elif len(parts) > 1 and parts[1].startswith("w"):
                fields.append(("x-warning", parts[1][1:]))
            conn.send_headers(sid, fields, end_stream=True)
            return None
        if name.startswith("rst-"):
            conn.send_headers(sid, [(":status", "200")])
            conn.reset_stream(sid, int(name[4:]))
            return None
        if name.startswith("goaway-"):
            conn.close_connection(error_code=int(name[7:]))
            return "close"
    conn.send_headers(sid, [(":status", "200")])
    return None


def serve(sock, expected):
    # This version of the library wants :path even on CONNECT (RFC 9113 forbids it there).
    config = h2.config.H2Configuration(client_side=False, header_encoding=None, validate_inbound_headers=False)
    conn = h2.connection.H2Connection(config)
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    closing = False
    while not closing:
        try:
            data = sock.recv(65536)
        except OSError:
            break
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                if answer(conn, sock, event, expected) == "close":
                    closing = True
            elif isinstance(event, h2.events.DataReceived):
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                try:
                    conn.send_data(event.stream_id, event.data)
                except Exception:
                    pass
            elif isinstance(event, h2.events.StreamEnded):
                try:
                    conn.end_stream(event.stream_id)
                except Exception:
                    pass
        sock.sendall(conn.data_to_send())
    sock.close()


def main():
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    expected = base64.b64encode(os.environ["PEER_CREDENTIALS"].encode()).decode()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    while True:
        raw, _ = listener.accept()
        try:
            tls = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(tls, expected), daemon=True).start()


if __name__ == "__main__":
    main()
