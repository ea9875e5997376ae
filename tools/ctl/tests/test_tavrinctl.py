"""End-to-end tests of tavrinctl against the virtual instrument (tavrin-sim).

TAVRINCTL and TAVRIN_SIM name the programs; by default the linux preset's build tree is used.
"""

import datetime
import fcntl
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
CTL = os.environ.get("TAVRINCTL", str(ROOT / "build/linux/tools/ctl/tavrinctl"))
SIM = os.environ.get("TAVRIN_SIM", str(ROOT / "build/linux/tools/sim/tavrin-sim"))
MISSING_PORT = "/dev/tavrin-no-such-port"
SIM_ID = "Tavrin Virtual Chopper 1.0"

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
                         {"port": self.port, "id": "Tavrin Virtual Chopper 1.0"})

    def test_habits_of_the_usual_tools(self):
        env = dict(os.environ, TAVRIN_PORT=self.port)

        def run(*args, stdin=None, environment=None):
            return subprocess.run([CTL, *args], capture_output=True, text=True, timeout=30,
                                  input=stdin, env=environment or os.environ)

        # (arguments, standard input, environment, exit status, stdout); stderr empty unless
        # the exit status says a failure
        cases = [
            # The port from the environment, and a port given beside it still first.
            (["id"], None, env, 0, SIM_ID + "\n"),
            (["get", "phase"], None, env, 0, "0\n"),
            ([self.port, "get", "phase"], None, dict(env, TAVRIN_PORT=MISSING_PORT), 0, "0\n"),
            # Short options, a value after them or attached.
            (["-j", "-t", "2", "-b", "115200", self.port, "get", "phase"], None, None, 0,
             {"port": self.port, "setting": "phase", "value": 0}),
            (["-t2", "-b115200", self.port, "id"], None, None, 0, SIM_ID + "\n"),
            # get with several settings: a value a line, in the order asked.
            ([self.port, "get", "frequency", "phase", "locked"], None, None, 0, "100\n0\n0\n"),
            (["--json", self.port, "get", "locked", "frequency"], None, None, 0,
             {"port": self.port, "locked": 0, "frequency": 100}),
            # send -: each line of standard input, empty ones passed over, until one fails.
            ([self.port, "send", "-"], "freq=1000\n\nfreq?\r\nbogus?\nphase?\n", None, 5,
             "freq=1000\\r> \nfreq?\\r1000\\r> \nbogus?\\rCMD_NOT_DEFINED\\r> \n"),
            ([self.port, "send", "-"], "", None, 0, ""),
            (["-j", self.port, "send", "-"], "phase=7\nphase?\n", None, 0,
             [{"port": self.port, "sent": "phase=7\r", "reply": "phase=7\r> ", "code": 0},
              {"port": self.port, "sent": "phase?\r", "reply": "phase?\r7\r> ", "code": 0}]),
            # --quiet: set says nothing when it succeeds.
            (["-q", self.port, "set", "phase", "5"], None, None, 0, ""),
            ([self.port, "get", "phase"], None, None, 0, "5\n"),
        ]
        for args, stdin, environment, status, out in cases:
            with self.subTest(args=args, stdin=stdin):
                r = run(*args, stdin=stdin, environment=environment)
                self.assertEqual(r.returncode, status, r.stderr)
                if isinstance(out, dict):
                    self.assertEqual(json.loads(r.stdout), out)
                elif isinstance(out, list):
                    self.assertEqual([json.loads(line) for line in r.stdout.splitlines()], out)
                else:
                    self.assertEqual(r.stdout, out)
                if status == 0:
                    self.assertEqual(r.stderr, "")
        # The first line of send - was sent, the one after the failure was not.
        self.assertEqual(self.run_ok(self.port, "get", "frequency"), "1000\n")
        r = run("id", environment={k: v for k, v in env.items() if k != "TAVRIN_PORT"})
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("id needs a port first: tavrinctl PORT id, or TAVRIN_PORT=PORT", r.stderr)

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
                         {"port": self.port, "setting": "phase", "value": 45})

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
        self.assertEqual(list(status), ["port", *READABLE])
        self.assertEqual(status["port"], self.port)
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

    def test_send_unknown_command_still_shows_the_reply(self):
        r = ctl(self.port, "send", "bogus?")
        self.assertEqual((r.returncode, r.stdout), (5, "bogus?\\rCMD_NOT_DEFINED\\r> \n"))
        self.assertIn("CMD_NOT_DEFINED", r.stderr)
        # The instrument's line is clean afterwards: the next command gets its own answer.
        self.assertEqual(self.run_ok(self.port, "get", "frequency"), "100\n")

    def test_json_for_every_command(self):
        cases = [
            (["set", "phase", "-90"], {"port": self.port, "setting": "phase", "value": -90}),
            (["get", "phase"], {"port": self.port, "setting": "phase", "value": -90}),
            (["restore"], {"port": self.port, "restored": True}),
            (["send", "freq?"], {"port": self.port, "sent": "freq?\r",
                                 "reply": "freq?\r100\r> ", "code": 0}),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(json.loads(self.run_ok(self.port, *args, "--json")), expected)
        r = ctl(self.port, "send", "bogus?", "--json")
        self.assertEqual(r.returncode, 5)
        self.assertEqual(json.loads(r.stdout), {"port": self.port, "sent": "bogus?\r",
                                                "reply": "bogus?\rCMD_NOT_DEFINED\r> ",
                                                "code": 234, "error": "send: the instrument "
                                                "does not know the command (CMD_NOT_DEFINED)"})

    def test_setting_names_in_any_case(self):
        self.assertEqual(self.run_ok(self.port, "set", "Phase", "12"), "phase = 12\n")
        for name in ("PHASE", "phase", "Phase"):
            with self.subTest(name=name):
                self.assertEqual(self.run_ok(self.port, "get", name), "12\n")
        self.assertEqual(self.run_ok(self.port, "get", "Cycle_Adjust"), "50\n")

    def test_options_anywhere_and_negative_values(self):
        self.assertEqual(self.run_ok(self.port, "set", "phase", "-45", "--timeout", "2"),
                         "phase = -45\n")
        self.assertEqual(self.run_ok(self.port, "--json", "get", "phase"),
                         '{"port": "%s", "setting": "phase", "value": -45}\n' % self.port)
        # "--" lets a TEXT that starts with '-' through.
        r = ctl(self.port, "send", "--", "-x")
        self.assertEqual((r.returncode, r.stdout), (5, "-x\\rCMD_NOT_DEFINED\\r> \n"))

    def test_trace_shows_the_wire_on_stderr(self):
        for flag in ("--trace", "-v"):
            with self.subTest(flag=flag):
                r = ctl(flag, self.port, "get", "frequency")
                self.assertEqual((r.returncode, r.stdout), (0, "100\n"), r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 3, r.stderr)
                self.assertRegex(lines[0], rf"^\d+ {re.escape(self.port)} open result=0$")
                self.assertRegex(lines[1], rf"^\d+ {re.escape(self.port)} exchange "
                                           r'sent="freq\?\\r" reply="freq\?\\r100\\r> " code=0 ms=\d+$')
                self.assertRegex(lines[2], rf"^\d+ {re.escape(self.port)} close index=0 result=0$")

    def test_watch_counts_rounds(self):
        start = time.monotonic()
        out = self.run_ok(self.port, "watch", "frequency", "Phase", "--count", "3",
                          "--interval", "0.3")
        elapsed = time.monotonic() - start
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d "
                                   r"frequency=100 phase=0$")
        self.assertGreaterEqual(elapsed, 0.6, "three rounds 0.3 s apart took less than 0.6 s")
        rounds = [json.loads(line) for line in
                  self.run_ok(self.port, "watch", "locked", "--count", "2", "--interval", "0",
                              "--json").splitlines()]
        self.assertEqual(len(rounds), 2)
        for obj in rounds:
            self.assertEqual(set(obj), {"port", "time", "locked"})
            self.assertEqual((obj["port"], obj["locked"]), (self.port, 0))
            # The stamp says its offset, so a reader elsewhere knows the moment.
            stamp = datetime.datetime.fromisoformat(obj["time"])
            self.assertIsNotNone(stamp.utcoffset())
            self.assertLess(abs(stamp - datetime.datetime.now(datetime.timezone.utc)),
                            datetime.timedelta(minutes=1))

    def test_watch_ends_on_ctrl_c(self):
        proc = subprocess.Popen([CTL, self.port, "watch", "frequency", "--interval", "0.2"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = proc.stdout.readline()
            self.assertRegex(first, r" frequency=100\n$")
            proc.send_signal(signal.SIGINT)
            rest, err = proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual((proc.returncode, err), (130, ""))
        for line in rest.splitlines():
            self.assertRegex(line, r" frequency=100$")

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
        status = json.loads(r.stdout)
        self.assertEqual(list(status), ["port", *READABLE, "error"])
        self.assertEqual({status[k] for k in READABLE}, {None})
        self.assertEqual(status["error"],
                         f"frequency: no reply from {self.port} within the time-out of 1 s")

    def test_time_out_messages_say_how_long(self):
        for timeout, args in (("1", ["id"]), ("2", ["send", "freq?"])):
            with self.subTest(args=args):
                r = ctl("--timeout", timeout, self.port, *args)
                self.assertEqual(r.returncode, 4)
                self.assertIn(f"within the time-out of {timeout} s", r.stderr)

    def test_watch_goes_on_after_a_time_out_and_ends_with_its_status(self):
        r = ctl("--timeout", "1", self.port, "watch", "frequency", "phase", "--count", "2",
                "--interval", "0")
        self.assertEqual(r.returncode, 4)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 2, r.stdout)
        for line in lines:
            self.assertTrue(line.endswith(" frequency=- phase=-"), line)
        self.assertEqual(r.stderr.count("time-out of 1 s"), 2, r.stderr)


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
                     ["restore"], ["send", "id?"], ["watch", "phase"]):
            with self.subTest(args=args):
                r = ctl(MISSING_PORT, *args)
                self.assertEqual((r.returncode, r.stdout), (3, ""))
                self.assertEqual(r.stderr,
                                 f"tavrinctl: cannot open port {MISSING_PORT}: no such device\n")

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
                     ["--timeout"], ["--bogus", "list"], ["list", "extra"], [MISSING_PORT],
                     ["-x", "list"], [MISSING_PORT, "id", "-z"], ["--json=1", "list"],
                     ["-t"], ["-tx", MISSING_PORT, "id"], ["-b0", MISSING_PORT, "id"],
                     [MISSING_PORT, "get"], [MISSING_PORT, "get", "phase", "language"],
                     [MISSING_PORT, "id", "--count", "2"], ["list", "--interval", "1"],
                     [MISSING_PORT, "watch", "phase", "--interval", "-1"],
                     [MISSING_PORT, "watch", "phase", "--interval", "1e3"],
                     [MISSING_PORT, "watch", "phase", "--count", "0"],
                     [MISSING_PORT, "watch"], [MISSING_PORT, "watch", "language"],
                     ["find", "--count", "1"]):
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
        for status in range(10):
            self.assertRegex(r.stdout, rf"\n  {status}  \S")
        for word in ["find", "watch", "--interval", "--count", "--trace", "--version"]:
            self.assertIn(word, r.stdout)
        self.assertEqual(ctl("-h").stdout, r.stdout)

    def test_version(self):
        r = ctl("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^tavrinctl \d+\.\d+\.\d+ \(TavrinCommandLib \d+\.\d+\.\d+\)\n$")

    def test_unknown_options_are_named_as_options(self):
        # "-v" used to be taken for a port: now it is the trace, and "-x" an unknown option.
        r = ctl("-v", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[0].split()[:2], ["PORT", "DRIVER"])
        r = ctl("-x", "list")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("unknown option '-x'", r.stderr)

    def test_did_you_mean(self):
        cases = [
            ([MISSING_PORT, "sett", "phase", "1"], "unknown command 'sett' (did you mean 'set'?)"),
            ([MISSING_PORT, "stauts"], "unknown command 'stauts' (did you mean 'status'?)"),
            (["lst"], "unknown command 'lst' (did you mean 'list'?)"),
            ([MISSING_PORT, "get", "frequncy"],
             "unknown setting 'frequncy' (did you mean 'frequency'?)"),
            ([MISSING_PORT, "get", "Frequncy"],
             "unknown setting 'Frequncy' (did you mean 'frequency'?)"),
            ([MISSING_PORT, "set", "nharmonik", "2"],
             "unknown setting 'nharmonik' (did you mean 'nharmonic'?)"),
            (["--jsn", "list"], "unknown option '--jsn' (did you mean '--json'?)"),
            ([MISSING_PORT, "get", "zzzzzz"], "unknown setting 'zzzzzz' (see"),
            (["id"], "id needs a port first"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = ctl(*args)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertIn(message, r.stderr)

    def test_list_table_and_json(self):
        r = ctl("list")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0].split()[:2], ["PORT", "DRIVER"])
        ports = json.loads(ctl("--json", "list").stdout)
        self.assertIsInstance(ports, list)
        self.assertEqual(len(ports), len(lines) - 1)
        keys = ["port", "device", "driver", "description", "by_id", "by_path", "vid", "pid",
                "serial_number", "manufacturer", "product", "interface", "location",
                "hardware_id"]
        for entry, line in zip(ports, lines[1:]):
            self.assertEqual(list(entry), keys)
            self.assertEqual(entry["device"], entry["driver"])
            self.assertEqual(line.split()[:2], [entry["port"], entry["driver"]])


