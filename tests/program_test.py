#!/usr/bin/env python3
"""Tests of the whole program as a process: flags, banner, report file, the
local server and the signals. Runs the Linux build, or the Windows build under
Wine with --emulator wine. Traffic stays on 127.0.0.1."""

import argparse
import http.client
import itertools
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from rescue_process import Process, wait_for

ARGS = None
REPORT = "tolvaris-rescue-report.txt"
ADDRESS_LINE = "Keep this window open. If the page does not open, copy this address into a browser:"


class Program(Process):
    """One run of an executable copied into its own folder, so that the
    report file lands there."""

    def __init__(self, exe, args, folder, prefix=(), env=None, stdin=subprocess.DEVNULL):
        self.folder = folder
        path = os.path.join(folder, os.path.basename(exe))
        if not os.path.exists(path):
            shutil.copy(exe, path)
        super().__init__(list(prefix) + ARGS.emulator + [path] + list(args),
                         env={**os.environ, **(env or {})}, stdin=stdin)

    def address(self):
        text = wait_for(lambda: re.search(r"http://(127\.0\.0\.1:\d+)(/[0-9a-f]{32}/)\n",
                                          self.stdout()), what="the page address")
        return text.group(1), text.group(2)

    def request(self, method, path, body=None, headers=None):
        host, prefix = self.address()
        conn = http.client.HTTPConnection(host, timeout=30)
        conn.request(method, prefix + path if not path.startswith("/") else path, body,
                     headers or {})
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        return reply.status, data.decode(), reply

    def status(self):
        return self.request("GET", "status")[1]


