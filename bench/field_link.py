#!/usr/bin/env python3
"""The tunnel against `ssh -N -R` over an emulated field link. Prints figures;
asserts nothing. Run as root from the source tree, after building the linux
preset (field_wire, field_tunnel, tolvaris-support):

    bench/field_link.py [--links a,b] [--rounds 3] [--build build/linux]

Three network namespaces of its own: the relay (OpenSSH sshd with the
settings `tolvaris-support relay-config` prints, and relay-setup's cap on
the retransmission timeout, its bound on unsent data in a socket, and its
CUBIC slow-start exit, which is a module setting and so the laptop's too), the laptop (the tunnel or ssh) and the
targets on the laptop's side (an echo for typing, a bulk source and sink,
an HTTPS page).
Between laptop and relay, field_wire emulates the link, each direction on
its own: a bottleneck of the link's rate with a drop-tail queue, then the
one-way delay. The forwards are those of step 1 (router ssh, router web,
machine ssh, report). The link is checked first (ping, plain TCP both ways,
pings beside TCP each way, whose p50/p99 are the network's own echo with
the queue full: the base of the echo targets); a link that does not meet
its shaping stops the run.
Rounds alternate the two tools and which goes first; each figure is the
median over the rounds and its range.
"""

import argparse
import bisect
import ctypes
import math
import os
import shutil
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SSHD_SCRIPT = os.path.join(ROOT, "tests", "support", "test_sshd.sh")

# Rates are bytes a second of Ethernet frames; queue is the bottleneck's.
LINKS = {
    "a": {"rate": 1.5e6, "rtt": 0.100, "queue": 0.100},
    "b": {"rate": 10e6, "rtt": 0.040, "queue": 0.100},
}
# TCP payload per Ethernet frame (MSS with timestamps / frame).
PAYLOAD_SHARE = 1448 / 1514

RELAY, LAPTOP, TARGET = "flb-relay", "flb-laptop", "flb-target"
RELAY_IP, LAPTOP_IP, LAPTOP_LAN, TARGET_IP = "198.18.0.1", "198.18.0.2", "198.19.0.1", "198.19.0.2"
# Step 1's forwards, machine 1's relay ports, with a stand-in behind each.
FORWARDS = [
    ("router ssh", 20010, 22),  # echo: typing
    ("router web", 20011, 443),  # the router's page (HTTPS)
    ("machine ssh", 20012, 2222),  # bulk both ways
    ("report", 20013, 8080),  # echo
]
ECHO_PORT, WEB_PORT, BULK_PORT = 20010, 20011, 20012
# The router's page: 30 resources, the largest first, as a page's bundle.
PAGE = [30000, 120000, 80000, 60000] + [20000] * 4 + [2000 + 1000 * i for i in range(22)]
PAGE_CONNECTIONS = 6
BULK_SECONDS, WARM, IDLE_SECONDS, CUT_SECONDS = 12, 2.0, 10, 20
TYPING_INTERVAL = 0.1

PATTERN = bytes(range(256)) * 257
PATTERN_VIEW = memoryview(PATTERN)
libc = ctypes.CDLL(None, use_errno=True)


