"""The README's recipes for generic serial clients (PyVISA, miniterm, picocom), run as they
stand against tavrin-sim: the blocks marked <!-- checked: NAME --> with the pty path the README
shows replaced by the instrument's. The terminal programs run on a pseudo-terminal of this
test, which types commands and reads the screen."""

import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import sys
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM = os.environ.get("TAVRIN_SIM", str(ROOT / "build/linux/tools/sim/tavrin-sim"))
SHOWN = "/dev/pts/3"
# Debian's interpreter: python3-serial and python3-pyvisa-py install for it.
PYTHON = "/usr/bin/python3"


def block(name):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    found = re.search(rf"<!-- checked: {name} -->\n```\w+\n(.*?)\n```", text, re.S)
    if found is None:
        raise AssertionError(f"README.md has no block marked {name}")
    return found.group(1)


class GenericClients(unittest.TestCase):
    def setUp(self):
        self.sim = subprocess.Popen([SIM], stdout=subprocess.PIPE, text=True)
        self.port = self.sim.stdout.readline().split()[0]
        self.addCleanup(self.stop_sim)

    def stop_sim(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait(timeout=10)
        self.sim.stdout.close()

    def test_pyvisa(self):
        code = block("pyvisa").replace(SHOWN, self.port)
        r = subprocess.run([PYTHON, "-c", code], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Tavrin Virtual Chopper 1.0\n\n250\nINVALID VALUE\n")

    def drive(self, command, quit_keys):
        """Runs the command on a terminal, types two commands, quits; returns the screen."""
        argv = command.replace(SHOWN, self.port).split()
        if argv[0] == "python3":
            argv[0] = PYTHON
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        screen = b""

        def read_for(seconds, until=None):
            nonlocal screen
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline and not (until and until in screen):
                if select.select([fd], [], [], 0.05)[0]:
                    try:
                        screen += os.read(fd, 4096)
                    except OSError:  # the program has gone
                        return

        try:
            read_for(10, until=b"\n")  # its banner: ready
            time.sleep(0.3)
            for keys, answer in ((b"freq?\r", b"100\r\n> "), (b"id?\r", b"Chopper 1.0\r\n> ")):
                os.write(fd, keys)
                read_for(10, until=answer)
            os.write(fd, quit_keys)
            read_for(10)
            _, status = os.waitpid(pid, 0)
        finally:
            try:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            os.close(fd)
        return screen.decode("latin-1"), status

    def test_terminal_programs(self):
        for name, quit_keys in (("miniterm", b"\x1d"), ("picocom", b"\x01\x18")):
            with self.subTest(name=name):
                screen, status = self.drive(block(name), quit_keys)
                # Each command, then its answer on lines of their own, then the prompt.
                self.assertIn("freq?\r\n100\r\n> id?\r\nTavrin Virtual Chopper 1.0\r\n> ", screen)
                self.assertEqual(status, 0, screen)


if __name__ == "__main__":
    unittest.main(verbosity=2)
