"""Finds TavrinCommandLib and declares the prototype of each exported function."""

from __future__ import annotations

import ctypes
import os
import pathlib
import struct
import sys
import threading
from typing import Dict, Iterator, Optional, Union

ENV_VAR = "TAVRIN_LIBRARY"

_i32 = ctypes.c_int32
_p_i32 = ctypes.POINTER(ctypes.c_int32)
_str = ctypes.c_char_p
_buf = ctypes.c_char_p  # writable buffers are passed as create_string_buffer objects

# Every exported function: name -> argument types; all return int32.
PROTOTYPES = {
    "Open": (_str, _i32, _i32),
    "IsOpen": (_str,),
    "Close": (_i32,),
    "SetTimeout": (_i32, _i32),
    "Write": (_i32, _str, _i32),
    "Read": (_i32, _buf, _i32),
    "Purge": (_i32, _i32),
    "List": (_buf,),
    "Set": (_i32, _str),
    "Get": (_i32, _str, _buf),
    "GetId": (_i32, _buf),
    "Restore": (_i32,),
    # The extended interface.
    "OpenPort": (_str, _i32, _i32, _p_i32, _p_i32, _buf),
    "GetReason": (_i32, _p_i32, _p_i32, _buf),
    "SetTimeoutMs": (_i32, _i32),
    "Exchange": (_i32, _str, _buf, _i32, _buf),
    "GetValue": (_i32, _str, _p_i32),
    "ProbePort": (_str, _i32, _i32, _p_i32, _buf, _buf),
    "IsNetworkName": (_str,),
    "InterruptWaits": (),
    "ClearInterrupt": (),
    "GetInterruptDescriptor": (),
    "ListPortDetails": (_buf, _i32, _p_i32),
    "GetReconnections": (_i32, _p_i32),
}
GETTERS = [
    "GetFrequency", "GetBladeType", "GetHarmonicMultiplier", "GetHarmonicDivider", "GetPhase",
    "GetEnable", "GetReference", "GetReferenceOutput", "GetDisplayIntensity", "GetVerbose",
    "GetCycleAdjust", "GetReferenceFrequency", "GetReferenceOutFrequency", "GetLocked",
]
SETTERS = [
    "SetFrequency", "SetBladeType", "SetHarmonicMultiplier", "SetHarmonicDivider", "SetPhase",
    "SetEnable", "SetReference", "SetReferenceOutput", "SetDisplayIntensity", "SetVerbose",
    "SetCycleAdjust", "SetLanguage",
]
PROTOTYPES.update({name: (_i32, _p_i32) for name in GETTERS})
PROTOTYPES.update({name: (_i32, _i32) for name in SETTERS})

PathArg = Union[str, "os.PathLike[str]", None]


def platform_name() -> str:
    """The file name the platform's loader knows the library by."""
    if sys.platform == "win32":
        bits = struct.calcsize("P") * 8
        return f"TavrinCommandLibWin{bits}.dll"
    return "libTavrinCommandLib.so.1"


def _preset() -> str:
    if sys.platform == "win32":
        return "win64" if struct.calcsize("P") == 8 else "win32"
    return "linux"


def checkout_root(package_dir: pathlib.Path) -> Optional[pathlib.Path]:
    """The source tree this package sits in (bindings/python/tavrin of a checkout), else None.
    Only the package's own position counts: the working directory never does, so a library
    planted in a build/ folder above wherever a script runs is never picked up."""
    root = package_dir.parent.parent.parent
    if (package_dir.parent.name == "python" and package_dir.parent.parent.name == "bindings"
            and _is_file(root / "include" / "TavrinCommandLib.h")):
        return root
    return None


def candidates(path: PathArg = None) -> Iterator[str]:
    """Places tried, in order: the argument; $TAVRIN_LIBRARY; the copy inside the package; the
    build tree of the checkout the package sits in; the name for the platform's loader."""
    if path:
        yield os.fspath(path)
        return
    if os.environ.get(ENV_VAR):
        yield os.environ[ENV_VAR]
        return
    name = platform_name()
    here = pathlib.Path(__file__).resolve().parent
    if _is_file(here / name):
        yield str(here / name)
    root = checkout_root(here)
    if root is not None:
        built = root / "build" / _preset() / "src" / name
        if _is_file(built):
            yield str(built)
    yield name


def _is_file(path: pathlib.Path) -> bool:
    try:
        return path.is_file()
    except OSError:  # e.g. a folder this user may not search
        return False


class LibraryNotFound(OSError):
    """TavrinCommandLib could not be loaded from any of the places tried."""


def declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, argtypes in PROTOTYPES.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = _i32
    return lib


_lock = threading.Lock()
_loaded: Dict[str, ctypes.CDLL] = {}


def after_fork_in_child() -> None:
    """A thread of the parent may have held the lock at the fork."""
    global _lock
    _lock = threading.Lock()


def load(path: PathArg = None) -> ctypes.CDLL:
    """Loads (once per path) and declares the library; raises LibraryNotFound."""
    # The search is made once per value of the variable, not again for every Chopper.
    default = None if path else ("default", os.environ.get(ENV_VAR))
    with _lock:
        if default in _found:
            return _found[default]
    lib = _search(path)
    if default is not None:
        with _lock:
            _found[default] = lib
    return lib


_found: Dict[object, ctypes.CDLL] = {}


def _search(path: PathArg) -> ctypes.CDLL:
    tried = []
    for candidate in candidates(path):
        with _lock:
            if candidate in _loaded:
                return _loaded[candidate]
            try:
                lib = ctypes.CDLL(candidate)
            except OSError as e:
                tried.append(f"{candidate}: {e}")
                continue
            try:
                _loaded[candidate] = declare(lib)
            except AttributeError as e:
                tried.append(f"{candidate}: not TavrinCommandLib ({e})")
                continue
            return lib
    raise LibraryNotFound(
        f"cannot load TavrinCommandLib (set {ENV_VAR} to its path); tried:\n  "
        + "\n  ".join(tried))