sys.path.insert(0, str(ROOT / "tests/common"))
import fake_usb_port  # noqa: E402


class UsbAdapter(unittest.TestCase):
    """A machine with one USB serial adapter (sysfs, /dev/serial), tavrin-sim behind it."""

    BY_ID = "/dev/serial/by-id/" + fake_usb_port.BY_ID

    def ctl(self, *args):
        return subprocess.run([sys.executable, fake_usb_port.__file__, "--sim", SIM, "--", CTL,
                               *args], capture_output=True, text=True, timeout=60)

    def test_list_says_what_the_adapter_is_and_its_by_id_name(self):
        r = self.ctl("list")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual([line.split() for line in r.stdout.splitlines()], [
            ["PORT", "DRIVER", "USB", "ID", "SERIAL", "DESCRIPTION", "BY-ID"],
            ["/dev/ttyUSB0", "ftdi_sio", "f1e0:00a5", "A10K3ZQX", "USB-Serial", "Bridge",
             self.BY_ID]])
        [port] = json.loads(self.ctl("--json", "list").stdout)
        self.assertEqual(port, {
            "port": "/dev/ttyUSB0", "device": "ftdi_sio", "driver": "ftdi_sio",
            "description": "USB-Serial Bridge", "by_id": self.BY_ID,
            "by_path": "/dev/serial/by-path/" + fake_usb_port.BY_PATH, "vid": "f1e0",
            "pid": "00a5", "serial_number": "A10K3ZQX", "manufacturer": "Bridgeworks",
            "product": "USB-Serial Bridge", "interface": None, "location": "1-1.2",
            "hardware_id": None})

    def test_find_shows_the_by_id_name_however_the_port_was_named(self):
        for names in ([], ["/dev/ttyUSB0"], ["ttyUSB0"], ["/dev/ttyUSB*"], [self.BY_ID]):
            with self.subTest(names=names):
                r = self.ctl("--json", "find", "--timeout", "2", *names)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                [probe] = json.loads(r.stdout)
                self.assertEqual((probe["by_id"], probe["result"], probe["id"]),
                                 (self.BY_ID, "answered", SIM_ID))
        r = self.ctl("find", "--timeout", "2", "ttyUSB0")
        self.assertEqual(r.stdout.splitlines()[1].split()[:3], ["ttyUSB0", self.BY_ID, "answered"])

    def test_the_by_id_name_opens_the_port(self):
        r = self.ctl(self.BY_ID, "id")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, SIM_ID + "\n", ""))


