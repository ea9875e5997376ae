"""The exception hierarchy and the one code scheme all of them use.

.code of every exception raised by an exchange (CommandNotDefined, ReplyTimeout, ReadFailed,
ArgumentRefused) is the library's exchange code: 234 (not defined), 235 (time-out), 236 (read
failed), 237 (argument refused), whichever function ran; a typed function's own result
(-4 .. -1) is mapped onto it by adding 238, as the library defines them. InvalidReply and ValueRefused
have code 0: the exchange itself completed. PortError carries the port function's own result (Open -1 ..
-3, Write and Read -1 .. -5), or None when the binding found the fault itself (a closed
Chopper, a bad port name), and .errno where the system says why an open failed.
"""

from __future__ import annotations

from typing import Optional

EXCHANGE_OK, EXCHANGE_NOT_DEFINED, EXCHANGE_TIMEOUT = 0, 234, 235
EXCHANGE_READ_FAILED, EXCHANGE_BAD_ARGUMENT = 236, 237
OK, NOT_DEFINED, TIMEOUT, READ_ERROR, BAD_ARGUMENT = 0, -4, -3, -2, -1
TYPED_TO_EXCHANGE = 238
OPEN_FAILED, OPEN_NO_SLOT, OPEN_NO_MEMORY = -1, -2, -3


class TavrinError(Exception):
    """A failure of the instrument, the port or the library; see .code."""

    code: Optional[int]

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.code = code


class PortError(TavrinError, OSError):
    """A port cannot be opened, listed, written or read, or the Chopper is closed.

    Also an OSError (as pyserial's SerialException is): .errno is set when the system said why
    an open failed (ENOENT, EACCES, EBUSY, ...), else None."""

    def __init__(self, message: str, code: Optional[int] = None,
                 errno: Optional[int] = None) -> None:
        super().__init__(message, code)
        self.errno = errno


class CommandNotDefined(TavrinError):
    """The instrument answered CMD_NOT_DEFINED (code 234)."""


class ReplyTimeout(TavrinError, TimeoutError):
    """No complete reply within the port's time-out (code 235)."""


class ReadFailed(TavrinError):
    """A read from the port failed during an exchange, e.g. the device went away (code 236)."""


class ArgumentRefused(TavrinError, ValueError):
    """The library refused an argument and sent nothing (code 237)."""


class InvalidReply(TavrinError):
    """The reply reached the prompt but did not hold the value asked for (code 0)."""


class ValueRefused(TavrinError, ValueError):
    """The instrument answered a setting with words of its own instead of taking the value,
    e.g. "INVALID VALUE" (code 0: the exchange itself completed). .reply holds its words.

    The library's setters report success for any reply that reaches the prompt; the binding
    looks at the reply instead: a setting's normal reply is its echo and the prompt."""

    def __init__(self, message: str, reply: str) -> None:
        super().__init__(message, EXCHANGE_OK)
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
    return TavrinError(f"{where}: unexpected result {code} from the library", code)


def typed_to_exchange(code: int) -> int:
    return code + TYPED_TO_EXCHANGE if NOT_DEFINED <= code <= BAD_ARGUMENT else code
