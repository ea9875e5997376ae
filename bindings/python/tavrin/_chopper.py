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
import queue
import re
import signal
import sys
import threading
import time
import warnings
import weakref
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Tuple, Union

from . import _advice, _native
from ._ports import ListPortInfo, port_details
from ._errors import (
    EXCHANGE_INTERRUPTED,
    EXCHANGE_OK,
    EXCHANGE_READ_FAILED,
    EXCHANGE_REFUSED,
    OK,
    OPEN_INTERRUPTED,
    PROBE_ANSWERED,
    READ_ERROR,
    WORDS_BUFFER_SIZE,
    InvalidReply,
    PortError,
    ValueRefused,
    exchange_error,
    open_error,
    typed_to_exchange,
)

log = logging.getLogger("tavrin")
# A library stays quiet until the application configures logging.
log.addHandler(logging.NullHandler())

# The library's numbers (TavrinCommandLib.h, TavrinCommandLibTables.h; a test holds them to it).
DEFAULT_BAUD = 115200
DEFAULT_TIMEOUT = 3
MAX_COMMAND_LENGTH = 254
MAX_NAME_LENGTH = 79
REPLY_BUFFER_SIZE = 1048576
ID_BUFFER_SIZE = 256
LIST_BUFFER_SIZE = 255
SETTLE_MS = 150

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


def _baud(baud: Optional[int], baudrate: Optional[int]) -> int:
    """The baud rate from baud= or pyserial's baudrate=."""
    if baud is not None and baudrate is not None and baud != baudrate:
        raise TypeError(f"baud={baud!r} and baudrate={baudrate!r} disagree: give one")
    rate = _int32(baud if baud is not None else
                  baudrate if baudrate is not None else DEFAULT_BAUD, "baud rate")
    if rate <= 0:
        raise ValueError(f"baud rate must be positive, not {rate}")
    return rate


def _seconds(value: Any) -> Union[int, float]:
    """A time-out in seconds, as pyserial takes it: an int or a float (0.5 is half a second),
    0 for no wait at all. None, pyserial's "wait for ever", is refused: every exchange ends."""
    if value is None:
        raise ValueError("timeout=None (wait for ever) is not taken: every exchange with the "
                         "instrument ends, at its prompt or its time-out; give seconds (3, "
                         "0.5), or 0 for no wait")
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds, not {type(value).__name__}")
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"timeout must be a number of seconds, 0 or more, not {value!r}")
    if value > _INT32_MAX:
        raise ValueError(f"timeout {value!r} is too long")
    return value


def _ms(seconds: Union[int, float]) -> int:
    """The library's milliseconds of a time-out: a part of one is a whole one; 0 (no wait) is
    the library's negative time-out, which ends an exchange at its first poll that does not
    complete (its 0 means the default 3 s); beyond 32 bits, the longest it takes."""
    return min(max(1, math.ceil(seconds * 1000)), _INT32_MAX) if seconds > 0 else -1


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

    __slots__ = ("lib", "index", "name", "timeout", "lock", "state", "closed", "calls", "owners",
                 "reply", "pid")

    def __init__(self, lib: ctypes.CDLL, index: int, name: str, timeout: int) -> None:
        self.lib = lib
        self.index = index
        self.name = name
        self.timeout = timeout
        # A forked child inherits the port but never uses or closes it: the terminal's
        # exclusive flag and the line belong to the parent that opened it, and so may the locks
        # below, taken by a thread of the parent that the child does not have.
        self.pid = _pid
        # Calls of the binding take turns on a port: query() shares one reply buffer.
        self.lock = threading.RLock()
        # Guards closed and calls (the calls between their closed check and their return).
        self.state = threading.Condition(threading.Lock())
        self.closed = False
        self.calls = 0
        self.owners = 0  # live Choppers and probes that still count on the port
        self.reply: Optional[ctypes.Array] = None

    def here(self) -> bool:
        """True in the process that opened the port."""
        return self.pid == _pid


# Open, Close and the table change together under this lock, and a close keeps it until the
# calls it cut short have returned, so no call can reach an index that was reused meanwhile.
_registry_lock = threading.RLock()
_registry: Dict[Tuple[int, int], _Port] = {}
# Ports whose last owner went away while the registry lock was busy (see _release).
_pending: List[_Port] = []


def _forget(shared: _Port) -> None:
    if _registry.get((id(shared.lib), shared.index)) is shared:
        del _registry[(id(shared.lib), shared.index)]


def _drop_owner(shared: _Port) -> None:
    """With the registry lock held: one owner is gone; the last one closes the port. With no
    owner left no call can be using it, so there is nothing to wait for."""
    shared.owners -= 1
    if not shared.here():
        return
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


