#!/usr/bin/env python3
"""tolvaris-support as a process: every command's help, exit statuses, and
20 issue runs started at once on one keys file.

  support_tool_test.py PROGRAM
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
CODE = re.compile(r"^[2-9A-HJ-NP-Z]{4}(-[2-9A-HJ-NP-Z]{4}){4}$")
COMMANDS = ("issue", "list", "revoke", "end", "history", "reach", "status", "log",
            "relay-config", "relay-setup", "plan", "session")


def run(*args):
    return subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=60)


class SupportToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.keys = os.path.join(self.dir.name, "authorized_keys")
        self.audit = os.path.join(self.dir.name, "audit.log")
        self.foreign = b"# ops\r\nssh-ed25519 AAAAC3Nz alice\r\nlast line, no newline"
        with open(self.keys, "wb") as f:
            f.write(self.foreign)

    def tearDown(self):
        self.dir.cleanup()

    def content(self):
        with open(self.keys, "rb") as f:
            return f.read()

    def test_every_command_has_help(self):
        for command in COMMANDS:
            with self.subTest(command=command):
                done = run(command, "--help", "--keys", self.keys)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("usage: tolvaris-support", done.stdout)
        self.assertEqual(run("--help").returncode, 0)
        self.assertEqual(run().returncode, 2)

    def test_bad_input_exits_2_and_changes_nothing(self):
        missing = os.path.join(self.dir.name, "missing")
        for args in (["issue", "51"], ["issue", "7", "--hours", "100"], ["revoke", "x"],
                     ["reach", "0"], ["log", "abc"], ["plan", "99"], ["list", "extra"],
                     ["end"], ["end", "07"], ["end", "7", "8"], ["history", "7", "8"],
                     ["history", "x"], ["revoke", "7", "--later"], ["session", "extra"],
                     ["relay-setup", "--port", "0"], ["relay-setup", "--host", "a b"],
                     ["relay-setup", "extra"],
                     ["--keys", missing, "issue", "7"], ["--keys", missing, "list"],
                     ["relay-config", "--host-key", missing]):
            with self.subTest(args=args):
                keys = [] if "--keys" in args else ["--keys", self.keys]
                done = run(*keys, "--audit", self.audit, *args)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertTrue(done.stderr.startswith("tolvaris-support: "), done.stderr)
                self.assertEqual(self.content(), self.foreign)
        self.assertFalse(os.path.exists(missing))
        self.assertFalse(os.path.exists(self.audit), "bad input reached the audit log")

    def test_twenty_issues_at_once_keep_every_line(self):
        # Machines 31-50: the relay tests beside this one connect laptops for
        # lower numbers, and list would show those connected.
        machines = range(31, 51)
        runs = [subprocess.Popen([PROGRAM, "--keys", self.keys, "--audit", self.audit, "issue",
                                  str(n), "--note",
                                  f"run {n}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for n in machines]
        codes = []
        for p in runs:
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
            codes.append(out.splitlines()[0])
            self.assertEqual(len([l for l in out.splitlines() if CODE.match(l)]), 1)
        self.assertTrue(all(CODE.match(c) for c in codes), codes)
        self.assertEqual(len(set(codes)), 20)
        text = self.content()
        self.assertTrue(text.startswith(self.foreign))
        ours = text[len(self.foreign):].decode().strip("\n").split("\n")
        self.assertEqual(sorted(int(re.search(r" machine=(\d+) ", l).group(1)) for l in ours),
                         list(machines))
        listed = run("--keys", self.keys, "list").stdout
        for n in machines:
            self.assertRegex(listed, rf"\n{n} +\S+ \S+ +\S+ +no +SHA256:\S+ +run {n}\n")
        with open(self.audit) as f:
            audit = f.read()
        issued = re.findall(r"^\S+Z issue machine=(\d+) operator=\S+ key=SHA256:\S+ "
                            r"expires=\S+Z note=run (\d+)\n", audit, re.M)
        self.assertEqual(sorted(int(m) for m, n in issued), list(machines), audit)
        self.assertTrue(all(m == n for m, n in issued), "a line mixed from two runs")
        for code in codes:
            self.assertNotIn(code.replace("-", ""), text.decode() + listed + audit)

    def test_history_of_a_fresh_relay_is_empty(self):
        done = run("--audit", self.audit, "history")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))

    def test_plan_is_the_site_plan(self):
        done = run("plan", "25")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout,
                         "MACHINE=25\nROUTER=10.145.1.250\nCONTROLLER=10.145.1.251\n"
                         "LAPTOP_LAN=10.145.1.249\nRELAY_USER=rescue\nRELAY_BIND=127.0.0.1\n"
                         "PORT_ROUTER_SSH=20250\n"
                         "PORT_ROUTER_WEB=20251\nPORT_MACHINE_SSH=20252\nPORT_REPORT=20253\n")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
