#!/usr/bin/env python3
"""The program end to end on the simulated site of site/site.sh: it runs in
the site's laptop namespace and is driven through its page's HTTP interface
as the person on site would drive it; support's side is checked from inside
the relay namespace, the network's from inside the others. Needs root; all
traffic stays inside the site's namespaces.

  e2e_test.py --relay-program EXE --plain-program EXE --host-key FILE
"""

import argparse
import contextlib
import ctypes
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from rescue_process import Process, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE_SH = os.path.join(ROOT, "site", "site.sh")
ARGS = None
REPORT_FILE = "tolvaris-rescue-report.txt"


def site_plan():
    plan = {}
    with open(os.path.join(ROOT, "site", "site.env")) as f:
        for line in f:
            if re.match(r"^SITE_[A-Z_]+=", line):
                key, value = line.strip().split("=", 1)
                plan[key] = value
    return plan


def machine_plan(machine):
    """The machine's addresses and relay ports from tolvaris-support plan,
    the programs' own computation."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--support-program", required=True)
    program = parser.parse_known_args()[0].support_program
    out = subprocess.run([program, "plan", str(machine)], check=True, capture_output=True,
                         text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


PLAN = site_plan()
MACHINE = int(PLAN["SITE_MACHINE"])
MACHINE_PLAN = machine_plan(MACHINE)
ROUTER = MACHINE_PLAN["ROUTER"]
CONTROLLER = MACHINE_PLAN["CONTROLLER"]
LAPTOP_LAN = MACHINE_PLAN["LAPTOP_LAN"]
# Every relay port of the machine, by its key in the plan (PORT_ROUTER_SSH).
RELAY_PORTS = {key: int(value) for key, value in MACHINE_PLAN.items() if key.startswith("PORT_")}
# The code is issued on the relay once the site is up.
ACCESS = {"machine": str(MACHINE),
          "relay": f"{PLAN['SITE_RELAY']}:{PLAN['SITE_RELAY_PORT']}"}
CODE_LINE = r"^[2-9A-HJ-NP-Z]{4}(-[2-9A-HJ-NP-Z]{4}){4}$"

# The program's own sentences.
WAITING = "Waiting for the network cable: please plug it in now...\n"
USING = f"Using eth0, address {LAPTOP_LAN} (no gateway).\n"
RESTORING = "Restoring the network settings...\n"
CHECKING = ("Support is checking the router. Keep this page open, and click Stop only when they "
            "tell you to.\n")
CONNECTING = "Connecting to support...\n"
CONNECTED = (f"CONNECTED: support can now access machine {MACHINE}. Click Stop to end the access "
             "at any time.\n")
SILENT = ("ERROR: the router does not answer on this cable. Check that the cable is in the router "
          "LAN port, then tell support\n")
SHARING = "Sharing Internet on eth0 ...\n"
DONE = "\nDONE: the router is receiving Internet from this computer.\n"
NOTE = ("\nNOTE: the router refuses remote access on its WAN port. This is not a fault.\n"
        "Internet sharing keeps running. If support cannot see the machine after 10 minutes,\n"
        "they will ask you to click Stop and to run step 1 again, staying connected.\n")
SUPPORT_SOON = ("Support should see it within a few minutes. Keep this page open until they "
                "confirm.\n")
STOPPED = "Sharing stopped.\n"
STOPPING = "Stopping: restoring the network settings...\n"
FINISHED = "Finished.\n"

OPEN, CLOSED = "open", "closed or no answer"


# --- the site --------------------------------------------------------------

def site_env():
    return {**os.environ, "SITE_PREFIX": ARGS.prefix, "SITE_HOST_KEY": ARGS.host_key,
            "SITE_SUPPORT": ARGS.support_program}


def site(*args):
    run = subprocess.run([SITE_SH, *args], env=site_env(), capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(f"site.sh {' '.join(args)}: {run.stderr}{run.stdout}")
    return run.stdout


def netns(node):
    return f"{ARGS.prefix}-{node}"


def in_node(node, *command):
    run = subprocess.run(["ip", "netns", "exec", netns(node), *command], capture_output=True,
                         text=True)
    return run.stdout


LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


class silenced:
    """Within the block every packet from or to a node other than its
    loopback is dropped unanswered, as on a path that has gone dead."""
    TABLE = ("table inet silence { "
             "chain in { type filter hook input priority -10; policy accept; "
             "iifname != \"lo\" drop; }; "
             "chain out { type filter hook output priority -10; policy accept; "
             "oifname != \"lo\" drop; }; }")

    def __init__(self, node):
        self.node = node

    def __enter__(self):
        self.nft(self.TABLE)

    def __exit__(self, *exc):
        self.nft("delete table inet silence")

    def nft(self, script):
        subprocess.run(["ip", "netns", "exec", netns(self.node), "nft", script], check=True,
                       capture_output=True)


def inside(node, fn):
    """Runs fn on a thread of its own moved into the node's namespace, so
    that the sockets it makes belong there; returns its result."""
    out = {}

    def run():
        try:
            fd = os.open(f"/run/netns/{netns(node)}", os.O_RDONLY | os.O_CLOEXEC)
            try:
                if LIBC.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + netns(node))
            finally:
                os.close(fd)
            out["value"] = fn()
        except BaseException as e:  # handed to the caller's thread
            out["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def connect(node, host, port, timeout=5):
    return inside(node, lambda: socket.create_connection((host, port), timeout=timeout))


def refused(node, host, port):
    try:
        connect(node, host, port).close()
        return False
    except ConnectionRefusedError:
        return True


class NodeHTTPConnection(http.client.HTTPConnection):
    def __init__(self, node, host, port, timeout=30):
        super().__init__(host, port, timeout=timeout)
        self.node = node

    def connect(self):
        self.sock = connect(self.node, self.host, self.port, self.timeout)


def laptop_state():
    """What the program may change on the laptop, in a comparable form."""
    comms = []
    for pid in subprocess.run(["ip", "netns", "pids", netns("laptop")], capture_output=True,
                              text=True).stdout.split():
        try:
            with open(f"/proc/{pid}/comm") as f:
                comms.append(f.read().strip())
        except OSError:
            pass
    return {
        "addresses": laptop_addresses(),
        "routes": in_node("laptop", "ip", "-4", "route", "show"),
        "nftables": in_node("laptop", "nft", "list", "ruleset"),
        "forwarding": in_node("laptop", "cat", "/proc/sys/net/ipv4/ip_forward"),
        "dnsmasq": "dnsmasq" in comms,
    }


def laptop_addresses():
    """Each IPv4 address of the laptop as "device address/length"."""
    lines = in_node("laptop", "ip", "-4", "-oneline", "address", "show").splitlines()
    return sorted(" ".join(line.split()[1:4:2]) for line in lines)


def cable_addresses():
    return [a.split()[1] for a in laptop_addresses() if a.startswith("eth0 ")]


# --- the program -----------------------------------------------------------

class Program(Process):
    """One run of the program in the laptop namespace, from a folder of its
    own so that its report file lands there."""

    def __init__(self, exe, args, folder, env=None):
        self.path = os.path.join(folder, os.path.basename(exe))
        if not os.path.exists(self.path):
            shutil.copy(exe, self.path)
        self.report_path = os.path.join(folder, REPORT_FILE)
        super().__init__(["ip", "netns", "exec", netns("laptop"), self.path, "--no-browser", *args],
                         env={**os.environ, **(env or {})})
        # At a line's start: a second instance names the first one's page
        # within a sentence.
        found = wait_for(lambda: re.search(r"^http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/)\n",
                                           self.stdout(), re.M), what="the page address")
        self.port, self.prefix = int(found.group(1)), found.group(2)

    def request(self, method, route, form=None):
        conn = NodeHTTPConnection("laptop", "127.0.0.1", self.port)
        body = urllib.parse.urlencode(form) if form is not None else None
        headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
        conn.request(method, self.prefix + route, body, headers)
        reply = conn.getresponse()
        data = reply.read().decode()
        conn.close()
        return reply.status, data

    def status(self):
        return json.loads(self.request("GET", "status")[1])

    def log(self):
        """The log after the banner's empty line."""
        return self.status()["log"].split("\n\n", 1)[1]

    def start(self, route, form):
        status, body = self.request("POST", route, form)
        if status != 202:
            raise AssertionError(f"{route}: {status} {body}")

    def wait_log(self, text, timeout=40):
        return wait_for(lambda: text in self.log() and self.log(), timeout,
                        what=repr(text) + " in the log")

    def wait_end(self, timeout=60):
        return wait_for(lambda: (s := self.status())["state"] != "running" and s, timeout,
                        what="the action's end")

    def stop(self):
        status, _ = self.request("POST", "stop")
        if status != 204:
            raise AssertionError(f"stop: {status}")

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        return self.finish()