def run(*cmd, ns=None, check=True, capture=False):
    full = (["ip", "netns", "exec", ns] if ns else []) + list(cmd)
    out = subprocess.run(full, check=check, text=True,
                         stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return out.stdout if capture else None


def enter(ns):
    fd = os.open(f"/var/run/netns/{ns}", os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
            raise OSError(ctypes.get_errno(), f"setns {ns}")
    finally:
        os.close(fd)


def ns_thread(ns, fn, *args):
    """Starts fn on a thread of its own inside namespace ns: its sockets live there."""
    def body():
        enter(ns)
        fn(*args)
    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t


def in_ns(ns, fn, *args):
    """fn's result, run on a thread inside namespace ns."""
    box = {}

    def body():
        try:
            box["v"] = fn(*args)
        except BaseException as e:  # noqa: B902 - handed to the caller
            box["e"] = e
    ns_thread(ns, body).join()
    if "e" in box:
        raise box["e"]
    return box["v"]


def tcp(ns):
    s = in_ns(ns, socket.socket, socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, max(0, math.ceil(q * len(v)) - 1))] if v else float("nan")


# --- data: the pattern sent, checked and timed where it arrives ---

def send_pattern(sock, n):
    sent = 0
    while sent < n:
        k = min(65536, n - sent)
        sock.sendall(PATTERN_VIEW[sent % 256:sent % 256 + k])
        sent += k


def receive_pattern(sock, n):
    """Reads n pattern bytes: (MB/s from the first byte to the last, intact).

    The whole transfer, slow start included: a window that starts later can
    start in a loss recovery, and count as arriving what was only held back."""
    buf = bytearray(65536)
    view = memoryview(buf)
    got, first, intact = 0, None, True
    while got < n:
        k = sock.recv_into(buf, min(len(buf), n - got))
        if k == 0:
            break
        if first is None:
            first = (time.monotonic(), k)
        if view[:k] != PATTERN_VIEW[got % 256:got % 256 + k]:
            intact = False
        got += k
    end = time.monotonic()
    rate = (got - first[1]) / (end - first[0]) / 1e6 if first and end > first[0] else 0.0
    return rate, intact and got == n


# --- the targets, on the laptop's side ---

class Targets:
    def __init__(self, tmp):
        self.uploads = {}
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=router", "-days",
                        "2", "-keyout", f"{tmp}/web.key", "-out", f"{tmp}/web.crt"],
                       check=True, stderr=subprocess.DEVNULL)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(f"{tmp}/web.crt", f"{tmp}/web.key")
        for port, handler in ((22, self.echo), (8080, self.echo), (2222, self.bulk),
                              (443, self.web)):
            listener = tcp(TARGET)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((TARGET_IP, port))
            listener.listen(64)
            threading.Thread(target=self.accept, args=(listener, handler), daemon=True).start()

    @staticmethod
    def accept(listener, handler):
        while True:
            conn, _ = listener.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=Targets.serve, args=(handler, conn), daemon=True).start()

    @staticmethod
    def serve(handler, conn):
        try:
            handler(conn)
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            conn.close()

    @staticmethod
    def echo(conn):
        while data := conn.recv(65536):
            conn.sendall(data)

    def bulk(self, conn):
        """"down N": N pattern bytes; "up N KEY": N read, measured under KEY."""
        words = read_line(conn).split() or ["none"]  # a probe says nothing
        if words[0] == "down":
            send_pattern(conn, int(words[1]))
        elif words[0] == "up":
            self.uploads[words[2]] = receive_pattern(conn, int(words[1]))
            conn.sendall(b"ok\n")

    def web(self, raw):
        conn = self.tls.wrap_socket(raw, server_side=True)
        while True:
            head = read_head(conn)
            if not head:
                return
            size = PAGE[int(head.split()[1].rsplit("/", 1)[1])]
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: %d\r\n\r\n" % size + bytes(size))


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        c = conn.recv(1)
        if not c:
            break
        line += c
    return line.decode()


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        c = conn.recv(4096)
        if not c:
            return ""
        head += c
    return head.decode()


# --- the measuring side, on the relay ---

