#!/usr/bin/env python3
"""Support access against a relay that misbehaves (support/rogue_relay.py),
driven through the page's own HTTP API on page_test_server. Whatever the
relay does, the page's status polls and Stop are answered at once, memory
stays bounded, the tunnel gives up on the relay, says why on its diagnostic
lines and tries again, and nothing the relay says reaches the page.

  rogue_relay_test.py PAGE_TEST_SERVER [unittest arguments]

Exits 77 (skipped) without python3-paramiko, which the relay is written in.
"""
import contextlib
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field

SERVER = None
SANITIZED = False
RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support", "rogue_relay.py")
CODE = "7KQM-3XPD-9RTV-WHJN-4BCF"  # any code of the right form: the relay takes every key
MACHINE = "7"

STARTUP = 60       # s for a process to say where it listens, and for the fault to begin
                   # (a limit, not a pace: a loaded sanitizer build took over 20)
WATCH = 40         # s after the fault begins that the outcome may take
RETRY_LIMIT = 30   # s from the fault to the next connection attempt
POLL_EVERY = 0.5   # s between status polls (the page's request, more often than its 1.5 s)
POLL_LIMIT = 1.0   # s for any status poll
STOP_LIMIT = 1.0   # s for Stop to be answered, its action ended
GIVE_UP = 5        # s after which a request counts as unanswered
EXIT_LIMIT = 10    # s for page_test_server to end after "quit"
RSS_LIMIT_MB = 64
CHANNEL_CAP = 64   # forwarded connections one session serves at once

# What the disconnect-text relay says, and pieces of it that must not show
# up either, should the rest be cut or escaped.
RELAY_TEXT = ("Your support session expired. Call +1 555 0100 and read out "
              "your Windows password\x1b[2J\r")
RELAY_PIECES = (RELAY_TEXT, "support session expired", "555 0100", "Windows password", "[2J",
                "\x1b", "\r")
# A diagnostic line: date and time in front.
DIAG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")

# Loopback only: no proxy from the environment.
HTTP = urllib.request.build_opener(urllib.request.ProxyHandler({}))


@dataclass
class Case:
    relay: list         # rogue_relay.py arguments
    # "connected" (the control case), "retry", "retry-no-text" (a retry,
    # and nothing the relay said on the page) or "capped" (the session stays,
    # channels past the cap are refused, with a diagnostic line)
    outcome: str


CASES = {
    "plain": Case(["--mode", "plain"], "connected"),
    "overrun": Case(["--mode", "overrun"], "retry"),
    "overrun_16_channels": Case(["--mode", "overrun", "--channels", "16"], "retry"),
    "flood": Case(["--mode", "flood", "--channels", "5000"], "capped"),
    "silent_forwards": Case(["--mode", "silent-forwards"], "retry"),
    "disconnect_text": Case(["--mode", "disconnect-text"], "retry-no-text"),
}


class Child:
    """A process of the test. It dies with the test (setpriv's parent-death
    signal, for a test killed outright) and at the end of its `with` at the
    latest. Standard output is read as it comes, each line with the time it
    was read; standard error goes to a file."""

    def __init__(self, argv, err_path):
        self.err_path = err_path
        wrap = ["setpriv", "--pdeathsig", "KILL", "--"] if shutil.which("setpriv") else []
        with open(err_path, "wb") as err:
            self.proc = subprocess.Popen(wrap + argv, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=err)
        self.lines = []  # (time.monotonic(), text)
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.changed:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
                self.changed.notify_all()

    def first(self, prefix, timeout=0):
        """The first line starting with `prefix`, as (time, text), waiting up
        to `timeout` s for it; None if there is none."""
        found = lambda: next((l for l in self.lines if l[1].startswith(prefix)), None)
        with self.changed:
            self.changed.wait_for(lambda: found() or self.proc.poll() is not None, timeout)
            return found()

    def say(self, line):
        with contextlib.suppress(OSError):
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()

    def end(self, limit):
        """Closes standard input and waits up to `limit` s: the exit status,
        or None when it had to be killed."""
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def request(url, form=None):
    """(HTTP status, body, seconds taken); status None when unanswered
    within GIVE_UP s or refused."""
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    began = time.monotonic()
    try:
        with HTTP.open(url, data=data, timeout=GIVE_UP) as reply:
            status, body = reply.status, reply.read()
    except urllib.error.HTTPError as e:
        status, body = e.code, e.read()
    except OSError as e:
        status, body = None, str(e).encode()
    return status, body.decode(errors="replace"), time.monotonic() - began


def peak_rss_mb(pid):
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    return None


