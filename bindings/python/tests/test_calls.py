"""How calls into the library behave around signals, threads and forks: a signal during a
call on the main thread, other threads' calls meanwhile, an application's own wake-up
descriptor, and the children of os.fork and of multiprocessing's fork, with and without a call
under way in the parent. Each case runs in a Python child of its own, under a time limit."""

import os
import signal
import subprocess
import sys
import time
import unittest

from test_tavrin import HoldingInstrument, child_env, sim_fixture

# What every child starts with; a child that hangs ends at the alarm, and shows as killed.
PRELUDE = ("import os, signal, socket, sys, threading, time, tavrin\n"
           "signal.signal(signal.SIGALRM, signal.SIG_DFL)\n"
           "signal.alarm(20)\n")


def start_child(code, *args):
    # A session of its own, so that a child it forks and leaves hanging is ended with it.
    return subprocess.Popen([sys.executable, "-c", PRELUDE + code, *args], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def finish(child):
    """(status, stdout, stderr) of a child; one still running after 30 s is killed, with every
    process of its session."""
    try:
        out, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        err += "\n(killed after 30 s)"
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    return child.returncode, out, err


def cut_short(call):
    """Child code that says 'ready', makes the call and says whether a KeyboardInterrupt ended
    it."""
    return ("print('ready', flush=True)\n"
            "try:\n"
            f"    {call}\n"
            "    print('not interrupted', flush=True)\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', flush=True)\n")


class MainThreadSignals(unittest.TestCase):
    """A signal whose handler raises (Ctrl-C's KeyboardInterrupt) ends the main thread's wait at
    once, and leaves the port open for the next call; no other call notices anything."""

    def interrupt(self, code, *args, hold="freq?"):
        """Runs code in a child against an instrument that never answers `hold` (with hold None,
        in a wait of its own); code prints 'ready' before its call, the call is interrupted by
        SIGINT 0.2 s into its wait, and the instrument answers everything after. Returns
        (seconds from the signal to the child's next line, that line, the rest of stdout,
        stderr, status)."""
        fake = HoldingInstrument(self, hold=[hold])
        child = start_child(code, fake.path, *args)
        try:
            self.assertEqual(child.stdout.readline(), "ready\n")
            if hold is None:
                time.sleep(0.3)
            else:
                fake.wait_for(hold)
                time.sleep(0.2)
            fake.hold.clear()
            start = time.monotonic()
            child.send_signal(signal.SIGINT)
            said = child.stdout.readline()
            elapsed = time.monotonic() - start
        finally:
            status, out, err = finish(child)
        return elapsed, said, out, err, status

    def test_ctrl_c_ends_the_wait_and_calls_of_other_threads_go_on(self):
        # One thread waits for its turn on the same port, another is in a call on another
        # port: the first is answered after the interrupt, the second is not cut short.
        _, slow = sim_fixture(self, "--delay", "600")
        code = ("c = tavrin.Chopper(sys.argv[1], timeout=60)\n"
                "same = tavrin.Chopper(sys.argv[1])\n"
                "other = tavrin.Chopper(sys.argv[2])\n"
                "got = []\n"
                "def read(chopper, name):\n"
                "    time.sleep(0.1)  # once the main thread's call is under way\n"
                "    try:\n"
                "        got.append((name, getattr(chopper, name)))\n"
                "    except Exception as e:\n"
                "        got.append((name, repr(e)))\n"
                "threads = [threading.Thread(target=read, args=(same, 'phase')),\n"
                "           threading.Thread(target=read, args=(other, 'frequency'))]\n"
                "for t in threads:\n"
                "    t.start()\n"
                + cut_short("c.frequency") +
                "for t in threads:\n"
                "    t.join()\n"
                "print(sorted(got), c.closed, c.frequency, flush=True)\n")
        elapsed, said, out, err, status = self.interrupt(code, slow)
        self.assertEqual(said, "interrupted\n", err)
        self.assertLess(elapsed, 0.5)
        self.assertEqual(out, "[('frequency', 100), ('phase', 7)] False 7\n", err)
        self.assertEqual(status, 0, err)

    def test_every_waiting_call_ends_and_the_chopper_goes_on(self):
        cases = [
            ("c.frequency", "freq?"),
            ("c.phase = 3", "phase=3"),
            ("c.command('phase=3')", "phase=3"),
            ("c.query('freq?')", "freq?"),
            ("c.identification", "id?"),
            ("c.restore()", "restore"),
        ]
        for call, hold in cases:
            with self.subTest(call=call):
                code = ("c = tavrin.Chopper(sys.argv[1], timeout=60)\n"
                        + cut_short(call) +
                        "print(c.closed, c.phase, repr(c.query('id?')), flush=True)\n"
                        # Nothing of the library's is left armed between calls.
                        "print(signal.set_wakeup_fd(-1), flush=True)\n")
                elapsed, said, out, err, status = self.interrupt(code, hold=hold)
                self.assertEqual(said, "interrupted\n", err)
                self.assertLess(elapsed, 0.5)
                self.assertEqual(out, "False 7 'id?\\r7\\r> '\n-1\n", err)
                self.assertEqual(status, 0, err)

    def test_ctrl_c_ends_an_open_and_a_probe(self):
        # An open that waits for a server's answer to the line settings, and the probes of a
        # silent port and of that server: the probes' threads end with them, the port is free.
        _, silent = sim_fixture(self, "--silent")
        for call in ("tavrin.Chopper(url, timeout=60)",
                     "tavrin.probe_ports([sys.argv[2], url], timeout=60)"):
            with self.subTest(call=call):
                code = ("server = socket.create_server(('127.0.0.1', 0))\n"
                        "threading.Thread(target=lambda: [server.accept() for _ in range(9)],\n"
                        "                 name='server', daemon=True).start()\n"
                        "url = 'rfc2217://127.0.0.1:%d' % server.getsockname()[1]\n"
                        + cut_short(call) +
                        "time.sleep(0.2)\n"
                        "print(sorted(t.name for t in threading.enumerate()), flush=True)\n"
                        "tavrin.Chopper(sys.argv[2], timeout=1).close()\n"
                        "print('free', flush=True)\n")
                elapsed, said, out, err, status = self.interrupt(code, silent, hold=None)
                self.assertEqual(said, "interrupted\n", err)
                self.assertLess(elapsed, 0.5)
                self.assertEqual(out, "['MainThread', 'server']\nfree\n", err)
                self.assertEqual(status, 0, err)

    def test_an_applications_wakeup_descriptor_keeps_its_signals(self):
        # An application (an event loop) that set a descriptor of its own keeps it, and learns
        # of the signal that came during the call; one that set the library's keeps that.
        cases = [
            ("mine, theirs = socket.socketpair()\n"
             "theirs.setblocking(False)\n"
             "fd = theirs.fileno()\n",
             "signal.SIGINT in mine.recv(16)"),
            ("fd = tavrin.load_library().GetInterruptDescriptor()\n", "True"),
        ]
        for setup, learnt in cases:
            with self.subTest(setup=setup):
                code = (setup +
                        "signal.set_wakeup_fd(fd)\n"
                        "c = tavrin.Chopper(sys.argv[1], timeout=60)\n"
                        + cut_short("c.frequency") +
                        f"print(signal.set_wakeup_fd(-1) == fd, {learnt}, c.frequency, flush=True)\n")
                elapsed, said, out, err, status = self.interrupt(code)
                self.assertEqual(said, "interrupted\n", err)
                self.assertLess(elapsed, 0.5)
                self.assertEqual(out, "True True 7\n", err)
                self.assertEqual(status, 0, err)

    def test_a_handler_that_does_not_raise_changes_no_call(self):
        # A timer's signal every 50 ms, its handler only counting: the calls end as they would
        # without it, a time-out within its bound.
        _, slow = sim_fixture(self, "--delay", "400")
        fake = HoldingInstrument(self, hold=["freq?"])
        code = ("hits = []\n"
                "signal.signal(signal.SIGUSR1, lambda *_: hits.append(1))\n"
                "signal.setitimer(signal.ITIMER_REAL, 0, 0)\n"
                "def tick():\n"
                "    while True:\n"
                "        time.sleep(0.05)\n"
                "        os.kill(os.getpid(), signal.SIGUSR1)\n"
                "threading.Thread(target=tick, daemon=True).start()\n"
                "with tavrin.Chopper(sys.argv[1]) as c:\n"
                "    print(c.frequency, c.identification, len(hits) > 5, flush=True)\n"
                "with tavrin.Chopper(sys.argv[2], timeout=1) as c:\n"
                "    start = time.monotonic()\n"
                "    try:\n"
                "        c.frequency\n"
                "    except tavrin.ReplyTimeout:\n"
                "        print('timed out', round(time.monotonic() - start, 1), flush=True)\n")
        status, out, err = finish(start_child(code, slow, fake.path))
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "100 Tavrin Virtual Chopper 1.0 True", err)
        said, seconds = lines[1].rsplit(" ", 1)
        self.assertEqual(said, "timed out", err)
        self.assertGreaterEqual(float(seconds), 0.9)
        self.assertLessEqual(float(seconds), 2.5)

    def test_a_second_ctrl_c_while_the_wakeup_descriptor_is_set_leaves_nothing_armed(self):
        # Ctrl-C pressed twice: the second handler raises just as the binding sets the wake-up
        # descriptor for a call, or puts it back after one, with the library's interrupt set by
        # the signal. The next call finds the port, the descriptor and the interrupt as they
        # should be, and the main thread still makes its own calls (no waiter thread).
        _, port = sim_fixture(self)
        code = ("c = tavrin.Chopper(sys.argv[1])\n"
                "lib = tavrin.load_library()\n"
                "real, sets = signal.set_wakeup_fd, []\n"
                "def set_wakeup_fd(fd, **kw):\n"
                "    previous = real(fd, **kw)\n"
                "    sets.append(fd)\n"
                "    if len(sets) == int(sys.argv[2]):\n"
                "        lib.InterruptWaits()  # what the signal wrote\n"
                "        raise KeyboardInterrupt\n"
                "    return previous\n"
                "signal.set_wakeup_fd = set_wakeup_fd\n"
                + cut_short("c.frequency") +
                "signal.set_wakeup_fd = real\n"
                "print(c.frequency, flush=True)\n"
                "got = []\n"
                "t = threading.Thread(target=lambda: got.append(c.frequency))\n"
                "t.start()\n"
                "t.join()\n"
                "print(signal.set_wakeup_fd(-1), lib.ClearInterrupt(), got,\n"
                "      [t.name for t in threading.enumerate()], flush=True)\n")
        for when, nth in (("as it is set", 1), ("as it is put back", 2)):
            with self.subTest(when=when):
                status, out, err = finish(start_child(code, port, str(nth)))
                self.assertEqual(out, "ready\ninterrupted\n100\n-1 0 [100] ['MainThread']\n", err)
                self.assertEqual(status, 0, err)


