"""Chopper, the ports it shares, list_ports and find."""

from __future__ import annotations

import atexit
import ctypes
import fnmatch
import glob
import logging
import math
import numbers
import operator
import os
import re
import sys
import threading
import time
import weakref
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from . import _diagnose, _native
from ._errors import (
    EXCHANGE_OK,
    OK,
    OPEN_NO_MEMORY,
    OPEN_NO_SLOT,
    InvalidReply,
    PortError,
    exchange_error,
    typed_to_exchange,
)

log = logging.getLogger("tavrin")
# A library stays quiet until the application configures logging.
log.addHandler(logging.NullHandler())

DEFAULT_BAUD = 115200
DEFAULT_TIMEOUT = 3
MAX_COMMAND_LENGTH = 254
MAX_NAME_LENGTH = 79
REPLY_BUFFER_SIZE = 1048576
ID_BUFFER_SIZE = 256
LIST_BUFFER_SIZE = 255
SETTER_WAIT_S = 0.150

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1

PortName = Union[str, bytes, "os.PathLike[str]"]
Library = Union[str, "os.PathLike[str]", None]


def load_library(path: Library = None) -> ctypes.CDLL:
    """Loads TavrinCommandLib: the argument, else $TAVRIN_LIBRARY, else the copy inside the
    package, else the build tree of the checkout the package sits in, else the platform's
    loader (libTavrinCommandLib.so.1, TavrinCommandLibWin64.dll or TavrinCommandLibWin32.dll by
    the interpreter's bitness). Raises LibraryNotFound listing what was tried."""
    return _native.load(path)


# ---- argument checks: everything is refused before anything is sent ----

def _encode(text: Union[str, bytes], what: str) -> bytes:
    if isinstance(text, str):
        try:
            data = text.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError(f"{what} must hold only characters U+0000 .. U+00FF") from None
    elif isinstance(text, (bytes, bytearray)):
        data = bytes(text)
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(text).__name__}")
    if b"\0" in data:
        raise ValueError(f"{what} must not hold a zero byte")
    return data


def _command_text(text: Union[str, bytes]) -> bytes:
    data = _encode(text, "command text")
    if not data.endswith(b"\r"):
        data += b"\r"
    if len(data) > MAX_COMMAND_LENGTH:
        raise ValueError(f"command text is longer than {MAX_COMMAND_LENGTH} bytes "
                         "(carriage return included)")
    return data


def _int32(value: Any, what: str) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise ValueError(f"{what} {number} is outside the 32-bit signed range")
    return number


