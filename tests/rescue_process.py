"""Running the program as a child process in tests: its output collected as
it comes, and waits that poll for a condition until a deadline."""

import subprocess
import threading
import time


def wait_for(check, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Process:
    """A child whose standard output and error are read on threads of their
    own, so that it never blocks on a full pipe."""

    def __init__(self, command, env=None, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.out = b""
        self.err = b""
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "out")),
                        threading.Thread(target=self._read, args=(self.proc.stderr, "err"))]
        for r in self.readers:
            r.start()

    def _read(self, stream, name):
        for chunk in iter(lambda: stream.read1(4096), b""):
            with self.lock:
                setattr(self, name, getattr(self, name) + chunk)

    def stdout(self):
        with self.lock:
            return self.out.decode()

    def finish(self, timeout=30):
        code = self.proc.wait(timeout)
        for r in self.readers:
            r.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def kill(self):
        """Ends a run that a failed test left behind, letting it undo its
        changes first."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
            self.finish()