@unittest.skipUnless(hasattr(os, "fork"), "fork: POSIX only")
class ForkedChildren(unittest.TestCase):
    """A child made by fork while a thread of the parent, or its main thread, may be inside a
    call: the Choppers it inherits tell it to open the port again, a new one gets the library's
    answer (the parent holds the port), other ports open and answer, no wake-up descriptor is
    left armed; nothing hangs, in the child or the parent."""

    # In the child: what an inherited Chopper, its close and a new Chopper of the same name
    # do, a port of its own, the wake-up descriptor.
    CHILD = ("def in_child(port, own):\n"
             "    signal.alarm(10)\n"
             "    armed = signal.set_wakeup_fd(-1)  # before any call of the child's\n"
             "    seen = []\n"
             "    try:\n"
             "        c.frequency\n"
             "        seen.append('answered')\n"
             "    except tavrin.PortError as e:\n"
             "        seen.append(str(e))\n"
             "    c.close()\n"
             "    seen.append(c.closed)\n"
             "    try:\n"
             "        tavrin.Chopper(port).close()\n"
             "        seen.append('opened')\n"
             "    except tavrin.PortError as e:\n"
             "        seen.append(str(e))\n"
             "    with tavrin.Chopper(own) as d:\n"
             "        seen.append(d.frequency)\n"
             "    seen.append(armed)\n"
             "    return seen\n")
    FORK = ("def make_child():\n"
            "    pid = os.fork()\n"
            "    if pid == 0:\n"
            "        print(in_child(sys.argv[1], sys.argv[2]), flush=True)\n"
            "        os._exit(0)\n"
            "    _, status = os.waitpid(pid, 0)\n"
            "    print('child', status, flush=True)\n")
    MULTIPROCESSING = ("import multiprocessing\n"
                       "context = multiprocessing.get_context('fork')\n"
                       "def run(conn):\n"
                       "    conn.send(in_child(sys.argv[1], sys.argv[2]))\n"
                       "def make_child():\n"
                       "    ours, theirs = context.Pipe()\n"
                       "    p = context.Process(target=run, args=(theirs,))\n"
                       "    p.start()\n"
                       "    print(ours.recv() if ours.poll(15) else 'no answer', flush=True)\n"
                       "    p.join(15)\n"
                       "    print('child', p.exitcode, flush=True)\n")
    # The fork 0.3 s into a call of a thread, or of the main thread (then from a thread), or
    # with no call under way.
    PARENT = ("c = tavrin.Chopper(sys.argv[1])\n"
              "got = []\n"
              "def call():\n"
              "    got.append(c.frequency)\n"
              "def later():\n"
              "    time.sleep(0.3)\n"
              "    make_child()\n"
              "if sys.argv[3] == 'a thread in a call':\n"
              "    t = threading.Thread(target=call)\n"
              "    t.start()\n"
              "    later()\n"
              "    t.join()\n"
              "elif sys.argv[3] == 'the main thread in a call':\n"
              "    t = threading.Thread(target=later)\n"
              "    t.start()\n"
              "    call()\n"
              "    t.join()\n"
              "else:\n"
              "    make_child()\n"
              "print(got, c.frequency, os.getpid(), flush=True)\n")

    def test_a_forked_child_opens_again_and_hangs_nowhere(self):
        # The slow instrument answers each command after 800 ms.
        _, slow = sim_fixture(self, "--delay", "800")
        _, own = sim_fixture(self)
        for how, code in (("os.fork", self.FORK), ("multiprocessing", self.MULTIPROCESSING)):
            for when in ("a thread in a call", "the main thread in a call", "no call"):
                with self.subTest(how=how, when=when):
                    child = start_child(self.CHILD + code + self.PARENT, slow, own, when)
                    status, out, err = finish(child)
                    self.assertEqual(status, 0, err)
                    lines = out.splitlines()
                    self.assertEqual(len(lines), 3, out + err)
                    parent = lines[2].split()[-1]
                    expected = [f"{slow}: frequency: opened by process {parent}: open the port "
                                "again in this process", True,
                                f"{slow}: cannot open: in use: another program holds its lock",
                                100, -1]
                    self.assertEqual(lines[0], repr(expected), err)
                    self.assertEqual(lines[1], "child 0", err)
                    got = "[]" if when == "no call" else "[100]"
                    self.assertEqual(lines[2], f"{got} 100 {parent}", err)


if __name__ == "__main__":
    unittest.main()
