"""Control of an optical chopper controller through TavrinCommandLib (ctypes, no dependencies).

    import tavrin
    print(tavrin.list_ports())
    with tavrin.Chopper("/dev/ttyUSB0") as chopper:
        print(chopper.identification)
        chopper.frequency = 1000
        print(chopper.frequency)

The library is found, in order: the `library` argument, $TAVRIN_LIBRARY, a copy next to this
package, build/linux/src (or build/win64|win32/src) of a checkout above the package, then the
platform's own search for libTavrinCommandLib.so.1 / TavrinCommandLibWin64.dll /
TavrinCommandLibWin32.dll (by the interpreter's bitness).

Failures are raised, never returned: CommandNotDefined, ReplyTimeout (a TimeoutError),
ReadFailed, InvalidReply, PortError; all derive from TavrinError and carry the library's .code.
"""

import ctypes
import operator
import threading

from . import _native
from ._native import LibraryNotFound

__all__ = [
    "Chopper", "list_ports", "load_library", "TavrinError", "PortError", "CommandNotDefined",
    "ReplyTimeout", "ReadFailed", "InvalidReply", "LibraryNotFound",
]
__version__ = "1.0.0"

DEFAULT_BAUD = 115200
DEFAULT_TIMEOUT = 3
MAX_COMMAND_LENGTH = 254
MAX_NAME_LENGTH = 79
REPLY_BUFFER_SIZE = 1048576
ID_BUFFER_SIZE = 256
LIST_BUFFER_SIZE = 255

# Result codes of the library (TavrinCommandLib.h).
EXCHANGE_OK, EXCHANGE_NOT_DEFINED, EXCHANGE_TIMEOUT = 0, 234, 235
EXCHANGE_READ_FAILED, EXCHANGE_BAD_ARGUMENT = 236, 237
OK, NOT_DEFINED, TIMEOUT, READ_ERROR, BAD_ARGUMENT = 0, -4, -3, -2, -1
OPEN_FAILED, OPEN_NO_SLOT, OPEN_NO_MEMORY = -1, -2, -3

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


class TavrinError(Exception):
    """A failure reported by TavrinCommandLib; .code is the library's result code."""

    def __init__(self, message, code=None):
        super().__init__(message)
        self.code = code


class PortError(TavrinError):
    """A port cannot be opened, listed, written or read, or the Chopper is closed."""


class CommandNotDefined(TavrinError):
    """The instrument answered CMD_NOT_DEFINED."""


class ReplyTimeout(TavrinError, TimeoutError):
    """No complete reply within the port's time-out."""


class ReadFailed(TavrinError):
    """A read from the port failed during an exchange."""


class InvalidReply(TavrinError):
    """The reply reached the prompt but did not hold the value asked for."""


def load_library(path=None):
    """Loads TavrinCommandLib (see the module's documentation for the search order)."""
    return _native.load(path)


def _encode(text, what):
    if isinstance(text, str):
        try:
            data = text.encode("latin-1")
        except UnicodeEncodeError:
            raise ValueError(f"{what} must hold only characters U+0000 .. U+00FF") from None
    else:
        data = bytes(text)
    if b"\0" in data:
        raise ValueError(f"{what} must not hold a zero byte")
    return data


def _command_text(text):
    data = _encode(text, "command text")
    if not data.endswith(b"\r"):
        data += b"\r"
    if len(data) > MAX_COMMAND_LENGTH:
        raise ValueError(f"command text is longer than {MAX_COMMAND_LENGTH} bytes")
    return data


def _int32(value, what):
    value = operator.index(value)
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError(f"{what} {value} is outside the 32-bit signed range")
    return value


def _raise_typed(code, what):
    if code == OK:
        return
    if code == NOT_DEFINED:
        raise CommandNotDefined(f"{what}: the instrument does not know the command", code)
    if code == TIMEOUT:
        raise ReplyTimeout(f"{what}: no reply within the time-out", code)
    if code == READ_ERROR:
        raise ReadFailed(f"{what}: a read failed or the port is not open", code)
    if code == BAD_ARGUMENT:
        raise ValueError(f"{what}: the library refused the argument (code {code})")
    raise TavrinError(f"{what}: unexpected result {code}", code)


