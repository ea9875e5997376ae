// Serial devices through the Windows communications interface.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "device_kinds.h"
#include "platform.h"

namespace tavrin::device {
namespace {

constexpr DWORD kWriteLimitMs = 5000;
// The longest single wait, so that a Close from another thread is seen within it even where
// cancelling the wait does not work.
constexpr DWORD kWakeCheckMs = 50;

struct Device {
  HANDLE h;
  volatile LONG woken;
};

Device* ToDevice(State* state) {
  return reinterpret_cast<Device*>(state);
}

HANDLE ToHandle(State* state) {
  return ToDevice(state)->h;
}

bool IsWoken(State* state) {
  return InterlockedCompareExchange(&ToDevice(state)->woken, 0, 0) != 0;
}

void SetReadsReturnAtOnce(HANDLE h) {
  COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, kWriteLimitMs};
  SetCommTimeouts(h, &timeouts);
}

// A one-byte read under a total time-out returns at the first byte, on Windows and under
// Wine alike; a constant of 0 would mean no time-out at all, so it is never 0.
void SetFirstByteWait(HANDLE h, DWORD ms) {
  COMMTIMEOUTS timeouts = {0, 0, ms, 0, kWriteLimitMs};
  SetCommTimeouts(h, &timeouts);
}

Device* OpenDevice(const char* name) {
  // COM10 and above exist only in the device namespace; short names open as they are.
  char path[128];
  int length = strlen(name) > 4 ? snprintf(path, sizeof path, "\\\\.\\%s", name)
                                : snprintf(path, sizeof path, "%s", name);
  if (length < 0 || length >= static_cast<int>(sizeof path)) return nullptr;
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // Files, pipes and NUL open too; only a communications device has line settings.
  DCB dcb;
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  auto* dev = GetCommState(h, &dcb) ? new (std::nothrow) Device{h, 0} : nullptr;
  if (dev == nullptr) CloseHandle(h);
  return dev;
}

void ConfigureLine(State* state, int32_t baudRate) {
  HANDLE h = ToHandle(state);
  SetReadsReturnAtOnce(h);
  DCB dcb;
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  BOOL haveState = GetCommState(h, &dcb);
  SetCommMask(h, EV_RXCHAR);
  SetupComm(h, 4096, 4096);
  PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  // Without the device's own settings, applying a blank DCB would change more than the rate.
  // A rate the driver refuses fails SetCommState and leaves the line as it was.
  if (haveState) {
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.ByteSize = 8;
    SetCommState(h, &dcb);
  }
}

void Close(State* state) {
  CloseHandle(ToHandle(state));
  delete ToDevice(state);
}

// There is no fork on Windows; nothing inherits a handle's state.
void Abandon(State* state) {
  delete ToDevice(state);
}

void Wake(State* state) {
  InterlockedExchange(&ToDevice(state)->woken, 1);
  HANDLE h = ToHandle(state);
  // A new mask ends a WaitCommEvent under way; cancelling ends a read or write at once where
  // the system allows it, and the bounded waits below see the flag otherwise.
  SetCommMask(h, EV_RXCHAR);
  CancelIoEx(h, nullptr);
}

bool Write(State* state, const char* data, int32_t count, int32_t* written) {
  DWORD done = 0;
  BOOL ok = WriteFile(ToHandle(state), data, static_cast<DWORD>(count), &done, nullptr);
  *written = static_cast<int32_t>(done);
  return ok != FALSE;
}

WaitResult WaitForRxChar(State* state) {
  HANDLE h = ToHandle(state);
  if (IsWoken(state)) return WaitResult::kWoken;
  DWORD mask = EV_RXCHAR;
  WaitCommEvent(h, &mask, nullptr);
  if (IsWoken(state)) return WaitResult::kWoken;
  SetCommMask(h, EV_RXCHAR);
  return (mask & EV_RXCHAR) ? WaitResult::kRxChar : WaitResult::kOtherEvent;
}

int32_t BytesWaiting(State* state) {
  DWORD errors = 0;
  COMSTAT status;
  memset(&status, 0, sizeof status);
  ClearCommError(ToHandle(state), &errors, &status);
  return status.cbInQue > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(status.cbInQue);
}

bool Read(State* state, char* buffer, int32_t count, int32_t* got) {
  DWORD done = 0;
  BOOL ok = ReadFile(ToHandle(state), buffer, static_cast<DWORD>(count), &done, nullptr);
  *got = static_cast<int32_t>(done);
  return ok != FALSE;
}

int32_t ReadWithin(State* state, char* buffer, int32_t count, int32_t timeoutMs) {
  HANDLE h = ToHandle(state);
  if (count <= 0) return 0;
  const platform::Deadline deadline = platform::Deadline::After(timeoutMs);
  DWORD done = 0;
  BOOL ok = TRUE;
  DWORD armed = 0;
  for (;;) {
    if (IsWoken(state)) {
      ok = FALSE;
      break;
    }
    DWORD left = static_cast<DWORD>(deadline.WaitMs());
    if (left == 0) break;
    DWORD slice = left < kWakeCheckMs ? left : kWakeCheckMs;
    if (slice != armed) {
      SetFirstByteWait(h, slice);
      armed = slice;
    }
    ok = ReadFile(h, buffer, 1, &done, nullptr);
    if (!ok || done > 0) break;
  }
  SetReadsReturnAtOnce(h);
  if (!ok || IsWoken(state)) return -1;
  if (done == 0) return 0;
  // The rest of what came with the first byte, without waiting.
  DWORD more = 0;
  if (count > 1 && !ReadFile(h, buffer + 1, static_cast<DWORD>(count - 1), &more, nullptr)) {
    return -1;
  }
  return static_cast<int32_t>(1 + more);
}

void Purge(State* state, int flags) {
  DWORD action = 0;
  if (flags & kDiscardInput) action |= PURGE_RXCLEAR;
  if (flags & kDiscardOutput) action |= PURGE_TXCLEAR;
  PurgeComm(ToHandle(state), action);
}

// A serial device has no connection to restore.
constexpr Operations kSerialOperations = {ConfigureLine, Close,         Abandon,      Wake,
                                          Write,         WaitForRxChar, BytesWaiting, Read,
                                          ReadWithin,    Purge,         nullptr};

}  // namespace

Handle OpenSerial(const char* name) {
  Device* dev = OpenDevice(name);
  if (dev == nullptr) return kNoHandle;
  return Handle{&kSerialOperations, reinterpret_cast<State*>(dev)};
}

}  // namespace tavrin::device