# --- what the program should write -------------------------------------------

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")


def ports_text(ports):
    return "".join(f"  port {port:<6} {state}\n" for port, state in ports)


def report_text(router, controller, health, state, devices):
    return (f"=== Report for machine {MACHINE}, <time> ===\n"
            f"\nRouter {ROUTER}\n{ports_text(router)}"
            f"\nMachine {CONTROLLER}\n{ports_text(controller)}\n"
            f"Machine API health: {health}\nMachine state: {state}\n"
            f"\nDevices seen on the cable:\n" + "\n".join(sorted(devices)) + "\n")


def normalised(log):
    """The log with the report's time and the interface's index replaced,
    and its neighbour lines (whose order is the kernel's) sorted."""
    log = re.sub(r"--- 0x[0-9a-f]+", "--- 0x<index>", TIME.sub("<time>", log))
    head, heading, rest = log.partition("Devices seen on the cable:\n")
    if not heading:
        return log
    block, blank, tail = rest.partition("\n\n")
    return head + heading + "\n".join(sorted(block.split("\n"))) + blank + tail


def arp_line(ip, mac):
    return f"  {ip:<22}{mac:<22}dynamic"


SITE_DEVICES = [f"  Interface: {LAPTOP_LAN} --- 0x<index>",
                arp_line(ROUTER, "02-74-72-00-00-10"),
                arp_line(CONTROLLER, "02-74-72-00-00-11")]

