#!/usr/bin/env python3
"""A scripted stand-in for the cloud OpenAPI, over HTTP and HTTPS (Python standard library).

Start it (inside tests/support/netns-run, as every test does):

    fake_cloud.py --record-dir DIR [--http-port 0] [--https-port 0 --cert server.pem --key server.key]
                  [--routes routes.json] [--state seed.json]

Port 0 picks a free port. When both listeners are up it prints one line and flushes:

    READY http=<port> https=<port>        (https=0 when not serving TLS)

Routes (the --routes file is read again whenever it changes, so a test rewrites it to
script the next answers) map "METHOD /path" or "/path" (query ignored) to an answer:

    {"POST /app/provision": {"status": 200, "body": "{\\"biz_log\\":1}",
                             "headers": {"Content-Type": "application/json"}},
     "/app/logging": {"status": 500, "body": "", "chunked": false},
     "/raw": {"raw_b64": "<base64 of the exact answer bytes>"}}

An unknown path gets 404 with {"error_code":9999}. Each request is recorded in DIR as
NNNN.head (request line and headers exactly as received, blank line included), NNNN.body
(the body bytes, de-chunked) and NNNN.meta (one line "scheme METHOD path", written last). On the HTTP port,
GET /_control/requests returns the records as JSON (body in base64) and POST /_control/reset
forgets them; control requests are not recorded.

With --state the cloud keeps accounts, codes, bindings and product files and answers from
them what no route scripts (fake_cloud_state.py).
"""
import argparse
import base64
import json
import os
import socket
import socketserver
import ssl
import sys
import threading

MAX_HEAD = 64 * 1024
MAX_BODY = 64 * 1024 * 1024


class Cloud:
    def __init__(self, record_dir, routes_path):
        self.record_dir = record_dir
        self.routes_path = routes_path
        self.lock = threading.Lock()
        self.records = []
        self.counter = 0
        self.routes = {}
        self.routes_mtime = None
        self.state = None  # fake_cloud_state.CloudState with --state

    def load_routes(self):
        if not self.routes_path:
            return self.routes
        try:
            mtime = os.stat(self.routes_path).st_mtime_ns
        except FileNotFoundError:
            return self.routes
        if mtime != self.routes_mtime:
            with open(self.routes_path, "r", encoding="utf-8") as f:
                text = f.read()
            try:
                self.routes = json.loads(text) if text.strip() else {}
                self.routes_mtime = mtime
            except json.JSONDecodeError:
                pass  # a file caught mid-write: keep the old routes
        return self.routes

    def record(self, scheme, method, path, head, body):
        with self.lock:
            self.counter += 1
            n = self.counter
            base = os.path.join(self.record_dir, "%04d" % n)
            with open(base + ".head", "wb") as f:
                f.write(head)
            with open(base + ".body", "wb") as f:
                f.write(body)
            with open(base + ".meta.tmp", "w", encoding="utf-8") as f:
                f.write("%s %s %s\n" % (scheme, method, path))
            os.replace(base + ".meta.tmp", base + ".meta")  # .meta last: a record is complete once it exists
            self.records.append({"scheme": scheme, "method": method, "path": path,
                                 "head": head.decode("latin-1"),
                                 "body_b64": base64.b64encode(body).decode("ascii")})

    def answer_for(self, method, path, headers=None, body=b""):
        routes = self.load_routes()
        bare = path.split("?", 1)[0]
        for key in ("%s %s" % (method, bare), bare):
            if key in routes:
                return routes[key]
        if self.state is not None:
            answer = self.state.answer(method, path, headers or {}, body)
            if answer is not None:
                return answer
        return {"status": 404, "body": "{\"error_code\":9999}",
                "headers": {"Content-Type": "application/json"}}


def read_until(sock_file, limit):
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        line = sock_file.readline(limit - len(data) + 1)
        if not line:
            return None
        data += line
        if len(data) > limit:
            return None
    return data


def read_body(rfile, headers):
    te = headers.get("transfer-encoding", "").lower()
    if "chunked" in te:
        body = b""
        while True:
            size_line = rfile.readline(1024)
            if not size_line:
                return None
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                rfile.readline(1024)
                return body
            if len(body) + size > MAX_BODY:
                return None
            body += rfile.read(size)
            rfile.readline(1024)
    length = int(headers.get("content-length", "0") or "0")
    if length > MAX_BODY:
        return None
    return rfile.read(length) if length > 0 else b""


