#!/usr/bin/env python3
"""Runs a program in a mount namespace of its own where the machine has one USB serial adapter:
/sys/class/tty lists ttyUSB0 (ftdi_sio, as sysfs shows a USB serial port), /dev/ttyUSB0 is the
pseudo-terminal of a tavrin-sim started for the run (and ended by its PID), and
/dev/serial/by-id and by-path name it as udev does. Nothing outside the namespace changes but a
folder under /tmp, removed at the end.

    fake_usb_port.py --sim PATH -- PROGRAM ARGS...     (exits with PROGRAM's status)

Run as root (CI is). Whatever cannot be set up fails the run: a test that needs the adapter
never passes without it.
"""
import os
import shutil
import subprocess
import sys
import tempfile

INSIDE = "TAVRIN_FAKE_USB_INSIDE"
PTY = "TAVRIN_FAKE_USB_PTY"
# What the adapter says of itself, as the tests expect it.
VENDOR, PRODUCT_ID, SERIAL = "f1e0", "00a5", "A10K3ZQX"
MANUFACTURER, PRODUCT = "Bridgeworks", "USB-Serial Bridge"
BY_ID = f"usb-{MANUFACTURER}_{PRODUCT.replace(' ', '_')}_{SERIAL}-if00-port0"
BY_PATH = "pci-0000:00:14.0-usb-0:1.2:1.0-port0"


def fail(message):
    print(f"fake_usb_port: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        fail(f"{' '.join(command)}: {done.stderr.strip() or done.returncode}")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def make_devices(root):
    """The sysfs devices of the adapter under root; the class device's path."""
    usb = os.path.join(root, "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.2")
    interface = os.path.join(usb, "1-1.2:1.0")
    port = os.path.join(interface, "ttyUSB0")
    tty = os.path.join(port, "tty/ttyUSB0")
    os.makedirs(tty)
    for name, value in (("idVendor", VENDOR), ("idProduct", PRODUCT_ID), ("serial", SERIAL),
                        ("manufacturer", MANUFACTURER), ("product", PRODUCT),
                        ("bNumInterfaces", " 1")):
        write(os.path.join(usb, name), value + "\n")
    bus = os.path.join(root, "bus")
    os.symlink(f"{bus}/usb", os.path.join(usb, "subsystem"))
    os.symlink(f"{bus}/usb", os.path.join(interface, "subsystem"))
    os.symlink(f"{bus}/usb/drivers/ftdi_sio", os.path.join(interface, "driver"))
    os.symlink(f"{bus}/usb-serial", os.path.join(port, "subsystem"))
    os.symlink(f"{bus}/usb-serial/drivers/ftdi_sio", os.path.join(port, "driver"))
    os.symlink("../../../ttyUSB0", os.path.join(tty, "device"))
    return tty


def inside(program):
    root, pty = os.environ.pop(INSIDE), os.environ.pop(PTY)
    tty = make_devices(root)
    run("mount", "-t", "tmpfs", "tmpfs", "/sys/class/tty")
    os.symlink(tty, "/sys/class/tty/ttyUSB0")
    # A /dev of the namespace's own, with what programs use of the machine's.
    old = os.path.join(root, "dev")
    os.mkdir(old)
    run("mount", "--rbind", "/dev", old)
    run("mount", "-t", "tmpfs", "tmpfs", "/dev")
    for name in ("null", "zero", "random", "urandom", "tty"):
        if os.path.exists(os.path.join(old, name)):
            write(f"/dev/{name}", "")
            run("mount", "--bind", os.path.join(old, name), f"/dev/{name}")
    os.mkdir("/dev/pts")
    run("mount", "--rbind", os.path.join(old, "pts"), "/dev/pts")
    os.symlink("pts/ptmx", "/dev/ptmx")
    write("/dev/ttyUSB0", "")
    run("mount", "--bind", pty, "/dev/ttyUSB0")
    for folder, name in (("by-id", BY_ID), ("by-path", BY_PATH)):
        os.makedirs(f"/dev/serial/{folder}")
        os.symlink("../../ttyUSB0", f"/dev/serial/{folder}/{name}")
    os.execvp(program[0], program)


def main(argv):
    if len(argv) < 4 or argv[0] != "--sim" or argv[2] != "--":
        fail(__doc__)
    program = argv[3:]
    if os.environ.get(INSIDE):
        inside(program)
    sim = subprocess.Popen([argv[1]], stdout=subprocess.PIPE, text=True)
    root = tempfile.mkdtemp(prefix="tavrin_fake_usb_")
    try:
        pty = sim.stdout.readline().strip()
        if not pty:
            fail(f"{argv[1]} printed no port")
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *argv],
                              env={**os.environ, INSIDE: root, PTY: pty})
    finally:
        sim.terminate()
        sim.wait(timeout=10)
        sim.stdout.close()
        shutil.rmtree(root, ignore_errors=True)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
