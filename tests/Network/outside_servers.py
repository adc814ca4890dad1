#!/usr/bin/env python3
"""Stand-in for the internet in the network tests: a DNS server (UDP and TCP) that answers A
queries for the names it is given, and a TCP server that tells each client its own address.

usage: outside_servers.py ADDRESS WHOAMI_PORT NAME=IPV4 ...
Prints "ready" once every socket listens.
"""
import os
import socket
import struct
import sys
import threading

address = sys.argv[1]
whoami_port = int(sys.argv[2])
names = {}
for pair in sys.argv[3:]:
    name, ip = pair.split("=")
    names[name.lower().rstrip(".") + "."] = ip


def answer(query):
    ident, _flags, _qd, _an, _ns, _ar = struct.unpack(">HHHHHH", query[:12])
    i = 12
    labels = []
    while query[i]:
        length = query[i]
        labels.append(query[i + 1:i + 1 + length].decode().lower())
        i += 1 + length
    i += 1
    qtype, _qclass = struct.unpack(">HH", query[i:i + 4])
    i += 4
    question = query[12:i]
    ip = names.get(".".join(labels) + ".")
    if ip and qtype == 1:
        record = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(ip)
        return struct.pack(">HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question + record
    return struct.pack(">HHHHHH", ident, 0x8183, 1, 0, 0, 0) + question


def serve_udp():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    ready.release()
    while True:
        query, peer = sock.recvfrom(4096)
        try:
            sock.sendto(answer(query), peer)
        except Exception:
            pass


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve_tcp_client(conn):
    try:
        while True:
            (length,) = struct.unpack(">H", recv_exact(conn, 2))
            reply = answer(recv_exact(conn, length))
            conn.sendall(struct.pack(">H", len(reply)) + reply)
    except Exception:
        pass
    finally:
        conn.close()


def listener(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    sock.listen(16)
    return sock


def serve_tcp():
    sock = listener(53)
    ready.release()
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_client, args=(conn,), daemon=True).start()


def serve_whoami():
    sock = listener(whoami_port)
    ready.release()
    while True:
        conn, peer = sock.accept()
        conn.sendall(peer[0].encode())
        conn.close()


ready = threading.Semaphore(0)
for target in (serve_udp, serve_tcp, serve_whoami):
    threading.Thread(target=target, daemon=True).start()
for _ in range(3):
    ready.acquire()
# One write, so the reader sees the whole line at once.
os.write(1, b"ready\n")
threading.Event().wait()
