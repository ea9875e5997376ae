"""tavrinctl with instruments behind ser2net: socket:// and rfc2217:// names as PORT and in find,
and the ser2net set-up of docs/network.md as a newcomer would copy it.

TAVRINCTL and TAVRIN_SIM name the programs (as for test_tavrinctl); ser2net comes from the PATH
or /usr/sbin. Servers listen on 127.0.0.1 only.
"""

import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
CTL = os.environ.get("TAVRINCTL", str(ROOT / "build/linux/tools/ctl/tavrinctl"))
SIM = os.environ.get("TAVRIN_SIM", str(ROOT / "build/linux/tools/sim/tavrin-sim"))
sys.path.insert(0, str(ROOT / "tests/network"))
import netlab  # noqa: E402  (the lab lives beside the C++ network tests)
DOCS = ROOT / "docs/network.md"
SER2NET = shutil.which("ser2net") or "/usr/sbin/ser2net"
ID = "Tavrin Virtual Chopper 1.0"


def ctl(*args, timeout=30):
    return subprocess.run([CTL, *args], capture_output=True, text=True, timeout=timeout)


class NetworkPorts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.StdioLab(SIM, "tavrinctl-lab-")
        lab, cls.raw_port, _ = cls.lab.ask("lab raw")
        lab, cls.rfc_port, _ = cls.lab.ask("lab rfc2217")
        # A port nobody listens on: a lab whose server is gone.
        lab, cls.closed_port, _ = cls.lab.ask("lab raw")
        cls.lab.ask("kill-server " + lab)
        # A server that refuses in words (its device is missing), one that never answers the
        # line settings.
        cls.refuser_port = cls.lab.ask("lab raw missing")[1]
        cls.mute_port = cls.lab.ask("lab mute-telnet")[1]

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_commands_over_both_schemes(self):
        for name in (f"socket://127.0.0.1:{self.raw_port}",
                     f"rfc2217://127.0.0.1:{self.rfc_port}?ign_set_control&timeout=3"):
            with self.subTest(name=name):
                r = ctl(name, "id")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ID + "\n", ""))
                r = ctl(name, "set", "frequency", "250")
                self.assertEqual((r.returncode, r.stdout), (0, "frequency = 250\n"))
                r = ctl(name, "get", "frequency", "--json")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout,
                                 f'{{"port": "{name}", "setting": "frequency", "value": 250}}\n')
                self.assertEqual(ctl(name, "restore").returncode, 0)

    def test_a_shell_loop_of_opens_never_fails(self):
        # Each run closes its connection and the next one opens another at once.
        name = f"rfc2217://127.0.0.1:{self.rfc_port}"
        for _ in range(10):
            r = ctl(name, "get", "phase")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "0\n", ""))

    def test_find_takes_network_names_as_they_are(self):
        # "?" is an option here, not a pattern; the closed port costs no time-out.
        good = f"rfc2217://127.0.0.1:{self.rfc_port}?poll_modem"
        closed = f"socket://127.0.0.1:{self.closed_port}"
        start = time.monotonic()
        r = ctl("find", closed, good, "--timeout", "2")
        self.assertLess(time.monotonic() - start, 2.5)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [re.split(r"\s{2,}", line.strip()) for line in r.stdout.splitlines()]
        self.assertEqual([row[0] for row in rows], ["PORT", closed, good])
        self.assertEqual(rows[1][1], "failed to open: connection refused: no server there")
        self.assertEqual(rows[2][1:], ["answered", ID])

    def test_a_port_that_cannot_be_reached_says_why(self):
        # Each name fails for a reason of its own, which the library tells: a port 0 and a
        # scheme it does not know before any connection is tried.
        for name, why in (("rfc2217://127.0.0.1:0", "bad name: not socket://HOST:PORT or "
                           "rfc2217://HOST:PORT with a port of 1 .. 65535 and known options"),
                          ("telnet://127.0.0.1:23",
                           "bad name: no scheme but socket:// and rfc2217:// is known"),
                          ("socket://127.0.0.1:1?nonsense", "an option the library does not take"),
                          (f"socket://127.0.0.1:{self.closed_port}",
                           "connection refused: no server there"),
                          (f"socket://127.0.0.1:{self.refuser_port}",
                           "the server refused the connection"),
                          (f"rfc2217://127.0.0.1:{self.mute_port}",
                           "no connection within the time-out")):
            with self.subTest(name=name):
                start = time.monotonic()
                r = ctl(name, "id", "--timeout", "1")
                self.assertEqual(r.returncode, 3)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr.splitlines()[0],
                                 f"tavrinctl: cannot open port {name}: {why}")
                self.assertNotIn("no such device", r.stderr)
                if why.startswith(("bad name", "an option")):
                    self.assertLess(time.monotonic() - start, 0.9, "a connection was tried")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens(pid, port):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open("/proc/net/tcp") as f:
        for line in list(f)[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes and \
                    int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


class DocumentedSetUp(unittest.TestCase):
    """The RFC 2217 YAML of docs/network.md, with its device and port replaced, works."""

    def test_tavrinctl_id_against_the_documented_server(self):
        text = DOCS.read_text()
        blocks = re.findall(r"```yaml\n(.*?)```", text, re.S)
        rfc = [b for b in blocks if "telnet(rfc2217)" in b]
        self.assertEqual(len(rfc), 1, "docs/network.md has one RFC 2217 example")
        match = re.search(r"telnet\(rfc2217\),tcp,(\d+)", rfc[0])
        self.assertIsNotNone(match, "the accepter names its port")
        self.assertIn("chardelay: false", rfc[0])
        device = re.search(r"serialdev,\s*(\S+?),", rfc[0]).group(1)

        work = tempfile.mkdtemp(prefix="tavrinctl-docs-")
        link = os.path.join(work, "chopper")
        sim = subprocess.Popen([SIM, "--link", link], stdout=subprocess.PIPE, text=True)
        server = None
        try:
            self.assertTrue(sim.stdout.readline())
            port = free_port()
            # Only this machine: the documented accepter listens on every address.
            config = rfc[0].replace(device, link).replace(
                match.group(0), f"telnet(rfc2217),tcp,127.0.0.1,{port}")
            path = os.path.join(work, "ser2net.yaml")
            with open(path, "w") as f:
                f.write(config)
            server = subprocess.Popen([SER2NET, "-d", "-u", "-c", path],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while not listens(server.pid, port) and time.monotonic() < deadline:
                self.assertIsNone(server.poll(), "ser2net ended")
                time.sleep(0.02)
            self.assertTrue(listens(server.pid, port), "ser2net does not listen")
            r = ctl(f"rfc2217://127.0.0.1:{port}", "id")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, ID + "\n", ""))
        finally:
            if server is not None:
                server.kill()  # ser2net may sit out SIGTERM for seconds
                server.wait(timeout=10)
            sim.send_signal(signal.SIGTERM)
            sim.wait(timeout=10)
            sim.stdout.close()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