def _adopt_index(lib: ctypes.CDLL, index: int, port: str, baud: int, timeout: int) -> _Port:
    """With the registry lock held: the _Port of an index the library gave for this name."""
    key = (id(lib), index)
    shared = _registry.get(key)
    if shared is not None and shared.name == port and not shared.closed:
        shared.owners += 1
        if shared.timeout != timeout:
            log.warning("%s: already open with a %s s time-out; timeout=%s not applied",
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
    log.debug("%s: opened as index %d, %d baud, %d s time-out", port, index, baud, timeout)
    return shared


def _acquire(lib: ctypes.CDLL, port: str, name: bytes, baud: int, timeout: int) -> _Port:
    reason, system_code = ctypes.c_int32(0), ctypes.c_int32(0)
    words = ctypes.create_string_buffer(WORDS_BUFFER_SIZE)
    with _registry_lock:
        _drain()
        index = _waiting_call(lib, timeout, _OPEN_CUT, lib.OpenPort, name, baud, _ms(timeout),
                              ctypes.byref(reason), ctypes.byref(system_code), words)
        if index >= 0:
            return _adopt_index(lib, index, port, baud, timeout)
    text = words.value.decode("latin-1")
    raise open_error(port, index, reason.value, system_code.value, text,
                     _advice.advice(port, reason.value))


def _close(shared: _Port) -> None:
    if not shared.here():
        return  # the parent's port, whose locks a thread of the parent may hold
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


_exiting = False
_exit_noted = False


def _note_exit() -> None:
    global _exiting
    _exiting = True


def _dropped(shared: _Port) -> None:
    """The finalizer of a Chopper that was never closed: warns as an unclosed file does (shown
    with -X dev or -W default), unless the interpreter is exiting, then lets the port go."""
    if not _exiting and shared.here() and not shared.closed:
        warnings.warn(f"unclosed tavrin.Chopper {shared.name!r}: close() it, or use it in a "
                      "'with' block", ResourceWarning)
    _release(shared)


# ---- waits that a signal ends ----
#
# Python runs a signal's handler (Ctrl-C's KeyboardInterrupt) on the main thread only, between
# bytecodes, never while that thread is inside a library call. So a main-thread call that may
# wait runs with the library's interrupt descriptor as Python's wake-up descriptor
# (signal.set_wakeup_fd): a signal writes to it, which ends every wait of the library at once;
# the call returns and the handler runs. Between calls the wake-up descriptor is what it was
# and the interrupt is cleared. Where that cannot be (Windows, whose library has no descriptor;
# an application that set a wake-up descriptor of its own; a program whose handlers let
# signals pass, from the first such signal on), the call runs on a waiter thread while the main
# thread waits in short pieces, and a handler's exception interrupts the library instead.
# The interrupt ends the waits of every thread: a call of another thread that an interrupt of
# the binding's cut short is made again (every command of the instrument may be sent twice).

_pid = os.getpid()
_main = threading.main_thread().ident
_direct = True  # main-thread calls run on the main thread (see _on_main_thread)
_descriptors: Dict[int, int] = {}  # id(lib) -> its interrupt descriptor, -1 for none
_cleared = threading.Condition(threading.Lock())
_epoch = 0  # interrupts of the binding's, counted when they are cleared
_ours_set = False  # an interrupt of the binding's may be set now
_before = -1  # the wake-up descriptor as the binding last found it
# What _end_interrupt still has to do when a handler's exception cut it (or the arming) short:
# the library, and the wake-up descriptor to put back (None: it is the application's).
_owed: Optional[Tuple[ctypes.CDLL, Optional[int]]] = None

# What each kind of call returns when the interrupt cut it short.
_EXCHANGE_CUT = frozenset({EXCHANGE_INTERRUPTED, EXCHANGE_READ_FAILED})
_TYPED_CUT = frozenset({READ_ERROR})
_OPEN_CUT = frozenset({OPEN_INTERRUPTED})
_NEVER_AGAIN: frozenset = frozenset()  # a raw write that was cut short may have gone in part


def _waiting_call(lib: ctypes.CDLL, timeout: float, cut: frozenset,
                  function: Callable[..., int], *args: Any) -> int:
    """function(*args), a library call that may wait for timeout seconds; it returns one of
    `cut` when the interrupt ended its wait. Cut short by an interrupt of the binding's without
    an exception (another thread's Ctrl-C, a handler that let the signal pass), it is made again
    while its time-out lasts."""
    start = time.monotonic()
    while True:
        epoch = _epoch
        if threading.get_ident() == _main:
            code = _on_main_thread(lib, function, args)
        else:
            code = function(*args)
        if code not in cut or time.monotonic() - start >= timeout or not _ours(epoch):
            return code


def _on_main_thread(lib: ctypes.CDLL, function: Callable[..., int], args: Tuple[Any, ...]) -> int:
    global _direct, _ours_set, _before, _owed
    if _owed is not None:
        _end_interrupt(*_owed)
    fd = _descriptors.get(id(lib))
    if fd is None:
        fd = _descriptors[id(lib)] = lib.GetInterruptDescriptor()
    if not _direct or fd < 0:
        return _handed_over(lib, function, args) if _handlers_may_raise() else function(*args)
    _ours_set, _owed = True, (lib, _before)  # (a handler may raise as the descriptor is set)
    try:
        previous = signal.set_wakeup_fd(fd)
    except ValueError:  # not the main interpreter: no handler written in Python runs here
        _ours_set, _owed = False, None
        return function(*args)
    _before = previous
    if previous not in (-1, fd):
        _end_interrupt(lib, previous)  # the application's own, left to it
        return _handed_over(lib, function, args) if _handlers_may_raise() else function(*args)
    _owed = (lib, previous)
    try:
        code = function(*args)  # a signal's handler runs as it returns; its exception goes on
    finally:
        came = _end_interrupt(lib, previous)
    if came:
        # The handler has run and let the signal pass: this program's handlers do, so its calls
        # go by the waiter from now on, which such signals do not cut short.
        _direct = False
    return code


def _end_interrupt(lib: ctypes.CDLL, previous: Optional[int]) -> bool:
    """Puts the wake-up descriptor back (unless previous is None) and clears the library's
    interrupt; True when it was set."""
    global _owed, _ours_set
    if previous is not None:
        signal.set_wakeup_fd(previous)
    came = lib.ClearInterrupt()
    if came:
        _note_cleared()
    _owed, _ours_set = None, False
    return bool(came)


def _ours(epoch: int) -> bool:
    """Whether an interrupt of the binding's may have cut short a call made at epoch; waits
    (briefly) until it is cleared."""
    with _cleared:
        if _epoch == epoch and not _ours_set:
            return False
        return _cleared.wait_for(lambda: _epoch != epoch, 1.0)


def _note_cleared() -> None:
    global _epoch
    with _cleared:
        _epoch += 1
        _cleared.notify_all()


def _interrupt_until(lib: ctypes.CDLL, done: Callable[[float], bool]) -> None:
    """After an exception on the main thread: ends every wait of the library, waits until
    done(piece) (a second Ctrl-C meanwhile changes nothing), and clears the interrupt."""
    global _ours_set, _owed
    _ours_set, _owed = True, (lib, None)
    lib.InterruptWaits()
    while True:
        try:
            if done(_WAIT_PIECE_S):
                break
        except BaseException:  # noqa: BLE001  (the calls are ending)
            continue
    _end_interrupt(lib, None)


class _Call:
    __slots__ = ("function", "args", "result", "error", "done")

    def __init__(self, function: Callable[..., int], args: Tuple[Any, ...]) -> None:
        self.function = function
        self.args = args
        self.result = 0
        self.error: Optional[BaseException] = None
        # Held until the call has returned: a bare lock is the cheapest hand-over there is.
        self.done = threading.Lock()
        self.done.acquire()

    def run(self) -> None:
        try:
            self.result = self.function(*self.args)
        except BaseException as e:  # noqa: BLE001  (handed to the caller)
            self.error = e
        self.done.release()

    def wait(self, timeout: float) -> bool:
        return self.done.acquire(timeout=timeout)


class _Waiter:
    """A thread that makes the main thread's library calls that may wait, where the main thread
    cannot make them itself (see above)."""

    def __init__(self) -> None:
        self.calls: "queue.SimpleQueue[_Call]" = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._serve, name="tavrin-waiter", daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            self.calls.get().run()


_waiter: Optional[_Waiter] = None
_waiter_lock = threading.Lock()
_WAIT_PIECE_S = 0.1  # Windows wakes a waiting thread for a signal only between pieces


def _get_waiter() -> _Waiter:
    global _waiter
    with _waiter_lock:
        if _waiter is None:
            _waiter = _Waiter()
        return _waiter


def _handlers_may_raise() -> bool:
    """Whether a signal handler written in Python could end a call (SIGINT's is one)."""
    try:
        return callable(signal.getsignal(signal.SIGINT))
    except ValueError:  # not the main interpreter
        return False


def _handed_over(lib: ctypes.CDLL, function: Callable[..., int], args: Tuple[Any, ...]) -> int:
    """The call on the waiter; when a handler raises meanwhile (KeyboardInterrupt), the library
    is interrupted, the call waited for, and the exception goes on."""
    call = _Call(function, args)
    _get_waiter().calls.put(call)
    try:
        while not call.wait(_WAIT_PIECE_S):
            pass
    except BaseException:
        _interrupt_until(lib, call.wait)
        raise
    if call.error is not None:
        raise call.error
    return call.result


def _after_fork_in_child() -> None:
    # The parent's threads are gone, and what they held may still be held: every lock and
    # count of the binding is made anew. The ports are the parent's (_Port.pid), and the
    # child's interrupt is its own, cleared.
    global _pid, _main, _registry_lock, _pending, _waiter, _waiter_lock, _cleared, _ours_set
    global _owed
    _pid, _main = os.getpid(), threading.get_ident()
    _registry_lock, _pending = threading.RLock(), []
    _registry.clear()
    _waiter, _waiter_lock = None, threading.Lock()
    _cleared, _ours_set = threading.Condition(threading.Lock()), False
    _native.after_fork_in_child()
    if _owed is not None and _owed[1] is not None:
        # Forked while the main thread was in a call: the wake-up descriptor is the library's,
        # and goes back as the call would have put it.
        try:
            signal.set_wakeup_fd(_owed[1])
        except ValueError:
            pass
    _owed = None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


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
        if shared.pid != _pid:
            raise PortError(f"{shared.name}: {self.what}: opened by process {shared.pid}: open "
                            "the port again in this process")
        shared.lock.acquire()
        with shared.state:
            if not shared.closed:
                shared.calls += 1
                ready = True
            else:
                ready = False
        if not ready:
            shared.lock.release()
            raise PortError(f"{shared.name}: {self.what}: the Chopper is closed")
        self.start = time.monotonic()
        return shared.index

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
                 summary: str, kind: Callable[[int], Any] = int) -> None:
        self.getter = getter
        self.setter = setter
        self.word = word
        self.kind = kind
        self.name = ""
        if getter and setter:
            access = (f"Read-write. Reading sends {word}?; setting sends {word}=N and then "
                      f"waits {SETTLE_MS} ms, as the library does after every setting.")
        elif getter:
            access = f"Read-only: reading sends {word}?."
        else:
            access = (f"Write-only: setting sends {word}=N and then waits {SETTLE_MS} ms; the "
                      "instrument cannot report it.")
        self.__doc__ = (f"{summary} (instrument word '{word}').\n\n{access} Values are 32-bit "
                        "integers (bool counts as 0/1); the instrument decides which it "
                        "accepts, and a value it refuses raises ValueRefused.")

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, chopper: Optional["Chopper"], owner: type) -> Any:
        if chopper is None:
            return self
        if self.getter is None:
            raise AttributeError(f"{self.name} is write-only: the instrument cannot report it")
        return self.kind(chopper._get_value(self.getter, self.name, self.word))

    def __set__(self, chopper: "Chopper", value: Any) -> None:
        if self.setter is None:
            raise AttributeError(f"{self.name} is read-only")
        chopper._set_value(self.setter, self.name, self.word, value)