# The controller's answers to the two HTTP probes.
HEALTH, STATE = "HTTP 200 ok", 'HTTP 200 {"state":"running"}'
ALL_OPEN = {"router": [("22", OPEN), ("80", OPEN), ("443", OPEN)],
            "controller": [("22", OPEN), ("3151", OPEN), ("3161", OPEN), ("3190", OPEN),
                           ("41880", OPEN)]}


# --- the tests ---------------------------------------------------------------

def setUpModule():
    site("up")
    ACCESS["code"] = site("support", "issue", str(MACHINE), "--note", "e2e").split("\n")[0]


def tearDownModule():
    site("down")


class SiteCase(unittest.TestCase):
    """Each test starts from the same site: cable pulled, Wi-Fi on, every
    service answering, the router closed on its WAN side."""
    maxDiff = None

    def setUp(self):
        site("plug", "none")
        site("cable2", "off")
        site("internet", "on")
        site("wan", "closed")
        site("unblock", "router")
        site("unblock", "controller")
        self.folder = tempfile.mkdtemp(prefix="e2e_test_")
        self.runs = []
        self.before = laptop_state()

    def tearDown(self):
        for run in self.runs:
            run.kill()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, relay=False, args=(), env=None):
        exe = ARGS.relay_program if relay else ARGS.plain_program
        run = Program(exe, args, tempfile.mkdtemp(dir=self.folder), env)
        self.runs.append(run)
        return run

    def assertLaptopUnchanged(self):
        self.assertEqual(laptop_state(), self.before)

    def assertEndsWith(self, text, ending):
        self.assertTrue(text.endswith(ending), f"{text!r}\ndoes not end with\n{ending!r}")

    def assertSupportReaches(self, forwards):
        """Support's side: each relay port leads to its target."""
        for name, check in forwards.items():
            with self.subTest(forward=name):
                check(connect("relay", "127.0.0.1", RELAY_PORTS[name]))

    def relay_closed(self):
        return all(refused("relay", "127.0.0.1", port) for port in RELAY_PORTS.values())


