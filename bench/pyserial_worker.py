#!/usr/bin/python3
"""pyserial contender for tavrin-bench; run with Debian's /usr/bin/python3 (python3-serial).

Prints the same "key value..." lines as the C++ workers. Two ways a competent user reads a
reply: read_until(b"> ") with a time-out, or read(max(1, in_waiting)) until the prompt.
"""
import argparse
import errno
import resource
import sys
import time

import serial

COMMAND = b"freq?\r"
EXPECTED = b"freq?\r100\r> "
PROMPT = b"> "
TIMEOUT_S = 1.0
SHORTEST_SILENT_NS = 900_000_000


def open_port(path):
    # A device path, or socket:// and rfc2217:// for a port behind a network server.
    return serial.serial_for_url(path, 115200, timeout=TIMEOUT_S)


def exchange_read_until(port):
    port.write(COMMAND)
    return port.read_until(PROMPT)


def exchange_in_waiting(port):
    port.write(COMMAND)
    reply = b""
    while PROMPT not in reply:
        # Blocks up to the time-out only when nothing is queued.
        chunk = port.read(max(1, port.in_waiting))
        if not chunk:
            break
        reply += chunk
    return reply


def cpu_ns():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return int((u.ru_utime + u.ru_stime) * 1e9)


def vmrss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def fail(message):
    print("pyserial: " + message, file=sys.stderr)
    sys.exit(1)


def expect(reply, where):
    if reply != EXPECTED:
        fail("%s: unexpected reply %r" % (where, reply[:80]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("variant", choices=["read_until", "in_waiting"])
    parser.add_argument("mode", choices=["exchange", "silent", "memory"])
    parser.add_argument("--count", type=int, default=0)
    parser.add_argument("--warmup", type=int, default=0)
    parser.add_argument("--repeats", type=int, default=0)
    parser.add_argument("ports", nargs="+")
    a = parser.parse_args()
    exchange = exchange_read_until if a.variant == "read_until" else exchange_in_waiting
    now = time.perf_counter_ns

    if a.mode == "memory":
        base = vmrss_kib()
        ports, unusable = [], 0
        for p in a.ports:
            try:
                ports.append(open_port(p))
            except OSError as e:
                # A process limit of 1024 descriptors runs out first: five per port.
                if e.errno != errno.EMFILE:
                    raise
                unusable += 1
        for k, port in enumerate(ports):
            try:
                expect(exchange(port), "port %d" % k)
            except ValueError as e:
                # pyserial waits with select(), which refuses descriptors above 1023; each
                # port holds five (the device and two pipes).
                if "out of range" not in str(e):
                    raise
                unusable += 1
        print("base_kib %d\nrss_kib %d\nunusable_ports %d" % (base, vmrss_kib(), unusable))
        return

    port = open_port(a.ports[0])
    port.reset_input_buffer()
    if a.mode == "silent":
        cpu, wall = [], []
        for _ in range(a.repeats):
            c0, t0 = cpu_ns(), now()
            reply = exchange(port)
            wall.append(now() - t0)
            cpu.append(cpu_ns() - c0)
            if PROMPT in reply:
                fail("a silent instrument answered %r" % reply[:80])
            if wall[-1] < SHORTEST_SILENT_NS:
                fail("the 1 s time-out ended after %d ns" % wall[-1])
        print("silent_cpu_ns " + " ".join(map(str, cpu)))
        print("silent_wall_ns " + " ".join(map(str, wall)))
        return

    for i in range(a.warmup):
        expect(exchange(port), "warm-up %d" % i)
    latency = [0] * a.count
    c0 = cpu_ns()
    for i in range(a.count):
        t0 = now()
        reply = exchange(port)
        latency[i] = now() - t0
        if reply != EXPECTED:
            expect(reply, "exchange %d" % i)
    cpu = cpu_ns() - c0
    print("latency_ns " + " ".join(map(str, latency)))
    print("cpu_ns %d" % cpu)


if __name__ == "__main__":
    main()
