"""Why an Open failed, asked of the system after the library's Open has failed.

The library reports only "cannot open"; the reason a user can act on (no such device, not
allowed, somebody else has it) is found with the system's own calls.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
from typing import Callable, Iterable, Optional, Tuple

try:
    import fcntl
    import grp
except ImportError:  # Windows
    fcntl = grp = None  # type: ignore[assignment]

# _IOR('T', 0x40, int): the terminal's exclusive flag, set by whoever opened it exclusively.
_TIOCGEXCL = 0x80045440

Reason = Tuple[str, Optional[int]]


def device_path(name: str) -> str:
    """The path the library opens for a name: bare names live in /dev."""
    return name if "/" in name else "/dev/" + name


def _same_device(a: os.stat_result, path: str) -> bool:
    try:
        b = os.stat(path)
    except OSError:
        return False
    return stat.S_ISCHR(a.st_mode) and a.st_rdev == b.st_rdev


def _in_use(path: str, st: os.stat_result, open_here: Iterable[str]) -> Reason:
    for other in open_here:
        if _same_device(st, device_path(other)):
            return (f"in use: already open in this process as {other!r} (one Chopper per "
                    "spelling; use the same name to share it)", errno.EBUSY)
    return "in use by another program", errno.EBUSY


def _permission(path: str, st: os.stat_result) -> Reason:
    try:
        group = grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        group = str(st.st_gid)
    return (f"permission denied: the device belongs to the group '{group}'; add your user to "
            f"it (sudo usermod -aG {group} $USER) and log in again", errno.EACCES)


def _posix(name: str, open_here: Iterable[str]) -> Reason:
    path = device_path(name)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return "no such device", errno.ENOENT
    except OSError as e:
        return e.strerror or "cannot open the device", e.errno
    if not stat.S_ISCHR(st.st_mode):
        return "not a serial device", errno.ENOTTY
    if not os.access(path, os.R_OK | os.W_OK):
        return _permission(path, st)
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.EBUSY:
            return _in_use(path, st, open_here)
        if e.errno in (errno.EACCES, errno.EPERM):
            return _permission(path, st)
        if e.errno in (errno.ENOENT, errno.ENXIO, errno.ENODEV):
            return "no such device", e.errno
        return e.strerror or "cannot open the device", e.errno
    try:
        if not os.isatty(fd):
            return "not a serial device", errno.ENOTTY
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return _in_use(path, st, open_here)
        fcntl.flock(fd, fcntl.LOCK_UN)
        try:
            flag = fcntl.ioctl(fd, _TIOCGEXCL, b"\0\0\0\0")
            if int.from_bytes(flag, sys.byteorder) != 0:
                return _in_use(path, st, open_here)
        except OSError:
            pass
    finally:
        os.close(fd)
    return "cannot open the device", None


# Windows system error codes CreateFile leaves behind.
_WINDOWS = {
    2: ("no such device", errno.ENOENT),
    3: ("no such device", errno.ENOENT),
    5: ("in use by another program, or access denied", errno.EACCES),
    32: ("in use by another program", errno.EBUSY),
}


def session_terminals() -> set:
    """(major, minor) of every terminal that is some process's controlling terminal (Linux).

    Such a terminal belongs to a session (a shell, an editor): whatever is written to it is
    typed into that session, so discovery never probes one.
    """
    found = set()
    try:
        entries = os.listdir("/proc")
    except OSError:
        return found
    for pid in entries:
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                data = f.read()
        except OSError:
            continue
        # After "(name)": state, ppid, pgrp, session, tty_nr.
        fields = data[data.rfind(b")") + 2:].split()
        if len(fields) < 5:
            continue
        tty = int(fields[4])
        if tty != 0:
            found.add(((tty >> 8) & 0xFFF, (tty & 0xFF) | ((tty >> 12) & 0xFFF00)))
    return found


def is_session_terminal(name: str, sessions: set) -> bool:
    try:
        st = os.stat(device_path(name))
    except OSError:
        return False
    return stat.S_ISCHR(st.st_mode) and (os.major(st.st_rdev), os.minor(st.st_rdev)) in sessions


def open_failure(name: str, open_here: Iterable[str],
                 last_error: Optional[Callable[[], int]] = None) -> Reason:
    """(reason, errno) for a port the library could not open; errno is None when unknown."""
    if "://" in name:
        # socket://, rfc2217:// or a scheme the library does not know: no file to look at.
        return ("no connection: a bad name, no server there, or the server refused (another "
                "client has the port, or its device is missing)", errno.ECONNREFUSED)
    if sys.platform == "win32":
        code = last_error() if last_error else 0
        return _WINDOWS.get(code, (f"cannot open the device (system error {code})", None))
    return _posix(name, open_here)
