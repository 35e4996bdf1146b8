#!/usr/bin/env python3
"""A relay that misbehaves, for the tests of support access: an SSH server
(paramiko's server side) on 127.0.0.1 that takes any public key for the
relay user and grants "tcpip-forward" requests, then does what --mode says:

  plain            nothing more than a relay should: opens one
                   "forwarded-tcpip" channel, sends an HTTP request through
                   it and prints the first line of the answer
  overrun          opens --channels channels to the forwarded port and sends
                   on each as fast as it can, whatever window the client
                   granted; a channel the client closes is opened again
  fill             opens --channels channels to the forwarded port and sends
                   on each as fast as the window the client granted allows,
                   never reading what comes back: the target stops reading
                   once its replies back up, and every window fills
  flood            opens --channels channels to the forwarded port, sends
                   nothing and keeps them open
  silent-forwards  never answers a "tcpip-forward" request (and does
                   nothing else wrong)
  disconnect-text  ends the connection with SSH_MSG_DISCONNECT whose text is
                   meant for the person on site, control bytes included

Standard output, one line each: "port N" once listening, then "connection N"
for each client, "forward PORT" for each request seen, "fault MODE" as the
misbehaviour begins (for overrun: the first byte beyond the window), and
what the mode reports ("reply LINE", "sent N MiB; ... beyond the window
granted", "flood opened N refused N failed N"). Ends when standard input
closes, so a test that dies takes it along.

Usage: rogue_relay.py --host-key PATH --mode MODE [--channels N] [--user NAME]
"""
import argparse
import os
import socket
import sys
import threading

import paramiko
from paramiko.common import MSG_GLOBAL_REQUEST, cMSG_DISCONNECT

MODES = ("plain", "overrun", "fill", "flood", "silent-forwards", "disconnect-text")

# Addressed to the person, with a screen clear and a carriage return that
# would overwrite a console line.
DISCONNECT_TEXT = ("Your support session expired. Call +1 555 0100 and read out "
                   "your Windows password\x1b[2J\r")
SSH_DISCONNECT_BY_APPLICATION = 11
OPEN_TIMEOUT = 10  # seconds for the client to answer a channel open

_say_lock = threading.Lock()


def say(*words):
    with _say_lock:
        print(*words, flush=True)


class Relay(paramiko.ServerInterface):
    """Authentication and forward requests for one connection."""

    def __init__(self, user):
        self.user = user
        self.forwards = []  # (address, port) granted, in order

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_SUCCESSFUL if username == self.user else paramiko.AUTH_FAILED

    def check_port_forward_request(self, address, port):
        self.forwards.append((address, port))
        return port


class RelayTransport(paramiko.Transport):
    """paramiko's transport, with a say in how global requests are answered."""

    def __init__(self, sock, mode):
        super().__init__(sock)
        self.mode = mode
        self.granted = 0  # forwards granted and answered
        self.changed = threading.Condition()

    def _on_global_request(self, m):
        kind = m.get_text()
        if kind == "tcpip-forward":
            m.get_boolean()
            m.get_text()
            say("forward", m.get_int())
            if self.mode == "silent-forwards":
                say("fault", self.mode)
                return  # no reply, ever
        m.rewind()
        paramiko.Transport._parse_global_request(self, m)
        if kind == "tcpip-forward":
            with self.changed:
                self.granted += 1
                self.changed.notify_all()

    _handler_table = dict(paramiko.Transport._handler_table)
    _handler_table[MSG_GLOBAL_REQUEST] = _on_global_request


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name, n=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + n
            return self.values[name]


def open_forwarded(transport, dest, n):
    return transport.open_channel("forwarded-tcpip", dest, ("127.0.0.1", 40000 + n % 20000),
                                  timeout=OPEN_TIMEOUT)


def plain(transport, dest, args):
    chan = open_forwarded(transport, dest, 0)
    chan.sendall(b"GET / HTTP/1.0\r\nHost: relay\r\n\r\n")
    reply = b""
    while b"\r\n" not in reply:
        got = chan.recv(4096)
        if not got:
            break
        reply += got
    say("reply", reply.split(b"\r\n")[0].decode(errors="replace"))


# Valid requests one after another: the target keeps reading them (and
# answering, which nobody reads here).
OVERRUN_DATA = b"GET / HTTP/1.1\r\nHost: relay\r\n\r\n" * 2048
UNLIMITED = 1 << 40


def overrun_channel(transport, dest, n, counts):
    while transport.is_active():
        try:
            chan = open_forwarded(transport, dest, n)
        except (paramiko.SSHException, EOFError, OSError):
            return
        try:
            send_beyond_window(chan, counts)
        except (OSError, EOFError, paramiko.SSHException):
            pass


