"""Tests of the tavrin package against the virtual instrument (tavrin-sim).

TAVRIN_SIM names the simulator and TAVRIN_SOURCE_DIR the checkout (defaults: this file's
checkout, build/linux/tools/sim/tavrin-sim in it); the library is found as the package finds
it, so these tests also run against an installed wheel from a folder outside the checkout.
"""

import contextlib
import copy
import errno
import fcntl
import gc
import grp
import json
import logging
import os
import pathlib
import pickle
import re
import shutil
import signal
import subprocess
import sys
import select
import tempfile
import threading
import time
import tty
import unittest
import warnings

import tavrin

ROOT = pathlib.Path(os.environ.get("TAVRIN_SOURCE_DIR",
                                   pathlib.Path(__file__).resolve().parents[3]))
SIM = os.environ.get("TAVRIN_SIM", str(ROOT / "build/linux/tools/sim/tavrin-sim"))
PACKAGE_DIR = pathlib.Path(tavrin.__file__).resolve().parent
SIM_ID = "Tavrin Virtual Chopper 1.0"


def start_sim(*args):
    proc = subprocess.Popen([SIM, *args], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise RuntimeError("tavrin-sim printed no port")
    return proc, line.split()[-1]  # the link when there is one, else the pty


def stop_sim(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


def child_env(**changes):
    """The environment for a Python child that imports this same tavrin package."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PACKAGE_DIR.parent)
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_python(code, *args, cwd=None, env=None, **popen):
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd,
                          env=env or child_env(), capture_output=True, text=True, timeout=60,
                          **popen)


class Holder:
    """Another process that keeps a port open with tavrin until it is stopped."""

    CODE = ("import sys, tavrin\n"
            "c = tavrin.Chopper(sys.argv[1])\n"
            "print('open', flush=True)\n"
            "sys.stdin.read()\n")

    def __init__(self, port):
        self.proc = subprocess.Popen([sys.executable, "-c", self.CODE, port], env=child_env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "open":
            self.stop()
            raise RuntimeError(f"the holder could not open {port}")

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def sim_fixture(test, *args):
    sim, port = start_sim(*args)
    test.addCleanup(stop_sim, sim)
    return sim, port


class WithSim(unittest.TestCase):
    sim_args = ()
    timeout = 3

    @classmethod
    def setUpClass(cls):
        cls.sim, cls.port = start_sim(*cls.sim_args)

    @classmethod
    def tearDownClass(cls):
        stop_sim(cls.sim)

    def setUp(self):
        self.chopper = tavrin.Chopper(self.port, timeout=self.timeout)
        self.addCleanup(self.chopper.close)


class Settings(WithSim):
    def setUp(self):
        super().setUp()
        self.chopper.restore()

    def test_every_writable_setting_round_trips(self):
        values = {
            "frequency": 1234, "blade": 3, "harmonic_multiplier": 7, "harmonic_divider": 2,
            "phase": -90, "enable": 1, "reference": 1, "reference_output": 1, "intensity": 9,
            "verbose": 0, "cycle_adjust": 25,
        }
        for name, value in values.items():
            with self.subTest(name=name):
                setattr(self.chopper, name, value)
                self.assertEqual(getattr(self.chopper, name), value)
        # Read-only values the simulator derives from the ones above: 1234 * 7 / 2.
        self.assertEqual(self.chopper.reference_out_frequency, 4319)
        self.assertEqual(self.chopper.locked, 1)
        self.assertEqual(self.chopper.reference_frequency, 0)

    def test_int32_limits_and_strict_values(self):
        for value in (2**31 - 1, -(2**31), 0):
            with self.subTest(value=value):
                self.chopper.frequency = value
                self.assertEqual(self.chopper.frequency, value)
        self.chopper.frequency = 321
        refused = [(2**31, ValueError), (-(2**31) - 1, ValueError), (1.5, TypeError),
                   (2.0, TypeError), ("5", TypeError), (None, TypeError), (b"5", TypeError)]
        for bad, error in refused:
            with self.subTest(bad=bad), self.assertRaises(error):
                self.chopper.frequency = bad
        self.assertEqual(self.chopper.frequency, 321)  # nothing was sent
        # bool is an int: True is 1.
        self.chopper.enable = True
        self.assertEqual(self.chopper.enable, 1)
        self.chopper.enable = False
        self.assertEqual(self.chopper.enable, 0)

    def test_read_only_and_write_only(self):
        for name in ("reference_frequency", "reference_out_frequency", "locked"):
            with self.subTest(name=name), self.assertRaisesRegex(AttributeError, "read-only"):
                setattr(self.chopper, name, 1)
        self.chopper.language = 1
        with self.assertRaisesRegex(AttributeError, "write-only"):
            self.chopper.language

    def test_misspelt_attribute_is_refused(self):
        with self.assertRaises(AttributeError):
            self.chopper.frequncy = 10
        with self.assertRaises(AttributeError):
            self.chopper.frequncy
        self.assertEqual(self.chopper.frequency, 100)

    def test_restore(self):
        self.chopper.frequency = 1000
        self.chopper.intensity = 1
        self.chopper.restore()
        self.assertEqual((self.chopper.frequency, self.chopper.intensity), (100, 5))


class Exchanges(WithSim):
    def test_identification(self):
        self.assertEqual(self.chopper.identification, SIM_ID)

    def test_query_and_command(self):
        self.chopper.command("freq=250")
        self.assertEqual(self.chopper.query("freq?"), "freq?\r250\r> ")
        self.assertEqual(self.chopper.query("freq?\r"), "freq?\r250\r> ")  # CR not doubled
        self.assertEqual(self.chopper.query(b"id?"), f"id?\r{SIM_ID}\r> ")

    def test_ask_gives_the_answer_alone(self):
        # PyVISA's query(): what lies between the echo and the prompt.
        self.addCleanup(self.chopper.restore)  # the other tests of the class meet the defaults
        self.chopper.command("freq=250")
        self.assertEqual(self.chopper.ask("freq?"), "250")
        self.assertEqual(self.chopper.ask(b"id?\r"), SIM_ID)
        self.assertEqual(self.chopper.ask("phase=5"), "")  # a setting's reply: echo, prompt
        self.assertEqual(self.chopper.ask("phase?"), "5")
        with self.assertRaises(tavrin.CommandNotDefined):
            self.chopper.ask("bogus?")

    def test_bad_text_is_refused_before_sending(self):
        for text, error in (("x" * 254, ValueError), ("nul\0", ValueError),
                            ("\u20ac", ValueError), (5, TypeError), (None, TypeError)):
            with self.subTest(text=repr(text)[:8]), self.assertRaises(error):
                self.chopper.query(text)
        # 253 characters and the added CR are exactly the limit: sent, and refused by the
        # instrument rather than by the binding.
        with self.assertRaises(tavrin.CommandNotDefined):
            self.chopper.query("x" * 253)

    def test_raw_write_and_read(self):
        self.chopper.purge()
        self.assertEqual(self.chopper.write(b"id?\r"), 4)
        expected = f"id?\r{SIM_ID}\r> ".encode()
        data = b""
        deadline = time.monotonic() + 5
        while len(data) < len(expected) and time.monotonic() < deadline:
            data += self.chopper.read(7)  # small reads: chunks must join without loss
            time.sleep(0.01)
        self.assertEqual(data, expected)
        self.assertEqual(self.chopper.read(100), b"")
        self.assertEqual(self.chopper.read(0), b"")
        # Other bytes-like objects are bytes too.
        self.assertEqual(self.chopper.write(bytearray(b"id?\r")), 4)
        self.assertEqual(self.chopper.write(memoryview(b"xid?\r")[1:]), 4)

    def test_write_takes_bytes_only(self):
        # write(5) once sent five zero bytes, and the next exchange timed out on them.
        for bad in (5, "id?\r", [105, 100], None, 2.0):
            with self.subTest(bad=bad), self.assertRaises(TypeError):
                self.chopper.write(bad)
        self.assertEqual(self.chopper.read(100), b"")
        self.assertEqual(self.chopper.identification, SIM_ID)

    def test_threads_share_one_chopper(self):
        errors = []

        def worker():
            try:
                for _ in range(10):
                    self.assertEqual(self.chopper.identification, SIM_ID)
            except Exception as e:  # noqa: BLE001  (reported below)
                errors.append(e)

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])

    def test_log_records_of_one_exchange(self):
        with self.assertLogs("tavrin", logging.DEBUG) as logs:
            self.assertEqual(self.chopper.frequency, 100)
        self.assertEqual(len(logs.records), 1, logs.output)
        message = logs.records[0].getMessage()
        self.assertRegex(message, rf"^{re.escape(self.port)}: frequency: sent 'freq\?\\r', "
                                  r"reply 100, code 0, \d+\.\d ms$")
        with self.assertLogs("tavrin", logging.DEBUG) as logs:
            with self.assertRaises(tavrin.CommandNotDefined):
                self.chopper.query("bogus?")
        self.assertIn("query('bogus?'): sent 'bogus?\\r', reply None, code 234",
                      logs.records[0].getMessage())

    def test_nothing_is_printed_unless_logging_is_configured(self):
        # A twin asking for another time-out logs a warning: still nothing on stderr.
        self.chopper.close()
        result = run_python("import sys, tavrin\n"
                            "a = tavrin.Chopper(sys.argv[1]); b = tavrin.Chopper(sys.argv[1], "
                            "timeout=30)\n"
                            "print(a.frequency, b.timeout)\n", self.port)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "100 3\n", ""))


class Failures(unittest.TestCase):
    """Every failure kind: its class, .code and message."""

    def assertFailure(self, call, error, code, message):
        with self.assertRaises(error) as caught:
            call()
        self.assertIsInstance(caught.exception, tavrin.TavrinError)
        self.assertEqual(caught.exception.code, code)
        self.assertEqual(str(caught.exception), message)
        return caught.exception

    def test_time_outs_name_the_port_the_attribute_and_the_time_out(self):
        _, port = sim_fixture(self, "--silent")
        chopper = tavrin.Chopper(port, timeout=1)
        self.addCleanup(chopper.close)
        cases = [
            ("frequency", lambda: chopper.frequency),
            ("phase = 3", lambda: setattr(chopper, "phase", 3)),
            ("language = 2", lambda: setattr(chopper, "language", 2)),
            ("identification", lambda: chopper.identification),
            ("restore()", chopper.restore),
            ("query('freq?')", lambda: chopper.query("freq?")),
            ("command('freq=5')", lambda: chopper.command("freq=5")),
        ]
        for what, call in cases:
            with self.subTest(what=what):
                start = time.monotonic()
                e = self.assertFailure(call, tavrin.ReplyTimeout, tavrin.EXCHANGE_TIMEOUT,
                                       f"{port}: {what}: no reply within 1 s")
                self.assertIsInstance(e, TimeoutError)
                self.assertLess(time.monotonic() - start, 3)

    def test_instrument_and_port_failures(self):
        _, port = sim_fixture(self)
        _, odd_port = sim_fixture(self, "--id", "***")
        chopper = tavrin.Chopper(port)
        odd = tavrin.Chopper(odd_port)
        self.addCleanup(odd.close)
        not_defined = "the instrument does not know the command (CMD_NOT_DEFINED)"
        cases = [
            (lambda: chopper.query("bogus?"), tavrin.CommandNotDefined, 234,
             f"{port}: query('bogus?'): {not_defined}"),
            (lambda: chopper.command(b"bogus=1"), tavrin.CommandNotDefined, 234,
             f"{port}: command(b'bogus=1'): {not_defined}"),
            (lambda: odd.identification, tavrin.InvalidReply, 0,
             f"{odd_port}: identification: the reply held no identification"),
        ]
        for call, error, code, message in cases:
            with self.subTest(message=message):
                self.assertFailure(call, error, code, message)
        chopper.close()
        closed = [
            ("frequency", lambda: chopper.frequency),
            ("frequency = 5", lambda: setattr(chopper, "frequency", 5)),
            ("identification", lambda: chopper.identification),
            ("write()", lambda: chopper.write(b"x")),
            ("read()", lambda: chopper.read(1)),
            ("timeout", lambda: setattr(chopper, "timeout", 2)),
        ]
        for what, call in closed:
            with self.subTest(what=what):
                self.assertFailure(call, tavrin.PortError, None,
                                   f"{port}: {what}: the Chopper is closed")

    def test_hang_up_is_a_failed_read(self):
        sim, port = sim_fixture(self)
        with tavrin.Chopper(port) as chopper:
            self.assertEqual(chopper.frequency, 100)
            stop_sim(sim)
            self.assertFailure(lambda: chopper.frequency, tavrin.ReadFailed,
                               tavrin.EXCHANGE_READ_FAILED,
                               f"{port}: frequency: a read from the port failed (the device "
                               "may have gone away)")

    def test_open_failures_say_why(self):
        _, port = sim_fixture(self)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        plain = os.path.join(folder, "plain-file")
        pathlib.Path(plain).write_text("x")
        holder = Holder(port)
        self.addCleanup(holder.stop)
        cases = [
            ("/dev/tavrin-no-such-port", "no such device", errno.ENOENT),
            ("tavrin-no-such-port", "no such device", errno.ENOENT),  # looked for in /dev
            (plain, "not a serial device: a regular file", errno.ENOTTY),
            ("/dev/null", "not a serial device: a device that is no terminal", errno.ENOTTY),
            (port, "in use: another program holds its lock", errno.EBUSY),
        ]
        for name, reason, err in cases:
            with self.subTest(name=name):
                e = self.assertFailure(lambda: tavrin.Chopper(name, timeout=1), tavrin.PortError,
                                       tavrin.OPEN_FAILED, f"{name}: cannot open: {reason}")
                self.assertEqual(e.errno, err)
                self.assertIsInstance(e, OSError)
        for name in ("", "x" * 80):
            with self.subTest(name=len(name)), self.assertRaises(tavrin.PortError):
                tavrin.Chopper(name)

    def test_open_failure_of_another_spelling_in_this_process(self):
        _, port = sim_fixture(self)
        with tavrin.Chopper(port):
            other = port.replace("/dev/", "/dev/../dev/", 1)
            e = self.assertFailure(lambda: tavrin.Chopper(other), tavrin.PortError,
                                   tavrin.OPEN_FAILED,
                                   f"{other}: cannot open: already open in this process: as "
                                   f"{port!r} (one Chopper per spelling; use the same name to "
                                   "share it)")
            self.assertEqual(e.errno, errno.EBUSY)

    def test_permission_advice_names_a_group_only_when_joining_it_lets_one_in(self):
        _, port = sim_fixture(self)
        if os.geteuid() != 0:
            self.skipTest("needs root to run a child as another user")
        group = grp.getgrgid(os.stat(port).st_gid).gr_name
        # The child loads everything as root, then becomes nobody: not root and not in the
        # device's group.
        code = ("import os, sys, tavrin\n"
                "tavrin.load_library()\n"
                "os.setgroups([]); os.setgid(65534); os.setuid(65534)\n"
                "try:\n"
                "    tavrin.Chopper(sys.argv[1])\n"
                "except tavrin.PortError as e:\n"
                "    print(e.errno, e.code, e.reason_code, e.system_code, e, sep='|')\n")
        joined = (f"; the device's group '{group}' may open it: add your user to it (sudo "
                  f"usermod -aG {group} $USER) and log in again")
        # A group that may only write lets nobody in, nor does a device only its owner may use.
        for mode, advice in ((0o660, joined), (0o620, ""), (0o600, "")):
            with self.subTest(mode=oct(mode)):
                os.chmod(port, mode)
                result = run_python(code, port)
                self.assertEqual(result.stdout.strip(),
                                 f"{errno.EACCES}|-1|{tavrin.REASON_PERMISSION}|"
                                 f"{errno.EACCES}|{port}: cannot open: permission denied{advice}",
                                 result.stderr)


class LineThatComesBack(unittest.TestCase):
    """An instrument whose line hangs up 100 ms after every second reply and comes back behind
    the same name at once, as an adapter pulled and plugged in again does. The binding has no
    code of its own for it: the library reconnects."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavrin-py-")
        self.sim, self.link = start_sim("--link", os.path.join(self.dir, "chopper"),
                                        "--hang-up-after", "2")

    def tearDown(self):
        stop_sim(self.sim)
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_the_chopper_goes_on_and_counts_the_reconnections(self):
        with tavrin.Chopper(self.link) as chopper:
            seen = []
            for _ in range(8):
                try:
                    seen.append(chopper.frequency)
                except tavrin.ReadFailed:
                    seen.append(None)
            # The third call on each line meets the loss; the next reaches the fresh line.
            self.assertEqual(seen, [100, 100, None] * 2 + [100, 100])
            self.assertEqual(chopper.reconnections, 2)
            self.assertFalse(chopper.closed)
        with self.assertRaises(tavrin.PortError):
            chopper.reconnections  # noqa: B018


class OnePortOneOwner(unittest.TestCase):
    def test_twin_close_then_new_port_on_the_same_index(self):
        _, port_a = sim_fixture(self)
        _, port_b = sim_fixture(self)
        lib = tavrin.load_library()
        a = tavrin.Chopper(port_a)
        twin = tavrin.Chopper(port_a)
        index_a = lib.Open(port_a.encode(), 115200, 3)  # the index of an open name
        a.close()
        self.assertTrue(twin.closed)
        self.assertEqual(lib.IsOpen(port_a.encode()), 0)
        other = tavrin.Chopper(port_b)
        self.addCleanup(other.close)
        # The scenario needs the freed index to be taken by the other port.
        self.assertEqual(lib.Open(port_b.encode(), 115200, 3), index_a)
        with self.assertRaises(tavrin.PortError):
            twin.frequency = 777
        with self.assertRaises(tavrin.PortError):
            twin.identification
        self.assertEqual(other.frequency, 100)
        twin.close()  # closing a closed twin leaves the other port alone
        self.assertFalse(other.closed)
        self.assertEqual(other.frequency, 100)

    def test_twins_share_the_port_and_its_time_out(self):
        _, port = sim_fixture(self, "--silent")
        first = tavrin.Chopper(port, timeout=1)
        second = tavrin.Chopper(port, timeout=30)
        self.addCleanup(first.close)
        self.assertEqual(second.timeout, 1)  # what the port really uses
        start = time.monotonic()
        with self.assertRaises(tavrin.ReplyTimeout):
            second.frequency
        self.assertLess(time.monotonic() - start, 3)
        second.timeout = 2
        self.assertEqual(first.timeout, 2)
        # Dropping one twin leaves the port open for the other (and warns, as it was open).
        with self.assertWarns(ResourceWarning):
            del second
            gc.collect()
        self.assertFalse(first.closed)
        self.assertEqual(tavrin.load_library().IsOpen(port.encode()), 1)

    def test_dropped_chopper_frees_its_port_for_another_process(self):
        _, port = sim_fixture(self)
        chopper = tavrin.Chopper(port)
        self.assertEqual(chopper.frequency, 100)
        probe = "import sys, tavrin\nprint(tavrin.Chopper(sys.argv[1]).identification)\n"
        busy = run_python(probe, port)
        self.assertNotEqual(busy.returncode, 0)
        self.assertIn("in use: another program holds its lock", busy.stderr)
        del chopper
        gc.collect()
        free = run_python(probe, port)
        self.assertEqual((free.returncode, free.stdout), (0, SIM_ID + "\n"), free.stderr)

    def test_chopper_left_open_at_exit_is_closed(self):
        # A process that ends with a Chopper still open closes its port on the way out, as
        # the library's trace shows: on a terminal that another descriptor keeps open, an
        # exclusive flag left set would keep everyone but root out.
        _, port = sim_fixture(self)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        trace = os.path.join(folder, "trace.txt")
        result = run_python("import sys, tavrin\nc = tavrin.Chopper(sys.argv[1])\n"
                            "print(c.frequency)\n", port, env=child_env(TAVRIN_TRACE=trace))
        self.assertEqual((result.returncode, result.stdout), (0, "100\n"), result.stderr)
        with open(trace) as f:
            lines = f.read().splitlines()
        self.assertRegex(lines[-1], rf"^\d+ {re.escape(port)} close index=0 result=0$")

    def test_close_from_another_thread_ends_a_call_in_progress(self):
        _, port = sim_fixture(self, "--silent")
        chopper = tavrin.Chopper(port, timeout=3)
        caught = []

        def call():
            try:
                chopper.frequency
            except tavrin.TavrinError as e:
                caught.append(e)

        worker = threading.Thread(target=call)
        start = time.monotonic()
        worker.start()
        time.sleep(0.3)
        chopper.close()
        worker.join()
        self.assertLess(time.monotonic() - start, 2)  # not the 3 s time-out
        self.assertEqual([str(e) for e in caught],
                         [f"{port}: frequency: the Chopper was closed during the call"])
        self.assertIsInstance(caught[0], tavrin.PortError)
        self.assertTrue(chopper.closed)

    def test_closed_twin_in_a_busy_thread_never_reaches_the_next_port(self):
        _, port_a = sim_fixture(self)
        _, port_b = sim_fixture(self)
        for round in range(10):
            with self.subTest(round=round):
                a = tavrin.Chopper(port_a)
                twin = tavrin.Chopper(port_a)
                a.restore()
                outcome = []

                def hammer():
                    deadline = time.monotonic() + 5
                    try:
                        while time.monotonic() < deadline:
                            twin.frequency = 777
                    except tavrin.PortError as e:
                        outcome.append(e)

                worker = threading.Thread(target=hammer)
                worker.start()
                time.sleep(0.05 * (round % 4))
                a.close()
                with tavrin.Chopper(port_b) as other:  # likely on a's freed index
                    worker.join()
                    self.assertEqual(other.frequency, 100)
                self.assertEqual(len(outcome), 1)


class HoldingInstrument:
    """A pseudo-terminal played by the test: it answers every command with its echo, a value
    of 7 for a query and the prompt, except the commands in `hold`, which it never answers,
    and notes when each command came. The test keeps the terminal's other end open, so the
    instrument outlives a client's close."""

    def __init__(self, test, hold=()):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.hold = set(hold)
        self.commands = []  # (time.monotonic(), line)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def _serve(self):
        pending = b""
        while not self.done.is_set():
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            pending += os.read(self.master, 1024)
            while b"\r" in pending:
                line, pending = pending.split(b"\r", 1)
                text = line.decode("latin-1")
                self.commands.append((time.monotonic(), text))
                if text not in self.hold:
                    value = b"" if b"=" in line else b"7\r"
                    os.write(self.master, line + b"\r" + value + b"> ")

    def wait_for(self, line, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for at, text in self.commands:
                if text == line:
                    return at
            time.sleep(0.01)
        raise AssertionError(f"{line!r} never reached the instrument: {self.commands}")

    def close(self):
        self.done.set()
        self.thread.join(timeout=10)
        os.close(self.master)
        os.close(self.slave)


class Interrupts(unittest.TestCase):
    """Ctrl-C during a call that waits for the instrument: KeyboardInterrupt at once, and the
    Chopper goes on with its port, baud rate and time-out (test_calls.py has the rest)."""

    CHILD = ("import sys, time, tavrin\n"
             "c = tavrin.Chopper(sys.argv[1], baudrate=9600, timeout=30)\n"
             "print('ready', flush=True)\n"
             "try:\n"
             "    {call}\n"
             "    print('not interrupted', flush=True)\n"
             "except KeyboardInterrupt:\n"
             "    print('interrupted', flush=True)\n"
             "print(c.closed, c.timeout, c.phase, repr(c.query('id?')), flush=True)\n"
             "c.close()\n")

    def test_keyboard_interrupt_ends_the_wait_and_the_chopper_goes_on(self):
        cases = [
            ("c.frequency", "freq?"),
            ("c.phase = 3", "phase=3"),
            ("c.query('freq?')", "freq?"),
            ("c.identification", "id?"),
            ("c.restore()", "restore"),
        ]
        for call, held in cases:
            with self.subTest(call=call):
                fake = HoldingInstrument(self, hold=[held])
                child = subprocess.Popen(
                    [sys.executable, "-c", self.CHILD.format(call=call), fake.path],
                    env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    ready = child.stdout.readline()
                    if ready != "ready\n":
                        child.kill()
                        self.fail(f"the child did not open: {ready!r} {child.communicate()[1]}")
                    fake.wait_for(held)
                    time.sleep(0.2)  # well into the wait
                    fake.hold.clear()  # the next exchanges are answered
                    start = time.monotonic()
                    child.send_signal(signal.SIGINT)
                    said = child.stdout.readline()
                    elapsed = time.monotonic() - start
                    out, err = child.communicate(timeout=30)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.communicate()
                self.assertEqual(said, "interrupted\n", err)
                # At once, plus the interpreter's own time.
                self.assertLess(elapsed, 0.5)
                self.assertEqual(out, "False 30 7 'id?\\r7\\r> '\n", err)
                self.assertEqual(child.returncode, 0, err)

    def test_a_call_on_another_thread_is_not_handed_over(self):
        # Only the main thread runs signal handlers: a worker thread calls the library itself,
        # and close() from the main thread still ends its wait.
        fake = HoldingInstrument(self, hold=["freq?"])
        chopper = tavrin.Chopper(fake.path, timeout=30)
        caught = []

        def call():
            try:
                chopper.frequency
            except tavrin.PortError as e:
                caught.append(e)

        worker = threading.Thread(target=call)
        worker.start()
        fake.wait_for("freq?")
        start = time.monotonic()
        chopper.close()
        worker.join(10)
        self.assertLess(time.monotonic() - start, 1)
        self.assertEqual(len(caught), 1)
        self.assertTrue(chopper.closed)


class RefusedValues(unittest.TestCase):
    def test_a_refused_value_raises_with_the_instruments_words(self):
        _, port = sim_fixture(self, "--ranges")
        chopper = tavrin.Chopper(port)
        self.addCleanup(chopper.close)
        cases = [("intensity", -7), ("frequency", 2**31 - 1), ("phase", 360), ("language", 4)]
        for name, value in cases:
            with self.subTest(name=name):
                with self.assertRaises(tavrin.ValueRefused) as caught:
                    setattr(chopper, name, value)
                e = caught.exception
                self.assertIsInstance(e, ValueError)
                self.assertIsInstance(e, tavrin.TavrinError)
                self.assertEqual((e.code, e.reply), (tavrin.EXCHANGE_REFUSED, "INVALID VALUE"))
                self.assertEqual(str(e), f"{port}: {name} = {value}: the instrument refused the "
                                         "value: INVALID VALUE")
        self.assertEqual((chopper.intensity, chopper.frequency, chopper.phase), (5, 100, 0))
        chopper.intensity = 9  # within the range: taken
        self.assertEqual(chopper.intensity, 9)

    def test_the_other_prompt_is_no_refusal_and_command_tells_one(self):
        # An instrument that prompts with "<": the setter and command() see its refusals and
        # only those.
        _, port = sim_fixture(self, "--prompt", "< ", "--ranges")
        with tavrin.Chopper(port) as chopper:
            chopper.phase = 90
            chopper.command("intensity=3")
            self.assertEqual((chopper.phase, chopper.intensity), (90, 3))
            self.assertEqual(chopper.query("phase?"), "phase?\r90\r< ")
            for call in (lambda: setattr(chopper, "phase", 400),
                         lambda: chopper.command("phase=400")):
                with self.assertRaises(tavrin.ValueRefused) as caught:
                    call()
                self.assertEqual(caught.exception.reply, "INVALID VALUE")
            self.assertEqual(chopper.phase, 90)

    def test_the_settle_keeps_other_threads_waiting(self):
        # The setter's 150 ms settle is kept by the binding: another thread's command on the
        # port goes out only after it, as with the library's own setters.
        fake = HoldingInstrument(self)
        chopper = tavrin.Chopper(fake.path)
        self.addCleanup(chopper.close)
        setter = threading.Thread(target=setattr, args=(chopper, "phase", 3))
        start = time.monotonic()
        setter.start()
        fake.wait_for("phase=3")
        self.assertEqual(chopper.frequency, 7)
        setter.join()
        self.assertGreaterEqual(time.monotonic() - start, 0.15)
        set_at, get_at = fake.wait_for("phase=3"), fake.wait_for("freq?")
        self.assertGreaterEqual(get_at - set_at, 0.15, fake.commands)


class Conventions(unittest.TestCase):
    """Small conventions Python users rely on, one table."""

    def test_conventions(self):
        _, port = sim_fixture(self)

        def dropped_open_warns():
            chopper = tavrin.Chopper(port)
            with self.assertWarnsRegex(ResourceWarning, f"unclosed tavrin.Chopper '{port}'"):
                del chopper
                gc.collect()

        def dropped_closed_is_quiet():
            chopper = tavrin.Chopper(port)
            chopper.close()
            with warnings.catch_warnings():
                warnings.simplefilter("error", ResourceWarning)
                del chopper
                gc.collect()

        def baudrate_is_baud():
            for kwargs in ({"baudrate": 9600}, {"baud": 9600}, {"baud": 9600, "baudrate": 9600}):
                with tavrin.Chopper(port, **kwargs) as chopper:
                    self.assertEqual(chopper.frequency, 100)
            with self.assertRaises(TypeError):
                tavrin.Chopper(port, baud=9600, baudrate=19200)
            with self.assertRaises(ValueError):
                tavrin.Chopper(port, baudrate=0)
            self.assertEqual(tavrin.find([port], baudrate=9600), [(port, SIM_ID)])

        def locked_is_a_bool():
            with tavrin.Chopper(port) as chopper:
                chopper.restore()
                self.assertIs(chopper.locked, False)
                chopper.enable, chopper.reference = 1, 1
                self.assertIs(chopper.locked, True)
                chopper.restore()

        def only_the_api_is_public():
            public = {name for name in vars(tavrin) if not name.startswith("_")}
            self.assertNotIn("annotations", public)
            self.assertEqual(public - set(tavrin.__all__), set())

        for check in (dropped_open_warns, dropped_closed_is_quiet, baudrate_is_baud,
                      locked_is_a_bool, only_the_api_is_public):
            with self.subTest(check=check.__name__):
                check()


class Forks(unittest.TestCase):
    def test_a_forked_child_never_closes_the_parents_port(self):
        # Closing would let go of the terminal's advisory lock, which the child shares with the
        # parent, and would wake the parent's calls.
        _, port = sim_fixture(self)
        code = ("import fcntl, gc, os, sys, tavrin\n"
                "c = tavrin.Chopper(sys.argv[1])\n"
                "for how in ('dropped', 'exit'):\n"
                "    pid = os.fork()\n"
                "    if pid == 0:\n"
                "        if how == 'dropped':\n"
                "            del c\n"
                "            gc.collect()\n"
                "            os._exit(0)\n"
                "        sys.exit(0)\n"
                "    os.waitpid(pid, 0)\n"
                "    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                "    try:\n"
                "        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                "        locked = 0\n"
                "    except BlockingIOError:\n"
                "        locked = 1\n"
                "    os.close(fd)\n"
                "    print(how, c.frequency, locked, flush=True)\n")
        result = run_python(code, port)
        self.assertEqual((result.returncode, result.stdout), (0, "dropped 100 1\nexit 100 1\n"),
                         result.stderr)


class TimeOuts(unittest.TestCase):
    def test_seconds_as_pyserial_takes_them(self):
        _, port = sim_fixture(self, "--silent")
        # (timeout, what the message says, the least and most the wait may take)
        cases = [(0.5, "0.5 s", 0.45, 0.95), (1, "1 s", 0.95, 1.6), (0, "0 s", 0.0, 0.3)]
        with tavrin.Chopper(port, timeout=2) as chopper:
            for timeout, said, least, most in cases:
                with self.subTest(timeout=timeout):
                    chopper.timeout = timeout
                    self.assertEqual(chopper.timeout, timeout)
                    start = time.monotonic()
                    with self.assertRaisesRegex(tavrin.ReplyTimeout, f"no reply within {said}$"):
                        chopper.frequency
                    self.assertGreaterEqual(time.monotonic() - start, least)
                    self.assertLess(time.monotonic() - start, most)
            for bad, error, words in ((None, ValueError, "wait for ever"),
                                      (-1, ValueError, "0 or more"),
                                      (float("nan"), ValueError, "0 or more"),
                                      (float("inf"), ValueError, "0 or more"),
                                      ("3", TypeError, "not str"), (True, TypeError, "not bool")):
                with self.subTest(bad=bad), self.assertRaisesRegex(error, words):
                    chopper.timeout = bad
                with self.subTest(bad=bad, where="Chopper()"), self.assertRaises(error):
                    tavrin.Chopper(port, timeout=bad)
            self.assertEqual(chopper.timeout, 0)
        with tavrin.Chopper(port, timeout=0.25) as chopper:
            start = time.monotonic()
            self.assertRaises(tavrin.ReplyTimeout, lambda: chopper.phase)
            self.assertLess(time.monotonic() - start, 0.7)

    def test_the_longest_time_out_is_a_long_one(self):
        # Milliseconds of the longest whole-seconds time-out do not fit 32 bits: the library is
        # given its longest, not a number that wrapped round to one that ends every wait.
        _, port = sim_fixture(self)
        longest = 2**31 - 1
        with tavrin.Chopper(port, timeout=longest) as chopper:
            self.assertEqual((chopper.timeout, chopper.frequency), (longest, 100))
        self.assertEqual(tavrin.probe_ports(port, timeout=longest)[0].result, "answered")


class UsbAdapter(unittest.TestCase):
    """A machine with one USB serial adapter (sysfs, /dev/serial), tavrin-sim behind it: the
    records and probes as a child process in that machine sees them."""

    CODE = ("import json, sys, tavrin\n"
            "[p] = tavrin.list_ports()\n"
            "port, device = p\n"
            "keys = ('device', 'name', 'description', 'hwid', 'vid', 'pid', 'serial_number',\n"
            "        'location', 'manufacturer', 'product', 'interface', 'by_id', 'by_path')\n"
            "probes = [tavrin.probe_ports(names, timeout=2)\n"
            "          for names in (None, ['ttyUSB0'], ['/dev/ttyUSB*'], sys.argv[1:])]\n"
            "print(json.dumps({'tuple': [port, device], 'record': {k: getattr(p, k) for k in keys},\n"
            "                  'probes': [[list(q) + [q.by_id] for q in p] for p in probes],\n"
            "                  'repr': repr(probes[1][0])}))\n")

    def test_records_and_probes(self):
        sys.path.insert(0, str(ROOT / "tests/common"))
        import fake_usb_port
        by_id = "/dev/serial/by-id/" + fake_usb_port.BY_ID
        r = subprocess.run([sys.executable, fake_usb_port.__file__, "--sim", SIM, "--",
                            sys.executable, "-c", self.CODE, by_id],
                           env=child_env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = json.loads(r.stdout)
        self.assertEqual(seen["tuple"], ["/dev/ttyUSB0", "ftdi_sio"])
        self.assertEqual(seen["record"], {
            "device": "/dev/ttyUSB0", "name": "ttyUSB0", "description": "USB-Serial Bridge",
            "hwid": "USB VID:PID=F1E0:00A5 SER=A10K3ZQX LOCATION=1-1.2", "vid": 0xF1E0,
            "pid": 0x00A5, "serial_number": "A10K3ZQX", "location": "1-1.2",
            "manufacturer": "Bridgeworks", "product": "USB-Serial Bridge", "interface": None,
            "by_id": by_id, "by_path": "/dev/serial/by-path/" + fake_usb_port.BY_PATH})
        self.assertEqual(seen["probes"], [
            [["/dev/ttyUSB0", "answered", SIM_ID, by_id]], [["ttyUSB0", "answered", SIM_ID, by_id]],
            [["/dev/ttyUSB0", "answered", SIM_ID, by_id]], [[by_id, "answered", SIM_ID, by_id]]])
        self.assertEqual(seen["repr"], f"PortProbe(port='ttyUSB0', result='answered', "
                                       f"identification='{SIM_ID}', by_id='{by_id}')")


class Discovery(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        link = os.path.join(self.folder, "chopper-")
        _, self.answering = sim_fixture(self, "--link", link + "a", "--id", "Bench Unit 7")
        _, self.silent = sim_fixture(self, "--silent", "--link", link + "b")
        _, self.busy = sim_fixture(self, "--link", link + "c")
        holder = Holder(self.busy)
        self.addCleanup(holder.stop)

    def test_find_with_a_pattern(self):
        start = time.monotonic()
        found = tavrin.find([os.path.join(self.folder, "chopper-*")], timeout=1)
        elapsed = time.monotonic() - start
        self.assertEqual(found, [(self.answering, "Bench Unit 7")])
        self.assertLess(elapsed, 2.5)  # in parallel: one time-out in all
        lib = tavrin.load_library()
        for port in (self.answering, self.silent, self.busy):
            self.assertEqual(lib.IsOpen(port.encode()), 0, port)

    def test_find_with_names_keeps_their_order_and_skips_what_is_open_here(self):
        names = [self.silent, self.busy, "/dev/tavrin-no-such-port", self.answering]
        self.assertEqual(tavrin.find(names), [(self.answering, "Bench Unit 7")])
        with tavrin.Chopper(self.answering) as mine:
            self.assertEqual(tavrin.find(names), [])
            self.assertEqual(mine.identification, "Bench Unit 7")  # still open and usable
        self.assertEqual(tavrin.find(self.answering), [(self.answering, "Bench Unit 7")])

    @unittest.skipUnless(sys.platform.startswith("linux"), "controlling terminals: Linux")
    def test_find_never_types_into_a_terminal_session(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        path = os.ttyname(slave)
        os.close(slave)
        # A session leader that opens the terminal makes it its controlling terminal.
        session = subprocess.Popen(
            [sys.executable, "-c", "import os, sys, time; os.setsid(); "
             "fd = os.open(sys.argv[1], os.O_RDWR); print('in', flush=True); time.sleep(60)",
             path], stdout=subprocess.PIPE, text=True)
        self.addCleanup(session.wait)
        self.addCleanup(session.kill)
        self.assertEqual(session.stdout.readline().strip(), "in")
        session.stdout.close()
        found = tavrin.find([path, self.answering], timeout=1)
        self.assertEqual(found, [(self.answering, "Bench Unit 7")])
        os.set_blocking(master, False)
        try:
            typed = os.read(master, 100)
        except BlockingIOError:
            typed = b""
        self.assertEqual(typed, b"", "find wrote to a terminal session")

    def test_probe_ports_says_what_became_of_every_port(self):
        with tavrin.Chopper(self.answering) as mine:
            probes = tavrin.probe_ports([self.silent, self.busy, "/dev/tavrin-no-such-port",
                                         self.answering], timeout=1)
            self.assertEqual(mine.identification, "Bench Unit 7")
        self.assertEqual(probes, [
            (self.silent, "silent: no reply within 1 s", None),
            (self.busy, "skipped: in use: another program holds its lock", None),
            ("/dev/tavrin-no-such-port", "failed to open: no such device", None),
            (self.answering, "skipped: already open in this process", None),
        ])
        self.assertEqual(tavrin.probe_ports(self.answering),
                         [tavrin.PortProbe(self.answering, "answered", "Bench Unit 7")])

    def test_find_first_of_the_listed_ports_names_the_pseudo_terminals(self):
        with self.assertRaisesRegex(tavrin.PortError, "pseudo-terminals .* are not listed: "
                                                      "name them"):
            tavrin.Chopper.find_first(probe_timeout=1).close()

    def test_find_first(self):
        ports = [self.silent, self.busy, self.answering]
        with tavrin.Chopper.find_first(ports, timeout=2) as chopper:
            self.assertEqual(chopper.port, self.answering)
            self.assertEqual(chopper.timeout, 2)
            self.assertEqual(chopper.identification, "Bench Unit 7")
        self.assertTrue(chopper.closed)
        with self.assertRaises(tavrin.PortError) as caught:
            tavrin.Chopper.find_first(iter([self.silent, self.busy]))
        self.assertEqual(str(caught.exception),
                         f"no instrument answered: {self.silent}: silent: no reply within 1 s; "
                         f"{self.busy}: skipped: in use: another program holds its lock")
        with tavrin.Chopper.find_first(self.answering) as chopper:  # one name, not a list
            self.assertEqual(chopper.identification, "Bench Unit 7")


class Loading(unittest.TestCase):
    def test_every_exported_function_is_declared(self):
        header = (ROOT / "include/TavrinCommandLib.h").read_text()
        exported = set(re.findall(r"TAVRIN_API int32_t TAVRIN_CALL (\w+)\(", header))
        self.assertEqual(set(tavrin._native.PROTOTYPES), exported)
        lib = tavrin.load_library()
        for name in tavrin._native.PROTOTYPES:
            with self.subTest(name=name):
                self.assertIs(getattr(lib, name).restype, tavrin._native._i32)
                self.assertIsNotNone(getattr(lib, name).argtypes)

    def test_settings_match_the_librarys_list(self):
        """The properties say what the tables header says: word, functions, access."""
        text = (ROOT / "include/TavrinCommandLibTables.h").read_text()
        listed = {}
        for kind, body in re.findall(r"#define TAVRIN_(READ_WRITE|READ_ONLY|WRITE_ONLY)_SETTINGS"
                                     r"\(X\)(.*?)(?=\n#|\Z)", text, re.S):
            for name, word, rest in re.findall(r'X\("([^"]+)", "([^"]+)", ([^)]*)\)', body):
                functions = [f.strip() for f in rest.split(",")]
                getter = functions[0] if kind != "WRITE_ONLY" else None
                setter = functions[-1] if kind != "READ_ONLY" else None
                listed[name.replace("-", "_")] = (word, getter, setter)
        self.assertGreater(len(listed), 0, "no settings parsed from the tables header")
        bound = {name: (s.word, s.getter, s.setter) for name, s in vars(tavrin.Chopper).items()
                 if isinstance(s, tavrin._chopper._Setting)}
        self.assertEqual(bound, listed)

    def test_codes_and_sizes_match_the_librarys_tables(self):
        """The binding's codes and sizes are the tables header's; every exchange code has its
        own exception, and the typed codes map onto the exchange codes of the same meaning."""
        text = (ROOT / "include/TavrinCommandLibTables.h").read_text().replace("\\\n", " ")
        rows = re.findall(r'X\((TAVRIN_\w+), (-?\d+), (\w+),\s*"([^"]*)"\)', text)
        sizes = re.findall(r"X\((TAVRIN_\w+), (-?\d+)\)", text)
        self.assertGreater(len(rows), 20, "no result codes parsed from the tables header")
        self.assertGreater(len(sizes), 5, "no sizes parsed from the tables header")
        # The families the binding names, all of their codes, by the header's names.
        for name, value, family, _ in rows:
            if family in ("OPEN", "EXCHANGE", "TYPED", "PROBE"):
                with self.subTest(name=name):
                    self.assertEqual(getattr(tavrin._errors, name[len("TAVRIN_"):]), int(value))
        for name, value in sizes:
            if name[len("TAVRIN_"):] in tavrin.__all__:
                with self.subTest(name=name):
                    self.assertEqual(getattr(tavrin, name[len("TAVRIN_"):]), int(value))
        # The reasons the binding names, and the library's other numbers it keeps.
        for name, value in re.findall(r'X\((TAVRIN_REASON_\w+), (\d+), "', text):
            if hasattr(tavrin._errors, name[len("TAVRIN_"):]):
                with self.subTest(name=name):
                    self.assertEqual(getattr(tavrin._errors, name[len("TAVRIN_"):]), int(value))
        numbers = dict(re.findall(r"#define TAVRIN_(\w+) (\d+)", text))
        self.assertEqual((tavrin.DEFAULT_BAUD, tavrin.SETTLE_MS),
                         (int(numbers["DEFAULT_BAUD_RATE"]), int(numbers["SETTLE_MS"])))
        self.assertEqual(tavrin.REPLY_BUFFER_SIZE - 1, int(numbers["MAX_REPLY_LENGTH"]))
        exchange = {message: int(value) for _, value, family, message in rows
                    if family == "EXCHANGE"}
        typed = {message: int(value) for _, value, family, message in rows if family == "TYPED"}
        self.assertLessEqual(set(typed), set(exchange))
        for message, code in typed.items():
            with self.subTest(typed=code):
                self.assertEqual(tavrin._errors.typed_to_exchange(code), exchange[message])
        for code in exchange.values():
            error = tavrin._errors.exchange_error(code, "COM9", "frequency", 3)
            with self.subTest(exchange=code):
                if code == tavrin.EXCHANGE_OK:
                    self.assertIsNone(error)
                else:
                    self.assertIsNot(type(error), tavrin.TavrinError, "no exception of its own")
                    self.assertEqual(error.code, code)

    def test_explicit_path_and_env_var(self):
        path = tavrin.load_library()._name
        self.assertTrue(os.path.exists(path), path)
        self.assertIs(tavrin.load_library(path), tavrin.load_library(path))
        with self.assertRaises(tavrin.LibraryNotFound) as caught:
            tavrin.load_library("/nonexistent/libTavrinCommandLib.so.1")
        self.assertIn("/nonexistent/libTavrinCommandLib.so.1", str(caught.exception))
        result = run_python("import sys, tavrin\n"
                            "try:\n"
                            "    tavrin.load_library()\n"
                            "except tavrin.LibraryNotFound as e:\n"
                            "    print('not found', e)\n"
                            "print(tavrin.load_library(sys.argv[1])._name)\n", path,
                            env=child_env(TAVRIN_LIBRARY="/nonexistent/libx.so"))
        self.assertIn("not found", result.stdout)
        self.assertIn("/nonexistent/libx.so", result.stdout)
        self.assertTrue(result.stdout.endswith(path + "\n"), result.stdout)  # argument wins

    def test_library_planted_above_the_working_directory_is_ignored(self):
        folder = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, folder)
        planted = folder / "build/linux/src/libTavrinCommandLib.so.1"
        planted.parent.mkdir(parents=True)
        shutil.copy(tavrin.load_library()._name, planted)
        work = folder / "experiments/today"
        work.mkdir(parents=True)
        result = run_python("import tavrin; print(tavrin.load_library()._name)", cwd=work,
                            env=child_env(TAVRIN_LIBRARY=None))
        self.assertEqual(result.returncode, 0, result.stderr)
        loaded = result.stdout.strip()
        self.assertNotIn(str(folder), loaded)
        # Without the variable: the package's own copy, or the build tree of its checkout.
        if (PACKAGE_DIR / "libTavrinCommandLib.so.1").is_file():
            self.assertEqual(loaded, str(PACKAGE_DIR / "libTavrinCommandLib.so.1"))
        else:
            self.assertEqual(loaded, str(PACKAGE_DIR.parents[2] /
                                         "build/linux/src/libTavrinCommandLib.so.1"))

    def test_list_ports(self):
        ports = tavrin.list_ports()
        self.assertIsInstance(ports, list)
        for entry in ports:
            self.assertIsInstance(entry, tavrin.ListPortInfo)
            self.assertIsInstance(entry, tuple)  # port, device = entry, as ever
            self.assertEqual(len(entry), 2)
            self.assertEqual(tuple(entry), (entry.device, entry.driver))
            self.assertTrue(entry[0])

    def test_port_records_in_pyserials_shape(self):
        text = ("port=/dev/ttyUSB0\tdriver=ftdi_sio\tdescription=USB-Serial Bridge\t"
                "by_id=/dev/serial/by-id/usb-Bridgeworks_A10K3ZQX-if00-port0\tby_path=\t"
                "vid=f1e0\tpid=00a5\tserial_number=A10K3ZQX\tmanufacturer=Bridgeworks\t"
                "product=USB-Serial Bridge\tinterface=\tlocation=1-1.2\thardware_id=\t"
                "newer_key=anything\n"
                "port=/dev/ttyS0\tdriver=serial\tdescription=\tby_id=\tby_path=\tvid=\tpid=\t"
                "serial_number=\tmanufacturer=\tproduct=\tinterface=\tlocation=\t"
                "hardware_id=PNP0501\n"
                "port=COM3\tdriver=\\Device\\Serial0\n")
        usb, uart, com = tavrin._ports.parse_details(text)
        self.assertEqual((usb.device, usb.name, usb.description, usb.vid, usb.pid),
                         ("/dev/ttyUSB0", "ttyUSB0", "USB-Serial Bridge", 0xF1E0, 0x00A5))
        self.assertEqual((usb.serial_number, usb.manufacturer, usb.location, usb.interface),
                         ("A10K3ZQX", "Bridgeworks", "1-1.2", None))
        self.assertEqual(usb.hwid, "USB VID:PID=F1E0:00A5 SER=A10K3ZQX LOCATION=1-1.2")
        self.assertEqual(usb.by_id, "/dev/serial/by-id/usb-Bridgeworks_A10K3ZQX-if00-port0")
        self.assertEqual(str(usb), "/dev/ttyUSB0 - USB-Serial Bridge")
        self.assertEqual(usb, ("/dev/ttyUSB0", "ftdi_sio"))
        port, device = usb
        self.assertEqual((port, device), ("/dev/ttyUSB0", "ftdi_sio"))
        for copied in (copy.copy(usb), copy.deepcopy(usb), pickle.loads(pickle.dumps(usb))):
            self.assertEqual((copied, copied.by_id, copied.vid), (usb, usb.by_id, 0xF1E0))
        self.assertEqual((uart.description, uart.hwid, uart.vid, uart.by_id),
                         ("ttyS0", "PNP0501", None, None))
        self.assertEqual((com.name, com.description, com.hwid, com.driver),
                         ("COM3", "COM3", "n/a", "\\Device\\Serial0"))

    def test_every_key_of_the_tables_header_reaches_the_record(self):
        text = (ROOT / "include/TavrinCommandLibTables.h").read_text().replace("\\\n", " ")
        table = re.search(r"#define TAVRIN_PORT_DETAILS\(X\)(.*?)\n\n", text, re.S).group(1)
        keys = re.findall(r'X\("(\w+)"', table)
        self.assertIn("by_id", keys)
        values = {key: f"{i:04x}" for i, key in enumerate(keys, 1)}
        info = tavrin._ports.ListPortInfo(values)
        for key in keys:
            want = int(values[key], 16) if key in ("vid", "pid") else values[key]
            self.assertEqual(getattr(info, "device" if key == "port" else key, None), want, key)

    def test_typed_and_documented(self):
        self.assertTrue((PACKAGE_DIR / "py.typed").is_file())
        doc = tavrin.Chopper.frequency.__doc__
        self.assertIn("'freq'", doc)
        self.assertIn("150 ms", doc)
        self.assertIn("Read-only", tavrin.Chopper.locked.__doc__)
        self.assertIn("Write-only", tavrin.Chopper.language.__doc__)
        self.assertIn("pyserial", tavrin.Chopper.timeout.__doc__)


if __name__ == "__main__":
    unittest.main(verbosity=2)
