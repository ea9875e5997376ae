"""Ctrl-C typed at tavrinctl.exe under Wine while it waits for a silent instrument: the console
control handler closes the port (the trace shows the close) and the program exits 130 at once,
not at its 10 s time-out. Wine delivers Ctrl-C to a console program only from a terminal, so the
program runs on a pseudo-terminal of this test, which types the key.

Usage: ctrl_c_test.py WINE TAVRINCTL.EXE COMPORT TRACE_FILE TRACE_FILE_AS_WINDOWS_PATH
"""

import os
import pty
import select
import sys
import time

wine, program, port, trace, trace_windows = sys.argv[1:]
if os.path.exists(trace):
    os.remove(trace)
os.environ["TAVRIN_TRACE"] = trace_windows

pid, fd = pty.fork()
if pid == 0:
    try:
        os.execvp(wine, [wine, program, "--timeout", "10", port, "id"])
    finally:
        os._exit(127)


def drain():
    while select.select([fd], [], [], 0)[0]:
        try:
            os.read(fd, 4096)
        except OSError:
            return


def trace_text():
    try:
        with open(trace, encoding="latin-1") as f:
            return f.read()
    except OSError:
        return ""


status = None
try:
    deadline = time.monotonic() + 120  # a cold Wine start is slow
    while f"{port} open result=0" not in trace_text():
        if time.monotonic() > deadline:
            sys.exit(f"ctrl_c_test: {program} never opened {port}: {trace_text()!r}")
        drain()
        time.sleep(0.05)
    time.sleep(0.5)  # well into the wait for the reply
    start = time.monotonic()
    os.write(fd, b"\x03")
    while status is None and time.monotonic() - start < 30:
        drain()
        done, raw = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(raw)
        time.sleep(0.02)
    elapsed = time.monotonic() - start
finally:
    if status is None:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    os.close(fd)

print(f"ctrl_c_test: exit {status} {elapsed:.2f} s after Ctrl-C; trace:\n{trace_text()}")
if status != 130:
    sys.exit(f"ctrl_c_test: exit status {status}, wanted 130")
if elapsed > 3:
    sys.exit(f"ctrl_c_test: {elapsed:.2f} s after Ctrl-C: the wait was not cut short")
if f"{port} close index=0 result=0" not in trace_text():
    sys.exit("ctrl_c_test: the port was not closed")
print("ctrl_c_test: passed")