class Chopper:
    """One instrument on one serial port. Use it with `with`, or call close().

    Chopper(port, baud=115200, timeout=3, library=None, *, baudrate=None)

    port: "/dev/ttyUSB0", "ttyUSB0" (in /dev) or a pseudo-terminal path on Linux; "COM3" on
    Windows. baudrate= (pyserial's name) is baud= by another name. timeout: the reply time-out in seconds, int or float; the library counts whole
    seconds, so it is rounded up (0.5 becomes 1). A port name already open in this process
    gives a Chopper on the same port: its baud and timeout are those the port was opened with
    (`timeout` reports them), and closing any of them closes it for all. A Chopper that is
    dropped (garbage-collected, or left at interpreter exit) closes its port unless another
    open Chopper still uses it.

    Every call into the instrument is one exchange: the text is sent, the reply collected up to
    the instrument's prompt. Calls on one port are serialised, so a Chopper may be shared
    between threads. close() from another thread ends a call in progress within about 100 ms
    (that call raises PortError; a setting's 150 ms wait is not cut short). Every setting
    written waits 150 ms after its exchange; a value the instrument refuses raises
    ValueRefused. Ctrl-C (any signal handler that raises) during a call raises at once, also
    during an open or a probe; the port stays open and the Chopper goes on. In a forked child,
    a Chopper inherited from the parent raises PortError ("opened by process N: open the port
    again in this process") and never closes the parent's port.

    Failures raise: PortError (cannot open, the Chopper is closed, a raw write/read failed),
    ReplyTimeout (no reply within the time-out), CommandNotDefined, ReadFailed, InvalidReply;
    all are TavrinError, with .code as documented in the module.

    Exchanges are logged at DEBUG level on the logger "tavrin" (port, text sent, reply, code,
    milliseconds).
    """

    __slots__ = ("_shared", "_finalizer", "_closed", "__weakref__")

    def __init__(self, port: PortName, baud: Optional[int] = None,
                 timeout: Union[int, float] = DEFAULT_TIMEOUT,
                 library: Library = None, *, baudrate: Optional[int] = None) -> None:
        name, data = _port_name(port)
        baud = _baud(baud, baudrate)
        seconds = _seconds(timeout)
        lib = load_library(library)
        self._adopt(_acquire(lib, name, data, baud, seconds))

    def _adopt(self, shared: _Port) -> None:
        global _exit_noted
        self._shared = shared
        self._closed = False
        self._finalizer = weakref.finalize(self, _dropped, shared)
        if not _exit_noted:
            # After weakref's own exit hook exists, so that this one runs before it.
            atexit.register(_note_exit)
            _exit_noted = True

    @classmethod
    def find_first(cls, ports: Optional[Iterable[PortName]] = None, *,
                   baud: Optional[int] = None, timeout: Union[int, float] = DEFAULT_TIMEOUT,
                   probe_timeout: Union[int, float] = 1, library: Library = None,
                   baudrate: Optional[int] = None) -> "Chopper":
        """The Chopper of the first port (in the order of `ports`, see find()) whose instrument
        answers id? within probe_timeout; the port stays open between the probe and the
        return. Raises PortError when none answers, saying what became of each port."""
        seconds = _seconds(timeout)
        if isinstance(ports, (str, bytes, os.PathLike)):
            ports = [ports]
        elif ports is not None:
            ports = list(ports)
        probes, kept = _probe(ports, probe_timeout, _baud(baud, baudrate), library, keep=True)
        if not kept:
            if ports is None:
                tried = "any listed port"
            else:
                tried = ", ".join(_port_text(p) for p in ports) or "no port (an empty list)"
            what = "; ".join(f"{p.port}: {p.result}" for p in probes)
            hint = ""
            if ports is None and sys.platform.startswith("linux"):
                hint = ("; pseudo-terminals (the virtual instrument's among them) are not "
                        "listed: name them, e.g. Chopper.find_first(['/dev/pts/3'])")
            raise PortError((f"no instrument answered: {what}" if what else
                             f"no instrument answered on {tried}") + hint)
        first = kept[0]
        for other in kept[1:]:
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
        state = "closed" if self.closed else "open"
        return f"<tavrin.Chopper {self._shared.name!r} {state}>"

    @property
    def port(self) -> str:
        """The port name as given."""
        return self._shared.name

    @property
    def closed(self) -> bool:
        """True once this Chopper, or any other Chopper of the same port, was closed."""
        return self._closed or self._shared.closed

    def close(self) -> None:
        """Closes the port, for every Chopper of this port; closing twice is harmless."""
        self._closed = True
        self._finalizer.detach()
        _close(self._shared)

    @property
    def reconnections(self) -> int:
        """How many times the library reached the port's instrument again after it went (an
        adapter plugged in again, a server restarted) since the port was opened: when it grows,
        the instrument may have come back at its defaults. Any thread may read it, also while
        another thread's call waits on the port."""
        shared = self._shared
        count = ctypes.c_int32(0)
        with shared.state:
            closed = self._closed or shared.closed
        if closed or shared.lib.GetReconnections(shared.index, ctypes.byref(count)) != 0:
            raise PortError(f"{shared.name}: reconnections: the Chopper is closed")
        return count.value

    @property
    def timeout(self) -> Union[int, float]:
        """The port's reply time-out in seconds, as pyserial has it: an int or a float (0.5 is
        half a second; the library counts milliseconds, a part of one as a whole one), or 0:
        no wait, so that an exchange ends at its first look that finds the reply incomplete.
        None, pyserial's "wait for ever", is refused (ValueError): every exchange ends. It
        applies to every Chopper of this port."""
        return self._shared.timeout

    @timeout.setter
    def timeout(self, value: Union[int, float]) -> None:
        seconds = _seconds(value)
        shared = self._shared
        with _Exchange(shared, "timeout") as index:
            shared.lib.SetTimeoutMs(index, _ms(seconds))
            shared.timeout = seconds

    def _get_value(self, getter: str, name: str, word: str) -> int:
        shared = self._shared
        exchange = _Exchange(shared, name)
        value = ctypes.c_int32(0)
        with exchange as index:
            code = _waiting_call(shared.lib, shared.timeout, _EXCHANGE_CUT, shared.lib.GetValue,
                                 index, word.encode(), ctypes.byref(value))
            exchange.done(code, f"{word}?\r", value.value if code == EXCHANGE_OK else None)
        return value.value

    def _set_value(self, setter: str, name: str, word: str, value: Any) -> None:
        number = _int32(value, name)
        self._setting(f"{word}={number}\r".encode(), f"{name} = {number}")

    def _setting(self, line: bytes, what: str) -> None:
        """One setting line through the library's Exchange: it settles, and tells a refusal."""
        shared = self._shared
        refusal = ctypes.create_string_buffer(WORDS_BUFFER_SIZE)
        exchange = _Exchange(shared, what)
        with exchange as index:
            code = _waiting_call(shared.lib, shared.timeout, _EXCHANGE_CUT, shared.lib.Exchange,
                                 index, line, None, 0, refusal)
            if code != EXCHANGE_REFUSED:
                exchange.done(code, line)
        if code == EXCHANGE_REFUSED:
            words = refusal.value.decode("latin-1")
            log.debug("%s: %s: sent %s, refused: %r", shared.name, what, _describe(line), words)
            raise ValueRefused(f"{shared.name}: {what}: the instrument refused the value: "
                               f"{words}", words)

    frequency = _Setting("freq", "GetFrequency", "SetFrequency", "Chopping frequency")
    blade = _Setting("blade", "GetBladeType", "SetBladeType", "Blade type")
    harmonic_multiplier = _Setting("nharmonic", "GetHarmonicMultiplier",
                                   "SetHarmonicMultiplier", "Harmonic multiplier")
    harmonic_divider = _Setting("dharmonic", "GetHarmonicDivider", "SetHarmonicDivider",
                                "Harmonic divider")
    phase = _Setting("phase", "GetPhase", "SetPhase", "Phase")
    enable = _Setting("enable", "GetEnable", "SetEnable", "True when the motor is enabled",
                      kind=lambda value: value != 0)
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
    locked = _Setting("locked", "GetLocked", None, "True when locked to the reference",
                      kind=lambda value: value != 0)
    language = _Setting("text", None, "SetLanguage", "Display language")

    @property
    def identification(self) -> str:
        """The instrument's identification (instrument word 'id'; read-only, sends id?)."""
        buffer = ctypes.create_string_buffer(ID_BUFFER_SIZE)
        shared = self._shared
        exchange = _Exchange(shared, "identification")
        with exchange as index:
            code = typed_to_exchange(_waiting_call(shared.lib, shared.timeout, _TYPED_CUT,
                                                   shared.lib.GetId, index, buffer))
            exchange.done(code, "id?\r", buffer.value or None)
        if not buffer.value:
            raise InvalidReply(f"{shared.name}: identification: the reply held no "
                               "identification", OK)
        return buffer.value.decode("latin-1")

    def restore(self) -> None:
        """Tells the instrument to restore its default settings (sends restore; no wait)."""
        shared = self._shared
        exchange = _Exchange(shared, "restore()")
        with exchange as index:
            code = _waiting_call(shared.lib, shared.timeout, _TYPED_CUT, shared.lib.Restore,
                                 index)
            exchange.done(typed_to_exchange(code), "restore\r")

    def query(self, text: Union[str, bytes]) -> str:
        """Sends text (a carriage return is added if missing; at most 254 bytes with it) and
        returns the whole reply: echo, line ends and prompt included, e.g. 'freq?\\r100\\r> '.
        str text must be Latin-1; bytes are sent as they are."""
        data = _command_text(text)
        shared = self._shared
        exchange = _Exchange(shared, f"query({text!r})")
        with exchange as index:
            if shared.reply is None:
                shared.reply = ctypes.create_string_buffer(REPLY_BUFFER_SIZE)
            code = _waiting_call(shared.lib, shared.timeout, _EXCHANGE_CUT, shared.lib.Get, index,
                                 data, shared.reply)
            reply = shared.reply.value if code == EXCHANGE_OK else None
            exchange.done(code, data, reply)
            return shared.reply.value.decode("latin-1")

    def ask(self, text: Union[str, bytes]) -> str:
        """Sends text as query() does and returns the answer alone, as PyVISA's query() gives
        it: the lines between the echo and the prompt, joined by "\\n" ('1000' where query()
        returns 'freq?\\r1000\\r> '); '' for a reply with nothing between them."""
        reply = self.query(text)
        lines = reply.replace("\r\n", "\r").replace("\n", "\r").split("\r")
        # The echo is the first line, the prompt the last.
        return "\n".join(line for line in lines[1:-1] if line.strip())

    def command(self, text: Union[str, bytes]) -> None:
        """Sends text (a carriage return is added if missing) and waits for the prompt; the
        reply is not kept. A setting (NAME=VALUE, as "freq=100") is taken as the properties
        take theirs: it waits the 150 ms settle, and words of the instrument's own in its reply
        (a value it refused) raise ValueRefused. Other text has no wait afterwards."""
        self._setting(_command_text(text), f"command({text!r})")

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
        shared = self._shared
        exchange = _Exchange(shared, "write()")
        with exchange as index:
            n = _waiting_call(shared.lib, shared.timeout, _NEVER_AGAIN, shared.lib.Write, index,
                              raw, len(raw))
        log.debug("%s: write: %r -> %d", shared.name, raw, n)
        if n != len(raw):
            exchange.closed_during_call()
            raise PortError(f"{shared.name}: write(): the write failed (code {n})", n)
        return n

    def read(self, n: int = 4096) -> bytes:
        """Returns what has arrived, at most n bytes, without waiting (b"" when nothing has)."""
        count = _int32(n, "count")
        if count < 0:
            raise ValueError("count must not be negative")
        if count == 0:
            return b""
        buffer = ctypes.create_string_buffer(count)
        shared = self._shared
        exchange = _Exchange(shared, "read()")
        with exchange as index:
            got = shared.lib.Read(index, buffer, count)
        if got < 0:
            exchange.closed_during_call()
            raise PortError(f"{shared.name}: read(): the read failed (code {got})", got)
        log.debug("%s: read: %r", shared.name, buffer.raw[:got])
        return buffer.raw[:got]

    def purge(self, input: bool = True, output: bool = True) -> None:
        """Discards bytes received but not read (input) and/or not yet sent (output)."""
        flags = (1 if input else 0) | (2 if output else 0)
        shared = self._shared
        with _Exchange(shared, "purge()") as index:
            shared.lib.Purge(index, flags)