def hold_port(path):
    """Holds a port as another program does: open, exclusive flag and advisory lock."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.ioctl(fd, 0x540C)  # TIOCEXCL
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd


class OpenFailureReasons(SimTestCase):
    def test_in_use_by_another_program(self):
        fd = hold_port(self.port)
        try:
            r = ctl(self.port, "id")
        finally:
            fcntl.ioctl(fd, 0x540D)  # TIOCNXCL: the flag belongs to the terminal, not the fd
            os.close(fd)
        self.assertEqual((r.returncode, r.stdout), (3, ""))
        self.assertEqual(r.stderr, f"tavrinctl: cannot open port {self.port}: in use: another "
                                   "program holds it exclusively\n")
        self.run_ok(self.port, "id")

    def test_permission_advice_names_a_group_only_when_joining_it_lets_one_in(self):
        st = os.stat(self.port)
        import grp
        group = grp.getgrgid(st.st_gid).gr_name
        joined = (f" (the device's group '{group}' may open it: sudo usermod -aG {group} $USER, "
                  "then log in again)")
        if os.geteuid() == 0:
            # Root opens anything: the tool runs as nobody instead, who is in no group. The
            # checkout may sit where nobody cannot reach (a 0700 folder of mktemp), so nobody
            # runs a copy of the tool and its library.
            reachable = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, reachable)
            os.chmod(reachable, 0o755)
            linked = subprocess.run(["ldd", CTL], capture_output=True, text=True).stdout
            library = re.search(r"libTavrinCommandLib\.so\.1 => (\S+)", linked).group(1)
            for path in (CTL, library):
                shutil.copy(path, reachable)
            env = dict(os.environ, LD_LIBRARY_PATH=reachable)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       os.path.join(reachable, os.path.basename(CTL))]
            # A group that may read and write is worth joining; one that may only write, or
            # a device only its owner may use, is not.
            cases = [(0o660, joined), (0o620, ""), (0o600, "")]
        else:
            env, command = None, [CTL]
            cases = [(0o000, "")]  # the owner itself is shut out: no group lets it in
        for mode, advice in cases:
            with self.subTest(mode=oct(mode)):
                os.chmod(self.port, mode)
                try:
                    r = subprocess.run([*command, self.port, "id"], capture_output=True,
                                       text=True, timeout=30, env=env)
                finally:
                    os.chmod(self.port, st.st_mode & 0o7777)
                self.assertEqual((r.returncode, r.stdout), (3, ""), r.stderr)
                self.assertEqual(r.stderr, f"tavrinctl: cannot open port {self.port}: permission "
                                           f"denied{advice}\n")

    def test_not_a_serial_device(self):
        with tempfile.NamedTemporaryFile() as f:
            r = ctl(f.name, "id")
        self.assertEqual((r.returncode, r.stdout), (3, ""))
        self.assertEqual(r.stderr,
                         f"tavrinctl: cannot open port {f.name}: not a serial device: a regular "
                         "file\n")


class Find(unittest.TestCase):
    """Instruments behind links in one folder: one answers, two are silent, one is busy."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tavrinctl_find_")
        cls.sims = []
        for name, args in (("chop-a", ["--id", "Finder Alpha 1.0"]), ("chop-s", ["--silent"]),
                           ("chop-t", ["--silent"]), ("chop-b", ["--id", "Finder Busy 2.0"])):
            link = os.path.join(cls.dir, name)
            proc, path = start_sim("--link", link, *args)
            cls.sims.append(proc)
            setattr(cls, name.replace("-", "_"), (link, path))

    @classmethod
    def tearDownClass(cls):
        for proc in cls.sims:
            stop_sim(proc)
        shutil.rmtree(cls.dir)

    def find(self, *args, timeout="1"):
        start = time.monotonic()
        r = ctl("find", "--timeout", timeout, *args)
        return r, time.monotonic() - start

    def test_only_the_answering_port_is_found_in_one_time_out(self):
        busy_link = self.chop_b[0]
        # Another program holds the busy one for the whole search: a watch through the library.
        holder = subprocess.Popen([CTL, busy_link, "watch", "frequency", "--interval", "30"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("frequency=100", holder.stdout.readline())
            r, elapsed = self.find("--trace", os.path.join(self.dir, "chop-*"), timeout="2")
        finally:
            holder.send_signal(signal.SIGINT)
            holder.communicate(timeout=10)
        self.assertEqual(r.returncode, 0, r.stderr)
        link = self.chop_a[0]
        # Every port gets its row, in the order of the pattern's matches.
        self.assertTable(r.stdout, [
            (link, "answered", "Finder Alpha 1.0"),
            (busy_link, "skipped: in use: another program holds its lock", ""),
            (self.chop_s[0], "silent: no reply within 2 s", ""),
            (self.chop_t[0], "silent: no reply within 2 s", ""),
        ])
        # The silent ports cost one time-out of 2 s in all, not one each after another.
        self.assertGreaterEqual(elapsed, 2)
        self.assertLess(elapsed, 3.5)
        # Every port that was opened was closed again; the busy one was never opened.
        opened = re.findall(r"^\d+ (\S+) open result=(\d+)$", r.stderr, re.M)
        closed = re.findall(r"^\d+ (\S+) close index=\d+ result=0$", r.stderr, re.M)
        self.assertEqual(sorted(p for p, _ in opened), sorted([link, self.chop_s[0], self.chop_t[0]]),
                         r.stderr)
        self.assertEqual(sorted(closed), sorted(p for p, _ in opened))
        self.assertRegex(r.stderr, rf"{re.escape(busy_link)} open result=-1")

    def assertTable(self, text, rows):
        """The PORT RESULT ID table: these rows in this order, each column starting where its
        heading does."""
        lines = text.splitlines()
        self.assertEqual(len(lines), len(rows) + 1, text)
        self.assertRegex(lines[0], r"^PORT +RESULT +ID$")
        result_at, id_at = lines[0].index("RESULT"), lines[0].index("ID")
        for line, (port, result, ident) in zip(lines[1:], rows):
            self.assertEqual(line[:result_at].rstrip(), port, text)
            self.assertEqual(line[result_at:id_at].rstrip() if ident else line[result_at:],
                             result, text)
            self.assertEqual(line[id_at:] if ident else "", ident, text)

    def test_json_and_ports_named_one_by_one(self):
        r, _ = self.find("--json", self.chop_s[0], self.chop_b[1], self.chop_a[0], MISSING_PORT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), [
            # Pseudo-terminals have no stable name.
            {"port": self.chop_s[0], "by_id": None, "result": "silent: no reply within 1 s",
             "id": None},
            {"port": self.chop_b[1], "by_id": None, "result": "answered", "id": "Finder Busy 2.0"},
            {"port": self.chop_a[0], "by_id": None, "result": "answered",
             "id": "Finder Alpha 1.0"},
            {"port": MISSING_PORT, "by_id": None, "result": "failed to open: no such device",
             "id": None},
        ])

    def test_nothing_answers(self):
        # The message counts what was done: a skipped port is not "probed".
        holder = subprocess.Popen([CTL, self.chop_b[0], "watch", "frequency", "--interval", "30"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("frequency=100", holder.stdout.readline())
            cases = [
                ([self.chop_s[0]], [(self.chop_s[0], "silent: no reply within 1 s", "")],
                 "on 1 port(s) (1 silent, 0 skipped, 0 failed)"),
                ([self.chop_b[0]],
                 [(self.chop_b[0], "skipped: in use: another program holds its lock", "")],
                 "on 1 port(s) (0 silent, 1 skipped, 0 failed)"),
                ([MISSING_PORT], [(MISSING_PORT, "failed to open: no such device", "")],
                 "on 1 port(s) (0 silent, 0 skipped, 1 failed)"),
                ([os.path.join(self.dir, "none-*")], None, "on 0 port(s)"),
            ]
            for args, rows, said in cases:
                with self.subTest(args=args):
                    r, _ = self.find(*args)
                    self.assertEqual(r.returncode, 9, r.stderr)
                    if rows is None:
                        self.assertEqual(r.stdout, "")
                    else:
                        self.assertTable(r.stdout, rows)
                    self.assertIn(f"no instrument answered {said}", r.stderr)
            r, _ = self.find("--json", self.chop_b[0])
            self.assertEqual((r.returncode, json.loads(r.stdout)),
                             (9, [{"port": self.chop_b[0], "by_id": None, "id": None,
                                   "result": "skipped: in use: another program holds its lock"}]))
        finally:
            holder.send_signal(signal.SIGINT)
            holder.communicate(timeout=10)

    def test_the_terminal_of_a_session_is_never_probed(self):
        # A shell-like program with the pty as its controlling terminal: find must leave it be.
        master, slave = os.openpty()
        path = os.ttyname(slave)
        child = subprocess.Popen(["sleep", "30"], stdin=slave, stdout=slave, stderr=slave,
                                 start_new_session=True,
                                 preexec_fn=lambda: fcntl.ioctl(0, 0x540E, 0))  # TIOCSCTTY
        try:
            time.sleep(0.2)
            r, _ = self.find("--trace", path)
            os.set_blocking(master, False)
            try:
                written = os.read(master, 1024)
            except BlockingIOError:
                written = b""
        finally:
            child.kill()
            child.wait()
            os.close(slave)
            os.close(master)
        self.assertEqual(r.returncode, 9, r.stderr)
        self.assertNotIn(" open ", r.stderr)
        self.assertEqual(written, b"")
        self.assertIn(f"{path}  skipped: a session's terminal\n", r.stdout)


def port_is_free(path):
    """True when nobody holds the port: no exclusive flag on the terminal, no lock on it."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        flag = int.from_bytes(fcntl.ioctl(fd, 0x80045440, b"\0\0\0\0"), "little")  # TIOCGEXCL
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return flag == 0
    finally:
        os.close(fd)


class Interrupts(SimTestCase):
    """A signal during a wait for a silent instrument ends it at once, the port released."""

    sim_args = ("--silent",)

    def test_every_waiting_command_ends_with_the_signals_status(self):
        cases = [
            (["id"], signal.SIGINT, 130),
            (["get", "phase"], signal.SIGTERM, 143),
            (["set", "phase", "3"], signal.SIGINT, 130),
            (["status"], signal.SIGTERM, 143),
            (["restore"], signal.SIGINT, 130),
            (["send", "freq?"], signal.SIGINT, 130),
            (["watch", "frequency"], signal.SIGTERM, 143),
            # The terminal closed under a watch.
            (["watch", "phase"], signal.SIGHUP, 129),
        ]
        for args, sig, status in cases:
            with self.subTest(args=args, signal=sig.name):
                # The longest time-out there is: a wait still, not one that ends at once.
                proc = subprocess.Popen([CTL, "--timeout", "2147483647", "--trace", self.port, *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    # Signalled once the command is on its way: the trace shows the open.
                    self.assertIn(" open result=0", proc.stderr.readline())
                    time.sleep(0.2)
                    start = time.monotonic()
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=10)
                    elapsed = time.monotonic() - start
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                self.assertEqual((proc.returncode, out), (status, ""), err)
                self.assertLess(elapsed, 1.0, "the wait was not cut short")
                self.assertRegex(err, rf"(?m)^\d+ {re.escape(self.port)} close index=\d+ result=0$")
                self.assertTrue(port_is_free(self.port), "the port was left held")

    def test_find_ends_at_once_too(self):
        proc = subprocess.Popen([CTL, "--timeout", "2147483647", "find", self.port],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
        self.assertEqual((proc.returncode, out, err), (130, "", ""))
        self.assertLess(time.monotonic() - start, 1.0)
        self.assertTrue(port_is_free(self.port))


class RefusedValues(SimTestCase):
    """An instrument that refuses values outside its ranges: the refusal is a failure."""

    sim_args = ("--ranges",)

    def setUp(self):
        self.run_ok(self.port, "restore")

    def test_a_refused_value_fails_with_the_instruments_words(self):
        cases = [
            (["set", "intensity", "-7"], "", "intensity: the instrument refused -7: INVALID VALUE"),
            (["set", "freq", "2147483647"], "",
             "frequency: the instrument refused 2147483647: INVALID VALUE"),
            (["send", "freq=abc"], "freq=abc\\rINVALID VALUE\\r> \n",
             "send: the instrument refused it: INVALID VALUE"),
        ]
        for args, out, said in cases:
            with self.subTest(args=args):
                r = ctl(self.port, *args)
                self.assertEqual((r.returncode, r.stdout), (10, out), r.stderr)
                self.assertEqual(r.stderr, f"tavrinctl: {said}\n")
        self.assertEqual(self.run_ok(self.port, "get", "intensity"), "5\n")
        self.assertEqual(self.run_ok(self.port, "get", "freq"), "100\n")
        r = ctl("--json", self.port, "set", "intensity", "-7")
        self.assertEqual((r.returncode, json.loads(r.stdout)), (10, {
            "port": self.port, "error": "intensity: the instrument refused -7: INVALID VALUE"}))

    def test_send_reports_a_refusal_with_the_librarys_code(self):
        r = ctl("--json", self.port, "send", "freq=abc")
        self.assertEqual((r.returncode, json.loads(r.stdout)), (10, {
            "port": self.port, "sent": "freq=abc\r", "reply": "freq=abc\rINVALID VALUE\r> ",
            "code": 233, "error": "send: the instrument refused it: INVALID VALUE"}))

    def test_accepted_values_and_queries_are_not_refusals(self):
        start = time.monotonic()
        self.assertEqual(self.run_ok(self.port, "set", "intensity", "9"), "intensity = 9\n")
        # The library's settle after a setting is kept.
        self.assertGreaterEqual(time.monotonic() - start, 0.15)
        self.assertEqual(self.run_ok(self.port, "send", "intensity?"), "intensity?\\r9\\r> \n")
        self.assertEqual(self.run_ok(self.port, "send", "intensity=3"), "intensity=3\\r> \n")


class OtherPrompt(SimTestCase):
    """An instrument that prompts with "<": the prompt is no word of a refusal."""

    sim_args = ("--prompt", "< ", "--ranges")

    def test_a_setting_under_the_other_prompt(self):
        self.assertEqual(self.run_ok(self.port, "set", "phase", "7"), "phase = 7\n")
        self.assertEqual(self.run_ok(self.port, "send", "phase=8"), "phase=8\\r< \n")
        self.assertEqual(self.run_ok(self.port, "get", "phase"), "8\n")
        r = ctl(self.port, "set", "phase", "400")
        self.assertEqual((r.returncode, r.stderr), (10, "tavrinctl: phase: the instrument refused "
                                                        "400: INVALID VALUE\n"))


class Conventions(SimTestCase):
    """Small conventions of command-line tools, one table."""

    def test_conventions(self):
        version = ctl("--version").stdout
        silent, silent_port = start_sim("--silent")
        self.addCleanup(stop_sim, silent)
        # (arguments, exit status, what stdout must be or hold, what stderr must hold)
        cases = [
            (["-V"], 0, version, ""),
            ([MISSING_PORT, "stat"], 2, "", "unknown command 'stat' (did you mean 'status'?)"),
            (["--baud", "-5", MISSING_PORT, "id"], 2, "", "--baud wants a positive integer"),
            (["--baud", "0", MISSING_PORT, "id"], 2, "", "--baud wants a positive integer"),
            (["--timeout", "0", MISSING_PORT, "id"], 2, "", "--timeout wants a positive"),
            (["--timeout", "0.5", silent_port, "id"], 4, "",
             "--timeout 0.5 is rounded up to 1 s (the library counts whole seconds)\n"
             "tavrinctl: id: no reply from %s within the time-out of 1 s" % silent_port),
            (["--timeout", "1.5", silent_port, "get", "phase"], 4, "", "within the time-out of 2 s"),
            # Under --json a failure is said once, in the JSON.
            (["--json", MISSING_PORT, "id"], 3,
             {"port": MISSING_PORT, "error": f"cannot open port {MISSING_PORT}: no such device"},
             ""),
            (["-j", MISSING_PORT, "id"], 3,
             {"port": MISSING_PORT, "error": f"cannot open port {MISSING_PORT}: no such device"},
             ""),
            (["--json", MISSING_PORT, "get", "nosuch"], 2,
             {"port": MISSING_PORT, "error": "unknown setting 'nosuch' (see tavrinctl --help)"}, ""),
            (["--json", "--bogus", "list"], 2,
             {"error": "unknown option '--bogus' (see tavrinctl --help)"}, ""),
            (["--json", "--timeout", "0.2", silent_port, "set", "phase", "1"], 4,
             {"port": silent_port,
              "error": f"phase: no reply from {silent_port} within the time-out of 1 s"},
             "tavrinctl: --timeout 0.2 is rounded up to 1 s (the library counts whole seconds)"),
            (["-q", "--json", "-t", "0.2", silent_port, "set", "phase", "1"], 4,
             {"port": silent_port,
              "error": f"phase: no reply from {silent_port} within the time-out of 1 s"}, ""),
            (["--json", self.port, "send", "bogus?"], 5, {
                "port": self.port, "sent": "bogus?\r", "reply": "bogus?\rCMD_NOT_DEFINED\r> ",
                "code": 234, "error": "send: the instrument does not know the command "
                                      "(CMD_NOT_DEFINED)"}, ""),
            (["completion"], 2, "", "usage: tavrinctl completion bash|zsh|fish"),
            (["completion", "tcsh"], 2, "", "usage: tavrinctl completion bash|zsh|fish"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = ctl(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                if isinstance(out, dict):
                    self.assertEqual(json.loads(r.stdout), out)
                    self.assertEqual(r.stderr.strip(), err)  # a remark at most, no failure
                else:
                    self.assertEqual(r.stdout, out)
                    self.assertIn(err, r.stderr)

    def test_did_you_mean_for_every_command(self):
        typos = {"lst": "list", "fnd": "find", "hlep": "help", "compleiton": "completion", "mna": "man",
                 "ide": "id", "gte": "get", "ste": "set", "stauts": "status", "restor": "restore",
                 "sedn": "send", "wacth": "watch"}
        plain = {"list", "find", "help", "completion", "man"}
        for typo, command in typos.items():
            with self.subTest(typo=typo):
                args = [typo] if command in plain else [MISSING_PORT, typo]
                r = ctl(*args)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertIn(f"unknown command '{typo}' (did you mean '{command}'?)", r.stderr)

    def test_watch_interval_has_a_floor(self):
        start = time.monotonic()
        out = self.run_ok(self.port, "watch", "locked", "--count", "4", "--interval", "0")
        self.assertEqual(len(out.splitlines()), 4)
        self.assertGreaterEqual(time.monotonic() - start, 0.3, "rounds came faster than 0.1 s")

    def test_completion_in_each_shell(self):
        # (words on the line, the last one being completed) -> what is offered, the same in
        # every shell
        cases = [
            (["--js"], ["--json"]),
            (["li"], ["list"]),
            (["/dev/x", "s"], ["set", "status", "send"]),
            (["--timeout", "2", "/dev/x", "wat"], ["watch"]),
            (["/dev/x", "get", "freq"], ["frequency"]),
            (["/dev/x", "watch", "phase", "lo"], ["locked"]),
            (["/dev/x", "get", "lang"], []),  # write-only
            (["/dev/x", "set", "lo"], []),  # read-only
            (["/dev/x", "set", "lang"], ["language"]),
            (["/dev/x", "set", "phase", ""], []),  # a value
            (["completion", ""], ["bash", "zsh", "fish"]),
            (["help", "s"], ["set", "status", "send"]),
            (["help", "status", ""], []),
            (["man", ""], []),
            (["--baud", ""], []),
        ]

        def bash(script, words):
            line = " ".join(f"'{w}'" for w in [CTL, *words])
            return ["bash", "-c", f"{script}\nCOMP_WORDS=({line}); COMP_CWORD={len(words)}\n"
                                  "_tavrinctl; printf '%s\\n' \"${COMPREPLY[@]}\""]

        def zsh(script, words):
            # Outside a completion widget: compadd and _files played here, compadd with the
            # prefix match zsh makes.
            line = " ".join(f"'{w}'" for w in [CTL, *words])
            return ["zsh", "-f", "-c",
                    "compadd() { [[ $1 == -- ]] && shift; local w; for w in \"$@\"; do "
                    "[[ $w == ${words[CURRENT]}* ]] && print -r -- $w; done }\n"
                    "_files() { : }\ncompdef() { : }\n"
                    f"{script}\nwords=({line}); CURRENT={len(words) + 1}\n_tavrinctl"]

        def fish(script, words):
            line = " ".join([CTL, *words]) + (" " if words[-1] == "" else "")
            return ["fish", "--no-config", "-c", f"{script}\ncomplete -C {shlex.quote(line)}"]

        for shell, probe in (("bash", bash), ("zsh", zsh), ("fish", fish)):
            script = self.run_ok("completion", shell)
            for words, offered in cases:
                with self.subTest(shell=shell, words=words):
                    r = subprocess.run(probe(script, words), capture_output=True, text=True,
                                       timeout=30)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    # fish adds each offer's description after a tab
                    got = [line.split("\t")[0] for line in r.stdout.splitlines() if line]
                    self.assertEqual(sorted(got), sorted(offered))


class LineThatComesBack(unittest.TestCase):
    """An instrument whose line hangs up 100 ms after every second reply and comes back at once
    behind the same name, as an adapter pulled and plugged in again does."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavrinctl-")
        self.link = os.path.join(self.dir, "chopper")
        self.sim, _ = start_sim("--link", self.link, "--hang-up-after", "2")

    def tearDown(self):
        stop_sim(self.sim)
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_watch_shows_the_gap_and_goes_on(self):
        r = ctl(self.link, "watch", "frequency", "--count", "8", "--interval", "0")
        values = [line.split()[-1] for line in r.stdout.splitlines()]
        # The third round of each line meets the loss; the next reaches the fresh line.
        self.assertEqual(values, ["frequency=100", "frequency=100", "frequency=-"] * 2 +
                         ["frequency=100", "frequency=100"], r.stdout + r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 2, r.stderr)
        self.assertNotEqual(r.returncode, 0, "the rounds that failed went unreported")


if __name__ == "__main__":
    unittest.main(verbosity=2)
