#!/usr/bin/env python3
"""Captures the UDP datagrams of one port on one interface through an AF_PACKET socket.

Usage: capture.py IFACE PORT
Prints one line per IPv4 UDP datagram to or from PORT: "<out|in> <payload length> <first 4 bytes hex>",
flushed at once, until it is killed.
"""
import socket
import struct
import sys


def main():
    iface, port = sys.argv[1], int(sys.argv[2])
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    s.bind((iface, 0))
    print("ready", flush=True)
    while True:
        frame, addr = s.recvfrom(65535)
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17:
            continue
        sport, dport, ulen = struct.unpack(">HHH", ip[ihl:ihl + 6])
        if port not in (sport, dport):
            continue
        payload = ip[ihl + 8:ihl + ulen]
        way = "out" if addr[2] == socket.PACKET_OUTGOING else "in"
        print(f"{way} {len(payload)} {payload[:4].hex()}", flush=True)


if __name__ == "__main__":
    main()