class ProgramCase(unittest.TestCase):
    """Runs programs in a fresh folder of their own."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="program_test_")
        os.chmod(self.folder, 0o755)
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, args=("--no-browser", "--no-net-config"), exe=None, **kw):
        run = Program(exe or ARGS.program, args, self.folder, **kw)
        self.runs.append(run)
        return run

    def report(self):
        path = os.path.join(self.folder, REPORT)
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()


class ProgramTest(ProgramCase):
    def test_banner_address_lines_and_first_status(self):
        run = self.start()
        run.address()
        banner = re.match(r"Tolvaris rescue ([0-9a-f]{7}(-dirty)?)\n\n", run.stdout())
        self.assertTrue(banner, run.stdout())
        version = banner.group(1)
        host, prefix = run.address()
        self.assertEqual(run.stdout(), f"Tolvaris rescue {version}\n\n{ADDRESS_LINE}\n"
                                       f"http://{host}{prefix}\n")
        self.assertEqual(run.status(), '{"log":"Tolvaris rescue %s\\n\\n","state":"idle",'
                                       '"step1":false}\n' % version)
        self.assertEqual(run.request("GET", "/")[0], 404)
        self.assertEqual(run.request("GET", "/0123456789abcdef0123456789abcdef/status")[0], 404)
        self.assertEqual(run.request("GET", "stop")[0], 405)
        status, body, reply = run.request("HEAD", "")
        self.assertEqual((status, body), (200, ""))
        self.assertGreater(int(reply.getheader("Content-Length")), 0)

    def test_signal_with_no_action_exits_0_silently(self):
        # Wine turns SIGINT into Ctrl+C; it has no console event for SIGTERM.
        # With network changes allowed too: with no action running there is
        # nothing to restore, so nothing is said about restoring.
        arg_sets = [("--no-browser", "--no-net-config")]
        if ARGS.emulator or os.geteuid() == 0:
            arg_sets.append(("--no-browser",))
        for args, sig in itertools.product(
                arg_sets, (signal.SIGINT,) if ARGS.emulator else (signal.SIGINT, signal.SIGTERM)):
            with self.subTest(args=args, sig=sig.name):
                run = self.start(args)
                run.status()
                before = run.stdout()
                run.proc.send_signal(sig)
                self.assertEqual(run.finish(), 0)
                self.assertEqual(run.stdout(), before)
                self.assertEqual(run.err, b"")

    def test_signal_during_action_awaits_its_undo_despite_a_second_signal(self):
        run = self.start(exe=ARGS.test_actions, env={"RESCUE_TEST_UNDO_MS": "1500"})
        self.assertEqual(run.request("POST", "report", "machine=7",
                                     {"Content-Type": "application/x-www-form-urlencoded"})[0], 202)
        wait_for(lambda: "test action running for machine 7" in run.status(), what="the action")
        run.proc.send_signal(signal.SIGINT)
        wait_for(lambda: "test action undoing" in run.status(), what="the undo under way")
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.finish(), 0)
        self.assertTrue(run.stdout().endswith("test action undone\nFinished.\n"), run.stdout())

    def test_lost_console_does_not_end_the_program(self):
        if ARGS.emulator:
            self.skipTest("SIGPIPE is a Linux matter")
        exe = os.path.join(self.folder, os.path.basename(ARGS.test_actions))
        shutil.copy(ARGS.test_actions, exe)
        reader, writer = os.pipe()
        proc = subprocess.Popen([exe, "--no-browser", "--no-net-config"], stdout=writer,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        os.close(writer)
        try:
            seen = b""
            while not re.search(rb"http://127\.0\.0\.1:\d+/[0-9a-f]{32}/\n", seen):
                chunk = os.read(reader, 4096)
                self.assertTrue(chunk, "no page address")
                seen += chunk
            os.close(reader)  # the reader of the console pipe goes away
            host, prefix = re.search(rb"http://(127\.0\.0\.1:\d+)(/[0-9a-f]{32}/)", seen).groups()

            def request(method, name, body=None):
                conn = http.client.HTTPConnection(host.decode(), timeout=30)
                conn.request(method, prefix.decode() + name, body,
                             {"Content-Type": "application/x-www-form-urlencoded"})
                reply = conn.getresponse()
                data = reply.read().decode()
                conn.close()
                return reply.status, data

            self.assertEqual(request("POST", "report", "machine=7")[0], 202)
            wait_for(lambda: "test action running" in request("GET", "status")[1],
                     what="the action")
            self.assertEqual(request("POST", "stop")[0], 204)
            self.assertTrue(request("GET", "status")[1].endswith(
                'test action undone\\nFinished.\\n","state":"ok","step1":true}\n'))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(30), 0)
            self.assertIn("test action undone\nFinished.\n", self.report())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_half_sent_requests_neither_end_nor_delay_the_page(self):
        """1,200 connections holding half a request each, more than the
        descriptor limit it is started with: the page's polls are still
        answered within a second, and the action still stops."""
        if ARGS.emulator or not shutil.which("prlimit"):
            self.skipTest("needs prlimit on Linux")
        run = self.start(exe=ARGS.test_actions, prefix=("prlimit", "--nofile=1024:1024", "--"))
        host, prefix = run.address()
        self.assertEqual(run.request("POST", "report", "machine=7",
                                     {"Content-Type": "application/x-www-form-urlencoded"})[0], 202)
        address = (host.split(":")[0], int(host.split(":")[1]))
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        held = []
        try:
            for _ in range(1200):
                s = socket.create_connection(address, timeout=5)
                s.sendall(f"GET {prefix}status HTTP/1.1\r\nHost: x\r\n".encode())
                held.append(s)
            # The server takes them in turn, dropping the longest-waiting
            # past its cap of 64: once the 65th from the end is dropped, it
            # has taken them all, and they are held open as a slow client
            # would hold them.
            held[-65].settimeout(30)
            self.assertEqual(held[-65].recv(1), b"", "the server kept every connection")
            for _ in range(5):
                started = time.monotonic()
                self.assertIn('"state":"running"', run.status())
                self.assertLess(time.monotonic() - started, 1.0, "a poll took a second or more")
            self.assertIsNone(run.proc.poll())
        finally:
            for s in held:
                s.close()
        self.assertEqual(run.request("POST", "stop")[0], 204)
        self.assertIn('test action undone\\nFinished.\\n","state":"ok"', run.status())

    def test_endless_bodies_hold_little_memory(self):
        """50 clients sending bodies without end: each is refused once it
        is past the small limit, so the program's peak memory stays low."""
        if ARGS.emulator:
            self.skipTest("reads /proc on Linux")
        run = self.start()
        host, prefix = run.address()
        address = (host.split(":")[0], int(host.split(":")[1]))
        chunk = b"x" * 65536
        answers = []

        def send_forever():
            with socket.create_connection(address, timeout=10) as s:
                s.sendall(f"POST {prefix}report HTTP/1.1\r\nHost: {host}\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n".encode())
                try:
                    for _ in range(160):  # 10 MB
                        s.sendall(b"10000\r\n" + chunk + b"\r\n")
                except OSError:
                    pass  # cut off by the server, as it should
                try:
                    answers.append(s.recv(64).split(b" ")[1])
                except (OSError, IndexError):
                    answers.append(b"")

        clients = [threading.Thread(target=send_forever) for _ in range(50)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(60)
        self.assertIn(b"413", answers)
        if not ARGS.sanitized:  # shadow memory and quarantine are not the program's
            with open(f"/proc/{run.proc.pid}/status") as f:
                peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
            self.assertLess(peak / 1024, 64, "peak memory in MB")
        self.assertIn('"state":"idle"', run.status())

    @staticmethod
    def _answers(run):
        try:
            return "test action running" in run.status()
        except OSError:
            return False

    def test_bad_flags_exit_2_before_anything(self):
        for args, complaint in ((["--max-hours", "x"], 'invalid value "x" for flag -max-hours'),
                                (["-bogus"], "flag provided but not defined: -bogus")):
            with self.subTest(args=args):
                run = self.start(args)
                self.assertEqual(run.finish(), 2)
                self.assertEqual(run.out, b"")
                self.assertIn(complaint, run.err.decode())
                self.assertIn("-max-hours float", run.err.decode())
                self.assertIsNone(self.report(), "no report header either")

    def test_help_exits_0(self):
        run = self.start(["-h"])
        self.assertEqual(run.finish(), 0)
        self.assertIn("print the page address instead of opening it", run.err.decode())
        self.assertIsNone(self.report())

    def test_skip_step1_unlocks_step2_from_the_first_status(self):
        run = self.start(["--no-browser", "--no-net-config", "--skip-step1"])
        self.assertIn('"step1":true', run.status())

    def test_two_runs_append_two_headed_runs(self):
        for _ in range(2):
            run = self.start()
            run.status()
            run.proc.send_signal(signal.SIGINT)
            self.assertEqual(run.finish(), 0)
        banner = run.stdout().split("\n")[0]
        header = r"\n=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ===\n"
        self.assertRegex(self.report(), "^" + (header + re.escape(banner + "\n\n")) * 2 + "$")

    def test_next_start_undoes_what_a_killed_run_left_and_says_so(self):
        # The file a run keeps while a change is in place: beside the program
        # on Linux, in ProgramData on Windows. The interface is made up, so
        # the undo itself may fail.
        folder = self.folder
        if ARGS.emulator:
            prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
            folder = os.path.join(prefix, "drive_c", "ProgramData", "Tolvaris rescue")
            os.makedirs(folder, exist_ok=True)
        record = os.path.join(folder, "tolvaris-rescue-changes.txt")
        self.addCleanup(lambda: os.path.exists(record) and os.remove(record))
        with open(record, "w") as f:
            f.write("static-address\tRescue Test 9\t10.145.1.19\n")
        run = self.start()
        run.address()
        self.assertIn("\n\nAn earlier run ended without undoing its network changes. Undoing "
                      "them now.\nRestoring the network settings of Rescue Test 9...\n",
                      run.stdout())

    def test_slow_header_sender_is_cut_after_5s_while_polls_are_answered(self):
        run = self.start()
        host, prefix = run.address()
        ip, port = host.split(":")
        slow = socket.create_connection((ip, int(port)))
        slow.sendall(f"GET {prefix}status HTTP/1.1\r\n".encode())
        started = time.monotonic()
        slow.settimeout(0.5)
        cut = None
        while cut is None and time.monotonic() - started < 15:
            self.assertIn('"state":"idle"', run.status())
            try:
                slow.sendall(b"X-Trickle: 1\r\n")
                if slow.recv(1) == b"":
                    cut = time.monotonic() - started
            except socket.timeout:
                pass
            except OSError:
                cut = time.monotonic() - started
        slow.close()
        self.assertIsNotNone(cut, "the trickling client was never cut off")
        self.assertGreaterEqual(cut, 4.5)
        self.assertLess(cut, 8)

    def test_blocked_console_holds_up_neither_status_nor_stop(self):
        # A console that takes no text (QuickEdit selection on Windows): here a
        # full pipe. The test holds the write end too, to keep it full.
        read_fd, write_fd = os.pipe()
        capacity = 65536
        os.write(write_fd, b"." * capacity)  # the pipe is full from the start
        folder = self.folder
        exe = os.path.join(folder, os.path.basename(ARGS.test_actions))
        shutil.copy(ARGS.test_actions, exe)
        proc = subprocess.Popen(ARGS.emulator + [exe, "--no-browser", "--no-net-config"],
                                stdin=subprocess.DEVNULL, stdout=write_fd,
                                stderr=subprocess.DEVNULL)
        os.set_blocking(read_fd, False)
        try:
            # Let the banner and the address through, then fill the pipe again.
            seen = b""

            def address():
                nonlocal seen
                try:
                    seen += os.read(read_fd, capacity)
                except BlockingIOError:
                    pass
                return re.search(rb"http://(127\.0\.0\.1:\d+)(/[0-9a-f]{32}/)\n", seen)
            found = wait_for(address, what="the page address")
            host, prefix = found.group(1).decode(), found.group(2).decode()
            while True:
                try:
                    os.read(read_fd, capacity)
                except BlockingIOError:
                    break
            os.write(write_fd, b"." * capacity)

            def call(method, path, body=None):
                conn = http.client.HTTPConnection(host, timeout=10)
                headers = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
                conn.request(method, prefix + path, body, headers)
                reply = conn.getresponse()
                data = reply.read().decode()
                conn.close()
                return reply.status, data

            self.assertEqual(call("POST", "report", "machine=7")[0], 202)
            wait_for(lambda: "test action running for machine 7" in call("GET", "status")[1],
                     what="the action's line in the log, with the console blocked")
            self.assertEqual(call("POST", "stop")[0], 204)
            self.assertIn("Finished.", call("GET", "status")[1])
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(30), 0, "ends although the console never took the text")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(read_fd)
            os.close(write_fd)

    def test_signal_says_the_network_is_being_restored(self):
        if not ARGS.emulator and os.geteuid() != 0:
            self.skipTest("changing the network needs root")
        run = self.start(["--no-browser"], exe=ARGS.test_actions)
        self.assertEqual(run.request("POST", "report", "machine=7",
                                     {"Content-Type": "application/x-www-form-urlencoded"})[0], 202)
        wait_for(lambda: "test action running for machine 7" in run.status(), what="the action")
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.finish(), 0)
        self.assertTrue(run.stdout().endswith("Stopping: restoring the network settings...\n"
                                              "test action undoing\ntest action undone\n"
                                              "Finished.\n"), run.stdout())

    def test_closing_the_console_during_an_action_undoes_it_at_once(self):
        """Windows ends a console process once its close handlers return, or
        5 s after the event: the undo (1 s here) must be done by then. On
        Linux a closed terminal sends SIGHUP."""
        if not ARGS.emulator and os.geteuid() != 0:
            self.skipTest("changing the network needs root")
        run = self.start(["--no-browser"], exe=ARGS.test_actions,
                         env={"RESCUE_TEST_UNDO_MS": "1000"})
        self.assertEqual(run.request("POST", "report", "machine=7",
                                     {"Content-Type": "application/x-www-form-urlencoded"})[0], 202)
        wait_for(lambda: "test action running for machine 7" in run.status(), what="the action")
        def undone():
            wait_for(lambda: "test action undone" in run.stdout(), what="the undo")
            return time.monotonic()
        ended = ("Stopping: restoring the network settings...\ntest action undoing\n"
                 "test action undone\nFinished.\n")
        if ARGS.emulator:
            # The helper ends the program as Windows would; its word "sent"
            # starts the clock.
            close = subprocess.Popen(ARGS.emulator + [ARGS.console_event, "2",
                                                      os.path.basename(self.folder)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                said = close.stdout.readline().rstrip()
                sent = time.monotonic()
                if said != b"sent":
                    self.fail(close.communicate(timeout=30)[1])
                done = undone()
                out, err = close.communicate(timeout=30)
            finally:
                close.kill()
            self.assertEqual((out.rstrip(), close.returncode), (b"handlers returned", 0), err)
            run.finish()
        else:
            run.proc.send_signal(signal.SIGHUP)
            sent = time.monotonic()
            done = undone()
            self.assertEqual(run.finish(), 0)
            self.assertTrue(run.stdout().endswith(ended), run.stdout())
        self.assertLess(done - sent, 2)
        # What the console had not shown yet when the process was ended.
        self.assertIn(ended, self.report())

    def test_closing_the_console_during_step_2_switches_sharing_off_first(self):
        """Step 2's sharing switched on and off by the program's own code, with
        a sharing script that takes 3 s to switch it off and a teardown of 8 s
        beside it: by the time Windows would end the process, sharing is off
        and the record cleared. (3 s, not more: the hold is 4.5 s, and Wine
        takes some tenths to start each stand-in.)"""
        if not ARGS.emulator:
            self.skipTest("the console's close event is a Windows matter")
        standins = os.path.join(self.folder, "standins")
        shell = os.path.join(standins, "sys", "WindowsPowerShell", "v1.0")
        os.makedirs(shell)
        for name in ("sys/netsh.exe", "sys/ARP.EXE", "sys/WindowsPowerShell/v1.0/powershell.exe"):
            shutil.copy(ARGS.command_standin, os.path.join(standins, name))
        with open(os.path.join(standins, "powershell.answers"), "w") as f:
            f.write("0\nafter 3000 0\n")
        record = os.path.join(self.folder, "changes.txt")

        def windows(path):
            return "Z:" + path.replace("/", "\\")
        run = self.start(["--no-browser", "--skip-step1"], exe=ARGS.test_actions,
                         env={"RESCUE_TEST_TEARDOWN_MS": "8000",
                              "RESCUE_STANDIN_DIR": windows(standins),
                              "RESCUE_TEST_RECORD": windows(record)})
        self.assertEqual(run.request("POST", "share", "machine=7",
                                     {"Content-Type": "application/x-www-form-urlencoded"})[0], 202)
        wait_for(lambda: "test action running for machine 7" in run.status(), what="sharing on")
        self.assertTrue(os.path.exists(record), "the change is noted")
        close = subprocess.run(ARGS.emulator + [ARGS.console_event, "2",
                                                os.path.basename(self.folder)],
                               capture_output=True, timeout=60)
        self.assertEqual((close.stdout.split(b"\n")[-2].rstrip(), close.returncode),
                         (b"handlers returned", 0), close.stderr)
        run.finish()
        with open(os.path.join(standins, "calls.txt")) as f:
            ran = [line.split("\t")[0] for line in f.read().splitlines()]
        self.assertEqual(ran, ["powershell", "powershell"], "switched on, then off")
        self.assertFalse(os.path.exists(record), "the record is cleared before the end")
        self.assertIn("Sharing stopped.\n", self.report())

    def test_hang_up_under_nohup_changes_nothing(self):
        if ARGS.emulator:
            self.skipTest("SIGHUP is a Linux matter")
        run = self.start(prefix=("nohup",))
        run.status()
        # SIGHUP stays ignored, as nohup left it: the kernel discards it.
        with open(f"/proc/{run.proc.pid}/status") as status:
            ignored = next(line for line in status if line.startswith("SigIgn:"))
        self.assertTrue(int(ignored.split()[1], 16) & 1, ignored)  # bit 0: SIGHUP
        run.proc.send_signal(signal.SIGHUP)
        self.assertIn('"state":"idle"', run.status())
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), 0)

    def test_second_instance_names_the_first_ones_page_and_exits_1(self):
        first = self.start()
        host, prefix = first.address()
        second = self.start()
        self.assertEqual(second.finish(), 1)
        self.assertEqual(second.stdout(),
                         "Tolvaris rescue is already running on this laptop: please use its "
                         f"window, or open its page at http://{host}{prefix}\n"
                         "\nPress Enter to close this window.")
        self.assertIn('"state":"idle"', first.status())
        first.proc.send_signal(signal.SIGINT)
        self.assertEqual(first.finish(), 0)


