#!/usr/bin/env python3
"""Memory of the laptop when every window is full: the rogue relay's "fill"
mode opens N channels to the live log's port and sends on each as fast as
the windows the laptop grants allow, never reading what comes back, so the
target stops reading and every channel holds what it may (its queue towards
the target and libssh's window). Prints the peak RSS (VmHWM) of
page_test_server for each channel count; asserts nothing. Needs
python3-paramiko; loopback only.

    bench/relay_fill.py build/linux/tests/page_test_server [--channels 16,64] [--seconds 20]
"""
import argparse
import contextlib
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import rogue_relay_test as rogue  # noqa: E402


def measure(channels, seconds):
    case = rogue.Case(["--mode", "fill", "--channels", str(channels)], "held")
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as stack:
        s = rogue.Session(case, tmp, stack)
        s.start_step1()
        began, offset = time.monotonic(), 0
        while offset is not None and time.monotonic() - began < seconds:
            offset = s.poll(offset)
            s.note_retry()
            time.sleep(rogue.POLL_EVERY)
        s.stop()
        sent = [text for _, text in s.relay.lines if text.startswith("sent")]
        return s.run, (sent[-1] if sent else "sent nothing")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server", help="page_test_server of a release build")
    parser.add_argument("--channels", default="16,64")
    parser.add_argument("--seconds", type=float, default=20)
    args = parser.parse_args()
    rogue.SERVER = args.server
    for n in map(int, args.channels.split(",")):
        run, sent = measure(n, args.seconds)
        print(f"{n:3} channels: peak RSS {run.rss_mb:.1f} MB, slowest poll "
              f"{max(run.polls, default=0):.3f} s, Stop {run.stop_s:.3f} s, phases {run.phases}; "
              f"relay: {sent}", flush=True)


if __name__ == "__main__":
    main()
