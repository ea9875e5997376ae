/*
 * Passes each communications call of the serial device straight to the Windows function of the
 * same name, with no state and nothing run after it, so a GetLastError right after a failure still
 * reads the system's code.
 */
#include "serial_win32_calls.h"

namespace tavrin::device::comm {

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
  // Without the leading :: the name would find this wrapper itself and recurse without end.
  return ::CreateFileA(path, access, share, security, disposition, flags, templateFile);
}
BOOL CloseHandle(HANDLE h) {
  return ::CloseHandle(h);
}
BOOL GetCommState(HANDLE h, DCB* dcb) {
  return ::GetCommState(h, dcb);
}
BOOL SetCommState(HANDLE h, DCB* dcb) {
  return ::SetCommState(h, dcb);
}
BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue) {
  return ::SetupComm(h, inQueue, outQueue);
}
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
  return ::SetCommTimeouts(h, timeouts);
}
BOOL PurgeComm(HANDLE h, DWORD flags) {
  return ::PurgeComm(h, flags);
}
BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* status) {
  return ::ClearCommError(h, errors, status);
}
// The device passes null for got, since an overlapped read's count comes from GetOverlappedResult.
BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* got, OVERLAPPED* ov) {
  return ::ReadFile(h, buffer, count, got, ov);
}
BOOL WriteFile(HANDLE h, const void* data, DWORD count, DWORD* written, OVERLAPPED* ov) {
  return ::WriteFile(h, data, count, written, ov);
}
BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* got, BOOL wait) {
  return ::GetOverlappedResult(h, ov, got, wait);
}
// Only requests the cancel: ov and its buffer must stay valid until the I/O has ended.
BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov) {
  return ::CancelIoEx(h, ov);
}

}  // namespace tavrin::device::comm