# Takes the instance claim's name before the program starts, answers every
# connection with control bytes around a forged address, then runs the
# program (the rest of its arguments) and exits with its status.
SQUATTER = r"""
import socket, subprocess, sys, threading
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0tolvaris-rescue-instance")
s.listen()
def answer():
    while True:
        c, _ = s.accept()
        c.sendall(b"http://127.0.0.1:1/\x1b[2J\rCall +1 555 0100\x07\n")
        c.close()
threading.Thread(target=answer, daemon=True).start()
sys.exit(subprocess.run(sys.argv[1:]).returncode)
"""


@unittest.skipIf(os.name != "posix" or os.geteuid() != 0, "needs root")
class LinuxClaimTest(ProgramCase):
    """Whatever answers on the instance claim: Linux build only."""

    @unittest.skipIf(shutil.which("unshare") is None, "needs unshare")
    def test_what_answers_on_the_claim_reaches_the_console_escaped(self):
        # A namespace of its own: the claim's name is per network namespace.
        run = self.start(prefix=["unshare", "-n", sys.executable, "-c", SQUATTER])
        self.assertEqual(run.finish(), 1)
        self.assertEqual(run.stdout(),
                         "Tolvaris rescue is already running on this laptop: please use its "
                         "window, or open its page at "
                         "http://127.0.0.1:1/\\x1b[2J\\x0dCall +1 555 0100\\x07\\x0a\n"
                         "\nPress Enter to close this window.")


