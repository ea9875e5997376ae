"""Tests of the tavrin binding against the virtual instrument (tavrin-sim).

TAVRIN_SIM names the simulator (default: build/linux/tools/sim/tavrin-sim of the checkout);
the library is found as the package finds it (TAVRIN_LIBRARY or the build tree).
"""

import os
import pathlib
import re
import signal
import subprocess
import threading
import time
import unittest

import tavrin

ROOT = pathlib.Path(__file__).resolve().parents[3]
SIM = os.environ.get("TAVRIN_SIM", str(ROOT / "build/linux/tools/sim/tavrin-sim"))


def start_sim(*args):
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

    def test_int32_limits_and_range_checks(self):
        for value in (2**31 - 1, -(2**31), 0):
            with self.subTest(value=value):
                self.chopper.frequency = value
                self.assertEqual(self.chopper.frequency, value)
        for bad in (2**31, -(2**31) - 1):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                self.chopper.frequency = bad
        with self.assertRaises(TypeError):
            self.chopper.frequency = 1.5

    def test_read_only_and_write_only(self):
        for name in ("reference_frequency", "reference_out_frequency", "locked"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(self.chopper, name, 1)
        self.chopper.language = 1
        with self.assertRaises(AttributeError):
            self.chopper.language

    def test_restore(self):
        self.chopper.frequency = 1000
        self.chopper.intensity = 1
        self.chopper.restore()
        self.assertEqual((self.chopper.frequency, self.chopper.intensity), (100, 5))


class Exchanges(WithSim):
    def test_identification(self):
        self.assertEqual(self.chopper.identification, "Tavrin Virtual Chopper 1.0")

    def test_query_and_command(self):
        self.chopper.command("freq=250")
        self.assertEqual(self.chopper.query("freq?"), "freq?\r250\r> ")
        self.assertEqual(self.chopper.query("freq?\r"), "freq?\r250\r> ")  # CR not doubled
        self.assertEqual(self.chopper.query(b"id?"), "id?\rTavrin Virtual Chopper 1.0\r> ")

    def test_unknown_command(self):
        for call in (self.chopper.query, self.chopper.command):
            with self.subTest(call=call.__name__):
                with self.assertRaises(tavrin.CommandNotDefined) as caught:
                    call("bogus?")
                self.assertEqual(caught.exception.code, tavrin.EXCHANGE_NOT_DEFINED)

    def test_bad_text_is_refused_before_sending(self):
        for text in ("x" * 254, "nul\0", "\u20ac"):
            with self.subTest(text=text[:8]), self.assertRaises(ValueError):
                self.chopper.query(text)
        # 253 characters and the added CR are exactly the limit: sent, and refused by the
        # instrument rather than by the binding.
        with self.assertRaises(tavrin.CommandNotDefined):
            self.chopper.query("x" * 253)

    def test_raw_write_and_read(self):
        self.chopper.purge()
        self.assertEqual(self.chopper.write(b"id?\r"), 4)
        expected = b"id?\rTavrin Virtual Chopper 1.0\r> "
        data = b""
        deadline = time.monotonic() + 5
        while len(data) < len(expected) and time.monotonic() < deadline:
            data += self.chopper.read(7)  # small reads: chunks must join without loss
            time.sleep(0.01)
        self.assertEqual(data, expected)
        self.assertEqual(self.chopper.read(100), b"")
        self.assertEqual(self.chopper.read(0), b"")

    def test_threads_share_one_chopper(self):
        errors = []

        def worker():
            try:
                for _ in range(10):
                    self.assertEqual(self.chopper.identification, "Tavrin Virtual Chopper 1.0")
            except Exception as e:  # noqa: BLE001  (reported below)
                errors.append(e)

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])


class Silent(WithSim):
    sim_args = ("--silent",)
    timeout = 1

    def test_every_exchange_times_out(self):
        calls = {
            "frequency": lambda: self.chopper.frequency,
            "set phase": lambda: setattr(self.chopper, "phase", 3),
            "identification": lambda: self.chopper.identification,
            "restore": self.chopper.restore,
            "query": lambda: self.chopper.query("freq?"),
            "command": lambda: self.chopper.command("freq=5"),
        }
        for name, call in calls.items():
            with self.subTest(name=name):
                start = time.monotonic()
                with self.assertRaises(tavrin.ReplyTimeout) as caught:
                    call()
                self.assertIsInstance(caught.exception, TimeoutError)
                self.assertIn(caught.exception.code, (tavrin.TIMEOUT, tavrin.EXCHANGE_TIMEOUT))
                self.assertLess(time.monotonic() - start, 3)


class Lifecycle(unittest.TestCase):
    def test_missing_port(self):
        with self.assertRaises(tavrin.PortError) as caught:
            tavrin.Chopper("/dev/tavrin-no-such-port", timeout=1)
        self.assertEqual(caught.exception.code, tavrin.OPEN_FAILED)
        for name in ("", "x" * 80):
            with self.subTest(name=len(name)), self.assertRaises(tavrin.PortError):
                tavrin.Chopper(name)

    def test_with_closes_and_closed_port_raises(self):
        sim, port = start_sim()
        self.addCleanup(stop_sim, sim)
        with tavrin.Chopper(port) as chopper:
            self.assertEqual(chopper.frequency, 100)
        self.assertTrue(chopper.closed)
        lib = tavrin.load_library()
        self.assertEqual(lib.IsOpen(port.encode()), 0)
        with self.assertRaises(tavrin.PortError):
            chopper.frequency
        chopper.close()  # twice is harmless
        # The port can be opened again after the close.
        with tavrin.Chopper(port) as again:
            self.assertEqual(again.identification, "Tavrin Virtual Chopper 1.0")

    def test_hang_up_is_a_failed_read(self):
        sim, port = start_sim()
        with tavrin.Chopper(port) as chopper:
            self.assertEqual(chopper.frequency, 100)
            stop_sim(sim)
            with self.assertRaises(tavrin.ReadFailed) as caught:
                chopper.frequency
            self.assertEqual(caught.exception.code, tavrin.READ_ERROR)

    def test_list_ports(self):
        ports = tavrin.list_ports()
        self.assertIsInstance(ports, list)
        for entry in ports:
            self.assertIsInstance(entry, tuple)
            self.assertEqual(len(entry), 2)
            self.assertTrue(entry[0])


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

    def test_explicit_path_and_env_var(self):
        path = tavrin.load_library()._name
        self.assertTrue(os.path.exists(path), path)
        self.assertIs(tavrin.load_library(path), tavrin.load_library(path))
        with self.assertRaises(tavrin.LibraryNotFound) as caught:
            tavrin.load_library("/nonexistent/libTavrinCommandLib.so.1")
        self.assertIn("/nonexistent/libTavrinCommandLib.so.1", str(caught.exception))
        old = os.environ.get(tavrin._native.ENV_VAR)
        os.environ[tavrin._native.ENV_VAR] = "/nonexistent/libx.so"
        try:
            with self.assertRaises(tavrin.LibraryNotFound):
                tavrin.load_library()
            self.assertIsNotNone(tavrin.load_library(path))  # the argument wins over the env
        finally:
            if old is None:
                del os.environ[tavrin._native.ENV_VAR]
            else:
                os.environ[tavrin._native.ENV_VAR] = old


if __name__ == "__main__":
    unittest.main(verbosity=2)
