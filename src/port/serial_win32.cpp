// Serial devices through the Windows communications interface.
//
// The handle is overlapped, and every wait is one WaitForMultipleObjects on {the port's wake-up
// event, the I/O's event} with the time left: the twin of the POSIX poll on {device, eventfd}.
// Overlapped on purpose, although the plain synchronous calls would be simpler: on a handle
// opened without FILE_FLAG_OVERLAPPED the system serialises I/O per handle, so a Close from
// another thread could wait behind a pending read or WaitCommEvent, and nothing cancels a
// synchronous WriteFile. Wake therefore only sets the event; the woken call cancels its own I/O,
// and Close cancels whatever is left after the port table has let go of the port.
//
// Input is waited for with a one-byte read, which ends at the first byte on Windows and under
// Wine alike (Wine ends an overlapped WaitCommEvent by itself after a few milliseconds, and
// loses cancels of longer reads now and then). The byte it takes is the first byte of input
// until a read hands it out; the rest is read as exactly the count ClearCommError reports, as
// a read for more would stay pending.
//
// A request the library did not cancel itself may fail because of the line: a driver left
// aborting on error fails every read and write after a framing or parity error until
// ClearCommError is called. So each such failure is followed by ClearCommError, and the request
// is made again; a device whose ClearCommError fails too, or that fails the request again at
// once, is gone. ClearCommError failing too is a device removed (an adapter pulled out): its
// handle is then closed at once, and a reconnection opens the name again.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "TavrinCommandLibTables.h"
#include "device_kinds.h"
#include "interrupt.h"
#include "platform.h"
#include "retry.h"
#include "serial_win32_calls.h"

