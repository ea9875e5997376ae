"""Finds TavrinCommandLib and declares the prototype of each exported function."""

import ctypes
import os
import pathlib
import struct
import sys
import threading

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


def platform_name():
    """The file name the platform's loader knows the library by."""
    if sys.platform == "win32":
        bits = struct.calcsize("P") * 8
        return f"TavrinCommandLibWin{bits}.dll"
    return "libTavrinCommandLib.so.1"


def _build_tree_candidates():
    """The library in this package's folder, then in the build tree of a checkout above the
    package (run from the source) or above the working directory (installed package)."""
    name = platform_name()
    here = pathlib.Path(__file__).resolve().parent
    yield here / name
    if sys.platform == "win32":
        preset = "win64" if struct.calcsize("P") == 8 else "win32"
    else:
        preset = "linux"
    for start in (here, pathlib.Path.cwd()):
        for folder in (start, *start.parents):
            yield folder / "build" / preset / "src" / name


def candidates(path=None):
    """Places tried, in order: the argument, $TAVRIN_LIBRARY, build trees, the platform name."""
    if path:
        yield str(path)
        return
    if os.environ.get(ENV_VAR):
        yield os.environ[ENV_VAR]
        return
    for c in _build_tree_candidates():
        if c.is_file():
            yield str(c)
    yield platform_name()


class LibraryNotFound(OSError):
    """TavrinCommandLib could not be loaded from any of the places tried."""


def declare(lib):
    for name, argtypes in PROTOTYPES.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = _i32
    return lib


_lock = threading.Lock()
_loaded = {}


def load(path=None):
    """Loads (once per resolved path) and declares the library; raises LibraryNotFound."""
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
