#!/usr/bin/env python3
"""An HTTP peer that never finishes its answers (Python standard library).

Start it (inside tests/support/netns-run, as every test does):

    hostile_http.py

It listens on 127.0.0.1 at a free port and prints "READY <port>". Each request gets, by path:

    /endless   200, application/json, chunked, 64 KiB chunks as fast as the peer takes them
    /trickle   200, application/json, a Content-Length of 10^9, then one byte every 0.2 s

When a connection ends (the client closed it or reset it) one line is printed and flushed:

    CLOSED <path> <bytes of body sent>
"""
import socket
import sys
import threading
import time

lock = threading.Lock()


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def serve(conn):
    path = "?"
    sent = 0
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            part = conn.recv(4096)
            if not part:
                return
            head += part
        path = head.split(b" ")[1].decode("latin-1").split("?")[0]
        if path == "/endless":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n" % 65536 + b"[" * 65536 + b"\r\n"
            while True:
                conn.sendall(chunk)
                sent += 65536
        elif path == "/trickle":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000000000\r\n\r\n")
            while True:
                conn.sendall(b" ")
                sent += 1
                time.sleep(0.2)
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    except OSError:
        pass
    finally:
        conn.close()
        say("CLOSED %s %d" % (path, sent))


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say("READY %d" % srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
