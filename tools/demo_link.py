#!/usr/bin/env python3
"""The way in from this machine to the demo home's web pages (Python 3 standard library).

    tools/demo_link.py --socket DEMO/link.sock --port-file FILE

scripts/run.sh starts it outside the home's network namespace. It listens on 127.0.0.1 on a
free port, writes the port to FILE, and passes each connection on through the Unix socket
the home listens on (a socket's file is reached from both sides of a network namespace), so
a browser here opens the links the home's terminal shows. It touches no address but
127.0.0.1. It ends on SIGTERM or when its parent ends; SIGINT and SIGHUP are its parent's
to handle.
"""
import argparse
import ctypes
import os
import signal
import socket
import socketserver
import sys
import threading

PR_SET_PDEATHSIG = 1
IDLE_SECONDS = 120


def pipe(src, dst):
    """Copies src to dst until src ends, then tells dst no more comes."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def relay(a, b):
    """Both ways between a and b until both have ended (or one side stays idle too long)."""
    for s in (a, b):
        s.settimeout(IDLE_SECONDS)
    back = threading.Thread(target=pipe, args=(b, a), daemon=True)
    back.start()
    pipe(a, b)
    back.join(IDLE_SECONDS)


def main():
    ap = argparse.ArgumentParser(description="Forwards 127.0.0.1 to the demo home's Unix socket.")
    ap.add_argument("--socket", required=True, help="the home's Unix socket")
    ap.add_argument("--port-file", required=True, help="where the port listened on is written")
    args = ap.parse_args()
    path = os.path.abspath(args.socket)
    parent = os.getppid()
    for s in (signal.SIGINT, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except OSError:
        pass
    if os.getppid() != parent:  # the parent went before the line above took hold
        return 0

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            home = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                home.settimeout(10)
                home.connect(path)
            except OSError:
                home.close()
                body = b"The demo home is not running.\n"
                try:
                    self.request.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
                except OSError:
                    pass
                return
            try:
                relay(self.request, home)
            finally:
                home.close()

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        block_on_close = False

    server = Server(("127.0.0.1", 0), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, args.port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