def drop_relay_sessions():
    """Kills the relay's per-connection sshd processes, leaving its listener:
    a dropped connection. Only processes inside the site's relay
    namespace are touched."""
    with open(f"/run/{ARGS.prefix}-site/relay/sshd.pid") as f:
        listener = f.read().strip()
    pids = subprocess.run(["ip", "netns", "pids", netns("relay")], capture_output=True,
                          text=True).stdout.split()
    sessions = [int(pid) for pid in pids if pid != listener]
    assert sessions, "a session to drop"
    for pid in sessions:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass  # gone with its parent: a session's hook ends with its sshd


def expect_ssh(node):
    def check(sock):
        with sock:
            sock.settimeout(5)
            banner = f"SSH-2.0-TolvarisSite_{node}\r\n".encode()
            got = b""
            while len(got) < len(banner) and (chunk := sock.recv(100)):
                got += chunk
            assert got == banner, got
            sock.sendall(b"both ways\n")
            assert sock.recv(100) == b"both ways\n"
    return check


def expect_https(body):
    def check(sock):
        tls = ssl.create_default_context()
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        with tls.wrap_socket(sock) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        assert reply.startswith(b"HTTP/1.0 200") and reply.endswith(body.encode()), reply
    return check


def read_report_port(sock):
    with sock:
        sock.sendall(b"GET /anything HTTP/1.0\r\n\r\n")
        reply = b""
        while chunk := sock.recv(4096):
            reply += chunk
    head, _, body = reply.decode().partition("\r\n\r\n")
    assert re.match(r"HTTP/1\.[01] 200 ", head), head
    assert "\r\nContent-Type: text/plain; charset=utf-8\r\n" in head + "\r\n", head
    return body


