#!/usr/bin/python3
"""An HTTP/2 client written apart from the engine: GETs every path on one cleartext
connection (prior knowledge) at once, through small windows that it reopens only as
it takes the data, and prints per path its status, body length and SHA-256.

usage: h2_window_client.py PORT STREAM_WINDOW CONNECTION_WINDOW PATH...
"""
import hashlib
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings


def main():
    port, stream_window, connection_window = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    paths = sys.argv[4:]
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.local_settings = h2.settings.Settings(client=True, initial_values={
        h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: stream_window,
        h2.settings.SettingCodes.ENABLE_PUSH: 0,
    })
    conn.initiate_connection()
    # The connection window starts at 65535; shrinking it is not possible, so a
    # smaller one is had by reopening it only after that much more was taken.
    owed_connection = 0
    bodies, statuses, ended = {}, {}, set()
    for path in paths:
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1"),
                                (":path", path)], end_stream=True)
        bodies[sid] = bytearray()
    sock.sendall(conn.data_to_send())
    by_stream = dict(zip(bodies.keys(), paths))
    while len(ended) < len(paths):
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                statuses[event.stream_id] = dict(event.headers).get(b":status", b"").decode()
            elif isinstance(event, h2.events.DataReceived):
                bodies[event.stream_id] += event.data
                # The stream's window reopens at once, the connection's in steps.
                if event.flow_controlled_length and event.stream_ended is None:
                    conn.increment_flow_control_window(event.flow_controlled_length, event.stream_id)
                owed_connection += event.flow_controlled_length
                if owed_connection >= connection_window:
                    conn.increment_flow_control_window(owed_connection)
                    owed_connection = 0
            elif isinstance(event, h2.events.StreamEnded):
                ended.add(event.stream_id)
            elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                print("ended early", event, flush=True)
                return 1
        sock.sendall(conn.data_to_send())
    for sid, path in by_stream.items():
        print(path, statuses.get(sid, "-"), len(bodies[sid]), hashlib.sha256(bodies[sid]).hexdigest())
    return 0 if len(ended) == len(paths) else 1


if __name__ == "__main__":
    sys.exit(main())
