// Serial devices through the Windows communications interface.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "serial_device.h"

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

Device* ToDevice(Handle handle) {
  return reinterpret_cast<Device*>(handle);
}

HANDLE ToHandle(Handle handle) {
  return ToDevice(handle)->h;
}

bool IsWoken(Handle handle) {
  return InterlockedCompareExchange(&ToDevice(handle)->woken, 0, 0) != 0;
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

}  // namespace

Handle Open(const char* name) {
  // COM10 and above exist only in the device namespace; short names open as they are.
  char path[128];
  int length = strlen(name) > 4 ? snprintf(path, sizeof path, "\\\\.\\%s", name)
                                : snprintf(path, sizeof path, "%s", name);
  if (length < 0 || length >= static_cast<int>(sizeof path)) return kNoHandle;
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoHandle;
  // Files, pipes and NUL open too; only a communications device has line settings.
  DCB dcb;
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  auto* dev = GetCommState(h, &dcb) ? new (std::nothrow) Device{h, 0} : nullptr;
  if (dev == nullptr) {
    CloseHandle(h);
    return kNoHandle;
  }
  return reinterpret_cast<Handle>(dev);
}

void ConfigureLine(Handle handle, int32_t baudRate) {
  HANDLE h = ToHandle(handle);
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

void Close(Handle handle) {
  CloseHandle(ToHandle(handle));
  delete ToDevice(handle);
}

void Wake(Handle handle) {
  InterlockedExchange(&ToDevice(handle)->woken, 1);
  HANDLE h = ToHandle(handle);
  // A new mask ends a WaitCommEvent under way; cancelling ends a read or write at once where
  // the system allows it, and the bounded waits below see the flag otherwise.
  SetCommMask(h, EV_RXCHAR);
  CancelIoEx(h, nullptr);
}

bool Write(Handle handle, const char* data, int32_t count, int32_t* written) {
  DWORD done = 0;
  BOOL ok = WriteFile(ToHandle(handle), data, static_cast<DWORD>(count), &done, nullptr);
  *written = static_cast<int32_t>(done);
  return ok != FALSE;
}

WaitResult WaitForRxChar(Handle handle) {
  HANDLE h = ToHandle(handle);
  if (IsWoken(handle)) return WaitResult::kWoken;
  DWORD mask = EV_RXCHAR;
  WaitCommEvent(h, &mask, nullptr);
  if (IsWoken(handle)) return WaitResult::kWoken;
  SetCommMask(h, EV_RXCHAR);
  return (mask & EV_RXCHAR) ? WaitResult::kRxChar : WaitResult::kOtherEvent;
}

int32_t BytesWaiting(Handle handle) {
  DWORD errors = 0;
  COMSTAT status;
  memset(&status, 0, sizeof status);
  ClearCommError(ToHandle(handle), &errors, &status);
  return status.cbInQue > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(status.cbInQue);
}

bool Read(Handle handle, char* buffer, int32_t count, int32_t* got) {
  DWORD done = 0;
  BOOL ok = ReadFile(ToHandle(handle), buffer, static_cast<DWORD>(count), &done, nullptr);
  *got = static_cast<int32_t>(done);
  return ok != FALSE;
}

int32_t ReadWithin(Handle handle, char* buffer, int32_t count, int32_t timeoutMs) {
  HANDLE h = ToHandle(handle);
  if (count <= 0) return 0;
  const ULONGLONG deadline =
      GetTickCount64() + static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs);
  DWORD done = 0;
  BOOL ok = TRUE;
  DWORD armed = 0;
  for (;;) {
    if (IsWoken(handle)) {
      ok = FALSE;
      break;
    }
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    ULONGLONG left = deadline - now;
    DWORD slice = left < kWakeCheckMs ? static_cast<DWORD>(left) : kWakeCheckMs;
    if (slice != armed) {
      SetFirstByteWait(h, slice);
      armed = slice;
    }
    ok = ReadFile(h, buffer, 1, &done, nullptr);
    if (!ok || done > 0) break;
  }
  SetReadsReturnAtOnce(h);
  if (!ok || IsWoken(handle)) return -1;
  if (done == 0) return 0;
  // The rest of what came with the first byte, without waiting.
  DWORD more = 0;
  if (count > 1 && !ReadFile(h, buffer + 1, static_cast<DWORD>(count - 1), &more, nullptr)) {
    return -1;
  }
  return static_cast<int32_t>(1 + more);
}

void Purge(Handle handle, int flags) {
  DWORD action = 0;
  if (flags & kDiscardInput) action |= PURGE_RXCLEAR;
  if (flags & kDiscardOutput) action |= PURGE_TXCLEAR;
  PurgeComm(ToHandle(handle), action);
}

}  // namespace tavrin::device
