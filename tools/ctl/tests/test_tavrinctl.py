"""End-to-end tests of tavrinctl against the virtual instrument (tavrin-sim).

TAVRINCTL and TAVRIN_SIM name the programs; by default the linux preset's build tree is used.
"""

import json
import os
import pathlib
import signal
import subprocess
import threading
import time
import tty
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
CTL = os.environ.get("TAVRINCTL", str(ROOT / "build/linux/tools/ctl/tavrinctl"))
SIM = os.environ.get("TAVRIN_SIM", str(ROOT / "build/linux/tools/sim/tavrin-sim"))
MISSING_PORT = "/dev/tavrin-no-such-port"

READABLE = [
    "frequency", "blade", "harmonic-multiplier", "harmonic-divider", "phase", "enable",
    "reference", "reference-output", "intensity", "verbose", "cycle-adjust",
    "reference-frequency", "reference-out-frequency", "locked",
]


def start_sim(*args):
    """Starts tavrin-sim; returns (process, pty path)."""
    proc = subprocess.Popen([SIM, *args], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise RuntimeError("tavrin-sim printed no port")
    return proc, line.split()[0]


def stop_sim(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    proc.stdout.close()


def ctl(*args, timeout=30):
    return subprocess.run([CTL, *args], capture_output=True, text=True, timeout=timeout)


class FakeInstrument:
    """A pty that answers every command with a fixed reply, or hangs up on the first."""

    def __init__(self, reply=None):
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        self.reply = reply
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        opened = False
        while not self.done.is_set():
            try:
                data = os.read(self.master, 1024)
            except OSError:  # EIO while the tool has its end closed
                if opened:
                    return
                time.sleep(0.01)
                continue
            opened = True
            if self.reply is None:
                os.close(self.master)
                self.master = None
                return
            os.write(self.master, data + self.reply)

    def close(self):
        self.done.set()
        self.thread.join(timeout=20)
        if self.master is not None:
            os.close(self.master)


class SimTestCase(unittest.TestCase):
    sim_args = ()

    @classmethod
    def setUpClass(cls):
        cls.sim, cls.port = start_sim(*cls.sim_args)

    @classmethod
    def tearDownClass(cls):
        stop_sim(cls.sim)

    def run_ok(self, *args):
        r = ctl(*args)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stderr}")
        self.assertEqual(r.stderr, "")
        return r.stdout


class ResponsiveInstrument(SimTestCase):
    def setUp(self):
        self.run_ok(self.port, "restore")

    def test_id_plain_and_json(self):
        self.assertEqual(self.run_ok(self.port, "id"), "Tavrin Virtual Chopper 1.0\n")
        self.assertEqual(json.loads(self.run_ok("--json", self.port, "id")),
                         {"id": "Tavrin Virtual Chopper 1.0"})

    def test_every_writable_setting_round_trips(self):
        values = {
            "frequency": 1234, "blade": 3, "harmonic-multiplier": 7, "harmonic-divider": 2,
            "phase": -90, "enable": 1, "reference": 1, "reference-output": 1, "intensity": 9,
            "verbose": 0, "cycle-adjust": 25,
        }
        for name, value in values.items():
            with self.subTest(name=name):
                self.assertEqual(self.run_ok(self.port, "set", name, str(value)),
                                 f"{name} = {value}\n")
                self.assertEqual(self.run_ok(self.port, "get", name), f"{value}\n")
        # The derived read-only values follow: 1234 * 7 / 2, and locked once enabled on a ref.
        self.assertEqual(self.run_ok(self.port, "get", "reference-out-frequency"), "4319\n")
        self.assertEqual(self.run_ok(self.port, "get", "locked"), "1\n")

    def test_int32_limits_and_instrument_words(self):
        for value in ("2147483647", "-2147483648", "+5", "0"):
            with self.subTest(value=value):
                self.run_ok(self.port, "set", "freq", value)
                self.assertEqual(self.run_ok(self.port, "get", "freq"), f"{int(value)}\n")

    def test_write_only_language_is_accepted(self):
        self.assertEqual(self.run_ok(self.port, "set", "language", "1"), "language = 1\n")

    def test_get_json(self):
        self.run_ok(self.port, "set", "phase", "45")
        self.assertEqual(json.loads(self.run_ok(self.port, "get", "phase", "--json")),
                         {"setting": "phase", "value": 45})

    def test_restore_brings_back_defaults(self):
        self.run_ok(self.port, "set", "frequency", "1000")
        self.assertEqual(self.run_ok(self.port, "restore"), "default settings restored\n")
        self.assertEqual(self.run_ok(self.port, "get", "frequency"), "100\n")

    def test_status_table_and_json(self):
        self.run_ok(self.port, "set", "frequency", "1000")
        rows = self.run_ok(self.port, "status").splitlines()
        self.assertEqual(rows[0].split(), ["SETTING", "COMMAND", "VALUE"])
        table = {r.split()[0]: r.split()[2] for r in rows[1:]}
        self.assertEqual(list(table), READABLE)
        self.assertEqual(table["frequency"], "1000")
        self.assertEqual(table["intensity"], "5")
        status = json.loads(self.run_ok("--json", self.port, "status"))
        self.assertEqual(list(status), READABLE)
        self.assertEqual(status["frequency"], 1000)
        self.assertEqual(status["reference-out-frequency"], 1000)

    def test_send_shows_the_raw_reply(self):
        cases = [
            ("id?", "id?\\rTavrin Virtual Chopper 1.0\\r> \n"),
            ("freq?\\r", "freq?\\r100\\r> \n"),  # the escaped CR is not doubled
            ("freq=250", "freq=250\\r> \n"),
            ("freq\\x3f", "freq?\\r250\\r> \n"),
        ]
        for text, shown in cases:
            with self.subTest(text=text):
                self.assertEqual(self.run_ok(self.port, "send", text), shown)

    def test_send_unknown_command(self):
        r = ctl(self.port, "send", "bogus?")
        self.assertEqual((r.returncode, r.stdout), (5, ""))
        self.assertIn("CMD_NOT_DEFINED", r.stderr)

    def test_options_accept_both_forms(self):
        self.assertEqual(self.run_ok("--baud=9600", "--timeout", "2", self.port, "id"),
                         "Tavrin Virtual Chopper 1.0\n")


class CustomId(SimTestCase):
    sim_args = ("--id", "Bench Chopper 2.5")

    def test_id_comes_from_the_instrument(self):
        self.assertEqual(self.run_ok(self.port, "id"), "Bench Chopper 2.5\n")


class SilentInstrument(SimTestCase):
    sim_args = ("--silent",)

    def test_every_exchange_times_out(self):
        for args in (["id"], ["get", "frequency"], ["set", "phase", "3"], ["restore"],
                     ["send", "freq?"]):
            with self.subTest(args=args):
                r = ctl("--timeout", "1", self.port, *args)
                self.assertEqual((r.returncode, r.stdout), (4, ""))
                self.assertIn("time-out", r.stderr)

    def test_status_stops_at_the_first_time_out(self):
        start = time.monotonic()
        r = ctl("--timeout", "1", self.port, "status")
        elapsed = time.monotonic() - start
        self.assertEqual(r.returncode, 4)
        self.assertIn("time-out", r.stderr)
        self.assertLess(elapsed, 5, "status waited out more than one time-out")
        r = ctl("--timeout", "1", "--json", self.port, "status")
        self.assertEqual(r.returncode, 4)
        self.assertEqual(json.loads(r.stdout), {"frequency": None})


class BrokenReplies(unittest.TestCase):
    def run_fake(self, reply, *args):
        fake = FakeInstrument(reply)
        try:
            return ctl("--timeout", "2", fake.path, *args)
        finally:
            fake.close()

    def test_reply_without_a_value(self):
        for reply, args in ((b"OVERLOAD\r> ", ["get", "frequency"]), (b"\r> ", ["id"])):
            with self.subTest(args=args):
                r = self.run_fake(reply, *args)
                self.assertEqual((r.returncode, r.stdout), (7, ""))
                self.assertIn("held no", r.stderr)

    def test_status_reads_on_past_unknown_settings(self):
        r = self.run_fake(b"CMD_NOT_DEFINED\r> ", "status")
        self.assertEqual(r.returncode, 5, r.stderr)
        rows = [line.split() for line in r.stdout.splitlines()[1:]]
        self.assertEqual([row[0] for row in rows], READABLE)
        self.assertEqual({row[2] for row in rows}, {"-"})

    def test_hang_up_is_a_failed_read(self):
        for args in (["get", "frequency"], ["send", "freq?"]):
            with self.subTest(args=args):
                r = self.run_fake(None, *args)
                self.assertEqual((r.returncode, r.stdout), (6, ""))
                self.assertIn("failed", r.stderr)

    def test_send_makes_every_odd_byte_visible(self):
        r = self.run_fake(b"\x01\x80\\\t\n> ", "send", "id?")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "id?\\r\\x01\\x80\\\\\\t\\n> \n")


