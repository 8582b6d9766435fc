#!/usr/bin/env python3
"""Captures the UDP datagrams of one port on one interface through an AF_PACKET socket.

Usage: capture.py IFACE PORT [BYTES]
Prints one line per IPv4 UDP datagram to or from PORT: "<out|in> <payload length> <first BYTES (default 4) hex>",
flushed at once, until it is killed. A segmented send (several datagrams in one frame, as a sender using UDP
segmentation hands them to the veth) is split back into its datagrams.
"""
import socket
import struct
import sys

SO_RCVBUFFORCE = 33  # Linux; the socket module has no name for it
SOL_PACKET = 263
PACKET_VNET_HDR = 15
VNET_HDR_SIZE = 10
GSO_UDP_L4 = 5


def main():
    iface, port = sys.argv[1], int(sys.argv[2])
    shown = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    # A large buffer (beyond the system's default cap; we run as root) so that no frame is lost while a
    # transfer runs at full speed.
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
    s.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)  # each frame starts with its segmentation header
    s.bind((iface, 0))
    print("ready", flush=True)
    while True:
        frame, addr = s.recvfrom(262144)
        _, gso_type, _, gso_size = struct.unpack("<BBHH", frame[:6])
        frame = frame[VNET_HDR_SIZE:]
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17:
            continue
        sport, dport, ulen = struct.unpack(">HHH", ip[ihl:ihl + 6])
        if port not in (sport, dport):
            continue
        total = struct.unpack(">H", ip[2:4])[0]
        payload = ip[ihl + 8:total]
        way = "out" if addr[2] == socket.PACKET_OUTGOING else "in"
        step = gso_size if gso_type == GSO_UDP_L4 and gso_size else len(payload) or 1
        for i in range(0, max(len(payload), 1), step):
            piece = payload[i:i + step]
            print(f"{way} {len(piece)} {piece[:shown].hex()}", flush=True)


if __name__ == "__main__":
    main()
