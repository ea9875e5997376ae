"""The exception hierarchy and the one code scheme all of them use.

.code of every exception raised by an exchange (CommandNotDefined, ReplyTimeout, ReadFailed,
ArgumentRefused, ValueRefused, InvalidReply, Interrupted) is the library's exchange code: 234
(not defined), 235 (time-out), 236 (read failed), 237 (argument refused), 233 (a value
refused), 232 (no value), 231 (interrupted), whichever function ran; a typed function's own
result (-4 .. -1) is mapped onto it by adding 238, as the library defines them. An
identification without text is InvalidReply with code 0: the exchange itself completed.
PortError carries the port function's own result (Open -1 .. -4, Write and Read -1 .. -5), or
None when the binding found the fault itself (a closed Chopper, a bad port name), and for an
open the library's reason (.reason, .reason_code, .system_code, .errno).
"""

from __future__ import annotations

import errno
from typing import Optional

EXCHANGE_OK, EXCHANGE_NOT_DEFINED, EXCHANGE_TIMEOUT = 0, 234, 235
EXCHANGE_READ_FAILED, EXCHANGE_BAD_ARGUMENT = 236, 237
EXCHANGE_REFUSED, EXCHANGE_NO_VALUE, EXCHANGE_INTERRUPTED = 233, 232, 231
OK, NOT_DEFINED, TIMEOUT, READ_ERROR, BAD_ARGUMENT = 0, -4, -3, -2, -1
TYPED_TO_EXCHANGE = 238
OPEN_FAILED, OPEN_NO_SLOT, OPEN_NO_MEMORY, OPEN_INTERRUPTED = -1, -2, -3, -4
PROBE_ANSWERED, PROBE_SILENT, PROBE_SKIPPED, PROBE_OPEN_FAILED, PROBE_FAILED = 0, 1, 2, 3, 4
PROBE_INTERRUPTED = 5

# Why an open failed: the library's reasons (OpenPort), those a binding user may act on.
REASON_NONE, REASON_BAD_NAME, REASON_NO_DEVICE, REASON_PERMISSION, REASON_IN_USE = 0, 2, 4, 5, 6
REASON_NOT_SERIAL, REASON_NO_SUCH_HOST, REASON_REFUSED, REASON_TIMED_OUT = 7, 8, 9, 10
REASON_SERVER_REFUSED, REASON_NO_MEMORY, REASON_OPEN_HERE = 11, 12, 14
WORDS_BUFFER_SIZE = 256

# The errno an OSError carries for a reason, as pyserial's SerialException would.
_REASON_ERRNO = {
    REASON_BAD_NAME: errno.EINVAL, REASON_NO_DEVICE: errno.ENOENT,
    REASON_PERMISSION: errno.EACCES, REASON_IN_USE: errno.EBUSY, REASON_OPEN_HERE: errno.EBUSY,
    REASON_NOT_SERIAL: errno.ENOTTY, REASON_REFUSED: errno.ECONNREFUSED,
    REASON_TIMED_OUT: errno.ETIMEDOUT, REASON_SERVER_REFUSED: errno.ECONNREFUSED,
    REASON_NO_MEMORY: errno.ENOMEM,
}


class TavrinError(Exception):
    """A failure of the instrument, the port or the library; see .code."""

    code: Optional[int]

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.code = code


class PortError(TavrinError, OSError):
    """A port cannot be opened, listed, written or read, or the Chopper is closed.

    Also an OSError (as pyserial's SerialException is): for a port that did not open, .reason
    holds the library's words, .reason_code its reason (REASON_*), .system_code the system's
    code (errno, GetLastError; 0 when the library refused on its own rules) and .errno the
    errno of the reason (ENOENT, EACCES, EBUSY, ENOTTY, ECONNREFUSED, ...), else None."""

    def __init__(self, message: str, code: Optional[int] = None,
                 errno: Optional[int] = None) -> None:
        super().__init__(message, code)
        self.errno = errno
        self.reason: Optional[str] = None
        self.reason_code: Optional[int] = None
        self.system_code: Optional[int] = None


def open_error(port: str, code: int, reason: int, system_code: int, words: str,
               advice: str) -> PortError:
    """The PortError of an Open that failed, from the library's reason."""
    error = PortError(f"{port}: cannot open: {words}{advice}", code, _REASON_ERRNO.get(reason))
    error.reason, error.reason_code, error.system_code = words, reason, system_code
    return error


class CommandNotDefined(TavrinError):
    """The instrument answered CMD_NOT_DEFINED (code 234)."""


class ReplyTimeout(TavrinError, TimeoutError):
    """No complete reply within the port's time-out (code 235)."""


class ReadFailed(TavrinError):
    """A read from the port failed during an exchange, e.g. the device went away (code 236)."""


class ArgumentRefused(TavrinError, ValueError):
    """The library refused an argument and sent nothing (code 237)."""


class InvalidReply(TavrinError):
    """The reply reached the prompt but did not hold the value asked for (code 0, or 232 from
    the library's query that tells it: EXCHANGE_NO_VALUE)."""


class Interrupted(TavrinError, InterruptedError):
    """The library's process-wide interrupt (InterruptWaits, or a write to its descriptor)
    ended the call (code 231)."""


class ValueRefused(TavrinError, ValueError):
    """The instrument answered a setting with words of its own instead of taking the value,
    e.g. "INVALID VALUE" (code 233, the library's EXCHANGE_REFUSED). .reply holds its words.

    The library's typed setters report success for any reply that reaches the prompt; the
    binding makes its settings through the library's Exchange, which tells a refusal: a
    setting's normal reply is its echo and the prompt."""

    def __init__(self, message: str, reply: str) -> None:
        super().__init__(message, EXCHANGE_REFUSED)
        self.reply = reply


def exchange_error(code: int, port: str, what: str, timeout: int) -> Optional[TavrinError]:
    """The exception for an exchange code (typed codes already mapped), or None for success."""
    if code == EXCHANGE_OK:
        return None
    where = f"{port}: {what}"
    if code == EXCHANGE_NOT_DEFINED:
        return CommandNotDefined(f"{where}: the instrument does not know the command "
                                 "(CMD_NOT_DEFINED)", code)
    if code == EXCHANGE_TIMEOUT:
        return ReplyTimeout(f"{where}: no reply within {timeout} s", code)
    if code == EXCHANGE_READ_FAILED:
        return ReadFailed(f"{where}: a read from the port failed (the device may have gone "
                          "away)", code)
    if code == EXCHANGE_BAD_ARGUMENT:
        return ArgumentRefused(f"{where}: the library refused the argument; nothing was sent",
                               code)
    if code == EXCHANGE_NO_VALUE:
        return InvalidReply(f"{where}: the reply held no value", code)
    if code == EXCHANGE_INTERRUPTED:
        return Interrupted(f"{where}: interrupted", code)
    if code == EXCHANGE_REFUSED:
        return ValueRefused(f"{where}: the instrument refused the value", "")
    return TavrinError(f"{where}: unexpected result {code} from the library", code)


def typed_to_exchange(code: int) -> int:
    return code + TYPED_TO_EXCHANGE if NOT_DEFINED <= code <= BAD_ARGUMENT else code
