#!/usr/bin/env python3
"""Runs a test program in a private network and mount namespace of its own, where names resolve
as the test needs them and no lookup or packet leaves the machine.

    private_net.py --sim PATH -- PROGRAM ARGS...     ("{lab}" in ARGS: the lab.port of netlab)

Inside: only the loopback interface, with 2001:db8::1, fe80::1 and 192.0.2.1 beside ::1 and
127.0.0.1 (getaddrinfo's AI_ADDRCONFIG, which ser2net uses, gives no IPv4 address on a machine
whose only IPv4 address is a loopback one); nftables drops every packet to 2001:db8::1 (a dead
first address); /etc/hosts, /etc/resolv.conf and
/etc/nsswitch.conf of the namespace's own (files, then the stand-in name server on 127.0.0.1,
which answers late.test after LATE_S, never answers never.test, and knows no other name); a
netlab server for the program's labs. Names:

    dual.test    2001:db8::1 (dropped), then 127.0.0.1     (/etc/hosts)
    late.test    127.0.0.1, answered after LATE_S            (the stand-in name server)
    never.test   no answer; the resolver gives up after RESOLVER_TIMEOUT_S

Run as root (CI is). Whatever cannot be set up fails the run: a test that needs the namespace
never passes without it.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

LATE_S = 3.5
RESOLVER_TIMEOUT_S = 4
DEAD_ADDRESS = "2001:db8::1"
INSIDE = "TAVRIN_PRIVATE_NET_INSIDE"
HERE = os.path.dirname(os.path.abspath(__file__))

HOSTS = f"""127.0.0.1 localhost
::1 localhost
{DEAD_ADDRESS} dual.test
127.0.0.1 dual.test
"""
RESOLV_CONF = f"nameserver 127.0.0.1\noptions timeout:{RESOLVER_TIMEOUT_S} attempts:1\n"
NSSWITCH = "hosts: files dns\n"


def fail(message):
    print(f"private_net: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"{' '.join(command)}: {done.stderr.strip() or done.returncode}")


class NameServer:
    """A stand-in DNS server on 127.0.0.1:53 (UDP), one thread per query so that late answers
    hold up no other."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                query, client = self.sock.recvfrom(512)
            except OSError:
                return
            threading.Thread(target=self.answer, args=(query, client), daemon=True).start()

    @staticmethod
    def question(query):
        """The name asked for, the question's bytes and its type."""
        labels, i = [], 12
        while query[i] != 0:
            labels.append(query[i + 1:i + 1 + query[i]].decode("ascii", "replace"))
            i += 1 + query[i]
        qtype = struct.unpack(">H", query[i + 1:i + 3])[0]
        return ".".join(labels).lower(), query[12:i + 5], qtype

    def answer(self, query, client):
        try:
            name, question, qtype = self.question(query)
        except (IndexError, struct.error):
            return
        if name == "never.test":
            return
        rcode, answers = 3, b""  # NXDOMAIN
        if name == "late.test":
            time.sleep(LATE_S)
            rcode = 0
            if qtype == 1:  # A: 127.0.0.1; AAAA: none
                answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 1])
        flags = 0x8180 | rcode  # a response, recursion desired and available
        header = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if answers else 0, 0, 0)
        try:
            self.sock.sendto(header + question + answers, client)
        except OSError:
            pass


def inside(sim, command):
    run("ip", "link", "set", "lo", "up")
    run("ip", "addr", "add", "192.0.2.1/32", "dev", "lo")
    run("ip", "-6", "addr", "add", f"{DEAD_ADDRESS}/128", "dev", "lo", "nodad")
    run("ip", "-6", "addr", "add", "fe80::1/64", "dev", "lo", "nodad")
    run("nft", "add", "table", "inet", "lab")
    run("nft", "add chain inet lab in { type filter hook input priority 0 ; }")
    run("nft", "add", "rule", "inet", "lab", "in", "ip6", "daddr", DEAD_ADDRESS, "drop")
    work = tempfile.mkdtemp(prefix="tavrin-private-net-")
    try:
        for name, text in (("hosts", HOSTS), ("resolv.conf", RESOLV_CONF),
                           ("nsswitch.conf", NSSWITCH)):
            path = os.path.join(work, name)
            with open(path, "w") as f:
                f.write(text)
            run("mount", "--bind", path, f"/etc/{name}")
        # A name service cache of the machine would answer from outside the namespace.
        for cache in ("/run/nscd", "/var/run/nscd"):
            if os.path.isdir(cache):
                run("mount", "-t", "tmpfs", "none", cache)
        NameServer()
        lab_dir = os.path.join(work, "lab")
        netlab = os.path.join(HERE, "netlab.py")
        run(sys.executable, netlab, "start", "--sim", sim, "--dir", lab_dir)
        try:
            args = [a.replace("{lab}", os.path.join(lab_dir, "lab.port")) for a in command]
            return subprocess.run(args).returncode
        finally:
            subprocess.run([sys.executable, netlab, "stop", "--dir", lab_dir])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[0] != "--sim" or args[2] != "--":
        fail("usage: private_net.py --sim PATH -- PROGRAM ARGS...")
    sim, command = args[1], args[3:]
    if os.environ.get(INSIDE) == "1":
        return inside(sim, command)
    unshare = shutil.which("unshare")
    if unshare is None:
        fail("unshare not found (util-linux)")
    for tool in ("ip", "nft"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            fail(f"{tool} not found (scripts/install-deps.sh installs it)")
    env = dict(os.environ, **{INSIDE: "1"})
    env["PATH"] = env.get("PATH", "") + ":/usr/sbin:/sbin"
    # Mounts made inside stay inside: unshare makes the namespace's mounts private.
    done = subprocess.run([unshare, "--mount", "--net", "--", sys.executable,
                           os.path.abspath(__file__)] + args, env=env)
    if done.returncode != 0:
        print(f"private_net: the run in the private namespace gave {done.returncode}",
              file=sys.stderr)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