def _seconds(value: Any) -> int:
    """A time-out in seconds (int or float) as the library's whole seconds, rounded up."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds, not {type(value).__name__}")
    if not math.isfinite(value) or value <= 0:
        raise ValueError(f"timeout must be a positive number of seconds, not {value!r}")
    seconds = math.ceil(value)
    if seconds > _INT32_MAX:
        raise ValueError(f"timeout {value!r} is too long")
    return seconds


def _port_name(port: PortName) -> Tuple[str, bytes]:
    if isinstance(port, os.PathLike):
        port = os.fspath(port)
    if isinstance(port, bytes):
        port = port.decode("latin-1")
    if not isinstance(port, str):
        raise TypeError(f"port must be a str, not {type(port).__name__}")
    data = _encode(port, "port name")
    if not 1 <= len(data) <= MAX_NAME_LENGTH:
        raise PortError(f"{port!r}: a port name has 1 to {MAX_NAME_LENGTH} characters")
    return port, data


# ---- ports shared by the Choppers of one name ----

class _Port:
    """One library index while it is open. Every Chopper of a name holds the same _Port, so a
    close seen by one is seen by all, and a closed one never reaches an index reused since."""

    __slots__ = ("lib", "index", "name", "timeout", "lock", "state", "closed", "calls",
                 "owners", "reply")

    def __init__(self, lib: ctypes.CDLL, index: int, name: str, timeout: int) -> None:
        self.lib = lib
        self.index = index
        self.name = name
        self.timeout = timeout
        # Calls of the binding take turns on a port: a getter makes up to two exchanges and
        # query() shares one reply buffer.
        self.lock = threading.RLock()
        # Guards closed and calls (the calls between their closed check and their return).
        self.state = threading.Condition(threading.Lock())
        self.closed = False
        self.calls = 0
        self.owners = 0  # live Choppers and probes that still count on the port
        self.reply: Optional[ctypes.Array] = None


# Open, Close and the table change together under this lock, and a close keeps it until the
# calls it cut short have returned, so no call can reach an index that was reused meanwhile.
_registry_lock = threading.RLock()
_registry: Dict[Tuple[int, int], _Port] = {}
# Ports whose last owner went away while the registry lock was busy (see _release).
_pending: List[_Port] = []


def _open_names() -> List[str]:
    with _registry_lock:
        return [p.name for p in _registry.values()]


def _forget(shared: _Port) -> None:
    if _registry.get((id(shared.lib), shared.index)) is shared:
        del _registry[(id(shared.lib), shared.index)]


def _drop_owner(shared: _Port) -> None:
    """With the registry lock held: one owner is gone; the last one closes the port. With no
    owner left no call can be using it, so there is nothing to wait for."""
    shared.owners -= 1
    with shared.state:
        if shared.owners > 0 or shared.closed:
            return
        shared.closed = True
    shared.lib.Close(shared.index)
    _forget(shared)
    log.debug("%s: closed (no Chopper uses it any more)", shared.name)


def _drain() -> None:
    while _pending:
        _drop_owner(_pending.pop())


def _acquire(lib: ctypes.CDLL, port: str, name: bytes, baud: int, timeout: int) -> _Port:
    with _registry_lock:
        _drain()
        index = lib.Open(name, baud, timeout)
        if index >= 0:
            key = (id(lib), index)
            shared = _registry.get(key)
            if shared is not None and shared.name == port and not shared.closed:
                shared.owners += 1
                if shared.timeout != timeout:
                    log.warning("%s: already open with a %d s time-out; timeout=%d not applied",
                                port, shared.timeout, timeout)
                return shared
            if shared is not None:
                # Closed behind the binding's back (a direct Close on the library): that index
                # is another port now.
                with shared.state:
                    shared.closed = True
            shared = _Port(lib, index, port, timeout)
            shared.owners = 1
            _registry[key] = shared
            log.debug("%s: opened as index %d, %d baud, %d s time-out", port, index, baud,
                      timeout)
            return shared
    if index == OPEN_NO_SLOT:
        raise PortError(f"{port}: cannot open: all 256 ports of the library are open", index)
    if index == OPEN_NO_MEMORY:
        raise PortError(f"{port}: cannot open: out of memory", index)
    reason, err = _diagnose.open_failure(port, _open_names(),
                                         getattr(ctypes, "get_last_error", None))
    raise PortError(f"{port}: cannot open: {reason}", index, err)


def _close(shared: _Port) -> None:
    with _registry_lock:
        with shared.state:
            if shared.closed:
                return
            shared.closed = True
        # The library ends the waits of calls on the port and returns when they have.
        shared.lib.Close(shared.index)
        with shared.state:
            while shared.calls:
                shared.state.wait()
        _forget(shared)
        _drain()
    log.debug("%s: closed", shared.name)


def _release(shared: _Port, wait: bool = False) -> None:
    """One owner is gone. As the finalizer of a Chopper it may run in the middle of any code,
    also in a thread inside a call on a port that another thread is closing, which holds the
    registry lock until that call returns: so unless told to wait, it never waits for the lock,
    and leaves the port to the next open or close (or the exit) when the lock is busy."""
    if not _registry_lock.acquire(blocking=wait):
        _pending.append(shared)
        return
    try:
        _drop_owner(shared)
        _drain()
    finally:
        _registry_lock.release()


@atexit.register
def _close_pending_at_exit() -> None:
    # Registered before any finalizer, so it runs after them (atexit is last in, first out).
    with _registry_lock:
        _drain()


def _describe(value: Any) -> str:
    return repr(value.decode("latin-1")) if isinstance(value, bytes) else repr(value)


class _Exchange:
    """One call into the library on an open port: the turn, the closed check, the log record."""

    __slots__ = ("shared", "what", "start")

    def __init__(self, shared: _Port, what: str) -> None:
        self.shared = shared
        self.what = what

    def __enter__(self) -> int:
        shared = self.shared
        shared.lock.acquire()
        with shared.state:
            if not shared.closed:
                shared.calls += 1
                self.start = time.monotonic()
                return shared.index
        shared.lock.release()
        raise PortError(f"{shared.name}: {self.what}: the Chopper is closed")

    def __exit__(self, *exc: Any) -> None:
        shared = self.shared
        with shared.state:
            shared.calls -= 1
            shared.state.notify_all()
        shared.lock.release()

    def closed_during_call(self) -> None:
        """Raises when the failure just seen came from a close by another thread."""
        if self.shared.closed:
            raise PortError(f"{self.shared.name}: {self.what}: the Chopper was closed during "
                            "the call")

    def done(self, code: int, sent: Any, reply: Any = None) -> None:
        """Logs the exchange and raises for a failed exchange code."""
        if log.isEnabledFor(logging.DEBUG):
            log.debug("%s: %s: sent %s, reply %s, code %d, %.1f ms", self.shared.name,
                      self.what, _describe(sent), _describe(reply), code,
                      (time.monotonic() - self.start) * 1000)
        error = exchange_error(code, self.shared.name, self.what, self.shared.timeout)
        if error is not None:
            self.closed_during_call()
            raise error


# ---- settings ----

class _Setting:
    """A setting of the instrument, read and/or written with one typed function."""

    def __init__(self, word: str, getter: Optional[str], setter: Optional[str],
                 summary: str) -> None:
        self.getter = getter
        self.setter = setter
        self.word = word
        self.name = ""
        if getter and setter:
            access = (f"Read-write. Reading sends {word}?; setting sends {word}=N and then "
                      f"waits {SETTER_WAIT_S * 1000:.0f} ms, as the library does after every "
                      "setting.")
        elif getter:
            access = f"Read-only: reading sends {word}?."
        else:
            access = (f"Write-only: setting sends {word}=N and then waits "
                      f"{SETTER_WAIT_S * 1000:.0f} ms; the instrument cannot report it.")
        self.__doc__ = (f"{summary} (instrument word '{word}').\n\n{access} Values are 32-bit "
                        "integers (bool counts as 0/1); the instrument decides which it "
                        "accepts.")

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, chopper: Optional["Chopper"], owner: type) -> Any:
        if chopper is None:
            return self
        if self.getter is None:
            raise AttributeError(f"{self.name} is write-only: the instrument cannot report it")
        return chopper._get_value(self.getter, self.name, self.word)

    def __set__(self, chopper: "Chopper", value: Any) -> None:
        if self.setter is None:
            raise AttributeError(f"{self.name} is read-only")
        chopper._set_value(self.setter, self.name, self.word, value)


class Chopper:
    """One instrument on one serial port. Use it with `with`, or call close().

    Chopper(port, baud=115200, timeout=3, library=None)

    port: "/dev/ttyUSB0", "ttyUSB0" (in /dev) or a pseudo-terminal path on Linux; "COM3" on
    Windows. timeout: the reply time-out in seconds, int or float; the library counts whole
    seconds, so it is rounded up (0.5 becomes 1). A port name already open in this process
    gives a Chopper on the same port: its baud and timeout are those the port was opened with
    (`timeout` reports them), and closing any of them closes it for all. A Chopper that is
    dropped (garbage-collected, or left at interpreter exit) closes its port unless another
    open Chopper still uses it.

    Every call into the instrument is one exchange: the text is sent, the reply collected up to
    the instrument's prompt. Calls on one port are serialised, so a Chopper may be shared
    between threads. close() from another thread ends a call in progress within about 100 ms
    (that call raises PortError; a setting's 150 ms wait is not cut short). Every setting
    written waits 150 ms after its exchange.

    Failures raise: PortError (cannot open, the Chopper is closed, a raw write/read failed),
    ReplyTimeout (no reply within the time-out), CommandNotDefined, ReadFailed, InvalidReply;
    all are TavrinError, with .code as documented in the module.

    Exchanges are logged at DEBUG level on the logger "tavrin" (port, text sent, reply, code,
    milliseconds).
    """

    __slots__ = ("_shared", "_finalizer", "__weakref__")

    def __init__(self, port: PortName, baud: int = DEFAULT_BAUD,
                 timeout: Union[int, float] = DEFAULT_TIMEOUT,
                 library: Library = None) -> None:
        name, data = _port_name(port)
        baud = _int32(baud, "baud rate")
        if baud <= 0:
            raise ValueError(f"baud rate must be positive, not {baud}")
        seconds = _seconds(timeout)
        lib = load_library(library)
        self._adopt(_acquire(lib, name, data, baud, seconds))

    def _adopt(self, shared: _Port) -> None:
        self._shared = shared
        self._finalizer = weakref.finalize(self, _release, shared)

    @classmethod
    def find_first(cls, ports: Optional[Iterable[PortName]] = None, *,
                   baud: int = DEFAULT_BAUD, timeout: Union[int, float] = DEFAULT_TIMEOUT,
                   probe_timeout: Union[int, float] = 1,
                   library: Library = None) -> "Chopper":
        """The Chopper of the first port (in the order of `ports`, see find()) whose instrument
        answers id? within probe_timeout; the port stays open between the probe and the
        return. Raises PortError when none answers."""
        seconds = _seconds(timeout)
        if isinstance(ports, (str, bytes, os.PathLike)):
            ports = [ports]
        elif ports is not None:
            ports = list(ports)
        answered = _probe(ports, probe_timeout, baud, library, keep=True)
        if not answered:
            if ports is None:
                tried = "any listed port"
            else:
                tried = ", ".join(_port_text(p) for p in ports) or "no port (an empty list)"
            raise PortError(f"no instrument answered on {tried}")
        first, _ = answered[0]
        for other, _ in answered[1:]:
            _release(other, wait=True)
        chopper = cls.__new__(cls)
        chopper._adopt(first)  # the probe's ownership passes to the Chopper
        chopper.timeout = seconds
        return chopper

    def __enter__(self) -> "Chopper":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._shared.closed else "open"
        return f"<tavrin.Chopper {self._shared.name!r} {state}>"

    @property
    def port(self) -> str:
        """The port name as given."""
        return self._shared.name

    @property
    def closed(self) -> bool:
        """True once this Chopper, or any other Chopper of the same port, was closed."""
        return self._shared.closed

    def close(self) -> None:
        """Closes the port, for every Chopper of this port; closing twice is harmless."""
        self._finalizer.detach()
        _close(self._shared)

    @property
    def timeout(self) -> int:
        """The port's reply time-out in whole seconds, as the library uses it.

        Set it with an int or a float; a fraction is rounded up (0.5 s becomes 1 s), because
        the library counts whole seconds. It applies to every Chopper of this port."""
        return self._shared.timeout

    @timeout.setter
    def timeout(self, value: Union[int, float]) -> None:
        seconds = _seconds(value)
        with _Exchange(self._shared, "timeout") as index:
            self._shared.lib.SetTimeout(index, seconds)
            self._shared.timeout = seconds

    def _get_value(self, getter: str, name: str, word: str) -> int:
        function = getattr(self._shared.lib, getter)
        exchange = _Exchange(self._shared, name)
        with exchange as index:
            # A getter leaves the value alone when the reply holds none; two markers tell
            # that apart from an instrument that really reports one of them.
            for marker in (_INT32_MIN, _INT32_MAX):
                value = ctypes.c_int32(marker)
                code = typed_to_exchange(function(index, ctypes.byref(value)))
                got = value.value if value.value != marker else None
                exchange.done(code, f"{word}?\r", got)
                if got is not None:
                    return got
        raise InvalidReply(f"{self._shared.name}: {name}: the reply held no value", OK)

    def _set_value(self, setter: str, name: str, word: str, value: Any) -> None:
        number = _int32(value, name)
        exchange = _Exchange(self._shared, f"{name} = {number}")
        with exchange as index:
            code = getattr(self._shared.lib, setter)(index, number)
            exchange.done(typed_to_exchange(code), f"{word}={number}\r")

    frequency = _Setting("freq", "GetFrequency", "SetFrequency", "Chopping frequency")
    blade = _Setting("blade", "GetBladeType", "SetBladeType", "Blade type")
    harmonic_multiplier = _Setting("nharmonic", "GetHarmonicMultiplier",
                                   "SetHarmonicMultiplier", "Harmonic multiplier")
    harmonic_divider = _Setting("dharmonic", "GetHarmonicDivider", "SetHarmonicDivider",
                                "Harmonic divider")
    phase = _Setting("phase", "GetPhase", "SetPhase", "Phase")
    enable = _Setting("enable", "GetEnable", "SetEnable", "Motor enable")
    reference = _Setting("ref", "GetReference", "SetReference", "Reference mode")
    reference_output = _Setting("output", "GetReferenceOutput", "SetReferenceOutput",
                                "Reference output mode")
    intensity = _Setting("intensity", "GetDisplayIntensity", "SetDisplayIntensity",
                         "Display intensity")
    verbose = _Setting("verbose", "GetVerbose", "SetVerbose", "Verbose mode")
    cycle_adjust = _Setting("oncycle", "GetCycleAdjust", "SetCycleAdjust", "Duty-cycle adjust")
    reference_frequency = _Setting("input", "GetReferenceFrequency", None,
                                   "Frequency of the reference input")
    reference_out_frequency = _Setting("refoutfreq", "GetReferenceOutFrequency", None,
                                       "Frequency of the reference output")
    locked = _Setting("locked", "GetLocked", None, "1 when locked to the reference, else 0")
    language = _Setting("text", None, "SetLanguage", "Display language")

    @property
    def identification(self) -> str:
        """The instrument's identification (instrument word 'id'; read-only, sends id?)."""
        buffer = ctypes.create_string_buffer(ID_BUFFER_SIZE)
        exchange = _Exchange(self._shared, "identification")
        with exchange as index:
            code = typed_to_exchange(self._shared.lib.GetId(index, buffer))
            exchange.done(code, "id?\r", buffer.value or None)
        if not buffer.value:
            raise InvalidReply(f"{self._shared.name}: identification: the reply held no "
                               "identification", OK)
        return buffer.value.decode("latin-1")

    def restore(self) -> None:
        """Tells the instrument to restore its default settings (sends restore; no wait)."""
        exchange = _Exchange(self._shared, "restore()")
        with exchange as index:
            exchange.done(typed_to_exchange(self._shared.lib.Restore(index)), "restore\r")

    def query(self, text: Union[str, bytes]) -> str:
        """Sends text (a carriage return is added if missing; at most 254 bytes with it) and
        returns the whole reply: echo, line ends and prompt included, e.g. 'freq?\\r100\\r> '.
        str text must be Latin-1; bytes are sent as they are."""
        data = _command_text(text)
        exchange = _Exchange(self._shared, f"query({text!r})")
        with exchange as index:
            shared = self._shared
            if shared.reply is None:
                shared.reply = ctypes.create_string_buffer(REPLY_BUFFER_SIZE)
            code = shared.lib.Get(index, data, shared.reply)
            reply = shared.reply.value if code == EXCHANGE_OK else None
            exchange.done(code, data, reply)
            return shared.reply.value.decode("latin-1")

    def command(self, text: Union[str, bytes]) -> None:
        """Sends text (a carriage return is added if missing) and waits for the prompt; the
        reply is not kept. No wait afterwards."""
        data = _command_text(text)
        exchange = _Exchange(self._shared, f"command({text!r})")
        with exchange as index:
            exchange.done(self._shared.lib.Set(index, data), data)

    def write(self, data: Union[bytes, bytearray, memoryview]) -> int:
        """Writes raw bytes (any bytes-like object; str and int are refused with TypeError);
        returns the number written."""
        if isinstance(data, str):
            raise TypeError("write() takes bytes, not str: encode the text first")
        try:
            raw = memoryview(data).tobytes()
        except TypeError:
            raise TypeError(f"write() takes a bytes-like object, not "
                            f"{type(data).__name__}") from None
        if len(raw) > _INT32_MAX:
            raise ValueError("write() takes at most 2**31 - 1 bytes")
        exchange = _Exchange(self._shared, "write()")
        with exchange as index:
            n = self._shared.lib.Write(index, raw, len(raw))
        log.debug("%s: write: %r -> %d", self._shared.name, raw, n)
        if n != len(raw):
            exchange.closed_during_call()
            raise PortError(f"{self._shared.name}: write(): the write failed (code {n})", n)
        return n

    def read(self, n: int = 4096) -> bytes:
        """Returns what has arrived, at most n bytes, without waiting (b"" when nothing has)."""
        count = _int32(n, "count")
        if count < 0:
            raise ValueError("count must not be negative")
        if count == 0:
            return b""
        buffer = ctypes.create_string_buffer(count)
        exchange = _Exchange(self._shared, "read()")
        with exchange as index:
            got = self._shared.lib.Read(index, buffer, count)
        if got < 0:
            exchange.closed_during_call()
            raise PortError(f"{self._shared.name}: read(): the read failed (code {got})", got)
        log.debug("%s: read: %r", self._shared.name, buffer.raw[:got])
        return buffer.raw[:got]

    def purge(self, input: bool = True, output: bool = True) -> None:
        """Discards bytes received but not read (input) and/or not yet sent (output)."""
        flags = (1 if input else 0) | (2 if output else 0)
        with _Exchange(self._shared, "purge()") as index:
            self._shared.lib.Purge(index, flags)


def list_ports(library: Library = None) -> List[Tuple[str, str]]:
    """The machine's serial ports as (port, device) tuples, e.g. ('/dev/ttyUSB0', 'ftdi_sio');
    may be empty. Pseudo-terminals (and so the virtual instrument) are not listed on Linux."""
    lib = load_library(library)
    buffer = ctypes.create_string_buffer(LIST_BUFFER_SIZE + 1)
    count = lib.List(buffer)
    if count < 0:
        raise PortError(f"listing the serial ports failed (code {count})", count)
    fields = buffer.value.decode("latin-1").split(",")
    if fields and fields[-1] == "":
        fields.pop()
    return [(fields[i], fields[i + 1] if i + 1 < len(fields) else "")
            for i in range(0, len(fields), 2)]


_MAGIC = re.compile(r"[*?[]")


def _port_text(port: PortName) -> str:
    text = os.fspath(port)
    return text.decode("latin-1") if isinstance(text, bytes) else text


def _expand(ports: Optional[Iterable[PortName]], library: Library) -> List[str]:
    """Port names from names and shell-style patterns; None means every listed port."""
    if ports is None:
        return [port for port, _ in list_ports(library)]
    if isinstance(ports, (str, bytes, os.PathLike)):
        ports = [ports]
    names: List[str] = []
    listed: Optional[List[str]] = None
    for port in ports:
        entry = _port_text(port)
        # A network name's "?" starts its options: such names stand for themselves.
        if "://" in entry or not _MAGIC.search(entry):
            names.append(entry)
            continue
        if listed is None:
            listed = [port for port, _ in list_ports(library)]
        windows = sys.platform == "win32"
        matches = [p for p in listed
                   if (fnmatch.fnmatch(p.upper(), entry.upper()) if windows
                       else fnmatch.fnmatchcase(p, _diagnose.device_path(entry)))]
        if not windows:
            # ptmx makes a new pseudo-terminal each time it is opened: never a port.
            matches += [p for p in sorted(glob.glob(_diagnose.device_path(entry)))
                        if os.path.basename(p) != "ptmx"]
        names += matches
    return list(dict.fromkeys(names))


def _probe(ports: Optional[Iterable[PortName]], timeout: Union[int, float], baud: int,
           library: Library, keep: bool) -> List[Tuple[_Port, str]]:
    seconds = _seconds(timeout)
    baud = _int32(baud, "baud rate")
    lib = load_library(library)
    names = _expand(ports, library)
    results: Dict[str, Tuple[_Port, str]] = {}
    sessions = _diagnose.session_terminals() if sys.platform.startswith("linux") else set()

    def probe(port: str) -> None:
        try:
            name, data = _port_name(port)
        except (TypeError, ValueError, PortError) as e:
            log.debug("find: %s: skipped: %s", port, e)
            return
        if _diagnose.is_session_terminal(name, sessions):
            log.debug("find: %s: skipped: a terminal session's own terminal", name)
            return
        with _registry_lock:
            # A port this process has open is in use: leave it to its Chopper.
            if lib.IsOpen(data):
                log.debug("find: %s: skipped: open in this process", name)
                return
            try:
                shared = _acquire(lib, name, data, baud, seconds)
            except PortError as e:
                log.debug("find: %s: skipped: %s", name, e)
                return
        buffer = ctypes.create_string_buffer(ID_BUFFER_SIZE)
        try:
            exchange = _Exchange(shared, "find")
            with exchange as index:
                code = typed_to_exchange(lib.GetId(index, buffer))
                exchange.done(code, "id?\r", buffer.value or None)
        except Exception as e:  # noqa: BLE001  (a port that does not answer is not a result)
            log.debug("find: %s: no answer: %s", name, e)
            _release(shared, wait=True)
            return
        if not buffer.value:
            log.debug("find: %s: the reply held no identification", name)
            _release(shared, wait=True)
            return
        results[name] = (shared, buffer.value.decode("latin-1"))
        if not keep:
            _release(shared, wait=True)

    # In parallel, so that silent ports cost one time-out in all.
    threads = [threading.Thread(target=probe, args=(name,), daemon=True) for name in names]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return [results[name] for name in names if name in results]


def find(ports: Optional[Iterable[PortName]] = None, timeout: Union[int, float] = 1, *,
         baud: int = DEFAULT_BAUD, library: Library = None) -> List[Tuple[str, str]]:
    """The ports whose instrument answers, with its identification: [(port, id), ...].

    ports: None probes every port list_ports() gives; else names and shell-style patterns
    (/dev/ttyUSB*, ttyUSB* for /dev/ttyUSB*, COM* on Windows), in that order. Pseudo-terminals
    are not listed: name the virtual instrument's path or a pattern such as /dev/pts/*. A port
    open in this process or by another program is skipped, as is one that does not open, and
    so is a terminal that is a session's own (a shell's): nothing is ever typed into one.
    Each port is opened, asked id? with the given time-out (seconds, rounded up to whole ones)
    and closed again; the ports are probed in parallel, so silent ones cost one time-out in
    all."""
    return [(shared.name, ident) for shared, ident in _probe(ports, timeout, baud, library,
                                                              keep=False)]