namespace tavrin::device {
namespace {

constexpr DWORD kWriteLimitMs = TAVRIN_WRITE_LIMIT_MS;
// The total time-out of one wait read; a longer wait posts another when it ends. Never 0, which
// would mean no time-out at all.
constexpr DWORD kWaitReadMs = 60000;
// A wait read that ends with nothing sooner than this is followed by a pause of this length,
// so that a driver that ignores the time-outs cannot make a wait spin.
constexpr int32_t kTooSoonMs = 10;
// A cancelled I/O normally ends within a millisecond; each try waits this long for it, so that
// a woken call returns well within 100 ms even when a cancel is lost and tried again.
constexpr DWORD kCancelWaitMs = 40;
constexpr int kCancelTries = 2;
// Close, with no caller left to wait for, tries longer before giving up on the I/O.
constexpr int kCloseCancelTries = 5;
// Reads of queued bytes and writes go through buffers of the device's own, so that an I/O the
// system has not ended yet never writes to, or reads from, a caller's memory.
constexpr DWORD kChunk = 65536;

// An overlapped I/O of the device: its event, whether the system still owns it, and whether
// the library has asked to cancel it (its ERROR_OPERATION_ABORTED then means nothing came).
struct Io {
  OVERLAPPED ov;
  bool pending;
  bool cancelled;
};

struct Device {
  HANDLE h;     // INVALID_HANDLE_VALUE while the device is gone
  HANDLE wake;  // manual reset, set by Wake for good; lives as long as the port
  volatile LONG woken;
  Io waitRead;        // the one-byte read that waits for input, into waitByte
  Io drain;           // reads of what is queued, into drainBuffer
  Io write;           // from writeBuffer
  bool haveByte;      // waitByte is input that no read has handed out yet
  bool waitArmed;     // the time-outs of a wait read are set
  int64_t postedAt;   // when the last wait read was posted
  int64_t clearedAt;  // when ClearCommError last cleared a failed request; -1 once one went well
  char waitByte;
  char* drainBuffer;
  char* writeBuffer;
  // The device went and no call has reported it yet: the next Reconnect does.
  bool lossOwed;
  // An I/O of a lost handle never ended, so its buffers cannot serve another: the device
  // stays lost.
  bool stuck;
  bool configured;  // ConfigureLine has run: a reconnection applies it again
  int32_t baudRate;
  uint32_t losses;
  DWORD lastError;  // of the last call that failed, for GetReason
  char path[128];
};

Device* ToDevice(State* state) {
  return reinterpret_cast<Device*>(state);
}

bool IsWoken(Device* dev) {
  return InterlockedCompareExchange(&dev->woken, 0, 0) != 0;
}

// A one-byte read ends at its first byte or after kWaitReadMs; reads of exactly the queued
// count end at once under the same time-outs.
bool ArmWaitReads(Device* dev) {
  COMMTIMEOUTS timeouts = {0, 0, kWaitReadMs, 0, kWriteLimitMs};
  dev->waitArmed = comm::SetCommTimeouts(dev->h, &timeouts) != FALSE;
  return dev->waitArmed;
}

// How a request that ended did: well (nothing came counts), failed but cleared and worth making
// again, or failed on a device that is gone.
enum class Ended { kDone, kAgain, kGone };

void Lose(Device* dev);

Ended Judge(Device* dev, const Io& io, DWORD error) {
  // A comm time-out ends a request with ERROR_TIMEOUT under Wine and with success and a short
  // count on Windows.
  if (error == 0 || error == ERROR_TIMEOUT || (error == ERROR_OPERATION_ABORTED && io.cancelled)) {
    dev->clearedAt = -1;
    return Ended::kDone;
  }
  DWORD errors = 0;
  COMSTAT status;
  memset(&status, 0, sizeof status);
  const bool cleared = comm::ClearCommError(dev->h, &errors, &status) != FALSE;
  const int64_t now = platform::NowMs();
  const bool failedAgainAtOnce = dev->clearedAt >= 0 && now - dev->clearedAt < kTooSoonMs;
  dev->clearedAt = now;
  if (cleared && !failedAgainAtOnce) return Ended::kAgain;
  dev->lastError = cleared ? error : GetLastError();
  if (!cleared) Lose(dev);
  return Ended::kGone;
}

// Waits up to ms for Wake or the process-wide interrupt alone: true when either came.
bool PauseUnlessWoken(Device* dev, DWORD ms) {
  HANDLE events[2] = {dev->wake, reinterpret_cast<HANDLE>(platform::InterruptWaitable())};
  const DWORD r = WaitForMultipleObjects(events[1] != nullptr ? 2 : 1, events, FALSE, ms);
  return r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1;
}

enum class Waited { kDone, kTimedOut, kWoken, kFailed };

// Waits for the I/O to end, for Wake or the process-wide interrupt, or for the deadline. On
// kDone, got and error hold its result (error 0 for success).
Waited AwaitIo(Device* dev, Io* io, platform::Deadline deadline, DWORD* got, DWORD* error) {
  HANDLE events[3] = {dev->wake, io->ov.hEvent,
                      reinterpret_cast<HANDLE>(platform::InterruptWaitable())};
  for (;;) {
    const int32_t ms = deadline.WaitMs();
    DWORD r = WaitForMultipleObjects(events[2] != nullptr ? 3 : 2, events, FALSE,
                                     ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 2) return Waited::kWoken;
    if (r == WAIT_TIMEOUT) return Waited::kTimedOut;
    if (r != WAIT_OBJECT_0 + 1) return Waited::kFailed;
    *got = 0;
    if (comm::GetOverlappedResult(dev->h, &io->ov, got, FALSE)) {
      *error = 0;
    } else {
      *error = GetLastError();
      // The event is set only at the end; this guards against a system that says otherwise,
      // whose set event would end every wait at once.
      if (*error == ERROR_IO_INCOMPLETE) {
        if (PauseUnlessWoken(dev, 1)) return Waited::kWoken;
        if (deadline.Passed()) return Waited::kTimedOut;
        continue;
      }
    }
    io->pending = false;
    return Waited::kDone;
  }
}

// Cancels a pending I/O and waits, a bounded time per try, for it to end. False while the
// system still owns it; else got and error hold its result, with the bytes it moved before
// the cancel.
bool Settle(Device* dev, Io* io, int tries, DWORD* got, DWORD* error) {
  *got = 0;
  *error = 0;
  if (!io->pending) return true;
  io->cancelled = true;
  for (int i = 0; i < tries; ++i) {
    // Only CancelIoEx ends a pending serial read under Wine, and on Windows it also reaches an
    // I/O that another thread's call left; ERROR_NOT_FOUND means it has ended already.
    comm::CancelIoEx(dev->h, &io->ov);
    if (WaitForSingleObject(io->ov.hEvent, kCancelWaitMs) == WAIT_OBJECT_0) break;
  }
  if (!comm::GetOverlappedResult(dev->h, &io->ov, got, FALSE)) {
    *error = GetLastError();
    if (*error == ERROR_IO_INCOMPLETE) return false;
  }
  io->pending = false;
  return true;
}

void ReleaseHandle(Device* dev);

// The device was removed: its handle is given up now, and the loss is owed to the caller until
// a call reports it.
// ClearCommError into *status (clearing the line's errors); false, with the system's error
// kept, when it fails: the device is gone.
bool QueueStatus(Device* dev, COMSTAT* status) {
  DWORD errors = 0;
  memset(status, 0, sizeof *status);
  if (comm::ClearCommError(dev->h, &errors, status)) return true;
  dev->lastError = GetLastError();
  return false;
}

void Lose(Device* dev) {
  if (dev->h == INVALID_HANDLE_VALUE) return;
  ReleaseHandle(dev);
  dev->lossOwed = true;
  ++dev->losses;
}

// Gives the handle up; its I/O ends with it. What a wait read took is the gone line's.
void ReleaseHandle(Device* dev) {
  for (Io* io : {&dev->waitRead, &dev->drain, &dev->write}) {
    DWORD got = 0, error = 0;
    Settle(dev, io, kCancelTries, &got, &error);
  }
  comm::CloseHandle(dev->h);
  dev->h = INVALID_HANDLE_VALUE;
  for (Io* io : {&dev->waitRead, &dev->drain, &dev->write}) {
    if (io->pending && WaitForSingleObject(io->ov.hEvent, kCancelWaitMs) == WAIT_OBJECT_0) {
      io->pending = false;
    }
    if (io->pending) dev->stuck = true;
  }
  dev->haveByte = false;
  dev->waitArmed = false;
}

// For a call that fails: its caller hears of the loss, if there was one.
void Reported(Device* dev) {
  dev->lossOwed = false;
}

// Takes the result of ReadFile or WriteFile: either the I/O is pending, or it has ended (at
// once, or failed to start) and got and error hold its result.
void Posted(Device* dev, Io* io, BOOL started, DWORD* got, DWORD* error) {
  *got = 0;
  *error = 0;
  io->cancelled = false;
  if (started) {
    // Ended at once; the count is read from the OVERLAPPED, as for any overlapped I/O.
    if (!comm::GetOverlappedResult(dev->h, &io->ov, got, FALSE)) *error = GetLastError();
    io->pending = false;
    return;
  }
  *error = GetLastError();
  io->pending = *error == ERROR_IO_PENDING;
  if (io->pending) *error = 0;
}

enum class Input { kByte, kNothing, kFailed, kWoken };

// The end of a wait read: a byte it took is held as the first byte of input. A read that ended
// by its time-out or by the library's cancel means that nothing came; a failure is judged
// (ERROR_BROKEN_PIPE once a line under Wine has hung up, and ClearCommError fails there too):
// again is set when the read failed, was cleared, and is to be made again.
Input EndWaitRead(Device* dev, DWORD got, DWORD error, bool* again) {
  if (got > 0) {
    dev->haveByte = true;
    dev->clearedAt = -1;
    return Input::kByte;
  }
  switch (Judge(dev, dev->waitRead, error)) {
    case Ended::kDone:
      break;
    case Ended::kAgain:
      *again = true;
      break;
    case Ended::kGone:
      return Input::kFailed;
  }
  return Input::kNothing;
}

// Cancels a pending wait read, keeping a byte it took meanwhile. kNothing also when the read
// is still pending after every try: it stays posted, and the next wait takes it up.
Input CancelWaitRead(Device* dev, int tries) {
  DWORD got = 0, error = 0;
  if (!dev->waitRead.pending) return Input::kNothing;
  if (!Settle(dev, &dev->waitRead, tries, &got, &error)) return Input::kNothing;
  bool again = false;
  return EndWaitRead(dev, got, error, &again);
}

// Waits until a byte is held, the deadline passes, the device fails or Wake.
Input AwaitFirstByte(Device* dev, platform::Deadline deadline) {
  for (;;) {
    if (dev->h == INVALID_HANDLE_VALUE) return Input::kFailed;
    if (IsWoken(dev)) {
      CancelWaitRead(dev, kCancelTries);
      return Input::kWoken;
    }
    if (dev->haveByte) return Input::kByte;
    DWORD got = 0, error = 0;
    if (!dev->waitRead.pending) {
      if (!dev->waitArmed && !ArmWaitReads(dev)) return Input::kFailed;
      dev->postedAt = platform::NowMs();
      Posted(dev, &dev->waitRead,
             comm::ReadFile(dev->h, &dev->waitByte, 1, nullptr, &dev->waitRead.ov), &got, &error);
    }
    if (dev->waitRead.pending) {
      switch (AwaitIo(dev, &dev->waitRead, deadline, &got, &error)) {
        case Waited::kDone:
          break;
        case Waited::kWoken:
          CancelWaitRead(dev, kCancelTries);
          return Input::kWoken;
        case Waited::kTimedOut:
          // The bytes of a cancelled read are kept: one may have come just now.
          return CancelWaitRead(dev, kCancelTries);
        case Waited::kFailed:
          CancelWaitRead(dev, kCancelTries);
          return Input::kFailed;
      }
    }
    bool again = false;
    const Input ended = EndWaitRead(dev, got, error, &again);
    if (again) continue;
    if (ended != Input::kNothing) return ended;
    if (deadline.Passed()) return Input::kNothing;
    if (platform::NowMs() - dev->postedAt < kTooSoonMs) {
      // A driver that ends the read at once would make this loop spin: pause, and set the
      // time-outs again in case they were lost.
      dev->waitArmed = false;
      PauseUnlessWoken(dev, kTooSoonMs);
    }
  }
}

// Reads what is queued, at most count bytes, without waiting: -1 when the device fails.
int32_t DrainQueued(Device* dev, char* out, int32_t count) {
  if (dev->drain.pending) {
    DWORD got = 0, error = 0;
    // Only a read lost by every cancel is still here; its bytes are stale by now.
    if (!Settle(dev, &dev->drain, kCancelTries, &got, &error)) return -1;
  }
  int32_t done = 0;
  while (done < count) {
    COMSTAT status;
    // Examined, not ignored: it fails (error 21) once the line is gone, and an empty queue
    // must not hide that.
    if (!QueueStatus(dev, &status)) {
      Lose(dev);
      return done > 0 ? done : -1;
    }
    DWORD want = status.cbInQue;
    if (want > static_cast<DWORD>(count - done)) want = static_cast<DWORD>(count - done);
    if (want > kChunk) want = kChunk;
    if (want == 0) break;
    DWORD got = 0, error = 0;
    Posted(dev, &dev->drain,
           comm::ReadFile(dev->h, dev->drainBuffer, want, nullptr, &dev->drain.ov), &got, &error);
    if (dev->drain.pending) {
      // The bytes are queued, so it ends at once; the bound only guards a driver that holds it.
      Waited w = AwaitIo(dev, &dev->drain, platform::Deadline::After(kWriteLimitMs), &got, &error);
      if (w != Waited::kDone && !Settle(dev, &dev->drain, kCancelTries, &got, &error)) {
        return done > 0 ? done : -1;
      }
    }
    // The bytes of a read that failed are kept too.
    memcpy(out + done, dev->drainBuffer, got);
    done += static_cast<int32_t>(got);
    switch (Judge(dev, dev->drain, error)) {
      case Ended::kDone:
        break;
      case Ended::kAgain:
        continue;
      case Ended::kGone:
        return done > 0 ? done : -1;
    }
    // Only a full chunk can have left more behind.
    if (got < kChunk) break;
  }
  return done;
}

// Hands out the held byte, then what is queued: count > 0. -1 when nothing could be read.
int32_t TakeInput(Device* dev, char* buffer, int32_t count) {
  int32_t n = 0;
  if (dev->haveByte) {
    buffer[0] = dev->waitByte;
    dev->haveByte = false;
    n = 1;
  }
  if (n == count) return n;
  int32_t more = DrainQueued(dev, buffer + n, count - n);
  // A byte already handed out is returned; the failure shows at the next call.
  if (more < 0) return n > 0 ? n : -1;
  return n + more;
}

void FreeDevice(Device* dev) {
  HANDLE events[] = {dev->wake, dev->waitRead.ov.hEvent, dev->drain.ov.hEvent,
                     dev->write.ov.hEvent};
  for (HANDLE e : events) {
    if (e != nullptr) CloseHandle(e);
  }
  delete[] dev->drainBuffer;
  delete[] dev->writeBuffer;
  delete dev;
}

void Note(Failure* failure, FailureKind kind, DWORD systemCode, const char* detail = "") {
  failure->kind = kind;
  failure->systemCode = static_cast<int32_t>(systemCode);
  snprintf(failure->detail, sizeof failure->detail, "%s", detail);
}

// Windows answers an open of a port that another program holds with "access denied".
void NoteOpenError(Failure* failure, DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Note(failure, FailureKind::kNoDevice, error);
    case ERROR_ACCESS_DENIED:
      return Note(failure, FailureKind::kInUse, error,
                  "another program holds it, or access is denied");
    case ERROR_SHARING_VIOLATION:
      return Note(failure, FailureKind::kInUse, error);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Note(failure, FailureKind::kNoMemory, error);
    default:
      return Note(failure, FailureKind::kOther, error);
  }
}

// The path a name stands for: long names (COM10 and above exist only there) in the device
// namespace, short ones as they are. False when it does not fit.
bool DevicePath(const char* name, char* path, size_t size) {
  const bool inNamespace = strlen(name) > TAVRIN_WINDOWS_SHORT_NAME_LENGTH;
  int length = snprintf(path, size, "%s%s", inNamespace ? TAVRIN_WINDOWS_DEVICE_PREFIX : "", name);
  return length >= 0 && length < static_cast<int>(size);
}

// A handle on the communications device at path, or INVALID_HANDLE_VALUE with why in *failure.
HANDLE OpenComm(const char* path, Failure* failure) {
  HANDLE h = comm::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    NoteOpenError(failure, GetLastError());
    return h;
  }
  // Files, pipes and NUL open too; only a communications device has line settings.
  DCB dcb;
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!comm::GetCommState(h, &dcb)) {
    Note(failure, FailureKind::kNotSerial, 0, GetFileType(h) == FILE_TYPE_DISK ? "a file" : "");
    comm::CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

Device* OpenDevice(const char* name, Failure* failure) {
  auto* dev = new (std::nothrow) Device;
  if (dev == nullptr) {
    Note(failure, FailureKind::kNoMemory, 0);
    return nullptr;
  }
  memset(dev, 0, sizeof *dev);
  dev->h = INVALID_HANDLE_VALUE;
  dev->clearedAt = -1;
  if (!DevicePath(name, dev->path, sizeof dev->path)) {
    Note(failure, FailureKind::kBadName, 0, "the name is too long");
  } else {
    dev->h = OpenComm(dev->path, failure);
  }
  if (dev->h == INVALID_HANDLE_VALUE) {
    delete dev;
    return nullptr;
  }
  dev->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  dev->waitRead.ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  dev->drain.ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  dev->write.ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Left uninitialised, so that only the pages an I/O touches become resident.
  dev->drainBuffer = new (std::nothrow) char[kChunk];
  dev->writeBuffer = new (std::nothrow) char[kChunk];
  if (dev->wake == nullptr || dev->waitRead.ov.hEvent == nullptr ||
      dev->drain.ov.hEvent == nullptr || dev->write.ov.hEvent == nullptr ||
      dev->drainBuffer == nullptr || dev->writeBuffer == nullptr) {
    Note(failure, FailureKind::kNoMemory, GetLastError());
    comm::CloseHandle(dev->h);
    FreeDevice(dev);
    return nullptr;
  }
  return dev;
}

void SetLine(Device* dev) {
  HANDLE h = dev->h;
  ArmWaitReads(dev);
  DCB dcb;
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  BOOL haveState = comm::GetCommState(h, &dcb);
  comm::SetupComm(h, 4096, 4096);
  comm::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  // Without the device's own settings, applying a blank DCB would change more than this.
  if (haveState) {
    const DWORD deviceRate = dcb.BaudRate;
    // What another program or the driver left would cut the replies: NULs stripped, bytes
    // with a line error replaced, input dropped while DSR is low, every request failed after
    // a line error. Parity, stop bits and flow control stay as the device has them.
    dcb.fBinary = TRUE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = 8;
    dcb.BaudRate = static_cast<DWORD>(dev->baudRate);
    // A rate the driver refuses fails SetCommState as a whole: the rest is applied with the
    // device's rate.
    if (!comm::SetCommState(h, &dcb)) {
      dcb.BaudRate = deviceRate;
      comm::SetCommState(h, &dcb);
    }
  }
}

bool ConfigureLine(State* state, int32_t baudRate, Failure* /*failure*/) {
  Device* dev = ToDevice(state);
  dev->baudRate = baudRate;
  dev->configured = true;
  SetLine(dev);
  return true;
}

// Runs after the port table let go of the port: no call is inside the device any more, but an
// I/O whose cancels were lost may still be the system's.
void Close(State* state) {
  Device* dev = ToDevice(state);
  bool settled = true;
  for (Io* io : {&dev->waitRead, &dev->drain, &dev->write}) {
    DWORD got = 0, error = 0;
    if (!Settle(dev, io, kCloseCancelTries, &got, &error)) settled = false;
  }
  if (dev->h != INVALID_HANDLE_VALUE) comm::CloseHandle(dev->h);
  if (!settled) {
    // Closing the handle ends its I/O at last; until it has, the OVERLAPPEDs, their events and
    // the buffers stay, and if it never does they are left to the process rather than reused.
    for (Io* io : {&dev->waitRead, &dev->drain, &dev->write}) {
      if (io->pending && WaitForSingleObject(io->ov.hEvent, kCancelWaitMs) == WAIT_OBJECT_0) {
        io->pending = false;
      }
      if (io->pending) return;
    }
  }
  FreeDevice(dev);
}

// There is no fork on Windows; nothing inherits a handle's state.
void Abandon(State* state) {
  FreeDevice(ToDevice(state));
}

// No device call: only the event, which every wait includes, so that Wake may run under the
// port table's lock while another thread is inside the device.
void Wake(State* state) {
  Device* dev = ToDevice(state);
  InterlockedExchange(&dev->woken, 1);
  SetEvent(dev->wake);
}

bool WriteLine(Device* dev, const char* data, int32_t count, int32_t* written, int32_t limitMs) {
  *written = 0;
  if (dev->h == INVALID_HANDLE_VALUE || IsWoken(dev)) return false;
  DWORD got = 0, error = 0;
  if (!Settle(dev, &dev->write, kCancelTries, &got, &error)) return false;
  // The deadline is shared by all pieces, as on the POSIX side.
  const platform::Deadline deadline = platform::Deadline::After(limitMs);
  int32_t done = 0;
  while (done < count) {
    const DWORD piece =
        static_cast<DWORD>(count - done) < kChunk ? static_cast<DWORD>(count - done) : kChunk;
    memcpy(dev->writeBuffer, data + done, piece);
    Posted(dev, &dev->write,
           comm::WriteFile(dev->h, dev->writeBuffer, piece, nullptr, &dev->write.ov), &got, &error);
    if (dev->write.pending) {
      switch (AwaitIo(dev, &dev->write, deadline, &got, &error)) {
        case Waited::kDone:
          break;
        case Waited::kTimedOut:
          // Nobody reads the line: what left is reported, the rest is not sent.
          Settle(dev, &dev->write, kCancelTries, &got, &error);
          *written = done + static_cast<int32_t>(got);
          return true;
        case Waited::kWoken:
        case Waited::kFailed:
          Settle(dev, &dev->write, kCancelTries, &got, &error);
          *written = done + static_cast<int32_t>(got);
          return false;
      }
    }
    done += static_cast<int32_t>(got);
    switch (Judge(dev, dev->write, error)) {
      case Ended::kDone:
        break;
      case Ended::kAgain:
        continue;
      case Ended::kGone:
        *written = done;
        return false;
    }
    // The line's own write time-out ended it short.
    if (got < piece) break;
  }
  *written = done;
  return true;
}

bool Write(State* state, const char* data, int32_t count, int32_t* written, int32_t limitMs) {
  Device* dev = ToDevice(state);
  if (WriteLine(dev, data, count, written, limitMs)) return true;
  Reported(dev);
  return false;
}

WaitResult WaitForRxChar(State* state) {
  Device* dev = ToDevice(state);
  // Ends only with a byte, a failure or Wake: a gone device reads as a woken wait, which the
  // caller reports as a failed read.
  if (AwaitFirstByte(dev, platform::Deadline::Never()) == Input::kByte) return WaitResult::kRxChar;
  Reported(dev);
  return WaitResult::kWoken;
}

int32_t QueuedCount(Device* dev) {
  if (dev->h == INVALID_HANDLE_VALUE) return -1;
  // A wait read left pending would take the next byte out of order with the queue.
  if (dev->waitRead.pending && CancelWaitRead(dev, kCancelTries) == Input::kFailed) return -1;
  const int32_t held = dev->haveByte ? 1 : 0;
  if (dev->waitRead.pending) return held;
  COMSTAT status;
  // A failure is a gone device, not an empty queue; a held byte is still handed out first.
  if (!QueueStatus(dev, &status)) {
    if (held > 0) return held;
    Lose(dev);
    return -1;
  }
  if (status.cbInQue >= static_cast<DWORD>(0x7fffffff - held)) return 0x7fffffff;
  return held + static_cast<int32_t>(status.cbInQue);
}

int32_t BytesWaiting(State* state) {
  Device* dev = ToDevice(state);
  const int32_t queued = QueuedCount(dev);
  if (queued < 0) Reported(dev);
  return queued;
}

bool Read(State* state, char* buffer, int32_t count, int32_t* got) {
  Device* dev = ToDevice(state);
  *got = 0;
  if (dev->h == INVALID_HANDLE_VALUE) {
    Reported(dev);
    return false;
  }
  if (count <= 0) return true;
  // Still pending after every cancel: the queue cannot be read in order until it ends.
  const bool failed = dev->waitRead.pending && CancelWaitRead(dev, kCancelTries) == Input::kFailed;
  const int32_t n = failed ? -1 : dev->waitRead.pending ? 0 : TakeInput(dev, buffer, count);
  if (n < 0) {
    Reported(dev);
    return false;
  }
  *got = n;
  return true;
}

int32_t ReadWithin(State* state, char* buffer, int32_t count, int32_t timeoutMs) {
  Device* dev = ToDevice(state);
  if (count <= 0) return 0;
  int32_t n = -1;
  switch (AwaitFirstByte(dev, platform::Deadline::After(timeoutMs))) {
    case Input::kByte:
      n = TakeInput(dev, buffer, count);
      break;
    case Input::kNothing:
      return 0;
    case Input::kFailed:
    case Input::kWoken:
      break;
  }
  if (n < 0) Reported(dev);
  return n;
}

bool Purge(State* state, int flags) {
  Device* dev = ToDevice(state);
  if (dev->h == INVALID_HANDLE_VALUE) return true;
  const uint32_t before = dev->losses;
  DWORD action = 0;
  if (flags & kDiscardInput) {
    action |= PURGE_RXCLEAR;
    CancelWaitRead(dev, kCancelTries);
    dev->haveByte = false;
  }
  if (flags & kDiscardOutput) action |= PURGE_TXCLEAR;
  if (action != 0 && dev->h != INVALID_HANDLE_VALUE && !comm::PurgeComm(dev->h, action)) {
    // A device whose ClearCommError fails too was removed.
    COMSTAT status;
    if (!QueueStatus(dev, &status)) Lose(dev);
  }
  // A loss met here is reported by the next call that may wait.
  return dev->losses == before;
}

// Opens the device again by its name, trying until the deadline: an adapter plugged in again
// is found within a second or so. A loss that no call has reported yet is reported first, by
// this call.
Connection Reconnect(State* state, int32_t timeoutMs) {
  Device* dev = ToDevice(state);
  if (dev->h != INVALID_HANDLE_VALUE) return Connection::kKept;
  if (dev->lossOwed) {
    Reported(dev);
    return Connection::kLost;
  }
  Retry retry(platform::Deadline::After(BoundMs(timeoutMs)));
  while (!dev->stuck && !IsWoken(dev)) {
    Failure failure;
    dev->h = OpenComm(dev->path, &failure);
    dev->lastError = static_cast<DWORD>(failure.systemCode);
    if (dev->h != INVALID_HANDLE_VALUE) {
      dev->clearedAt = -1;
      if (dev->configured) SetLine(dev);
      return Connection::kMadeAgain;
    }
    const int32_t pauseMs = retry.NextPauseMs();
    if (pauseMs == 0 || PauseUnlessWoken(dev, static_cast<DWORD>(pauseMs))) break;
  }
  return Connection::kLost;
}

uint32_t Losses(State* state) {
  return ToDevice(state)->losses;
}

void Disconnect(State* state) {
  Device* dev = ToDevice(state);
  if (dev->h == INVALID_HANDLE_VALUE) return;
  ReleaseHandle(dev);
  dev->lossOwed = false;
}

void LastFailure(State* state, Failure* failure) {
  failure->kind = FailureKind::kLost;
  failure->systemCode = static_cast<int32_t>(ToDevice(state)->lastError);
}

constexpr Operations kSerialOperations = {
    ConfigureLine, Close,      Abandon, Wake,      Write,  WaitForRxChar, BytesWaiting,
    Read,          ReadWithin, Purge,   Reconnect, Losses, Disconnect,    LastFailure};

}  // namespace

Handle OpenSerial(const char* name, Failure* failure) {
  Device* dev = OpenDevice(name, failure);
  if (dev == nullptr) return kNoHandle;
  return Handle{&kSerialOperations, reinterpret_cast<State*>(dev)};
}

// COM names are the same in any case, with or without the device namespace's prefix.
bool SameSerialDevice(const char* a, const char* b) {
  const size_t prefix = strlen(TAVRIN_WINDOWS_DEVICE_PREFIX);
  if (strncmp(a, TAVRIN_WINDOWS_DEVICE_PREFIX, prefix) == 0) a += prefix;
  if (strncmp(b, TAVRIN_WINDOWS_DEVICE_PREFIX, prefix) == 0) b += prefix;
  return _stricmp(a, b) == 0;
}

// A COM port is never a console.
bool IsSessionTerminalName(const char*) {
  return false;
}

}  // namespace tavrin::device
