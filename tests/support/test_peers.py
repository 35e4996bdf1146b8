#!/usr/bin/env python3
"""Real HTTP and HTTPS servers and bare TCP listeners for the probe tests.

  test_peers.py [--http H:P]... [--https H:P]... [--listen H:P]...
                [--alias PATH=TARGET]... [-- CMD...]

Port 0 lets the system choose. Once every server listens, one line
"ready http=H:P https=H:P listen=H:P ..." goes to standard output, in the
order of the options. Without CMD the servers run until standard input
closes; with CMD they run while CMD runs, CMD gets that line (without
"ready ") in RESCUE_TEST_PEERS, and its exit status becomes ours.
HTTPS uses a fresh self-signed certificate. --alias serves PATH as TARGET
(a path, with a query if it needs one) on every server.
"""
import argparse
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

# Ten spaces, then text that crosses the 16384-byte mark with a space on it,
# so a cut made after trimming would show.
BIG = b" " * 10 + b"a" * 16373 + b" " + b"b" * 5000

BODIES = {
    "/health": (200, b"  ok\n"),
    "/api/v1/state": (200, b'{"state": "running"}\n'),
    "/empty": (200, b""),
    "/big": (200, BIG),
    "/lines": (200, b"\r\n first line\r\nsecond line\n\n"),
    "/spaces": (200, "\u00a0\u2003 wide\u3000".encode()),
    "/missing": (404, b"not found here\n"),
    "/failing": (500, b"broken\n"),
}


class Handler(BaseHTTPRequestHandler):
    aliases = {}

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path in self.aliases:
            url = urlsplit(self.aliases[url.path])
        if url.path in BODIES:
            status, body = BODIES[url.path]
            self.reply(status, body)
        elif url.path.startswith("/redirect/"):
            # /redirect/N answers after N redirects.
            n = int(url.path.rsplit("/", 1)[1])
            if n == 0:
                self.reply(200, b"arrived\n")
            else:
                self.redirect(f"/redirect/{n - 1}")
        elif url.path == "/to":
            self.redirect(parse_qs(url.query)["url"][0])
        elif url.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"partial body ")
            self.wfile.flush()
            self.hold()
        elif url.path == "/silent":
            self.hold()
        else:
            self.reply(404, b"")

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def hold(self):
        # Until the client gives up and closes its end.
        self.connection.settimeout(120)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, not in accept.
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def address(text):
    host, port = text.rsplit(":", 1)
    return host.strip("[]"), int(port)


def tls_context(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=self-signed test peer", "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def start_http(host, port, tls):
    Server.address_family = family(host)
    server = Server((host, port), Handler)
    server.tls = tls
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[:2]


def start_listener(host, port):
    # Connections complete in the kernel's queue and are never accepted.
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(64)
    start_listener.keep.append(s)
    return s.getsockname()[:2]


start_listener.keep = []


def main():
    argv = sys.argv[1:]
    command = []
    if "--" in argv:
        at = argv.index("--")
        argv, command = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser()
    for kind in ("http", "https", "listen"):
        parser.add_argument("--" + kind, action="append", default=[], type=address)
    parser.add_argument("--alias", action="append", default=[])
    args = parser.parse_args(argv)
    Handler.aliases = dict(a.split("=", 1) for a in args.alias)
    # Keep the order of the options in the ready line.
    order = [a.lstrip("-") for a in argv if a in ("--http", "--https", "--listen")]
    queues = {"http": list(args.http), "https": list(args.https), "listen": list(args.listen)}

    with tempfile.TemporaryDirectory() as folder:
        tls = tls_context(folder) if args.https else None
        bound = []
        for kind in order:
            host, port = queues[kind].pop(0)
            if kind == "listen":
                h, p = start_listener(host, port)
            else:
                h, p = start_http(host, port, tls if kind == "https" else None)
            shown = f"[{h}]" if ":" in h else h
            bound.append(f"{kind}={shown}:{p}")
        line = " ".join(bound)
        print("ready " + line, flush=True)
        if command:
            env = dict(os.environ, RESCUE_TEST_PEERS=line)
            sys.exit(subprocess.run(command, env=env).returncode)
        sys.stdin.read()


if __name__ == "__main__":
    main()
