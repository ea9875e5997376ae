#!/usr/bin/python3
"""What a getter of the Python binding costs on the main thread against a worker thread.

    python3 bench/python_getter.py --sim build/linux/tools/sim/tavrin-sim
        [--package DIR[=LIBRARY]] ... [--count 1000] [--rounds 20] [--quick] [--strict]

Each --package (default: this checkout's bindings/python with build/linux's library) is
measured in a process of its own, against a tavrin-sim of its own: a Chopper on the
simulator's port, then rounds of --count reads of Chopper.frequency on the main thread and
--count on a worker thread, the two in reversed order every other round. A round's figure is
its wall time (and the process's CPU time, every thread) divided by its getters; the table
gives the median over the rounds. Target: on the main thread at most 1.1 times the worker
thread's median. Exit status: 0, 1 when a measurement broke (a getter failed or gave another
value), 2 on bad options, 3 with --strict when a target was missed.
"""

import argparse
import os
import pathlib
import resource
import signal
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
TARGET = 1.1


def cpu_ns():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return int((u.ru_utime + u.ru_stime) * 1e9)


def getters(chopper, count):
    """count reads of the frequency: (wall ns, CPU ns)."""
    wall, cpu = time.perf_counter_ns(), cpu_ns()
    for _ in range(count):
        if chopper.frequency != 100:
            raise SystemExit("python_getter: the getter read another value than 100")
    return time.perf_counter_ns() - wall, cpu_ns() - cpu


def on_worker(chopper, count):
    result = []
    thread = threading.Thread(target=lambda: result.append(getters(chopper, count)))
    thread.start()
    thread.join()
    if not result:
        raise SystemExit("python_getter: the worker thread's getters failed")
    return result[0]


def child(port, count, rounds):
    """One package's rounds; prints 'main|worker WALL_NS CPU_NS' per round and block."""
    import tavrin  # from PYTHONPATH, which the parent set to the package's folder

    with tavrin.Chopper(port, timeout=1) as chopper:
        getters(chopper, count // 10 + 1)
        on_worker(chopper, count // 10 + 1)
        for r in range(rounds):
            blocks = [("main", getters), ("worker", on_worker)]
            for name, run in blocks if r % 2 == 0 else blocks[::-1]:
                wall, cpu = run(chopper, count)
                print(name, wall, cpu, flush=True)
    return 0


def start_sim(sim):
    proc = subprocess.Popen([sim], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line:
        proc.kill()
        raise SystemExit("python_getter: tavrin-sim printed no port")
    return proc, line.split()[-1]


def measure(sim, package, library, count, rounds):
    """{"main": [(wall, cpu) per getter, per round], "worker": [...]} for one package."""
    proc, port = start_sim(sim)
    try:
        env = dict(os.environ, PYTHONPATH=package, TAVRIN_LIBRARY=library)
        run = subprocess.run([sys.executable, __file__, "--child", port, "--count", str(count),
                              "--rounds", str(rounds)], env=env, capture_output=True,
                             text=True, timeout=600)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        proc.stdout.close()
    if run.returncode != 0:
        raise SystemExit(f"python_getter: {package}: {run.stderr.strip() or run.returncode}")
    figures = {"main": [], "worker": []}
    for line in run.stdout.split("\n"):
        if line:
            name, wall, cpu = line.split()
            figures[name].append((int(wall) / count / 1000, int(cpu) / count / 1000))
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", default=str(ROOT / "build/linux/tools/sim/tavrin-sim"))
    parser.add_argument("--package", action="append", default=[],
                        help="DIR[=LIBRARY]: a folder holding a tavrin package, and its library")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--quick", action="store_true", help="200 getters, 2 rounds")
    parser.add_argument("--strict", action="store_true")
    parser.add_argument("--child", metavar="PORT", help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.quick:
        a.count, a.rounds = 200, 2
    if a.count < 10 or a.rounds < 1:
        parser.error("give a --count of 10 or more and --rounds 1 or more")
    if a.child:
        return child(a.child, a.count, a.rounds)

    library = str(ROOT / "build/linux/src/libTavrinCommandLib.so.1")
    packages = []
    for given in a.package or [str(ROOT / "bindings/python")]:
        folder, _, lib = given.partition("=")
        packages.append((os.path.abspath(folder), os.path.abspath(lib) if lib else library))

    print(f"Python binding: Chopper.frequency against tavrin-sim, {a.rounds} round(s) x "
          f"{a.count} getters on each thread, interleaved; Python {sys.version.split()[0]}")
    print(f"{'binding':40} {'main us':>9} {'worker us':>10} {'main/worker':>12} "
          f"{'CPU us main':>12} {'worker':>8}")
    missed = False
    verdicts = []
    for folder, lib in packages:
        figures = measure(a.sim, folder, lib, a.count, a.rounds)
        median = {name: (statistics.median(w for w, _ in rows),
                         statistics.median(c for _, c in rows))
                  for name, rows in figures.items()}
        ratio = median["main"][0] / median["worker"][0]
        print(f"{folder[-40:]:40} {median['main'][0]:9.1f} {median['worker'][0]:10.1f} "
              f"{ratio:12.2f} {median['main'][1]:12.1f} {median['worker'][1]:8.1f}")
        ok = ratio <= TARGET
        missed |= not ok
        verdicts.append(f"{'PASS' if ok else 'FAIL'}  Python getter: main thread / worker "
                        f"thread = {ratio:.2f} <= {TARGET} ({median['main'][0]:.1f} us / "
                        f"{median['worker'][0]:.1f} us, {folder[-40:]})")
    print("\n".join(verdicts))
    return 3 if missed and a.strict else 0


if __name__ == "__main__":
    sys.exit(main())