class NoInstrument(unittest.TestCase):
    def test_missing_port(self):
        for args in (["id"], ["get", "frequency"], ["set", "frequency", "5"], ["status"],
                     ["restore"], ["send", "id?"]):
            with self.subTest(args=args):
                r = ctl(MISSING_PORT, *args)
                self.assertEqual((r.returncode, r.stdout), (3, ""))
                self.assertEqual(r.stderr, f"tavrinctl: cannot open port {MISSING_PORT}\n")

    def test_bad_arguments_are_refused_before_the_port_is_opened(self):
        # The port does not exist, so status 2 (not 3) shows nothing was opened.
        cases = [
            ["get", "nosuch"],
            ["get", "language"],
            ["set", "locked", "1"],
            ["set", "reference-frequency", "5"],
            ["set", "frequency", "abc"],
            ["set", "frequency", "1.5"],
            ["set", "frequency", ""],
            ["set", "frequency", " 5"],
            ["set", "frequency", "0x10"],
            ["set", "frequency", "2147483648"],
            ["set", "frequency", "-2147483649"],
            ["set", "frequency"],
            ["get"],
            ["id", "extra"],
            ["frobnicate"],
            ["send", "bad\\q"],
            ["send", "trailing\\"],
            ["send", "nul\\x00"],
            ["send", "x" * 300],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = ctl(MISSING_PORT, *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_bad_options(self):
        for args in (["--baud", "0", MISSING_PORT, "id"], ["--timeout", "x", MISSING_PORT, "id"],
                     ["--timeout"], ["--bogus", "list"], ["list", "extra"], [MISSING_PORT]):
            with self.subTest(args=args):
                r = ctl(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        r = ctl()
        self.assertEqual(r.returncode, 2)
        self.assertIn("Usage", r.stderr)

    def test_help_documents_commands_settings_and_exit_statuses(self):
        r = ctl("--help")
        self.assertEqual(r.returncode, 0)
        for word in ["list", "id", "get", "set", "status", "restore", "send", "--baud",
                     "--timeout", "--json", "language", *READABLE]:
            self.assertIn(word, r.stdout)
        for status in range(9):
            self.assertRegex(r.stdout, rf"\n  {status}  \S")

    def test_list_table_and_json(self):
        r = ctl("list")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["PORT", "DEVICE"])
        ports = json.loads(ctl("--json", "list").stdout)
        self.assertIsInstance(ports, list)
        self.assertEqual(len(ports), len(lines) - 1)
        for entry in ports:
            self.assertEqual(set(entry), {"port", "device"})
            self.assertTrue(entry["port"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