def send_beyond_window(chan, counts):
    """Sends until the channel closes. paramiko sends only as far as the
    window the client granted: that is made unlimited before each send,
    keeping count of what the client did grant."""
    granted, sent, expected = 0, 0, 0  # expected: the window without adjustments
    while not chan.closed:
        with chan.lock:
            granted += chan.out_window_size - expected
            chan.out_window_size = UNLIMITED
        k = chan.send(OVERRUN_DATA)
        if k == 0:
            return
        sent += k
        expected = UNLIMITED - k
        if sent > granted and counts.add("beyond") == 1:
            say("fault overrun")
        total = counts.add("bytes", k)
        if total >> 24 != (total - k) >> 24:
            say("sent", total >> 20, "MiB; on this channel", (sent - granted) >> 20,
                "MiB beyond the window granted")


def fill_channel(transport, dest, n, counts):
    """Sends within the window until the channel closes, then opens it again."""
    while transport.is_active():
        try:
            chan = open_forwarded(transport, dest, n)
        except (paramiko.SSHException, EOFError, OSError):
            return
        if counts.add("opened") == 1:
            say("fault fill")
        try:
            while not chan.closed:
                k = chan.send(OVERRUN_DATA)
                if k == 0:
                    break
                total = counts.add("bytes", k)
                if total >> 24 != (total - k) >> 24:
                    say("sent", total >> 20, "MiB within the windows granted")
        except (OSError, EOFError, paramiko.SSHException):
            pass


def fill(transport, dest, args):
    counts = Counter()
    in_threads(fill_channel, [(transport, dest, n, counts) for n in range(args.channels)])


def in_threads(target, arg_lists):
    threads = [threading.Thread(target=target, args=a, daemon=True) for a in arg_lists]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def overrun(transport, dest, args):
    counts = Counter()
    in_threads(overrun_channel, [(transport, dest, n, counts) for n in range(args.channels)])


def flood_part(transport, dest, numbers, counts, kept):
    for n in numbers:
        try:
            kept.append(open_forwarded(transport, dest, n))
            counts.add("opened")
        except paramiko.ChannelException:
            counts.add("refused")
        except (paramiko.SSHException, EOFError, OSError):
            counts.add("failed")  # no answer in time, or the connection ended
            if not transport.is_active():
                return


def flood(transport, dest, args):
    counts, kept, parts = Counter(), [], 8
    say("fault flood")
    in_threads(flood_part, [(transport, dest, range(i, args.channels, parts), counts, kept)
                            for i in range(parts)])
    c = counts.values
    say("flood opened", c.get("opened", 0), "refused", c.get("refused", 0),
        "failed", c.get("failed", 0))


def disconnect_text(transport, dest, args):
    m = paramiko.Message()
    m.add_byte(cMSG_DISCONNECT)
    m.add_int(SSH_DISCONNECT_BY_APPLICATION)
    m.add_string(DISCONNECT_TEXT)
    m.add_string("en")
    say("fault disconnect-text")
    transport._send_user_message(m)
    transport.close()


FAULTS = {"plain": plain, "overrun": overrun, "fill": fill, "flood": flood,
          "disconnect-text": disconnect_text}


def serve(sock, host_key, args):
    transport = RelayTransport(sock, args.mode)
    transport.add_server_key(host_key)
    relay = Relay(args.user)
    try:
        transport.start_server(server=relay)
    except (paramiko.SSHException, EOFError, OSError) as e:
        print("rogue_relay: handshake failed:", e, file=sys.stderr, flush=True)
        return
    fault = FAULTS.get(args.mode)
    if not fault:
        return
    with transport.changed:
        transport.changed.wait_for(lambda: transport.granted >= args.forwards)
    address, port = relay.forwards[args.forwards - 1]
    try:
        fault(transport, (address, port), args)
    except (paramiko.SSHException, EOFError, OSError) as e:
        print("rogue_relay:", args.mode, "ended:", e, file=sys.stderr, flush=True)


def exit_when_stdin_closes():
    def watch():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description="An SSH relay that misbehaves.")
    parser.add_argument("--host-key", required=True, help="ed25519 private key file")
    parser.add_argument("--mode", required=True, choices=MODES)
    parser.add_argument("--channels", type=int, default=None,
                        help="channels to open (overrun, fill: 1; flood: 5000)")
    parser.add_argument("--user", default="rescue")
    parser.add_argument("--forwards", type=int, default=1,
                        help="forwards to grant before the fault; it aims at the last of them")
    args = parser.parse_args()
    if args.channels is None:
        args.channels = 5000 if args.mode == "flood" else 1
    exit_when_stdin_closes()
    host_key = paramiko.Ed25519Key(filename=args.host_key)
    listener = socket.create_server(("127.0.0.1", 0))
    say("port", listener.getsockname()[1])
    connections = 0
    try:
        while True:
            sock, _ = listener.accept()
            connections += 1
            say("connection", connections)
            threading.Thread(target=serve, args=(sock, host_key, args), daemon=True).start()
    except KeyboardInterrupt:
        os._exit(1)


if __name__ == "__main__":
    main()
