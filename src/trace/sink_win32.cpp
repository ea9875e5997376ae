#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "sink.h"

namespace tavrin::trace {
namespace {

HANDLE sink = INVALID_HANDLE_VALUE;
bool overlapped = false;  // a handle of our own: no write waits on a reader
bool onDisk = false;
HANDLE written = nullptr;  // the event of the one write under way
size_t lineLimit = SIZE_MAX;

bool OpenSink(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    sink = GetStdHandle(STD_ERROR_HANDLE);
    if (sink == nullptr) sink = INVALID_HANDLE_VALUE;
  } else {
    // Overlapped, so that a write to a pipe whose reader is behind can be given up instead of
    // waited for. A pipe with no server fails here at once.
    sink =
        CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    written = sink != INVALID_HANDLE_VALUE ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (sink != INVALID_HANDLE_VALUE && written == nullptr) {
      CloseHandle(sink);
      sink = INVALID_HANDLE_VALUE;
    }
    overlapped = sink != INVALID_HANDLE_VALUE;
  }
  if (sink == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(sink);
  onDisk = type == FILE_TYPE_DISK;
  if (type == FILE_TYPE_PIPE) lineLimit = 4096;
  return true;
}

}  // namespace

// The process's environment, as the host set it: the C run time's getenv reads a copy of its
// own, which sees neither SetEnvironmentVariable nor _putenv in a host built with another run
// time (MSVC's, as LabVIEW's and .NET's are).
bool OpenSinkNamedBy(const char* variable) {
  char path[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableA(variable, path, sizeof path);
  if (n == 0) return false;
  if (n < sizeof path) return OpenSink(path);
  // Longer paths (\\?\...): n is the size that takes it, terminator included.
  std::unique_ptr<char[]> longPath(new (std::nothrow) char[n]);
  if (longPath == nullptr) return false;
  DWORD m = GetEnvironmentVariableA(variable, longPath.get(), n);
  return m > 0 && m < n && OpenSink(longPath.get());
}

size_t SinkLineLimit() {
  return lineLimit;
}

// The program's own standard error, when it is a pipe, is written as the program set it up: a
// reader that stops can then hold up the thread that writes a line (never a port or a lock).
bool WriteSink(const char* text, size_t length) {
  DWORD done = 0;
  if (!overlapped) {
    return WriteFile(sink, text, static_cast<DWORD>(length), &done, nullptr) && done == length;
  }
  OVERLAPPED io;
  std::memset(&io, 0, sizeof io);
  io.Offset = 0xFFFFFFFF;  // with OffsetHigh: at the end of the file
  io.OffsetHigh = 0xFFFFFFFF;
  io.hEvent = written;
  ResetEvent(written);
  if (WriteFile(sink, text, static_cast<DWORD>(length), &done, &io)) return done == length;
  if (GetLastError() != ERROR_IO_PENDING) return false;
  // A disk takes the line in its own time; anything else that cannot take it now drops it.
  if (!onDisk && WaitForSingleObject(written, 0) != WAIT_OBJECT_0) {
    CancelIoEx(sink, &io);
    GetOverlappedResult(sink, &io, &done, TRUE);
    return false;
  }
  return GetOverlappedResult(sink, &io, &done, TRUE) && done == length;
}

}  // namespace tavrin::trace
