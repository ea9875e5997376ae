"""What the binding adds to the library's words when a port does not open: advice a user can
act on. Why it did not open is the library's to say (OpenPort's reason)."""

from __future__ import annotations

import os
import stat

try:
    import grp
except ImportError:  # Windows
    grp = None  # type: ignore[assignment]

from ._errors import REASON_OPEN_HERE, REASON_PERMISSION


def device_path(name: str) -> str:
    """The path the library opens for a name on Linux: bare names live in /dev."""
    return name if "/" in name else "/dev/" + name


def _group_that_lets_in(name: str) -> str:
    """The device's group when its members may read and write it, else "" (a root-owned
    device of mode 0600 lets no group in)."""
    try:
        st = os.stat(device_path(name))
        if st.st_mode & (stat.S_IRGRP | stat.S_IWGRP) != stat.S_IRGRP | stat.S_IWGRP:
            return ""
        return grp.getgrgid(st.st_gid).gr_name
    except (OSError, KeyError):
        return ""


def advice(name: str, reason: int) -> str:
    """Words to add after the library's for a port that did not open for that reason."""
    if reason == REASON_OPEN_HERE:
        return " (one Chopper per spelling; use the same name to share it)"
    if reason == REASON_PERMISSION and grp is not None:
        group = _group_that_lets_in(name)
        if group:
            return (f"; the device's group '{group}' may open it: add your user to it (sudo "
                    f"usermod -aG {group} $USER) and log in again")
    return ""