class Step1Test(SiteCase):
    def step1_head(self, report):
        return USING + "\n" + report + "\n"

    def test_report_without_relay_then_restore(self):
        site("block", "controller", "3190")
        site("plug", "lan")
        run = self.start()
        run.start("report", {"machine": str(MACHINE)})
        self.assertEqual(run.wait_end()["state"], "ok")
        controller = [(p, CLOSED if p == "3190" else s) for p, s in ALL_OPEN["controller"]]
        report = report_text(ALL_OPEN["router"], controller, HEALTH, STATE, SITE_DEVICES)
        expected = (self.step1_head(report) + f"Report saved to {run.report_path}\n"
                    "Step 1 finished.\n" + RESTORING + FINISHED)
        self.assertEqual(normalised(run.log()), expected)
        with open(run.report_path) as f:
            self.assertIn(run.log(), f.read(), "the report file holds the whole log")
        self.assertEqual(cable_addresses(), [])
        self.assertLaptopUnchanged()

    def test_second_start_leaves_the_first_ones_change(self):
        """The same program started again (the person double-clicked) finds
        the first one's record of its change: it must not undo it."""
        site("plug", "lan")
        first = self.start()
        first.start("report", {"machine": str(MACHINE)})
        first.wait_log(USING)
        second = subprocess.run(["ip", "netns", "exec", netns("laptop"), first.path,
                                 "--no-browser"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 1, second.stdout)
        self.assertIn(f"open its page at http://127.0.0.1:{first.port}{first.prefix}",
                      second.stdout)
        self.assertEqual(len(cable_addresses()), 1, "the first run's address is gone")
        self.assertEqual(first.status()["state"], "running")
        first.stop()
        self.assertIn(first.wait_end()["state"], ("ok", "failed"))
        self.assertLaptopUnchanged()

    def test_read_only_folder_means_no_change(self):
        """Without its record of the change a killed run could not be
        undone: the program changes nothing and says why."""
        site("plug", "lan")
        folder = tempfile.mkdtemp(dir=self.folder)
        shutil.copy(ARGS.plain_program, folder)
        subprocess.run(["mount", "--bind", "-o", "ro", folder, folder], check=True)
        self.addCleanup(subprocess.run, ["umount", folder], check=True)
        run = Program(os.path.join(folder, os.path.basename(ARGS.plain_program)), [], folder)
        self.runs.append(run)
        run.start("report", {"machine": str(MACHINE)})
        self.assertEqual(run.wait_end()["state"], "failed")
        self.assertIn("ERROR: the network settings were left unchanged, because the program "
                      "cannot keep its record of them (write ", run.log())
        self.assertEqual(cable_addresses(), [])
        self.assertLaptopUnchanged()

    def test_report_file_that_fails_is_said_and_step1_goes_on(self):
        cases = [
            ("full disk", lambda p: os.symlink("/dev/full", p), "write: No space left on device"),
            ("cannot be opened", os.mkdir, "open: Is a directory"),
        ]
        for name, spoil, failure in cases:
            with self.subTest(name):
                site("plug", "lan")
                run_folder = tempfile.mkdtemp(dir=self.folder)
                spoil(os.path.join(run_folder, REPORT_FILE))
                run = Program(ARGS.plain_program, [], run_folder)
                self.runs.append(run)
                run.start("report", {"machine": str(MACHINE)})
                self.assertEqual(run.wait_end()["state"], "ok")
                self.assertIn(f"ERROR: the report could not be saved to {run.report_path} "
                              f"({failure}).\nStep 1 finished.\n", run.log())
                self.assertNotIn("Report saved", run.log())
                self.assertEqual(run.interrupt(), 0)  # one instance at a time
                self.assertLaptopUnchanged()

    def test_report_then_support_through_the_relay_until_stop(self):
        site("plug", "lan")
        run = self.start(relay=True)
        run.start("report", ACCESS)
        run.wait_log(CONNECTED)
        self.assertEqual(cable_addresses(), [LAPTOP_LAN + "/24"])
        self.assertSupportReaches({"PORT_ROUTER_SSH": expect_ssh("router"),
                                   "PORT_ROUTER_WEB": expect_https("router web\n"),
                                   "PORT_MACHINE_SSH": expect_ssh("controller")})
        live = read_report_port(connect("relay", "127.0.0.1", RELAY_PORTS["PORT_REPORT"]))
        self.assertEqual(live, run.status()["log"], "the report port serves the live log")
        self.assertEndsWith(live, CHECKING + CONNECTING + CONNECTED)
        # Support sees the session: since when, and from the laptop's address.
        wifi = PLAN["SITE_WIFI_LAPTOP"]
        session = rf"\n {{9}}connected since [-\d]+ [:\d]+ UTC from {wifi}:\d+\n"
        wait_for(lambda: re.search(session, site("support", "list")), what="the session in list")
        self.assertRegex(site("support", "history", str(MACHINE)),
                         rf"Z connect machine={MACHINE} operator=laptop from=")

        run.stop()
        log = run.log()
        self.assertIn(f"\n\nReport saved to {run.report_path}\n" + CHECKING + CONNECTING +
                      CONNECTED + RESTORING + FINISHED, log)
        self.assertTrue(log.startswith(USING + "\n=== Report"), log)
        self.assertEqual(cable_addresses(), [])
        wait_for(self.relay_closed, what="the relay to close the forwarded ports")
        self.assertLaptopUnchanged()

    def test_support_comes_back_after_the_relay_drops_the_connection(self):
        site("plug", "lan")
        run = self.start(relay=True)
        run.start("report", ACCESS)
        run.wait_log(CONNECTED)
        drop_relay_sessions()
        wait_for(lambda: run.log().count(CONNECTED) == 2, what="the second CONNECTED line")
        self.assertEndsWith(run.log(), CONNECTING + CONNECTED + CONNECTED)
        self.assertIn("Connection to support lost", run.err.decode())
        self.assertSupportReaches({"PORT_ROUTER_SSH": expect_ssh("router")})
        run.stop()
        self.assertEndsWith(run.log(), CONNECTED + RESTORING + FINISHED)
        self.assertLaptopUnchanged()

    def test_silently_dropped_relay_path_is_noticed_and_mended(self):
        """Every packet between laptop and relay dropped after CONNECTED (an
        uplink lost, a NAT that forgot the mapping): the keepalives go
        unanswered, the session ends with a diagnostic line, and once the
        path is back support reaches the router again."""
        site("plug", "lan")
        run = self.start(relay=True, env={"SITE_KEEPALIVE_MS": "3000"})
        run.start("report", ACCESS)
        run.wait_log(CONNECTED)
        with silenced("relay"):
            start = time.monotonic()
            wait_for(lambda: "Connection to support lost" in run.err.decode(), timeout=100,
                     what="the diagnostic line")
            self.assertLess(time.monotonic() - start, 100)
        wait_for(lambda: run.log().count(CONNECTED) == 2, timeout=100,
                 what="the second CONNECTED line")
        self.assertIn("did not answer keepalives", run.err.decode())
        self.assertSupportReaches({"PORT_ROUTER_SSH": expect_ssh("router")})
        run.stop()
        self.assertEndsWith(run.log(), CONNECTED + RESTORING + FINISHED)
        self.assertLaptopUnchanged()

    def test_silent_router_gives_the_report_then_the_error(self):
        site("block", "router")
        site("plug", "lan")
        run = self.start(relay=True)
        run.start("report", ACCESS)
        self.assertEqual(run.wait_end()["state"], "failed")
        closed = [(p, CLOSED) for p, _ in ALL_OPEN["router"]]
        report = report_text(closed, ALL_OPEN["controller"], HEALTH, STATE, SITE_DEVICES)
        self.assertEqual(normalised(run.log()), self.step1_head(report) + RESTORING + SILENT)
        with open(run.report_path) as f:
            self.assertIn("\nRouter 10.145.1.10\n" + ports_text(closed), f.read())
        self.assertLaptopUnchanged()

    def test_waits_for_the_cable_and_goes_on_when_it_is_plugged_in(self):
        run = self.start()
        run.start("report", {"machine": str(MACHINE)})
        run.wait_log(WAITING)
        site("plug", "lan")
        self.assertEqual(run.wait_end()["state"], "ok")
        log = run.log()
        self.assertTrue(log.startswith(WAITING + USING + "\n=== Report"), log)
        self.assertEqual(log.count(WAITING), 1)
        self.assertEndsWith(log, "Step 1 finished.\n" + RESTORING + FINISHED)
        self.assertLaptopUnchanged()

    def test_two_cables_are_refused_at_once(self):
        site("plug", "lan")
        site("cable2", "on")
        self.before = laptop_state()
        run = self.start()
        run.start("report", {"machine": str(MACHINE)})
        self.assertEqual(run.wait_end()["state"], "failed")
        self.assertEqual(run.log(), "ERROR: several network cables are active, please unplug "
                                    "the extra ones (connected: eth0, eth1)\n")
        self.assertLaptopUnchanged()


class Step2Test(SiteCase):
    def router_wan_address(self):
        found = re.findall(r"inet (192\.168\.137\.\d+)/24",
                           in_node("router", "ip", "-4", "address", "show", "br-wan"))
        return found[0] if found else None

    def assertSharingOn(self):
        state = laptop_state()
        self.assertIn("eth0 192.168.137.1/24", state["addresses"])
        self.assertEqual(state["forwarding"], "1\n")
        self.assertIn("masquerade", state["nftables"])
        self.assertTrue(state["dnsmasq"])

    def test_sharing_without_relay_holds_until_stop_and_undoes_everything(self):
        site("plug", "wan")
        run = self.start(args=["--skip-step1"])
        run.start("share", {})
        log = run.wait_log(SUPPORT_SOON)
        router = self.router_wan_address()
        self.assertIsNotNone(router, "the router took an address on its WAN side")
        closed = ports_text([(p, CLOSED) for p in ("22", "80", "443")])
        self.assertEqual(log, "Internet: OK\n" + SHARING + DONE +
                         f"Router on the cable: {router}\n{closed}" + NOTE + SUPPORT_SOON)
        self.assertSharingOn()
        # The router really reaches the Internet through the laptop.
        connect("router", PLAN["SITE_PROBE_A"], 853).close()
        self.assertEqual(run.status()["state"], "running", "sharing holds")

        run.stop()
        self.assertEqual(run.log(), log + STOPPED + FINISHED)
        self.assertLaptopUnchanged()

    def test_sharing_with_relay_lets_support_reach_the_router(self):
        site("wan", "open")
        site("plug", "wan")
        run = self.start(relay=True, args=["--skip-step1"])
        run.start("share", ACCESS)
        log = run.wait_log(CONNECTED)
        router = self.router_wan_address()
        self.assertEqual(log, "Internet: OK\n" + SHARING + DONE +
                         f"Router on the cable: {router}\n" +
                         ports_text([(p, OPEN) for p in ("22", "80", "443")]) + SUPPORT_SOON +
                         CONNECTING + CONNECTED)
        self.assertSupportReaches({"PORT_ROUTER_SSH": expect_ssh("router"),
                                   "PORT_ROUTER_WEB": expect_https("router web\n")})
        self.assertTrue(refused("relay", "127.0.0.1", RELAY_PORTS["PORT_MACHINE_SSH"]),
                        "step 2 does not forward the controller")
        live = read_report_port(connect("relay", "127.0.0.1", RELAY_PORTS["PORT_REPORT"]))
        self.assertIn(CONNECTED, live)

        run.stop()
        self.assertEqual(run.log(), log + STOPPED + FINISHED)
        wait_for(self.relay_closed, what="the relay to close the forwarded ports")
        self.assertLaptopUnchanged()

    def test_without_internet_nothing_changes(self):
        site("internet", "off")
        site("plug", "wan")
        self.before = laptop_state()
        run = self.start(args=["--skip-step1"])
        run.start("share", {})
        self.assertEqual(run.wait_end()["state"], "failed")
        self.assertEqual(run.log(), "ERROR: this computer has no Internet access. Connect it to "
                                    "Wi-Fi first, then start again\n")
        self.assertLaptopUnchanged()


class CancelPhaseTest(SiteCase):
    """Stop on the page, Ctrl+C or SIGTERM in every phase in which the
    program can wait: the phase ends within 2 s, whatever was changed is
    undone, and the run ends normally. The measured times print as a table."""

    # (phase, cable, relay, route, node made silent, what to wait for: a log
    # text, or "err:" and a diagnostic text, seconds to wait after it)
    PHASES = [
        ("step 1 cable wait", "none", False, "report", None, WAITING, 0),
        ("step 1 settling", "lan", False, "report", None, USING, 0),
        ("step 1 report, silent controller", "lan", False, "report", "controller", USING, 3.5),
        ("step 1 connecting, silent relay", "lan", True, "report", "relay", CONNECTING, 0.5),
        ("step 1 connected", "lan", True, "report", None, CONNECTED, 0),
        ("step 1 retry wait", "lan", "wrong code", "report", None, "err:Retrying in", 0),
        ("step 2 cable wait", "none", False, "share", None, WAITING, 0),
        ("step 2 Internet check, silent", "none", False, "share", "inet", None, 0.5),
        # No DHCP client on the router's LAN side: the router never shows.
        ("step 2 router wait", "lan", False, "share", None, SHARING, 0),
    ]
    LIMIT = 2.0

    def test_every_phase_ends_within_the_limit_and_undoes(self):
        table = []
        try:
            for case in self.PHASES:
                for how in ("stop", "interrupt", "terminate"):
                    with self.subTest(phase=case[0], how=how):
                        table.append((case[0], how, self.cancel_in(case, how)))
        finally:
            print("\ncancel latency (s), to the action's end (Stop) or the final line (signals):",
                  file=sys.stderr)
            for phase, how, took in table:
                shown = "-" if took is None else f"{took:.2f}"
                print(f"  {phase:<36} {how:<10} {shown:>6}", file=sys.stderr)

    def cancel_in(self, case, how):
        phase, cable, relay, route, silent, waits_for, delay = case
        site("plug", cable)
        self.before = laptop_state()
        with contextlib.ExitStack() as stack:
            if silent:
                stack.enter_context(silenced(silent))
            access = ACCESS if relay else {"machine": str(MACHINE)}
            if relay == "wrong code":
                access = {**ACCESS, "code": "2345-6789-ABCD-EFGH-JKLM"}
            run = self.start(relay=bool(relay), args=["--skip-step1"])
            run.start(route, access)
            if waits_for and waits_for.startswith("err:"):
                wait_for(lambda: waits_for[4:] in run.err.decode(), what=waits_for)
            elif waits_for:
                run.wait_log(waits_for)
            time.sleep(delay)
            if route == "share" and waits_for == SHARING:
                wait_for(lambda: laptop_state()["dnsmasq"], what="sharing to be on")
            start = time.monotonic()
            if how == "stop":
                run.stop()
                took = time.monotonic() - start
                self.assertEqual(run.status()["state"], "ok")
                self.assertEndsWith(run.log(), FINISHED)
                # One program per laptop: the next case starts its own.
                run.proc.send_signal(signal.SIGTERM)
                self.assertEqual(run.finish(), 0)
            else:
                run.proc.send_signal(signal.SIGINT if how == "interrupt" else signal.SIGTERM)
                # Probes a cancelled report left may delay the exit, never the undo.
                wait_for(lambda: FINISHED in run.stdout(), what="the undo's end")
                took = time.monotonic() - start
                self.assertEqual(run.finish(), 0, run.err.decode()[-3000:])
                # The signal is acknowledged at once, before the undo.
                self.assertIn(STOPPING, run.stdout())
                self.assertEndsWith(run.stdout(), FINISHED)
            if waits_for == USING:
                self.assertNotIn("=== Report", run.stdout(), "no report after a Stop")
        self.assertLaptopUnchanged()
        site("plug", "none")
        self.assertLess(took, self.LIMIT, f"{phase}, {how}")
        return took


class TimeLimitTest(SiteCase):
    """The cable and router waits running out, shortened for the test
    build (tests/programs/site_main.cpp)."""

    def test_no_cable_within_the_wait(self):
        run = self.start(env={"SITE_CABLE_WAIT_MS": "4000"})
        run.start("report", {"machine": str(MACHINE)})
        self.assertEqual(run.wait_end()["state"], "failed")
        self.assertEqual(run.log(), WAITING + "ERROR: no network cable detected (wired adapters "
                                              "without a link: eth0)\n")
        self.assertLaptopUnchanged()

    def test_no_router_within_the_wait_stops_sharing_first(self):
        site("plug", "lan")  # no DHCP client on the router's LAN side
        self.before = laptop_state()
        run = self.start(args=["--skip-step1"], env={"SITE_ROUTER_WAIT_MS": "6000"})
        run.start("share", {})
        self.assertEqual(run.wait_end()["state"], "failed")
        self.assertEqual(run.log(), "Internet: OK\n" + SHARING + STOPPED +
                         "ERROR: the router did not answer on this cable. Check that the cable "
                         "is in the WAN port and that the router is powered\n")
        self.assertLaptopUnchanged()


class DemoTest(unittest.TestCase):
    """scripts/demo.sh --auto walks both steps on a site of its own."""

    def test_demo_walks_both_steps_and_cleans_up(self):
        prefix = ARGS.prefix + "d"
        env = {**site_env(), "SITE_PREFIX": prefix}
        run = subprocess.run([os.path.join(ROOT, "scripts", "demo.sh"), "--auto",
                              "--program", ARGS.relay_program],
                             env=env, capture_output=True, text=True, timeout=300)
        kept = re.search(r"console output are in (/tmp/tolvaris-demo\.\w+)\.", run.stdout)
        if kept:
            shutil.rmtree(kept.group(1), ignore_errors=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        out = run.stdout
        self.assertEqual(len(re.findall(CODE_LINE, out, re.M)), 1, "the issued code, once")
        for text in ("Support: tolvaris-support reach", f"Machine {MACHINE} is connected.",
                     "Support: tolvaris-support log"):
            self.assertIn(text, out)
        for text in ("site/site.sh plug wan", CONNECTED, DONE, STOPPED):
            self.assertIn(text, out)
        self.assertRegex(out, r"http://127\.0\.0\.1:\d+/[0-9a-f]{32}/\n")
        page_log = out.partition("== The log on the page")[2]
        self.assertEqual(page_log.count(CONNECTED), 2, "support access in both steps")
        for node in ("laptop", "router", "relay"):
            self.assertFalse(os.path.exists(f"/run/netns/{prefix}-{node}"), "demo site removed")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay-program", required=True)
    parser.add_argument("--plain-program", required=True)
    parser.add_argument("--host-key", required=True, help="the relay's private host key")
    parser.add_argument("--support-program", required=True)
    parser.add_argument("--prefix", help="of the site's namespaces; one per build folder")
    ARGS, rest = parser.parse_known_args()
    if not ARGS.prefix:
        ARGS.prefix = "t" + hashlib.sha256(ARGS.relay_program.encode()).hexdigest()[:5]
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("skipped: the simulated site needs root and iproute2")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
