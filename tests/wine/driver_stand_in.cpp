#include "driver_stand_in.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "serial_win32_calls.h"

namespace driver {
namespace {

// OVERLAPPED.Internal while the I/O is the system's (STATUS_PENDING, as Windows has it); once
// it has ended, the Win32 error it ended with (0: success) and InternalHigh the bytes moved.
constexpr ULONG_PTR kPending = 0x103;

struct Io {
  OVERLAPPED* ov;
  bool read;
  char* buffer;  // a read's
  DWORD want;
  DWORD done;
  int64_t endsAt;  // by its time-out; -1: none
  int cancelsToLose;
  int64_t cancelAt;  // a cancel under way ends it then; -1: none
};

// Bytes or a line error that reach the port later.
struct Coming {
  int64_t at;
  std::string bytes;
  DWORD errors;
};

struct Port {
  std::string name;
  Plays plays;
  DCB dcb;
  COMMTIMEOUTS timeouts = {};
  bool open = false;
  std::string input;  // the driver's input queue
  std::string written;
  std::string command;  // the instrument's line so far
  DWORD errors = 0;
  bool latched = false;  // aborting every request until ClearCommError
  bool removed = false;
  DWORD ioError = 0;
  DWORD callError = 0;
  std::vector<Io> pending;  // in the order posted
  std::vector<Coming> coming;
  std::map<std::string, int> calls;
  int closedWithIoPending = 0;
};

struct StandIn {
  StandIn() {
    InitializeCriticalSection(&lock);
    changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  CRITICAL_SECTION lock;
  HANDLE changed;  // the worker looks again at what is due
  HANDLE worker = nullptr;
  std::vector<std::unique_ptr<Port>> ports;
  std::vector<std::string> misuses;
};

StandIn& S() {
  static StandIn* standIn = new StandIn;
  return *standIn;
}

class Guard {
 public:
  Guard() { EnterCriticalSection(&S().lock); }
  ~Guard() { LeaveCriticalSection(&S().lock); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

int64_t Now() {
  return static_cast<int64_t>(GetTickCount64());
}

Port* Named(const std::string& name) {
  for (auto& p : S().ports) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

Port* Of(HANDLE h) {
  for (auto& p : S().ports) {
    if (p.get() == h && p->open) return p.get();
  }
  return nullptr;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The port of a handle the library holds open, with the call counted; null, with the error
// set, for any other handle.
Port* Called(HANDLE h, const char* call) {
  Port* p = Of(h);
  if (p == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++p->calls[call];
  return p;
}

void End(Port* p, size_t i, DWORD error) {
  Io io = p->pending[i];
  p->pending.erase(p->pending.begin() + static_cast<std::ptrdiff_t>(i));
  io.ov->InternalHigh = io.done;
  io.ov->Internal = error;
  SetEvent(io.ov->hEvent);
}

void EndAll(Port* p, DWORD error) {
  while (!p->pending.empty()) End(p, 0, error);
}

// COMMTIMEOUTS: a total time-out that elapses ends the read or write with the bytes moved by
// then, and ReadFile, WriteFile and GetOverlappedResult report success with that short count.
// Wine fails them with ERROR_TIMEOUT instead.
DWORD TimedOut(const Port* p) {
  return p->plays.timeoutsFailAsWineDoes ? ERROR_TIMEOUT : 0;
}

// The queued input goes to the pending reads in the order they were posted; a read ends once
// it has all it asked for (no interval time-out is set).
void Serve(Port* p) {
  for (size_t i = 0; i < p->pending.size() && !p->input.empty();) {
    Io& io = p->pending[i];
    if (!io.read) {
      ++i;
      continue;
    }
    DWORD n = std::min<DWORD>(io.want - io.done, static_cast<DWORD>(p->input.size()));
    std::memcpy(io.buffer + io.done, p->input.data(), n);
    p->input.erase(0, n);
    io.done += n;
    if (io.done == io.want) {
      End(p, i, 0);
    } else {
      ++i;
    }
  }
}

// DCB.fAbortOnError: "the driver terminates all read and write operations with an error status
// if an error occurs. The driver will not accept any further communications operations until
// the application has acknowledged the error by calling the ClearCommError function."
void ApplyLineError(Port* p, DWORD errors) {
  p->errors |= errors;
  if (!p->dcb.fAbortOnError) return;
  p->latched = true;
  EndAll(p, ERROR_OPERATION_ABORTED);
}

void Poke() {
  SetEvent(S().changed);
}

// Applies what is due; returns when the next thing is due, -1 when nothing is.
int64_t Advance(Port* p, int64_t now) {
  int64_t next = -1;
  auto consider = [&next](int64_t at) {
    if (at >= 0 && (next < 0 || at < next)) next = at;
  };
  std::vector<Coming> later;
  for (Coming& c : p->coming) {
    if (c.at > now) {
      later.push_back(c);
      consider(c.at);
      continue;
    }
    if (!p->open || p->removed) continue;
    p->input += c.bytes;
    if (c.errors != 0) ApplyLineError(p, c.errors);
  }
  p->coming.swap(later);
  Serve(p);
  for (size_t i = 0; i < p->pending.size();) {
    const Io& io = p->pending[i];
    if (io.cancelAt >= 0 && io.cancelAt <= now) {
      End(p, i, ERROR_OPERATION_ABORTED);
    } else if (io.endsAt >= 0 && io.endsAt <= now) {
      End(p, i, TimedOut(p));
    } else {
      consider(io.cancelAt);
      consider(io.endsAt);
      ++i;
    }
  }
  return next;
}

DWORD WINAPI Work(void*) {
  for (;;) {
    int64_t next = -1;
    int64_t now = 0;
    {
      Guard g;
      now = Now();
      for (auto& p : S().ports) {
        int64_t at = Advance(p.get(), now);
        if (at >= 0 && (next < 0 || at < next)) next = at;
      }
    }
    WaitForSingleObject(S().changed, next < 0 ? INFINITE : static_cast<DWORD>(next - now));
  }
}

void Schedule(Port* p, Coming coming, DWORD delayMs) {
  coming.at = Now() + delayMs;
  p->coming.push_back(coming);
  if (delayMs == 0) {
    Advance(p, Now());
  } else {
    Poke();
  }
}

// The instrument answers each command line as tavrin-sim does: its echo, a query's value or
// CMD_NOT_DEFINED, then the prompt.
void Answer(Port* p, const std::string& command) {
  if (p->plays.silent) return;
  std::string reply = command + "\r";
  size_t eq = command.find('=');
  if (!command.empty() && command.back() == '?') {
    auto value = p->plays.values.find(command.substr(0, command.size() - 1));
    reply += value != p->plays.values.end() ? value->second + "\r" : "CMD_NOT_DEFINED\r";
  } else if (eq != std::string::npos) {
    p->plays.values[command.substr(0, eq)] = command.substr(eq + 1);
  }
  Schedule(p, {0, reply + "> ", 0}, p->plays.replyDelayMs);
}

void Hear(Port* p, const char* data, DWORD count) {
  p->written.append(data, count);
  for (DWORD i = 0; i < count; ++i) {
    if (data[i] == '\r') {
      Answer(p, p->command);
      p->command.clear();
    } else {
      p->command += data[i];
    }
  }
}

// The OVERLAPPED of an I/O "must remain valid until the read operation has been completed"
// (ReadFile), and a cancelled one must not be reused "until [the operations] have completed"
// (CancelIoEx).
void CheckFree(const OVERLAPPED* ov, const char* call) {
  for (auto& p : S().ports) {
    for (const Io& io : p->pending) {
      if (io.ov == ov) {
        S().misuses.push_back(std::string(call) + " on " + p->name +
                              " with the OVERLAPPED of an I/O that has not ended");
      }
    }
  }
}

// ReadFile and WriteFile set the OVERLAPPED's event to nonsignaled when they begin the I/O.
void Begin(OVERLAPPED* ov) {
  ResetEvent(ov->hEvent);
  ov->Internal = kPending;
  ov->InternalHigh = 0;
}

BOOL EndedAtOnce(OVERLAPPED* ov, DWORD done, DWORD* count) {
  ov->Internal = 0;
  ov->InternalHigh = done;
  SetEvent(ov->hEvent);
  if (count != nullptr) *count = done;
  return TRUE;
}

int64_t TimeOutAt(const Port* p, DWORD multiplier, DWORD constant, DWORD count) {
  DWORD total = multiplier * count + constant;
  if (total == 0) return -1;
  return Now() + std::max<DWORD>(1, total / p->plays.timeoutDivisor);
}

}  // namespace

DCB LeftByAnotherProgram() {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = 19200;
  dcb.fBinary = FALSE;
  dcb.fParity = TRUE;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fOutxDsrFlow = TRUE;
  dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
  dcb.fDsrSensitivity = TRUE;
  dcb.fOutX = TRUE;
  dcb.fInX = TRUE;
  dcb.fErrorChar = TRUE;
  dcb.fNull = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fAbortOnError = TRUE;
  dcb.XonLim = 2048;
  dcb.XoffLim = 512;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.ErrorChar = '?';
  dcb.EofChar = 0x1a;
  dcb.EvtChar = '\n';
  return dcb;
}

void Reset() {
  Guard g;
  S().ports.clear();
  S().misuses.clear();
}

void Attach(const std::string& name, const Plays& plays) {
  Guard g;
  auto port = std::make_unique<Port>();
  port->name = name;
  port->plays = plays;
  port->dcb = plays.left;
  S().ports.push_back(std::move(port));
  if (S().worker == nullptr) S().worker = CreateThread(nullptr, 0, Work, nullptr, 0, nullptr);
}

void Change(const std::string& name, void (*change)(Plays* plays)) {
  Guard g;
  if (Port* p = Named(name)) change(&p->plays);
}

void SetSilent(const std::string& name, bool silent) {
  Guard g;
  if (Port* p = Named(name)) p->plays.silent = silent;
}

void Arrive(const std::string& name, const std::string& bytes, DWORD delayMs) {
  Guard g;
  if (Port* p = Named(name)) Schedule(p, {0, bytes, 0}, delayMs);
}

void LineError(const std::string& name, DWORD errors, DWORD delayMs) {
  Guard g;
  if (Port* p = Named(name)) Schedule(p, {0, "", errors}, delayMs);
}

// A driver handling IRP_MN_SURPRISE_REMOVAL "must fail any outstanding I/O requests" and every
// new one, with the status it chooses: ERROR_OPERATION_ABORTED for requests it cancels,
// ERROR_ACCESS_DENIED (STATUS_DELETE_PENDING), ERROR_BAD_COMMAND, ERROR_GEN_FAILURE,
// ERROR_DEV_NOT_EXIST (STATUS_DEVICE_REMOVED), as adapters' drivers do.
void Remove(const std::string& name, DWORD ioError, DWORD callError) {
  Guard g;
  Port* p = Named(name);
  if (p == nullptr) return;
  p->removed = true;
  p->ioError = ioError;
  p->callError = callError;
  p->coming.clear();
  EndAll(p, ioError);
}

void PlugIn(const std::string& name) {
  Guard g;
  Port* p = Named(name);
  if (p == nullptr) return;
  p->removed = false;
  p->dcb = p->plays.left;
  p->input.clear();
  p->command.clear();
}

DCB StateOf(const std::string& name) {
  Guard g;
  Port* p = Named(name);
  return p != nullptr ? p->dcb : DCB{};
}

std::string Written(const std::string& name) {
  Guard g;
  Port* p = Named(name);
  return p != nullptr ? p->written : "";
}

int CallsOf(const std::string& name, const std::string& call) {
  Guard g;
  Port* p = Named(name);
  return p != nullptr ? p->calls[call] : 0;
}

int Pending(const std::string& name) {
  Guard g;
  Port* p = Named(name);
  return p != nullptr ? static_cast<int>(p->pending.size()) : 0;
}

int ClosedWithIoPending(const std::string& name) {
  Guard g;
  Port* p = Named(name);
  return p != nullptr ? p->closedWithIoPending : 0;
}

std::vector<std::string> Misuses() {
  Guard g;
  return S().misuses;
}

}  // namespace driver

// The calls themselves, in place of Windows' (serial_win32_calls.h).
namespace tavrin::device::comm {

using driver::Guard;
using driver::Port;

// A communications resource "must be opened with exclusive access" (CreateFile): a second open
// fails with ERROR_ACCESS_DENIED. \\.\COMn names the same device as COMn.
HANDLE CreateFileA(const char* path, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
  Guard g;
  std::string name = path;
  if (name.compare(0, 4, "\\\\.\\") == 0) name.erase(0, 4);
  Port* p = driver::Named(name);
  if (p == nullptr || p->removed) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (p->open) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  ++p->calls["CreateFileA"];
  p->open = true;
  p->input.clear();
  return reinterpret_cast<HANDLE>(p);
}

// Closing the handle cancels the I/O still pending on it: the driver ends it in its clean-up.
BOOL CloseHandle(HANDLE h) {
  Guard g;
  Port* p = driver::Called(h, "CloseHandle");
  if (p == nullptr) return FALSE;
  if (!p->pending.empty()) ++p->closedWithIoPending;
  driver::EndAll(p, ERROR_OPERATION_ABORTED);
  p->open = false;
  return TRUE;
}

BOOL GetCommState(HANDLE h, DCB* dcb) {
  Guard g;
  Port* p = driver::Called(h, "GetCommState");
  if (p == nullptr) return FALSE;
  if (p->removed) return driver::Fail(p->callError);
  *dcb = p->dcb;
  return TRUE;
}

// SetCommState "reinitializes all hardware and control settings"; when it fails (a rate the
// driver does not take), none of the DCB is applied.
BOOL SetCommState(HANDLE h, DCB* dcb) {
  Guard g;
  Port* p = driver::Called(h, "SetCommState");
  if (p == nullptr) return FALSE;
  if (p->removed) return driver::Fail(p->callError);
  const auto& refused = p->plays.refusedRates;
  if (p->plays.refusesEveryState ||
      std::find(refused.begin(), refused.end(), dcb->BaudRate) != refused.end()) {
    return driver::Fail(ERROR_INVALID_PARAMETER);
  }
  p->dcb = *dcb;
  return TRUE;
}

BOOL SetupComm(HANDLE h, DWORD, DWORD) {
  Guard g;
  Port* p = driver::Called(h, "SetupComm");
  if (p == nullptr) return FALSE;
  return p->removed ? driver::Fail(p->callError) : TRUE;
}

BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
  Guard g;
  Port* p = driver::Called(h, "SetCommTimeouts");
  if (p == nullptr) return FALSE;
  if (p->removed) return driver::Fail(p->callError);
  p->timeouts = *timeouts;
  return TRUE;
}

// PURGE_RXCLEAR empties the input queue and leaves pending reads pending; the ABORT flags end
// pending reads or writes.
BOOL PurgeComm(HANDLE h, DWORD flags) {
  Guard g;
  Port* p = driver::Called(h, "PurgeComm");
  if (p == nullptr) return FALSE;
  if (p->removed) return driver::Fail(p->callError);
  if (flags & PURGE_RXCLEAR) p->input.clear();
  for (size_t i = 0; i < p->pending.size();) {
    bool aborted = p->pending[i].read ? (flags & PURGE_RXABORT) : (flags & PURGE_TXABORT);
    if (aborted) {
      driver::End(p, i, ERROR_OPERATION_ABORTED);
    } else {
      ++i;
    }
  }
  return TRUE;
}

// Reports and clears the line errors, and lets an aborting driver take requests again.
BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* status) {
  Guard g;
  Port* p = driver::Called(h, "ClearCommError");
  if (p == nullptr) return FALSE;
  if (p->removed) return driver::Fail(p->callError);
  if (errors != nullptr) *errors = p->errors;
  p->errors = 0;
  p->latched = false;
  if (status != nullptr) {
    std::memset(status, 0, sizeof *status);
    status->cbInQue = static_cast<DWORD>(p->input.size());
  }
  return TRUE;
}

// With ReadIntervalTimeout MAXDWORD and both totals 0 a read returns at once with what is
// queued; otherwise it ends when it has all it asked for or at its total time-out.
BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* got, OVERLAPPED* ov) {
  Guard g;
  Port* p = driver::Called(h, "ReadFile");
  if (p == nullptr) return FALSE;
  driver::CheckFree(ov, "ReadFile");
  if (p->removed) return driver::Fail(p->ioError);
  if (p->latched) return driver::Fail(ERROR_OPERATION_ABORTED);
  driver::Begin(ov);
  // A driver may complete any request with STATUS_CANCELLED, which reaches the caller as
  // ERROR_OPERATION_ABORTED ("aborted because of either a thread exit or an application
  // request"), also one that nobody cancelled: a driver handling IRP_MN_SURPRISE_REMOVAL fails
  // its outstanding requests so, and some drivers do while their device still answers.
  if (p->plays.abortsReads) {
    driver::EndedAtOnce(ov, 0, nullptr);
    ov->Internal = ERROR_OPERATION_ABORTED;
    return driver::Fail(ERROR_IO_PENDING);
  }
  DWORD take = std::min<DWORD>(count, static_cast<DWORD>(p->input.size()));
  std::memcpy(buffer, p->input.data(), take);
  p->input.erase(0, take);
  const COMMTIMEOUTS& t = p->timeouts;
  bool atOnce = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                t.ReadTotalTimeoutConstant == 0;
  if (take == count || atOnce) return driver::EndedAtOnce(ov, take, got);
  p->pending.push_back(
      {ov, true, static_cast<char*>(buffer), count, take,
       driver::TimeOutAt(p, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, count),
       p->plays.lostCancels, -1});
  driver::Poke();
  return driver::Fail(ERROR_IO_PENDING);
}

BOOL WriteFile(HANDLE h, const void* data, DWORD count, DWORD* written, OVERLAPPED* ov) {
  Guard g;
  Port* p = driver::Called(h, "WriteFile");
  if (p == nullptr) return FALSE;
  driver::CheckFree(ov, "WriteFile");
  if (p->removed) return driver::Fail(p->ioError);
  if (p->latched) return driver::Fail(ERROR_OPERATION_ABORTED);
  driver::Begin(ov);
  if (!p->plays.holdsWrites) {
    driver::Hear(p, static_cast<const char*>(data), count);
    return driver::EndedAtOnce(ov, count, written);
  }
  const COMMTIMEOUTS& t = p->timeouts;
  p->pending.push_back(
      {ov, false, nullptr, count, 0,
       driver::TimeOutAt(p, t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, count),
       p->plays.lostCancels, -1});
  driver::Poke();
  return driver::Fail(ERROR_IO_PENDING);
}

BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* got, BOOL wait) {
  {
    Guard g;
    if (driver::Called(h, "GetOverlappedResult") == nullptr) return FALSE;
    if (ov->Internal == driver::kPending && !wait) return driver::Fail(ERROR_IO_INCOMPLETE);
  }
  if (wait) WaitForSingleObject(ov->hEvent, INFINITE);
  Guard g;
  *got = static_cast<DWORD>(ov->InternalHigh);
  return ov->Internal == 0 ? TRUE : driver::Fail(static_cast<DWORD>(ov->Internal));
}

// CancelIoEx: "Most types of operations can be canceled immediately; other operations can
// continue toward completion before they are actually canceled and the caller is notified. The
// CancelIoEx function does not wait for all canceled operations to complete." It fails with
// ERROR_NOT_FOUND when no such I/O is pending.
BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov) {
  Guard g;
  Port* p = driver::Called(h, "CancelIoEx");
  if (p == nullptr) return FALSE;
  bool found = false;
  for (size_t i = 0; i < p->pending.size();) {
    driver::Io& io = p->pending[i];
    if (ov != nullptr && io.ov != ov) {
      ++i;
      continue;
    }
    found = true;
    if (io.cancelsToLose > 0) {
      --io.cancelsToLose;
      ++i;
    } else if (p->plays.cancelDelayMs == 0) {
      driver::End(p, i, ERROR_OPERATION_ABORTED);
    } else {
      if (io.cancelAt < 0) io.cancelAt = driver::Now() + p->plays.cancelDelayMs;
      driver::Poke();
      ++i;
    }
  }
  return found ? TRUE : driver::Fail(ERROR_NOT_FOUND);
}

}  // namespace tavrin::device::comm
