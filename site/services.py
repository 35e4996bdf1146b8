#!/usr/bin/env python3
"""The TCP services of one node of the simulated site, run inside its
network namespace until killed.

  services.py router|controller|internet --cert PEM --ready FILE

SSH ports send a banner naming the node and then echo what they get, so a
test can tell which target a forward reached. HTTPS uses the site's
self-signed certificate. FILE is written once every port listens.
"""
import argparse
import socket
import socketserver
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# (kind, port, what): "ssh" sends the banner, "http"/"https" serve the
# paths in `what`, "listen" accepts and closes.
NODES = {
    "router": [
        ("ssh", 22, "router"),
        ("http", 80, {"/": (200, "router web, plain HTTP\n")}),
        ("https", 443, {"/": (200, "router web\n")}),
    ],
    "controller": [
        ("ssh", 22, "controller"),
        ("http", 3151, {"/health": (200, "ok\n")}),
        ("listen", 3161, None),
        ("listen", 3190, None),
        ("https", 41880, {"/api/v1/state": (200, '{"state":"running"}\n')}),
    ],
}
PROBE_PORTS = [853, 53]


def banner(node):
    return f"SSH-2.0-TolvarisSite_{node}\r\n".encode()


class SSHStandIn(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(banner(self.server.node))
        while data := self.request.recv(4096):
            self.request.sendall(data)


class Closing(socketserver.BaseRequestHandler):
    def handle(self):
        pass


class Pages(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        status, body = self.server.pages.get(self.path, (404, "not found\n"))
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class TCPServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


class HTTPServer(ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # port probes connect and leave without a request


def server(kind, host, port, what, tls):
    if kind in ("http", "https"):
        s = HTTPServer((host, port), Pages)
        s.pages = what
        if kind == "https":
            # The handshake runs in the connection's thread, so a bare port
            # probe cannot hold up the accept loop.
            s.socket = tls.wrap_socket(s.socket, server_side=True, do_handshake_on_connect=False)
        return s
    s = TCPServer((host, port), SSHStandIn if kind == "ssh" else Closing)
    s.node = what
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("node", choices=[*NODES, "internet"])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--probe", action="append", default=[],
                        help="internet: an address of a stand-in resolver")
    args = parser.parse_args()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert)
    if args.node == "internet":
        plan = [("listen", host, port, None) for host in args.probe for port in PROBE_PORTS]
    else:
        plan = [(kind, "0.0.0.0", port, what) for kind, port, what in NODES[args.node]]
    servers = [server(kind, host, port, what, tls) for kind, host, port, what in plan]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(args.ready, "w") as f:
        f.write("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()