def make_handler(cloud, scheme):
    class Handler(socketserver.StreamRequestHandler):
        def setup(self):
            if isinstance(self.request, ssl.SSLSocket):
                self.request.settimeout(10)
                try:
                    self.request.do_handshake()
                except (ssl.SSLError, OSError):
                    self.request = None
                    self.rfile = self.wfile = None
                    return
            super().setup()

        def finish(self):
            if self.request is not None:
                try:
                    super().finish()
                except OSError:
                    pass

        def handle(self):
            if self.request is None:
                return
            try:
                head = read_until(self.rfile, MAX_HEAD)
            except (OSError, ValueError):
                return
            if head is None:
                return
            lines = head.decode("latin-1").split("\r\n")
            parts = lines[0].split(" ")
            if len(parts) < 3:
                return
            method, path = parts[0], parts[1]
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            try:
                body = read_body(self.rfile, headers)
            except (OSError, ValueError):
                return
            if body is None:
                return
            if scheme == "http" and path.startswith("/_control/"):
                self.control(method, path, body)
                return
            cloud.record(scheme, method, path, head, body)
            self.respond(cloud.answer_for(method, path, headers, body))

        def control(self, method, path, body=b""):
            if path == "/_control/state" and cloud.state is not None:
                if method == "POST":
                    cloud.state.merge(json.loads(body.decode("utf-8") or "{}"))
                payload = json.dumps(cloud.state.snapshot()).encode()
                self.send(200, payload, {"Content-Type": "application/json"})
                return
            if path == "/_control/requests":
                with cloud.lock:
                    payload = json.dumps(cloud.records).encode()
                self.send(200, payload, {"Content-Type": "application/json"})
            elif path == "/_control/reset" and method == "POST":
                with cloud.lock:
                    cloud.records = []
                self.send(200, b"{}", {"Content-Type": "application/json"})
            else:
                self.send(404, b"{}", {})

        def respond(self, route):
            if "raw_b64" in route:
                self.wfile.write(base64.b64decode(route["raw_b64"]))
                self.wfile.flush()
                return
            body = route.get("body", "")
            body = body.encode("utf-8") if isinstance(body, str) else bytes(body)
            self.send(int(route.get("status", 200)), body, route.get("headers", {}), bool(route.get("chunked")))

        def send(self, status, body, headers, chunked=False):
            out = ["HTTP/1.1 %d %s" % (status, "OK" if status < 400 else "Error")]
            for k, v in headers.items():
                out.append("%s: %s" % (k, v))
            if chunked:
                out.append("Transfer-Encoding: chunked")
            else:
                out.append("Content-Length: %d" % len(body))
            out.append("Connection: close")
            data = ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")
            if chunked:
                half = len(body) // 2
                for piece in (body[:half], body[half:]):
                    if piece:
                        data += b"%x\r\n" % len(piece) + piece + b"\r\n"
                data += b"0\r\n\r\n"
            else:
                data += body
            try:
                self.wfile.write(data)
                self.wfile.flush()
            except OSError:
                pass

    return Handler


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class TlsServer(Server):
    def __init__(self, addr, handler, context):
        self.context = context
        super().__init__(addr, handler)

    def get_request(self):
        sock, addr = super().get_request()
        # The handshake runs in the handler's thread, so one slow client blocks no other.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


def main():
    ap = argparse.ArgumentParser(description="Fake cloud OpenAPI for tests")
    ap.add_argument("--http-port", type=int, default=0)
    ap.add_argument("--https-port", type=int, default=None)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--routes")
    ap.add_argument("--state")
    ap.add_argument("--record-dir", required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    args = ap.parse_args()
    os.makedirs(args.record_dir, exist_ok=True)
    cloud = Cloud(args.record_dir, args.routes)
    if args.state:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import fake_cloud_state
        with open(args.state, "r", encoding="utf-8") as f:
            cloud.state = fake_cloud_state.CloudState(json.load(f))

    http = Server((args.bind, args.http_port), make_handler(cloud, "http"))
    servers = [http]
    https_port = 0
    if args.https_port is not None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        https = TlsServer((args.bind, args.https_port), make_handler(cloud, "https"), ctx)
        servers.append(https)
        https_port = https.server_address[1]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("READY http=%d https=%d" % (http.server_address[1], https_port), flush=True)
    try:
        sys.stdin.read()  # ends when the test closes our stdin (or dies)
    except KeyboardInterrupt:
        pass
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
