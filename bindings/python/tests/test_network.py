"""The tavrin package with instruments behind ser2net: socket:// and rfc2217:// names.

The servers come from tests/network/netlab.py of the checkout (TAVRIN_SOURCE_DIR), on 127.0.0.1
only; ser2net must be installed.
"""

import errno
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import tavrin

ROOT = pathlib.Path(os.environ.get("TAVRIN_SOURCE_DIR",
                                   pathlib.Path(__file__).resolve().parents[3]))
SIM = os.environ.get("TAVRIN_SIM", str(ROOT / "build/linux/tools/sim/tavrin-sim"))
sys.path.insert(0, str(ROOT / "tests/network"))
import netlab  # noqa: E402  (the lab lives beside the C++ network tests)
SIM_ID = "Tavrin Virtual Chopper 1.0"


class NetworkPortTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.StdioLab(SIM, "tavrin-python-lab-")
        cls.raw = f"socket://127.0.0.1:{cls.lab.ask('lab raw')[1]}"
        cls.rfc = f"rfc2217://127.0.0.1:{cls.lab.ask('lab rfc2217')[1]}"
        lab, port, _ = cls.lab.ask("lab raw")
        cls.lab.ask("kill-server " + lab)
        cls.closed = f"socket://127.0.0.1:{port}"

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_a_chopper_on_either_scheme(self):
        for name in (self.raw, self.rfc + "?ign_set_control&logging=debug"):
            with self.subTest(name=name):
                with tavrin.Chopper(name, baud=115200, timeout=2) as chopper:
                    self.assertEqual(chopper.port, name)
                    self.assertEqual(chopper.identification, SIM_ID)
                    chopper.frequency = 1234
                    self.assertEqual(chopper.frequency, 1234)
                    self.assertEqual(chopper.query("phase?"), "phase?\r0\r> ")
                    chopper.restore()

    def test_find_takes_network_names_as_they_are(self):
        good = self.rfc + "?poll_modem"
        start = time.monotonic()
        self.assertEqual(tavrin.find([self.closed, good], timeout=2), [(good, SIM_ID)])
        self.assertLess(time.monotonic() - start, 2.5)

    def test_a_server_that_cannot_be_reached(self):
        with self.assertRaises(tavrin.PortError) as caught:
            tavrin.Chopper(self.closed, timeout=1)
        e = caught.exception
        self.assertEqual(str(e), f"{self.closed}: cannot open: connection refused: no server there")
        self.assertEqual((e.reason_code, e.errno), (tavrin.REASON_REFUSED, errno.ECONNREFUSED))
        self.assertEqual(e.system_code, errno.ECONNREFUSED)


if __name__ == "__main__":
    unittest.main()
