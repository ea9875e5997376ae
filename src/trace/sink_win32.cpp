#include <windows.h>

#include <cstdint>
#include <cstring>

#include "sink.h"

namespace tavrin::trace {
namespace {

HANDLE sink = INVALID_HANDLE_VALUE;
size_t lineLimit = SIZE_MAX;

}  // namespace

bool OpenSink(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    sink = GetStdHandle(STD_ERROR_HANDLE);
    if (sink == nullptr) sink = INVALID_HANDLE_VALUE;
  } else {
    // A pipe with no server fails here at once; it is never waited for.
    sink = CreateFileA(path, FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (sink != INVALID_HANDLE_VALUE && GetFileType(sink) == FILE_TYPE_PIPE) {
      // A pipe of our own never holds up its writer: a full one takes nothing.
      DWORD mode = PIPE_NOWAIT;
      SetNamedPipeHandleState(sink, &mode, nullptr, nullptr);
    }
  }
  if (sink == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(sink) == FILE_TYPE_PIPE) lineLimit = 4096;
  return true;
}

size_t SinkLineLimit() {
  return lineLimit;
}

// The host's own standard error, when it is a pipe, is written as the host set it up: a
// reader that stops can then hold up the thread that writes a line (never a port or a lock).
bool WriteSink(const char* text, size_t length) {
  DWORD written = 0;
  BOOL ok = WriteFile(sink, text, static_cast<DWORD>(length), &written, nullptr);
  return ok && written == length;
}

}  // namespace tavrin::trace
