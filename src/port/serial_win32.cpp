// Serial devices through the Windows communications interface.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "serial_device.h"

namespace tavrin::device {
namespace {

constexpr DWORD kWriteLimitMs = 5000;
constexpr DWORD kWaitSliceMs = 10;

HANDLE ToHandle(Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

void SetReadsReturnAtOnce(HANDLE h) {
  COMMTIMEOUTS timeouts = {MAXDWORD, 0, 0, 0, kWriteLimitMs};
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
  return reinterpret_cast<Handle>(h);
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
  if (haveState) {
    dcb.BaudRate = static_cast<DWORD>(baudRate);
    dcb.ByteSize = 8;
    SetCommState(h, &dcb);
  }
}

void Close(Handle handle) {
  CloseHandle(ToHandle(handle));
}

bool Write(Handle handle, const char* data, int32_t count, int32_t* written) {
  DWORD done = 0;
  BOOL ok = WriteFile(ToHandle(handle), data, static_cast<DWORD>(count), &done, nullptr);
  *written = static_cast<int32_t>(done);
  return ok != FALSE;
}

WaitResult WaitForRxChar(Handle handle) {
  HANDLE h = ToHandle(handle);
  DWORD mask = EV_RXCHAR;
  WaitCommEvent(h, &mask, nullptr);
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
  // With these time-outs ReadFile returns what is queued at once, or waits for the first
  // byte up to the constant. Wine on a pseudo-terminal waits out the whole constant even
  // when a byte arrives, so the wait goes in short slices: a slice costs a few system calls,
  // far from a spin, and bounds the extra latency there.
  COMMTIMEOUTS timeouts = {MAXDWORD, MAXDWORD, kWaitSliceMs, 0, kWriteLimitMs};
  SetCommTimeouts(h, &timeouts);
  const ULONGLONG start = GetTickCount64();
  DWORD done = 0;
  BOOL ok = TRUE;
  for (;;) {
    ok = ReadFile(h, buffer, static_cast<DWORD>(count), &done, nullptr);
    if (!ok || done > 0) break;
    if (GetTickCount64() - start >= static_cast<ULONGLONG>(timeoutMs < 0 ? 0 : timeoutMs)) break;
  }
  SetReadsReturnAtOnce(h);
  if (!ok) return -1;
  return static_cast<int32_t>(done);
}

void Purge(Handle handle, int flags) {
  DWORD action = 0;
  if (flags & kDiscardInput) action |= PURGE_RXCLEAR;
  if (flags & kDiscardOutput) action |= PURGE_TXCLEAR;
  PurgeComm(ToHandle(handle), action);
}

}  // namespace tavrin::device