def list_ports(library: Library = None) -> List[ListPortInfo]:
    """The machine's serial ports, as pyserial's list_ports.comports() gives them: records
    with device, description, hwid, vid, pid, serial_number, location, manufacturer, product
    and interface, and by_id, the name under /dev/serial/by-id that stays the same whichever
    ttyUSB the adapter gets (Linux; the name to put in a script). Each is also the (port,
    device) tuple this function has always given: port, device = entry. May be empty;
    pseudo-terminals (and so the virtual instrument) are not listed on Linux."""

    def fail(count: int) -> None:
        raise PortError(f"listing the serial ports failed (code {count})", count)

    return port_details(load_library(library), fail)


_MAGIC = re.compile(r"[*?[]")


def _port_text(port: PortName) -> str:
    text = os.fspath(port)
    return text.decode("latin-1") if isinstance(text, bytes) else text


def _com_devices() -> List[str]:
    """The COM names Windows knows as devices, listed in the registry or not (as tavrinctl
    finds them: QueryDosDevice, else an open for attributes only, which Wine needs)."""
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
    kernel32.CreateFileW.restype = ctypes.c_void_p
    target = ctypes.create_unicode_buffer(1024)
    found = []
    for n in range(1, 257):
        name = f"COM{n}"
        if kernel32.QueryDosDeviceW(name, target, len(target)):
            found.append(name)
            continue
        handle = kernel32.CreateFileW("\\\\.\\" + name, 0, 0, None, 3, 0, None)  # OPEN_EXISTING
        if handle not in (None, ctypes.c_void_p(-1).value):
            kernel32.CloseHandle(ctypes.c_void_p(handle))
            found.append(name)
        elif ctypes.get_last_error() not in (2, 3):  # not found: file, path
            found.append(name)
    return found


