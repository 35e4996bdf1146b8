#!/usr/bin/env python3
"""Start-to-page-served: how long from starting the program until its page
answers, over several runs. Runs the Linux build, or the Windows build under
Wine (--emulator wine). Prints the figures; asserts nothing.

    bench/start_to_page.py build/windows/src/tolvaris-rescue.exe --emulator wine --runs 8
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from rescue_process import Process  # noqa: E402


def one_run(exe, emulator):
    folder = tempfile.mkdtemp(prefix="start_to_page_")
    try:
        path = shutil.copy(exe, folder)
        started = time.monotonic()
        run = Process(emulator + [path, "--no-browser", "--no-net-config"])
        while True:
            found = re.search(r"http://(127\.0\.0\.1:\d+)(/[0-9a-f]{32}/)\n", run.stdout())
            if found:
                break
            if run.proc.poll() is not None or time.monotonic() - started > 60:
                raise SystemExit("the program ended or never printed its address")
            time.sleep(0.005)
        conn = http.client.HTTPConnection(found.group(1), timeout=30)
        conn.request("GET", found.group(2))
        reply = conn.getresponse()
        reply.read()
        served = time.monotonic() - started
        conn.close()
        run.proc.send_signal(signal.SIGINT)
        run.finish()
        return served, reply.status
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--runs", type=int, default=8)
    args = parser.parse_args()
    emulator = args.emulator.split()
    times = []
    for _ in range(args.runs):
        served, status = one_run(args.program, emulator)
        if status != 200:
            raise SystemExit(f"page answered {status}")
        times.append(served)
    print(f"{os.path.basename(args.program)}: start to page served over {len(times)} runs: "
          f"min {min(times):.2f} s, median {statistics.median(times):.2f} s, "
          f"max {max(times):.2f} s")


if __name__ == "__main__":
    main()
