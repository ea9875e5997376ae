// The Win32 calls that serial_win32.cpp makes on a device handle, with Windows' own names and
// arguments. The library takes them from Windows (serial_win32_calls.cpp); a test build links
// a stand-in driver in their place (tests/wine/driver_stand_in.cpp), which plays what real
// drivers do and Wine does not. Events and waits are the system's own in both.
#ifndef TAVRIN_SERIAL_WIN32_CALLS_H
#define TAVRIN_SERIAL_WIN32_CALLS_H

#include <windows.h>

namespace tavrin::device::comm {

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL CloseHandle(HANDLE h);
BOOL GetCommState(HANDLE h, DCB* dcb);
BOOL SetCommState(HANDLE h, DCB* dcb);
BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue);
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts);
BOOL PurgeComm(HANDLE h, DWORD flags);
BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* status);
BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* got, OVERLAPPED* ov);
BOOL WriteFile(HANDLE h, const void* data, DWORD count, DWORD* written, OVERLAPPED* ov);
BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* got, BOOL wait);
BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov);

}  // namespace tavrin::device::comm

#endif  // TAVRIN_SERIAL_WIN32_CALLS_H