def _expand(ports: Optional[Iterable[PortName]], library: Library) -> List[str]:
    """Port names from names and shell-style patterns; None means every listed port."""
    lib = load_library(library)
    if ports is None:
        return [port for port, _ in list_ports(library)]
    if isinstance(ports, (str, bytes, os.PathLike)):
        ports = [ports]
    names: List[str] = []
    listed: Optional[List[str]] = None
    for port in ports:
        entry = _port_text(port)
        # A network name's "?" starts its options: such names stand for themselves.
        if lib.IsNetworkName(entry.encode("latin-1")) or not _MAGIC.search(entry):
            names.append(entry)
            continue
        if listed is None:
            listed = [port for port, _ in list_ports(library)]
        windows = sys.platform == "win32"
        if windows:
            listed += [p for p in _com_devices() if p.upper() not in map(str.upper, listed)]
        matches = [p for p in listed
                   if (fnmatch.fnmatch(p.upper(), entry.upper()) if windows
                       else fnmatch.fnmatchcase(p, _advice.device_path(entry)))]
        if not windows:
            # ptmx makes a new pseudo-terminal each time it is opened: never a port.
            matches += [p for p in sorted(glob.glob(_advice.device_path(entry)))
                        if os.path.basename(p) != "ptmx"]
        names += matches
    return list(dict.fromkeys(names))