class Typist:
    """Types one byte every TYPING_INTERVAL on an echo forward and times each echo."""

    def __init__(self):
        self.sock = tcp(RELAY)
        self.sock.connect(("127.0.0.1", ECHO_PORT))
        self.sent, self.back = [], []
        self.garbled = self.ended = False
        self.stopping = threading.Event()
        self.writer = threading.Thread(target=self.type, daemon=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.writer.start()
        self.reader.start()

    def type(self):
        due = time.monotonic()
        while not self.stopping.is_set():
            due += TYPING_INTERVAL
            time.sleep(max(0.0, due - time.monotonic()))
            self.sent.append(time.monotonic())
            try:
                self.sock.sendall(bytes([(len(self.sent) - 1) % 256]))
            except OSError:
                self.ended = True
                return

    def read(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                data = b""
            if not data:
                self.ended = True
                return
            now = time.monotonic()
            for b in data:
                if b != len(self.back) % 256:
                    self.garbled = True
                self.back.append(now)

    def first_echo_after(self, t, limit):
        """When the first echo after t came, waiting up to limit seconds for it."""
        deadline = time.monotonic() + limit
        while not (self.back and self.back[-1] > t):
            if time.monotonic() > deadline or self.ended:
                return None
            time.sleep(0.005)
        return self.back[bisect.bisect_right(self.back, t)]

    def finish(self, limit=30):
        """Stops typing and waits for every echo: the bytes that never came back."""
        self.stopping.set()
        self.writer.join()
        deadline = time.monotonic() + limit
        while len(self.back) < len(self.sent) and time.monotonic() < deadline and not self.ended:
            time.sleep(0.01)
        self.sock.close()
        lost = len(self.sent) - len(self.back)
        return lost + (len(self.sent) if self.garbled else 0)

    def latencies(self, start, end):
        return [(r - s) * 1000 for s, r in zip(self.sent, self.back) if start <= s <= end]


def download(size):
    s = tcp(RELAY)
    s.connect(("127.0.0.1", BULK_PORT))
    s.sendall(b"down %d\n" % size)
    rate, intact = receive_pattern(s, size)
    s.close()
    return rate, intact


def upload(targets, size):
    key = str(time.monotonic_ns())
    s = tcp(RELAY)
    s.connect(("127.0.0.1", BULK_PORT))
    s.sendall(b"up %d %s\n" % (size, key.encode()))
    send_pattern(s, size)
    read_line(s)
    s.close()
    return targets.uploads.pop(key, (0.0, False))


def beside(bulk):
    """Runs bulk() while typing: its result, and the echoes' p50 and p99 once it was under way."""
    typist = Typist()
    start = time.monotonic()
    result = bulk()
    end = time.monotonic()
    lost = typist.finish()
    ms = typist.latencies(start + WARM, end)
    return result, percentile(ms, 0.5), percentile(ms, 0.99), lost


def page_load():
    """The router's page: PAGE over PAGE_CONNECTIONS keep-alive HTTPS connections, seconds."""
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    todo = list(range(len(PAGE)))
    lock = threading.Lock()
    errors = []
    start = threading.Barrier(PAGE_CONNECTIONS + 1)

    def browse():
        try:
            raw = socket.create_connection(("127.0.0.1", WEB_PORT))
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = tls.wrap_socket(raw)
            while True:
                with lock:
                    if not todo:
                        break
                    i = todo.pop(0)
                conn.sendall(b"GET /r/%d HTTP/1.1\r\nHost: router\r\n\r\n" % i)
                head = b""
                while b"\r\n\r\n" not in head:
                    head += conn.recv(4096) or b"!"
                    if head.endswith(b"!"):
                        raise OSError("connection ended")
                head, body = head.split(b"\r\n\r\n", 1)
                size = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                while len(body) < size:
                    body += conn.recv(65536) or b"!"
                    if body.endswith(b"!"):
                        raise OSError("connection ended")
            conn.close()
        except (OSError, ssl.SSLError, ValueError) as e:
            errors.append(e)

    def all_browsers():
        threads = [threading.Thread(target=lambda: (start.wait(), browse())) for _ in
                   range(PAGE_CONNECTIONS)]
        for t in threads:
            t.start()
        start.wait()
        t0 = time.monotonic()
        for t in threads:
            t.join()
        return time.monotonic() - t0

    secs = in_ns(RELAY, all_browsers)
    return float("nan") if errors else secs


def ports_open():
    """Each relay port's state: accepting connections or not."""
    def probe():
        states = {}
        for _, port, _ in FORWARDS:
            s = socket.socket()
            states[port] = s.connect_ex(("127.0.0.1", port)) == 0
            s.close()
        return states
    return in_ns(RELAY, probe)


def wait_ports_closed(limit=15):
    deadline = time.monotonic() + limit
    while any(ports_open().values()):
        if time.monotonic() > deadline:
            raise SystemExit("the relay ports stayed open after the tool ended")
        time.sleep(0.05)


def startup(t0, limit=30):
    """Milliseconds from t0 until the first and the last forward takes connections."""
    def poll():
        seen = {}
        deadline = time.monotonic() + limit
        while len(seen) < len(FORWARDS) and time.monotonic() < deadline:
            for _, port, _ in FORWARDS:
                if port not in seen:
                    s = socket.socket()
                    if s.connect_ex(("127.0.0.1", port)) == 0:
                        seen[port] = time.monotonic()
                    s.close()
            time.sleep(0.002)
        return seen
    seen = in_ns(RELAY, poll)
    if len(seen) < len(FORWARDS):
        raise SystemExit("not every forward came up")
    return (min(seen.values()) - t0) * 1000, (max(seen.values()) - t0) * 1000


# --- the link ---

class Wire:
    def __init__(self, build, link):
        rate, rtt, queue = link["rate"], link["rtt"], link["queue"]
        self.proc = subprocess.Popen(
            [f"{build}/bench/field_wire", LAPTOP, "flb-l0", RELAY, "flb-r0", str(rate),
             str(rtt / 2 * 1000), str(queue * 1000)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.said()
        for ns, dev, me, peer in ((LAPTOP, "flb-l0", LAPTOP_IP, RELAY_IP),
                                  (RELAY, "flb-r0", RELAY_IP, LAPTOP_IP)):
            run("ip", "addr", "add", me, "peer", peer, "dev", dev, ns=ns)
            run("ip", "link", "set", dev, "up", ns=ns)

    def said(self):
        if self.proc.stdout.readline().strip() != "ok":
            raise SystemExit("field_wire failed")

    def tell(self, what):
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()
        self.said()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def make_namespaces(rto_max_ms, notsent_lowat):
    remove_namespaces()
    for ns in (RELAY, LAPTOP, TARGET):
        run("ip", "netns", "add", ns)
        run("ip", "link", "set", "lo", "up", ns=ns)
        run("sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1", ns=ns)
        default_to_cubic(ns)
    # As relay-setup sets it on the relay (a setting of each namespace).
    if rto_max_ms and os.path.exists(RTO_MAX):
        run("sysctl", "-q", "-w", f"net.ipv4.tcp_rto_max_ms={rto_max_ms}", ns=RELAY)
    if notsent_lowat:
        run("sysctl", "-q", "-w", f"net.ipv4.tcp_notsent_lowat={notsent_lowat}", ns=RELAY)
    run("ip", "link", "add", "flb-lan0", "netns", LAPTOP, "type", "veth", "peer", "name",
        "flb-lan1", "netns", TARGET)
    for ns, dev, addr in ((LAPTOP, "flb-lan0", LAPTOP_LAN), (TARGET, "flb-lan1", TARGET_IP)):
        run("ip", "addr", "add", addr + "/24", "dev", dev, ns=ns)
        run("ip", "link", "set", dev, "up", ns=ns)


ALLOWED_CC = "/proc/sys/net/ipv4/tcp_allowed_congestion_control"
RTO_MAX = "/proc/sys/net/ipv4/tcp_rto_max_ms"  # Linux 6.15 and later
HYSTART_DETECT = "/sys/module/tcp_cubic/parameters/hystart_detect"


def set_hystart_detect(value):
    """CUBIC's slow-start exit, as relay-setup sets it on the relay; returns the old value.

    A module setting, so the host's: the laptop's namespace gets it too."""
    if not value or not os.path.exists(HYSTART_DETECT):
        return None
    with open(HYSTART_DETECT) as f:
        old = f.read().strip()
    with open(HYSTART_DETECT, "w") as f:
        f.write(f"{value}\n")
    return old


def default_to_cubic(ns):
    """CUBIC, as on Windows 10/11 and a Debian relay, whatever this machine's default.

    A namespace may only default to an algorithm the machine allows to all:
    cubic is allowed for that moment, and the machine's list put back."""
    with open(ALLOWED_CC) as f:
        allowed = f.read().strip()
    try:
        if "cubic" not in allowed.split():
            with open(ALLOWED_CC, "w") as f:
                f.write(allowed + " cubic")
        run("sysctl", "-q", "-w", "net.ipv4.tcp_congestion_control=cubic", ns=ns)
    finally:
        with open(ALLOWED_CC, "w") as f:
            f.write(allowed)


def remove_namespaces():
    for ns in (RELAY, LAPTOP, TARGET):
        if os.path.exists(f"/var/run/netns/{ns}"):
            run("ip", "netns", "del", ns)


def checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ping(count, interval=0.05, seconds=None):
    """ICMP echo round trips from the laptop to the relay, in ms: count of
    them, or as many as fit in seconds."""
    def pings():
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        s.settimeout(2)
        ident, rtts = os.getpid() & 0xFFFF, []
        end = time.monotonic() + seconds if seconds else None
        for seq in range(count):
            if end and time.monotonic() > end:
                break
            body = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + bytes(56)
            body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
            sent = time.monotonic()
            s.sendto(body, (RELAY_IP, 0))
            while True:
                try:
                    reply = s.recv(2048)
                except socket.timeout:
                    break
                kind, _, _, rid, rseq = struct.unpack("!BBHHH", reply[(reply[0] & 15) * 4:][:8])
                if (kind, rid, rseq) == (0, ident, seq):
                    rtts.append((time.monotonic() - sent) * 1000)
                    break
            time.sleep(interval)
        s.close()
        return rtts
    return in_ns(LAPTOP, pings)


def plain_tcp(sender_ns, receiver_ns, receiver_ip, size, while_sending=None):
    """A plain TCP transfer across the link: MB/s (steady), intact, and while_sending()'s result."""
    listener = tcp(receiver_ns)
    listener.bind((receiver_ip, 5001))
    listener.listen(1)
    box = {}

    def receive():
        conn, _ = listener.accept()
        box["r"] = receive_pattern(conn, size)
        conn.close()
    t = threading.Thread(target=receive)
    t.start()
    s = tcp(sender_ns)
    s.connect((receiver_ip, 5001))
    sender = threading.Thread(target=send_pattern, args=(s, size))
    sender.start()
    extra = while_sending() if while_sending else None
    sender.join()
    t.join()
    s.close()
    listener.close()
    return box["r"][0], box["r"][1], extra


def check_link(name, link):
    """Prints the link's measured shape: (it is the link asked for, plain TCP
    laptop->relay MB/s, the network's echo p50/p99 ms with the queue full
    laptop->relay and relay->laptop)."""
    limit = link["rate"] * PAYLOAD_SHARE / 1e6
    rtt_ms, queue_ms = link["rtt"] * 1000, link["queue"] * 1000
    idle = ping(20)
    # 14 s a direction; the pings beside it start once the queue is full
    # and end before the transfer does.
    size = int(limit * 1e6 * 14)

    def beside_tcp():
        time.sleep(WARM + 1)
        return ping(1000, seconds=9)
    up, up_ok, loaded_up = plain_tcp(LAPTOP, RELAY, RELAY_IP, size, beside_tcp)
    down, down_ok, loaded_down = plain_tcp(RELAY, LAPTOP, LAPTOP_IP, size, beside_tcp)
    idle_ms = statistics.median(idle)
    net = {d: (percentile(v, 0.5), percentile(v, 0.99), len(v))
           for d, v in (("up", loaded_up), ("down", loaded_down))}

    def queue_check(direction, label):
        p50, p99, n = net[direction]
        return (f"ping beside TCP {label}: p50 {p50:.0f} ms, p99 {p99:.0f} ms ({n} pings): queue"
                f" {p50 - idle_ms:.0f} ms, want about {queue_ms:.0f}",
                0.5 * queue_ms <= p50 - idle_ms <= 1.25 * queue_ms)
    checks = [
        (f"ping idle: median {idle_ms:.1f} ms (min {min(idle):.1f}, max {max(idle):.1f}),"
         f" want {rtt_ms:.0f}", rtt_ms - 1 <= idle_ms <= rtt_ms + max(2, rtt_ms * 0.05)),
        (f"plain TCP laptop->relay: {up:.3f} MB/s = {up / limit:.1%} of {limit:.3f}",
         up_ok and 0.9 <= up / limit <= 1.02),
        (f"plain TCP relay->laptop: {down:.3f} MB/s = {down / limit:.1%} of {limit:.3f}",
         down_ok and 0.9 <= down / limit <= 1.02),
        queue_check("up", "laptop->relay"),
        queue_check("down", "relay->laptop"),
    ]
    print(f"link {name}: {link['rate'] / 1e6:g} MB/s each way (frames), RTT {rtt_ms:.0f} ms, "
          f"bottleneck queue {queue_ms:.0f} ms; TCP payload limit {limit:.3f} MB/s")
    for text, ok in checks:
        print(f"  {'ok  ' if ok else 'FAIL'} {text}")
    sys.stdout.flush()
    return all(ok for _, ok in checks), up, net


# --- the two tools ---

def relay_sshd_block(folder, build):
    """The relay user's sshd settings as `tolvaris-support relay-config` prints them."""
    os.makedirs(folder, exist_ok=True)
    key = f"{folder}/host_ed25519"  # test_sshd.sh takes it as its host key
    if not os.path.exists(key):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key],
                       check=True)
    # The session hook keeps to this folder (it cannot write there as the
    # relay user, and records nothing: the tunnel does not mind).
    out = subprocess.run([f"{build}/src/support/tolvaris-support",
                          "--keys", f"{folder}/authorized_keys", "--audit", f"{folder}/audit.log",
                          "relay-config", "--host-key", key + ".pub"],
                         check=True, text=True, stdout=subprocess.PIPE).stdout
    block = [line for line in out.splitlines() if not line.startswith("#")]
    if not any(line.startswith("Match User rescue") for line in block):
        raise SystemExit("relay-config printed no block for the user rescue")
    return "\n".join(block)


class Relay:
    def __init__(self, tmp, build):
        self.dir, self.build = f"{tmp}/relay", build
        extra = f"ListenAddress {RELAY_IP}\n" + relay_sshd_block(self.dir, build)
        out = run("sh", SSHD_SCRIPT, "-", "start", self.dir, "22", "127.0.0.1:*", "", extra,
                  ns=RELAY, capture=True)
        self.host_key = out.splitlines()[0]
        public = subprocess.run([f"{build}/bench/field_tunnel", "keys", tmp], check=True,
                                text=True, stdout=subprocess.PIPE).stdout.strip()
        # As the support tool's keys file line, without the expiry.
        options = ",".join(f'permitlisten="127.0.0.1:{p}"' for _, p, _ in FORWARDS)
        run("sh", SSHD_SCRIPT, "-", "authorize", self.dir,
            f"restrict,port-forwarding,{options} {public}")
        with open(f"{tmp}/known_hosts", "w") as f:
            f.write(f"{RELAY_IP} {self.host_key}\n")
        self.tmp = tmp
        deadline = time.monotonic() + 10
        while in_ns(LAPTOP, lambda: socket.socket().connect_ex((RELAY_IP, 22))) != 0:
            if time.monotonic() > deadline:
                raise SystemExit("sshd did not start")
            time.sleep(0.1)

    def stop(self):
        run("sh", SSHD_SCRIPT, "-", "stop", self.dir, check=False)

    def tunnel_cmd(self, program):
        return [program, "run", f"{RELAY_IP}:22", self.host_key,
                "127.0.0.1"] + [f"{n}={p}={TARGET_IP}:{t}" for n, p, t in FORWARDS]

    def ssh_cmd(self):
        cmd = ["ssh", "-N", "-F", "/dev/null", "-i", f"{self.tmp}/client_key", "-o",
               "IdentitiesOnly=yes", "-o", f"UserKnownHostsFile={self.tmp}/known_hosts", "-o",
               "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o",
               "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=30"]
        for _, port, target in FORWARDS:
            cmd += ["-R", f"127.0.0.1:{port}:{TARGET_IP}:{target}"]
        return cmd + [f"rescue@{RELAY_IP}"]


def one_round(tool, cmd, wire, targets, link):
    limit = link["rate"] * PAYLOAD_SHARE
    size = int(limit * BULK_SECONDS)
    f = {}
    wait_ports_closed()
    t0 = time.monotonic()
    proc = subprocess.Popen(["ip", "netns", "exec", LAPTOP] + cmd, stdout=subprocess.DEVNULL)
    try:
        f["first"], f["last"] = startup(t0)
        time.sleep(1)
        typist = Typist()
        time.sleep(IDLE_SECONDS)
        ms = typist.latencies(0, time.monotonic())
        f["idle"] = (percentile(ms, 0.5), percentile(ms, 0.99))
        f["lost"] = typist.finish()
        f["page"] = page_load()
        (down, ok_down), *down_ms, lost = beside(lambda: download(size))
        f["down"], f["down_echo"], f["lost"] = down, tuple(down_ms), f["lost"] + lost
        (up, ok_up), *up_ms, lost = beside(lambda: upload(targets, size))
        f["up"], f["up_echo"], f["lost"] = up, tuple(up_ms), f["lost"] + lost
        f["intact"] = ok_down and ok_up
        typist = Typist()
        time.sleep(2)
        wire.tell("cut")
        time.sleep(CUT_SECONDS)
        wire.tell("restore")
        back = time.monotonic()
        first = typist.first_echo_after(back, 60)
        f["recovery"] = first - back if first else float("nan")
        f["cut_lost"] = typist.finish(60)
        if proc.poll() is not None:
            raise SystemExit(f"{tool} ended during the round")
    finally:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return f


def fmt_range(values, spec=".2f", scale=1.0):
    v = [x * scale for x in values]
    med = statistics.median(v)
    if len(v) == 1:
        return format(med, spec)
    return f"{med:{spec}} ({min(v):{spec}}-{max(v):{spec}})"


def targets_for(link, net, page_bound, limit):
    """Each measured figure's target: (text, test of a median, given ssh's median)."""
    rtt = link["rtt"]
    down_p99, up_p99 = 1.5 * net["up"][1], 2 * net["down"][1]
    bulk = (f">= {0.94 * limit:.3f} and ssh's", lambda v, ssh: v >= 0.94 * limit and v >= ssh)
    return {
        "down": bulk,
        "up": bulk,
        "page": (f"<= {1.25 * page_bound:.2f} (1.25x bound)", lambda v, _: v <= 1.25 * page_bound),
        "down_p99": (f"<= {down_p99:.0f} (1.5x net {net['up'][1]:.0f})",
                     lambda v, _: v <= down_p99),
        "up_p99": (f"<= {up_p99:.0f} (2x net {net['down'][1]:.0f})", lambda v, _: v <= up_p99),
        "first": (f"<= {10 * rtt * 1000:.0f} (10 RTT)", lambda v, _: v <= 10 * rtt * 1000),
        "recovery": ("<= 2.00", lambda v, _: v <= 2.0),
        "lost": ("0", lambda v, _: v == 0),
    }


def table(name, link, rounds, plain_up, net, ssh_tool):
    rtt, queue = link["rtt"], link["queue"]
    limit = link["rate"] * PAYLOAD_SHARE / 1e6
    page_bound = rtt * (2 + math.ceil(len(PAGE) / PAGE_CONNECTIONS)) + sum(PAGE) / 1e6 / limit
    net_up, net_down = net["up"], net["down"]
    rows = [
        ("bulk download (laptop sends), MB/s", "down", lambda f: f["down"], ".3f",
         f"{limit:.3f} (plain TCP {plain_up:.3f})"),
        ("  as a share of the limit", None, lambda f: f["down"] / limit, ".0%", ""),
        ("bulk upload (relay sends), MB/s", "up", lambda f: f["up"], ".3f", f"{limit:.3f}"),
        ("  as a share of the limit", None, lambda f: f["up"] / limit, ".0%", ""),
        (f"page: {len(PAGE)} HTTPS requests, {PAGE_CONNECTIONS} parallel, s", "page",
         lambda f: f["page"], ".2f", f"{page_bound:.2f} (round trips + bytes)"),
        ("echo every 100 ms, idle, p50 ms", None, lambda f: f["idle"][0], ".0f",
         f"{rtt * 1000:.0f}"),
        ("  p99 ms", None, lambda f: f["idle"][1], ".0f", ""),
        ("echo beside download, p50 ms", None, lambda f: f["down_echo"][0], ".0f",
         f"{net_up[0]:.0f} (network, queue full)"),
        ("  p99 ms", "down_p99", lambda f: f["down_echo"][1], ".0f", f"{net_up[1]:.0f}"),
        ("echo beside upload, p50 ms", None, lambda f: f["up_echo"][0], ".0f",
         f"{net_down[0]:.0f} (network, queue full)"),
        ("  p99 ms", "up_p99", lambda f: f["up_echo"][1], ".0f", f"{net_down[1]:.0f}"),
        ("start to first forward usable, ms", "first", lambda f: f["first"], ".0f",
         f"{5.5 * rtt * 1000:.0f} (5.5 RTT)"),
        ("start to last forward usable, ms", None, lambda f: f["last"], ".0f",
         f"{5.5 * rtt * 1000:.0f} (requests sent together)"),
        (f"link cut {CUT_SECONDS} s: echo again after, s", "recovery", lambda f: f["recovery"],
         ".2f", f"{rtt:.2f}"),
        ("  bytes lost or garbled (all tests)", "lost", lambda f: f["lost"] + f["cut_lost"] +
         (0 if f["intact"] else 1), ".0f", "0"),
    ]
    goals = targets_for(link, net, page_bound, limit)
    tools = list(rounds)
    n = len(rounds[tools[0]])
    print(f"\nlink {name}: {link['rate'] / 1e6:g} MB/s, RTT {rtt * 1000:.0f} ms, queue "
          f"{queue * 1000:.0f} ms; median (range) of {n} round{'s' if n > 1 else ''}; "
          "a cell's mark: its median meets the target (+) or not (-)")
    print(f"| {'':<44} | " + "".join(f"{t:<24} | " for t in tools) + f"{'limit':<30} | "
          f"{'target':<26} |")
    print(f"|{'-' * 46}|" + f"{'-' * 26}|" * len(tools) + f"{'-' * 32}|{'-' * 28}|")
    for label, goal, get, spec, lim in rows:
        cells = ""
        for t in tools:
            values = [get(f) for f in rounds[t]]
            cell = fmt_range(values, spec)
            if goal:
                ssh = statistics.median(get(f) for f in rounds[ssh_tool])
                cell += " +" if goals[goal][1](statistics.median(values), ssh) else " -"
            cells += f"{cell:<24} | "
        print(f"| {label:<44} | {cells}{lim:<30} | {goals[goal][0] if goal else '':<26} |")
    sys.stdout.flush()


def bench_link(name, link, args, tmp):
    make_namespaces(args.relay_rto_max_ms, args.relay_notsent_lowat)
    wire = Wire(args.build, link)
    relay = None
    try:
        ok, plain_up, net = check_link(name, link)
        if not ok:
            raise SystemExit(f"link {name} does not meet its shaping: not measured")
        if args.check_only:
            return
        targets = Targets(tmp)
        relay = Relay(tmp, args.build)
        tools = {name: relay.tunnel_cmd(program) for name, program in args.tunnel}
        tools["ssh -R"] = relay.ssh_cmd()
        rounds = {t: [] for t in tools}
        for i in range(args.rounds):
            for tool in list(tools)[::1 if i % 2 == 0 else -1]:
                print(f"  round {i + 1}: {tool} ... load {os.getloadavg()[0]:.2f}", flush=True)
                rounds[tool].append(one_round(tool, tools[tool], wire, targets, link))
        table(name, link, rounds, plain_up, net, "ssh -R")
    finally:
        if relay:
            relay.stop()
        wire.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--links", default="a,b")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--check-only", action="store_true", help="only check the links")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "linux"))
    parser.add_argument("--relay-rto-max-ms", type=int, default=2000,
                        help="the relay's net.ipv4.tcp_rto_max_ms, as relay-setup sets it "
                        "(0: the kernel's default)")
    parser.add_argument("--relay-notsent-lowat", type=int, default=32768,
                        help="the relay's net.ipv4.tcp_notsent_lowat, as relay-setup sets it "
                        "(0: the kernel's default)")
    parser.add_argument("--relay-hystart-detect", type=int, default=1,
                        help="CUBIC's hystart_detect, as relay-setup sets it (host-wide, so "
                        "the laptop's too; 0: as it is)")
    parser.add_argument("--tunnel", action="append", metavar="NAME=PROGRAM",
                        help="a field_tunnel build to measure, under NAME; repeat to "
                        "compare builds in one run (default: the build's, as tunnel)")
    args = parser.parse_args()
    args.tunnel = [tuple(t.split("=", 1)) for t in args.tunnel or
                   [f"tunnel={args.build}/bench/field_tunnel"]]
    if os.geteuid() != 0:
        raise SystemExit("field_link.py: needs root (namespaces, sshd with a relay user)")
    # Two CPUs, as on a support laptop; everything started inherits them.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    print(f"field_link: {time.strftime('%Y-%m-%d %H:%M')}, {args.rounds} rounds, on CPUs "
          f"{sorted(os.sched_getaffinity(0))}, load average {os.getloadavg()[0]:.2f}; relay "
          f"tcp_rto_max_ms {args.relay_rto_max_ms or 'default'}"
          f"{'' if os.path.exists(RTO_MAX) else ' (not on this kernel)'}, tcp_notsent_lowat "
          f"{args.relay_notsent_lowat or 'default'}, CUBIC hystart_detect "
          f"{args.relay_hystart_detect or 'as it is'} (the host's)")
    tmp = tempfile.mkdtemp(prefix="field_link_")
    os.chmod(tmp, 0o755)
    old_hystart = set_hystart_detect(args.relay_hystart_detect)
    try:
        for name in args.links.split(","):
            bench_link(name, LINKS[name], args, tmp)
    finally:
        remove_namespaces()
        shutil.rmtree(tmp, ignore_errors=True)
        if old_hystart:
            set_hystart_detect(old_hystart)
    print(f"load average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
