// Serial ports on Windows, read from the registry's table of serial devices: each value of
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM has the device's object name (e.g. \Device\Serial0) as its
// name and the port name (e.g. COM1) as its data.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

#include "TavrinCommandLib.h"
#include "port_list.h"

namespace tavrin::port {
namespace {

constexpr DWORD kMaxRounds = 255;
constexpr DWORD kNameChars = 260;
constexpr DWORD kDataBytes = 260;
constexpr int kMaxTextBytes = 254;

// Converts a terminated UTF-16 string to at most kMaxTextBytes bytes of ANSI text.
// Returns the length, 0 for an empty string, -1 when it does not fit, -2 on other failures.
int ToAnsi(const wchar_t* text, char* out) {
  if (text[0] == L'\0') {
    out[0] = '\0';
    return 0;
  }
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, out, kMaxTextBytes + 1, nullptr, nullptr);
  if (n > 0) return n - 1;
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? -1 : -2;
}

int32_t Enumerate(HKEY key, ListWriter* writer) {
  for (DWORD i = 0; i < kMaxRounds; ++i) {
    wchar_t name[kNameChars];
    // One spare character so the data always ends in a terminator, whatever the value holds.
    wchar_t data[kDataBytes / sizeof(wchar_t) + 1];
    DWORD nameLen = kNameChars;
    DWORD dataLen = kDataBytes;
    DWORD type = 0;
    LONG rc = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data),
                            &dataLen);
    if (rc == ERROR_NO_MORE_ITEMS) return static_cast<int32_t>(i);
    if (rc != ERROR_SUCCESS) return TAVRIN_LIST_FAILED;
    name[nameLen < kNameChars ? nameLen : kNameChars - 1] = L'\0';
    data[dataLen / sizeof(wchar_t)] = L'\0';

    char port[kMaxTextBytes + 1];
    char device[kMaxTextBytes + 1];
    int portLen = ToAnsi(data, port);
    int deviceLen = portLen < 0 ? portLen : ToAnsi(name, device);
    if (portLen == -2 || deviceLen == -2) return TAVRIN_LIST_FAILED;
    // A name too long for 254 bytes cannot be listed whole: it ends the text like any entry that
    // does not fit.
    if (portLen < 0 || deviceLen < 0) return static_cast<int32_t>(i);
    if (!writer->Add("", port, device)) return static_cast<int32_t>(i);
  }
  return static_cast<int32_t>(kMaxRounds);
}

}  // namespace

int32_t EnumeratePorts(char* buffer, size_t size) {
  HKEY key = nullptr;
  LONG opened =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM\\", 0, KEY_READ, &key);
  // Windows makes the key only when a port driver registers a port: without it there are none.
  if (opened == ERROR_FILE_NOT_FOUND) {
    if (buffer == nullptr) return TAVRIN_LIST_NULL_BUFFER;
    ListWriter writer(buffer, size);
    return writer.count();
  }
  if (opened != ERROR_SUCCESS) return TAVRIN_LIST_NO_TABLE;
  if (buffer == nullptr) {
    RegCloseKey(key);
    return TAVRIN_LIST_NULL_BUFFER;
  }
  ListWriter writer(buffer, size);
  int32_t result = Enumerate(key, &writer);
  RegCloseKey(key);
  return result;
}

}  // namespace tavrin::port