class _Probe(NamedTuple):
    port: str
    result: str
    identification: Optional[str]


class PortProbe(_Probe):
    """What probe_ports() did with one port, in the library's words (ProbePort), the same as
    tavrinctl find's: result is one of "answered" (identification holds the instrument's
    answer), "silent: no reply within N s", "skipped: already open in this process",
    "skipped: in use: <who holds it>", "skipped: a session's terminal",
    "failed to open: <why>" (no such device, not a serial device, permission denied, ...),
    "failed: <why>" (id? answered CMD_NOT_DEFINED, no identification, a failed read).
    by_id, beside the tuple's three: a listed port's name under /dev/serial/by-id (Linux),
    or None."""

    by_id: Optional[str] = None

    def __repr__(self) -> str:
        by_id = f", by_id={self.by_id!r}" if self.by_id else ""
        return super().__repr__()[:-1] + by_id + ")"


def _probe(ports: Optional[Iterable[PortName]], timeout: Union[int, float], baud: int,
           library: Library, keep: bool) -> Tuple[List[PortProbe], List[_Port]]:
    """Probes every port in parallel through the library: the results in the order of the
    names, and (keep) the ports that answered, still open."""
    seconds = _seconds(timeout)
    baud = _int32(baud, "baud rate")
    lib = load_library(library)
    names = _expand(ports, library)
    results: Dict[str, PortProbe] = {}
    opened: Dict[str, _Port] = {}

    def probe(port: str) -> PortProbe:
        try:
            name, data = _port_name(port)
        except (TypeError, ValueError, PortError) as e:
            return PortProbe(port, f"failed to open: {e}", None)
        index = ctypes.c_int32(-1)
        ident = ctypes.create_string_buffer(ID_BUFFER_SIZE)
        words = ctypes.create_string_buffer(WORDS_BUFFER_SIZE)
        code = lib.ProbePort(data, baud, _ms(seconds), ctypes.byref(index) if keep else None,
                             ident, words)
        if code == PROBE_ANSWERED and keep:
            with _registry_lock:
                opened[name] = _adopt_index(lib, index.value, name, baud, seconds)
        return PortProbe(name, words.value.decode("latin-1"),
                         ident.value.decode("latin-1") if code == PROBE_ANSWERED else None)

    def run(port: str) -> None:
        result = probe(port)
        log.debug("find: %s: %s", result.port, result.result)
        results[port] = result

    # In parallel, so that silent ports cost one time-out in all.
    threads = [threading.Thread(target=run, args=(name,), daemon=True) for name in names]
    for thread in threads:
        thread.start()

    def joined(piece: Optional[float] = None) -> bool:
        for thread in threads:
            thread.join(piece)
        return not any(thread.is_alive() for thread in threads)

    try:
        joined()
    except BaseException:
        # Ctrl-C: every probe's wait ends now, not at its time-out.
        _interrupt_until(lib, joined)
        raise
    probes = [results[name] for name in names]
    try:
        stable = {p.device: p.by_id for p in list_ports(library) if p.by_id}
    except PortError:
        stable = {}
    for p in probes:
        # A bare name or a link, as the list names its device (Windows lists no by-id names).
        listed = p.port if sys.platform == "win32" else os.path.realpath(
            _advice.device_path(p.port))
        p.by_id = stable.get(listed)
    return probes, [opened[p.port] for p in probes if p.port in opened]