@unittest.skipIf(os.name != "posix" or os.geteuid() != 0, "needs root")
class LinuxRightsTest(ProgramCase):
    """Rights and read-only folders: Linux build only."""

    def test_without_rights_the_program_explains_and_waits_for_enter(self):
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        run = self.start([], prefix=nobody, stdin=subprocess.PIPE)
        wait_for(lambda: "Press Enter" in run.stdout(), what="the Enter prompt")
        self.assertIsNone(run.proc.poll(), "waits for Enter")
        run.proc.stdin.write(b"\n")
        run.proc.stdin.close()
        self.assertEqual(run.finish(), 1)
        self.assertRegex(run.stdout(), r"\n\nAdministrator rights are needed to change the network "
                                       r"settings\.\nERROR: .+\n\nPress Enter to close this window\.$")

    def test_without_rights_no_net_config_serves_the_page(self):
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        run = self.start(prefix=nobody)
        self.assertIn('"state":"idle"', run.status())
        self.assertNotIn("Administrator", run.stdout())

    @unittest.skipIf(shutil.which("unshare") is None, "needs unshare")
    def test_read_only_folder_gives_no_file_and_no_message(self):
        ro = ["unshare", "-m", "sh", "-c",
              f'mount --bind {self.folder} {self.folder} && '
              f'mount -o remount,bind,ro {self.folder} && exec "$@"', "sh"]
        shutil.copy(ARGS.program, self.folder)
        run = self.start(prefix=ro)
        self.assertIn("Tolvaris rescue", run.status())
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(), 0)
        self.assertEqual(run.err, b"")
        self.assertIsNone(self.report())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--test-actions", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--console-event", help="the Windows build's console_event.exe")
    parser.add_argument("--command-standin",
                        help="the Windows build's recording stand-in for netsh, arp and PowerShell")
    parser.add_argument("--sanitized", action="store_true")
    ARGS, rest = parser.parse_known_args()
    ARGS.emulator = ARGS.emulator.split() if ARGS.emulator else []
    if ARGS.emulator:  # the Windows build: Linux-only cases do not apply
        del globals()["LinuxRightsTest"]
        del globals()["LinuxClaimTest"]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