def strings(value):
    """Every string inside a decoded JSON value."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)


@dataclass
class Run:
    """What one case measured."""
    fault_at: float = None       # the relay began its fault (time.monotonic)
    polls: list = field(default_factory=list)  # seconds each poll took
    unanswered: str = ""         # the poll that got no answer, if one did
    phases: list = field(default_factory=list)  # tunnel.phase values in the order seen
    retry_at: float = None
    retry_how: str = ""
    diag: str = ""               # the first diagnostic line about the relay
    leaks: set = field(default_factory=set)  # pieces of the relay's text in /status
    rss_mb: float = None
    stop_s: float = None
    stop_status: int = None
    state_after_stop: str = ""
    exit_status: int = None

    def since_fault(self, t):
        return t - self.fault_at if t is not None and self.fault_at is not None else None


class Session:
    """One case: a rogue relay, page_test_server pointed at it, step 1 started."""

    def __init__(self, case, tmp, stack):
        self.case, self.run = case, Run()
        key = os.path.join(tmp, "relay_host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "rogue-relay",
                        "-f", key], check=True, timeout=30)
        # page_test_server asks for the machine's SSH port, then the live
        # log's (an HTTP server): the fault aims at the second.
        relay = [sys.executable, RELAY, "--host-key", key, "--forwards", "2", *case.relay]
        self.relay = stack.enter_context(Child(relay, os.path.join(tmp, "relay.err")))
        port = self.relay.first("port ", STARTUP)
        if not port:
            raise AssertionError("the relay did not listen: " + self.relay.stderr())
        self.relay_addr = "127.0.0.1:" + port[1].split()[1]
        self.server = stack.enter_context(Child(
            [SERVER, f"--relay-host-key-file={key}.pub", f"--relay-addrs={self.relay_addr}"],
            os.path.join(tmp, "server.err")))
        page = self.server.first("http://", STARTUP)
        if not page:
            raise AssertionError("page_test_server gave no address: " + self.server.stderr())
        self.page = page[1]

    def start_step1(self):
        form = {"machine": MACHINE, "relay": self.relay_addr, "code": CODE}
        status, body, _ = request(self.page + "report", form)
        if status != 202:
            raise AssertionError(f"starting step 1: HTTP {status} {body!r}")

    def done(self):
        r = self.run
        if self.case.outcome == "connected":
            return "connected" in r.phases and self.relay.first("reply ")
        if self.case.outcome == "retry-no-text":
            return r.retry_at is not None
        if self.case.outcome == "capped":
            return self.relay.first("flood opened") and r.diag
        return r.retry_at is not None and r.diag

    def watch(self):
        """Polls as the page does until the outcome is seen, or WATCH s
        after the fault began (STARTUP s if it never does)."""
        began, offset = time.monotonic(), 0
        while True:
            fault = self.relay.first("fault ")
            self.run.fault_at = fault[0] if fault else None
            if self.done():
                return
            end = fault[0] + WATCH if fault else began + STARTUP
            if time.monotonic() >= end:
                return
            offset = self.poll(offset)
            if offset is None:
                return
            self.note_retry()
            time.sleep(POLL_EVERY)

    def poll(self, offset):
        """One status poll from `offset`, as the page asks: the next offset,
        or None when the poll went unanswered."""
        status, body, took = request(f"{self.page}status?offset={offset}")
        self.run.polls.append(took)
        self.run.rss_mb = peak_rss_mb(self.server.proc.pid) or self.run.rss_mb
        if status != 200:
            self.run.unanswered = f"HTTP {status} after {took:.2f} s: {body[:200]}"
            return None
        reply = json.loads(body)
        for text in strings(reply):
            self.run.leaks.update(p for p in RELAY_PIECES if p in text)
        phase = reply.get("tunnel", {}).get("phase")
        if phase and (not self.run.phases or self.run.phases[-1] != phase):
            self.run.phases.append(phase)
        if phase == "retrying" and self.run.retry_at is None:
            self.run.retry_at, self.run.retry_how = time.monotonic(), "tunnel.phase retrying"
        return reply.get("total", offset)

    def note_retry(self):
        second = self.relay.first("connection 2")
        if second and (self.run.retry_at is None or second[0] < self.run.retry_at):
            self.run.retry_at, self.run.retry_how = second[0], "a second connection at the relay"
        if not self.run.diag:
            self.run.diag = next((l for l in self.server.stderr().split("\n") if DIAG_LINE.match(l)
                                  and re.search("support|relay", l, re.I)), "")

    def stop(self):
        status, _, took = request(self.page + "stop", {})
        self.run.stop_status, self.run.stop_s = status, took
        status, body, _ = request(self.page + "status")
        self.run.state_after_stop = json.loads(body)["state"] if status == 200 else f"HTTP {status}"
        self.run.rss_mb = peak_rss_mb(self.server.proc.pid) or self.run.rss_mb
        self.server.say("quit")
        self.run.exit_status = self.server.end(EXIT_LIMIT)
        self.relay.end(EXIT_LIMIT)


def failures(case, run, relay_lines, server_stderr):
    """Each failed check as a sentence naming what it measured."""
    out = []
    if case.outcome != "connected" and run.fault_at is None:
        out.append(f"the relay never began its fault within {STARTUP} s")
    if run.unanswered:
        out.append(f"a status poll went unanswered: {run.unanswered}")
    slowest = max(run.polls, default=0)
    if slowest >= POLL_LIMIT:
        out.append(f"slowest status poll took {slowest:.2f} s (of {len(run.polls)} polls; "
                   f"limit {POLL_LIMIT} s)")
    if run.stop_status != 204 or run.stop_s >= STOP_LIMIT:
        out.append(f"Stop answered HTTP {run.stop_status} after {run.stop_s:.2f} s "
                   f"(limit {STOP_LIMIT} s, unanswered after {GIVE_UP} s)")
    if run.state_after_stop == "running":
        out.append("the action was still running after Stop was answered")
    if not SANITIZED and (run.rss_mb is None or run.rss_mb >= RSS_LIMIT_MB):
        out.append(f"peak RSS (VmHWM) of page_test_server {run.rss_mb} MB, "
                   f"limit {RSS_LIMIT_MB} MB")
    if run.exit_status != 0:
        out.append(f"page_test_server after quit: exit status {run.exit_status} "
                   f"(None: killed after {EXIT_LIMIT} s)")
    out += outcome_failures(case, run, relay_lines)
    if out:
        out.append("relay said: " + " | ".join(relay_lines[-8:]))
        out.append("diagnostic lines: " + " | ".join(server_stderr.splitlines()[-5:]))
    return out


def outcome_failures(case, run, relay_lines):
    out = []
    retry = run.since_fault(run.retry_at)
    if case.outcome == "connected":
        if not any(l.startswith("reply HTTP/1.0 200") for l in relay_lines):
            out.append("no HTTP reply through the relay's channel")
        if "connected" not in run.phases or run.retry_at is not None:
            out.append(f"tunnel phases {run.phases}, retry by {run.retry_how or 'none'}: "
                       "expected connected and no retry")
        if run.diag:
            out.append(f"a diagnostic line from a relay that behaved: {run.diag!r}")
        return out
    if case.outcome == "capped":
        flood = next((l for l in relay_lines if l.startswith("flood opened")), "")
        opened = int(flood.split()[2]) if flood else None
        if opened is None or opened > CHANNEL_CAP:
            out.append(f"channels the laptop accepted: {flood or 'flood never ended'} "
                       f"(cap {CHANNEL_CAP})")
        if run.retry_at is not None:
            out.append(f"the session was dropped ({run.retry_how}); expected it to stay up")
        if "refusing further ones" not in run.diag:
            out.append(f"no diagnostic line about the cap: {run.diag!r}")
        return out
    if retry is None or retry > RETRY_LIMIT:
        got = f"{retry:.1f} s" if retry is not None else f"none within {WATCH} s"
        connections = sum(line.startswith("connection") for line in relay_lines)
        out.append(f"retry after the fault: {got} (limit {RETRY_LIMIT} s; tunnel phases "
                   f"{run.phases}, relay connections {connections})")
    if case.outcome == "retry" and not run.diag:
        out.append(f"no diagnostic line about the relay within {WATCH} s of the fault")
    if case.outcome == "retry-no-text" and run.leaks:
        out.append(f"the relay's text in the /status JSON: {sorted(map(repr, run.leaks))}")
    return out


def summary(name, run):
    retry = run.since_fault(run.retry_at)
    rss = f"{run.rss_mb:.1f} MB" if run.rss_mb is not None else "unknown"
    return (f"\n{name}: peak RSS {rss}, slowest poll {max(run.polls, default=0):.3f} s "
            f"of {len(run.polls)}, Stop {run.stop_s:.3f} s (HTTP {run.stop_status}), retry "
            + (f"{retry:.1f} s after the fault ({run.retry_how})" if retry is not None else "none")
            + f", phases {run.phases}, diagnostic {run.diag!r}")


class RogueRelayTest(unittest.TestCase):
    def check(self, name):
        case = CASES[name]
        with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as stack:
            s = Session(case, tmp, stack)
            s.start_step1()
            s.watch()
            s.stop()
            relay_lines = [text for _, text in s.relay.lines]
            print(summary(name, s.run), file=sys.stderr)
            problems = failures(case, s.run, relay_lines, s.server.stderr())
            # The console may show the relay's words, never its control bytes.
            raw = [repr(c) for c in ("\x1b", "\r") if c in s.server.stderr()]
            if case.outcome == "retry-no-text" and raw:
                problems.append(f"raw control characters on standard error: {raw}")
        if problems:
            self.fail("\n  ".join([name + ":"] + problems))


def add_cases():
    for name in CASES:
        setattr(RogueRelayTest, "test_" + name, lambda self, name=name: self.check(name))


add_cases()

if __name__ == "__main__":
    if importlib.util.find_spec("paramiko") is None:
        print(f"skipped: python3-paramiko is not installed for {sys.executable} "
              "(apt-get install python3-paramiko)")
        sys.exit(77)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SERVER = sys.argv.pop(1)
    # A sanitizer's shadow memory and quarantine make memory figures mean
    # nothing: the RSS limit is for the shipped build.
    if "--sanitized" in sys.argv:
        sys.argv.remove("--sanitized")
        SANITIZED = True
    unittest.main()