def probe_ports(ports: Optional[Iterable[PortName]] = None, timeout: Union[int, float] = 1, *,
                baud: Optional[int] = None, library: Library = None,
                baudrate: Optional[int] = None) -> List[PortProbe]:
    """What find() does, told for every port: [PortProbe(port, result, identification)],
    result being "answered", "silent: ...", "skipped: ..." or "failed ..." (see PortProbe).
    The ports are as for find()."""
    return _probe(ports, timeout, _baud(baud, baudrate), library, keep=False)[0]


def find(ports: Optional[Iterable[PortName]] = None, timeout: Union[int, float] = 1, *,
         baud: Optional[int] = None, library: Library = None,
         baudrate: Optional[int] = None) -> List[Tuple[str, str]]:
    """The ports whose instrument answers, with its identification: [(port, id), ...].

    ports: None probes every port list_ports() gives; else names and shell-style patterns
    (/dev/ttyUSB*, ttyUSB* for /dev/ttyUSB*, COM* on Windows, which also reaches COM ports the
    registry does not list), in that order. Pseudo-terminals are not listed: name the virtual
    instrument's path or a pattern such as /dev/pts/*. A port open in this process or by
    another program is skipped, as is one that does not open, and so is a terminal that is a
    session's own (a shell's): nothing is ever typed into one. Each port is opened, asked id?
    with the given time-out (seconds, rounded up to whole ones) and closed again; the ports
    are probed in parallel, so silent ones cost one time-out in all. probe_ports() tells what
    became of every port."""
    return [(p.port, p.identification or "")
            for p in probe_ports(ports, timeout, baud=baud, library=library, baudrate=baudrate)
            if p.result == "answered"]