def _raise_exchange(code, what):
    if code == EXCHANGE_OK:
        return
    if code == EXCHANGE_NOT_DEFINED:
        raise CommandNotDefined(f"{what}: the instrument answered CMD_NOT_DEFINED", code)
    if code == EXCHANGE_TIMEOUT:
        raise ReplyTimeout(f"{what}: no complete reply within the time-out", code)
    if code == EXCHANGE_READ_FAILED:
        raise ReadFailed(f"{what}: a read failed or the port is not open", code)
    if code == EXCHANGE_BAD_ARGUMENT:
        raise ValueError(f"{what}: the library refused the text (code {code})")
    raise TavrinError(f"{what}: unexpected result {code}", code)


def list_ports(library=None):
    """The machine's serial ports as a list of (port, device) tuples; may be empty."""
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


def _setting(getter, setter, doc):
    def fget(self):
        return self._get_value(getter)

    def fset(self, value):
        self._set_value(setter, value)

    return property(fget if getter else None, fset if setter else None, doc=doc)


class Chopper:
    """One instrument on one serial port. Use with `with`, or call close().

    Two Chopper objects on the same port name share the library's port: closing either closes
    it for both. Calls on one Chopper are serialised, so it may be shared between threads.
    """

    def __init__(self, port, baud=DEFAULT_BAUD, timeout=DEFAULT_TIMEOUT, library=None):
        self._lib = load_library(library)
        self._lock = threading.Lock()
        self._reply = None
        self._index = None
        self.port = port
        name = _encode(port, "port name")
        if not 1 <= len(name) <= MAX_NAME_LENGTH:
            raise PortError(f"port name must be 1 to {MAX_NAME_LENGTH} characters", OPEN_FAILED)
        baud = _int32(baud, "baud rate")
        timeout = _int32(timeout, "time-out")
        if baud <= 0 or timeout <= 0:
            raise ValueError("baud rate and time-out must be positive")
        index = self._lib.Open(name, baud, timeout)
        if index < 0:
            why = {OPEN_NO_SLOT: "all 256 ports are open",
                   OPEN_NO_MEMORY: "out of memory"}.get(index, "cannot open the device")
            raise PortError(f"cannot open port {port}: {why}", index)
        self._index = index
        self._timeout = timeout

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "open" if self._index is not None else "closed"
        return f"<tavrin.Chopper {self.port!r} {state}>"

    @property
    def closed(self):
        return self._index is None

    def close(self):
        """Closes the port; closing twice is harmless."""
        with self._lock:
            if self._index is not None:
                self._lib.Close(self._index)
                self._index = None

    def _open_index(self):
        if self._index is None:
            raise PortError(f"port {self.port} is closed", None)
        return self._index

    @property
    def timeout(self):
        """Reply time-out in seconds."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds):
        seconds = _int32(seconds, "time-out")
        if seconds <= 0:
            raise ValueError("time-out must be positive")
        with self._lock:
            self._lib.SetTimeout(self._open_index(), seconds)
            self._timeout = seconds

    def _get_value(self, getter):
        function = getattr(self._lib, getter)
        with self._lock:
            index = self._open_index()
            # A getter leaves the value alone when the reply holds none; two markers tell
            # that apart from an instrument that really reports one of them.
            for marker in (_INT32_MIN, _INT32_MAX):
                value = ctypes.c_int32(marker)
                _raise_typed(function(index, ctypes.byref(value)), getter)
                if value.value != marker:
                    return value.value
        raise InvalidReply(f"{getter}: the reply held no value", OK)

    def _set_value(self, setter, value):
        value = _int32(value, setter)
        with self._lock:
            _raise_typed(getattr(self._lib, setter)(self._open_index(), value), setter)

    frequency = _setting("GetFrequency", "SetFrequency", "Chopping frequency (freq).")
    blade = _setting("GetBladeType", "SetBladeType", "Blade type (blade).")
    harmonic_multiplier = _setting("GetHarmonicMultiplier", "SetHarmonicMultiplier",
                                   "Harmonic multiplier (nharmonic).")
    harmonic_divider = _setting("GetHarmonicDivider", "SetHarmonicDivider",
                                "Harmonic divider (dharmonic).")
    phase = _setting("GetPhase", "SetPhase", "Phase (phase).")
    enable = _setting("GetEnable", "SetEnable", "Motor enable (enable).")
    reference = _setting("GetReference", "SetReference", "Reference mode (ref).")
    reference_output = _setting("GetReferenceOutput", "SetReferenceOutput",
                                "Reference output mode (output).")
    intensity = _setting("GetDisplayIntensity", "SetDisplayIntensity",
                         "Display intensity (intensity).")
    verbose = _setting("GetVerbose", "SetVerbose", "Verbose mode (verbose).")
    cycle_adjust = _setting("GetCycleAdjust", "SetCycleAdjust", "Duty-cycle adjust (oncycle).")
    reference_frequency = _setting("GetReferenceFrequency", None,
                                   "Frequency of the reference input (input?), read-only.")
    reference_out_frequency = _setting("GetReferenceOutFrequency", None,
                                       "Frequency of the reference output (refoutfreq?), "
                                       "read-only.")
    locked = _setting("GetLocked", None, "1 when locked to the reference (locked?), read-only.")
    language = _setting(None, "SetLanguage", "Display language (text=), write-only.")

    @property
    def identification(self):
        """The instrument's identification (id?)."""
        buffer = ctypes.create_string_buffer(ID_BUFFER_SIZE)
        with self._lock:
            _raise_typed(self._lib.GetId(self._open_index(), buffer), "GetId")
        if not buffer.value:
            raise InvalidReply("GetId: the reply held no identification", OK)
        return buffer.value.decode("latin-1")

    def restore(self):
        """Restores the instrument's default settings."""
        with self._lock:
            _raise_typed(self._lib.Restore(self._open_index()), "Restore")

    def query(self, text):
        """Sends text (a carriage return is added if missing) and returns the whole reply:
        echo, line ends and prompt included."""
        data = _command_text(text)
        with self._lock:
            if self._reply is None:
                self._reply = ctypes.create_string_buffer(REPLY_BUFFER_SIZE)
            _raise_exchange(self._lib.Get(self._open_index(), data, self._reply), "query")
            return self._reply.value.decode("latin-1")

    def command(self, text):
        """Sends text (a carriage return is added if missing) and waits for the prompt."""
        data = _command_text(text)
        with self._lock:
            _raise_exchange(self._lib.Set(self._open_index(), data), "command")

    def write(self, data):
        """Writes raw bytes; returns the number written."""
        data = bytes(data)
        with self._lock:
            n = self._lib.Write(self._open_index(), data, len(data))
        if n != len(data):
            raise PortError(f"write to {self.port} failed (code {n})", n)
        return n

    def read(self, n=4096):
        """Returns what has arrived, at most n bytes, without waiting (b"" when nothing has)."""
        n = _int32(n, "count")
        if n < 0:
            raise ValueError("count must not be negative")
        if n == 0:
            return b""
        buffer = ctypes.create_string_buffer(n)
        with self._lock:
            got = self._lib.Read(self._open_index(), buffer, n)
        if got < 0:
            raise PortError(f"read from {self.port} failed (code {got})", got)
        return buffer.raw[:got]

    def purge(self, input=True, output=True):
        """Discards bytes received but not read and/or not yet sent."""
        flags = (1 if input else 0) | (2 if output else 0)
        with self._lock:
            self._lib.Purge(self._open_index(), flags)
