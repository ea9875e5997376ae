"""Control of an optical chopper controller through TavrinCommandLib (ctypes, no dependencies).

    import tavrin
    print(tavrin.find())                    # [('/dev/ttyUSB0', '...'), ...]
    with tavrin.Chopper("/dev/ttyUSB0", timeout=3) as chopper:
        print(chopper.identification)
        chopper.frequency = 1000            # sends freq=1000, then waits 150 ms
        print(chopper.frequency)

The native library is found, in order: the `library` argument (of Chopper, find, list_ports or
load_library), $TAVRIN_LIBRARY, the copy inside this package (wheels carry one), the build tree
(build/linux/src, build/win64/src or build/win32/src) of the checkout the package sits in, then
the platform's own search for libTavrinCommandLib.so.1 / TavrinCommandLibWin64.dll /
TavrinCommandLibWin32.dll (by the interpreter's bitness). The working directory plays no part.

Failures raise, never return. Every exception is a TavrinError with .code:

    CommandNotDefined   234  the instrument answered CMD_NOT_DEFINED
    ReplyTimeout        235  no complete reply within the time-out (also a TimeoutError)
    ReadFailed          236  a read failed during the exchange
    ArgumentRefused     237  the library refused an argument (also a ValueError)
    ValueRefused        233  the instrument refused a value it was set to (also a ValueError);
                             .reply holds its words, e.g. "INVALID VALUE"
    InvalidReply        232  the reply reached the prompt but held no value (0: no
                             identification)
    Interrupted         231  the library's InterruptWaits ended the call (also an
                             InterruptedError)
    PortError   library's own  cannot open (-1 .. -4, with the library's reason: .reason,
                               .reason_code, .system_code, .errno), a raw write or read failed
                               (-1 .. -5); None for a closed Chopper

The exchange codes are used whichever library function ran (the typed functions' -4 .. -1 are
mapped onto 234 .. 237). Messages name the port and the attribute or method, e.g.
"/dev/ttyUSB0: frequency: no reply within 3 s". Arguments the binding refuses before sending
anything raise TypeError or ValueError.

Ctrl-C during any call raises KeyboardInterrupt at once: a wait for the instrument is ended by
closing the port, and the Chopper opens it again by name (same baud and time-out) on its next
use.

Logging: logger "tavrin", DEBUG records for each exchange (port, text sent, reply, code,
milliseconds), opens and closes; nothing is printed unless the application configures logging.
"""

from . import _native
from ._chopper import (
    DEFAULT_BAUD,
    DEFAULT_TIMEOUT,
    ID_BUFFER_SIZE,
    LIST_BUFFER_SIZE,
    MAX_COMMAND_LENGTH,
    MAX_NAME_LENGTH,
    REPLY_BUFFER_SIZE,
    SETTLE_MS,
    Chopper,
    PortProbe,
    find,
    list_ports,
    load_library,
    probe_ports,
)
from ._errors import (
    BAD_ARGUMENT,
    EXCHANGE_BAD_ARGUMENT,
    EXCHANGE_INTERRUPTED,
    EXCHANGE_NO_VALUE,
    EXCHANGE_NOT_DEFINED,
    EXCHANGE_OK,
    EXCHANGE_READ_FAILED,
    EXCHANGE_REFUSED,
    EXCHANGE_TIMEOUT,
    NOT_DEFINED,
    OK,
    OPEN_FAILED,
    OPEN_INTERRUPTED,
    OPEN_NO_MEMORY,
    OPEN_NO_SLOT,
    READ_ERROR,
    REASON_BAD_NAME,
    REASON_IN_USE,
    REASON_NONE,
    REASON_NOT_SERIAL,
    REASON_NO_DEVICE,
    REASON_NO_MEMORY,
    REASON_NO_SUCH_HOST,
    REASON_OPEN_HERE,
    REASON_PERMISSION,
    REASON_REFUSED,
    REASON_SERVER_REFUSED,
    REASON_TIMED_OUT,
    TIMEOUT,
    WORDS_BUFFER_SIZE,
    ArgumentRefused,
    CommandNotDefined,
    Interrupted,
    InvalidReply,
    PortError,
    ReadFailed,
    ReplyTimeout,
    TavrinError,
    ValueRefused,
)
from ._native import LibraryNotFound
from ._ports import ListPortInfo


def _version() -> str:
    try:
        from ._version import version  # written into wheels

        return version
    except ImportError:
        import pathlib
        import re

        root = _native.checkout_root(pathlib.Path(__file__).resolve().parent)
        if root is not None:
            try:
                version = (root / "VERSION").read_text(encoding="utf-8").strip()
            except OSError:
                version = ""
            if re.fullmatch(r"\d+\.\d+\.\d+", version):
                return version
        return "unknown"


__version__ = _version()

__all__ = [
    "Chopper", "find", "probe_ports", "PortProbe", "list_ports", "ListPortInfo", "load_library",
    "TavrinError",
    "PortError", "CommandNotDefined", "ReplyTimeout", "ReadFailed", "ArgumentRefused",
    "InvalidReply", "ValueRefused", "Interrupted",
    "LibraryNotFound", "DEFAULT_BAUD", "DEFAULT_TIMEOUT", "MAX_COMMAND_LENGTH",
    "MAX_NAME_LENGTH", "REPLY_BUFFER_SIZE", "ID_BUFFER_SIZE", "LIST_BUFFER_SIZE",
    "WORDS_BUFFER_SIZE", "SETTLE_MS",
    "EXCHANGE_OK", "EXCHANGE_NOT_DEFINED", "EXCHANGE_TIMEOUT", "EXCHANGE_READ_FAILED",
    "EXCHANGE_BAD_ARGUMENT", "EXCHANGE_REFUSED", "EXCHANGE_NO_VALUE", "EXCHANGE_INTERRUPTED",
    "OK", "NOT_DEFINED", "TIMEOUT", "READ_ERROR", "BAD_ARGUMENT",
    "OPEN_FAILED", "OPEN_NO_SLOT", "OPEN_NO_MEMORY", "OPEN_INTERRUPTED",
    "REASON_NONE", "REASON_BAD_NAME", "REASON_NO_DEVICE", "REASON_PERMISSION", "REASON_IN_USE",
    "REASON_NOT_SERIAL", "REASON_NO_SUCH_HOST", "REASON_REFUSED", "REASON_TIMED_OUT",
    "REASON_SERVER_REFUSED", "REASON_NO_MEMORY", "REASON_OPEN_HERE",
]
