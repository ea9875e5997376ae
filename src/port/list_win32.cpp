// Serial ports on Windows, read from the registry's table of serial devices: each value of
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM has the device's object name (e.g. \Device\Serial0) as its
// name and the port name (e.g. COM1) as its data. Their details come from the device's key
// under HKLM\SYSTEM\CurrentControlSet\Enum (ENUMERATOR\DEVICE-ID\INSTANCE, as
// USB\VID_0403&PID_6001\A10K3ZQX), found by the PortName of its "Device Parameters": the
// registry rather than SetupAPI, so that the DLL imports nothing new and Wine's registry can
// stand in for a machine's in the tests.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>

#include "TavrinCommandLib.h"
#include "port_list.h"

namespace tavrin::port {
namespace {

constexpr DWORD kMaxRounds = 255;
constexpr DWORD kNameChars = 260;
constexpr DWORD kDataBytes = 260;
// One spare character so the data always ends in a terminator, whatever the value holds.
constexpr DWORD kDataChars = kDataBytes / sizeof(wchar_t) + 1;
constexpr int kMaxTextBytes = 254;
// A device's key under Enum: an instance id has at most 200 characters.
constexpr DWORD kKeyChars = 512;

constexpr wchar_t kSerialComm[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM\\";
constexpr wchar_t kEnum[] = L"SYSTEM\\CurrentControlSet\\Enum";

// Value i of the SERIALCOMM key: name (kNameChars) and data (the port name), both terminated.
LONG ReadSerialCommValue(HKEY key, DWORD i, wchar_t* name, wchar_t* data) {
  DWORD nameLen = kNameChars;
  DWORD dataLen = kDataBytes;
  DWORD type = 0;
  LONG rc = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data),
                          &dataLen);
  if (rc == ERROR_SUCCESS) {
    name[nameLen < kNameChars ? nameLen : kNameChars - 1] = L'\0';
    data[dataLen / sizeof(wchar_t)] = L'\0';
  }
  return rc;
}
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
    wchar_t data[kDataChars];
    LONG rc = ReadSerialCommValue(key, i, name, data);
    if (rc == ERROR_NO_MORE_ITEMS) return static_cast<int32_t>(i);
    if (rc != ERROR_SUCCESS) return TAVRIN_LIST_FAILED;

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

// A listed port, and the key of its device under Enum once found ("" until then).
struct Listed {
  wchar_t port[kDataChars];
  wchar_t object[kNameChars];
  wchar_t instance[kKeyChars];
};

// The listed ports, in the registry's order. 0 or List's code.
int32_t ReadSerialComm(Listed* listed, size_t* count) {
  HKEY key = nullptr;
  *count = 0;
  LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return 0;  // as for List: no ports
  if (opened != ERROR_SUCCESS) return TAVRIN_LIST_NO_TABLE;
  int32_t result = 0;
  for (; *count < kMaxRounds; ++*count) {
    Listed& entry = listed[*count];
    LONG rc = ReadSerialCommValue(key, static_cast<DWORD>(*count), entry.object, entry.port);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      result = TAVRIN_LIST_FAILED;
      break;
    }
    entry.instance[0] = L'\0';
  }
  RegCloseKey(key);
  return result;
}

// A string value (the first string of a REG_MULTI_SZ) into text (kNameChars characters); false,
// with text "", when there is none.
bool ReadString(HKEY key, const wchar_t* name, wchar_t* text) {
  DWORD type = 0;
  DWORD bytes = (kNameChars - 1) * sizeof(wchar_t);  // a character left for a terminator
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) {
    bytes = 0;
  }
  text[bytes / sizeof(wchar_t)] = L'\0';
  return text[0] != L'\0';
}

// The device classes whose devices have a PortName: Ports (COM and LPT) and Modem.
bool IsPortClass(const wchar_t* guid) {
  return _wcsicmp(guid, L"{4d36e978-e325-11ce-bfc1-08002be10318}") == 0 ||
         _wcsicmp(guid, L"{4d36e96d-e325-11ce-bfc1-08002be10318}") == 0;
}

// Notes path (ENUMERATOR\DEVICE-ID\INSTANCE) for the listed port whose device it is.
void MatchInstance(HKEY instance, const wchar_t* path, Listed* listed, size_t count) {
  wchar_t text[kNameChars];
  if (!ReadString(instance, L"ClassGUID", text) || !IsPortClass(text)) return;
  HKEY parameters = nullptr;
  if (RegOpenKeyExW(instance, L"Device Parameters", 0, KEY_READ, &parameters) != ERROR_SUCCESS) {
    return;
  }
  bool named = ReadString(parameters, L"PortName", text);
  RegCloseKey(parameters);
  for (size_t i = 0; named && i < count; ++i) {
    if (listed[i].instance[0] == L'\0' && _wcsicmp(listed[i].port, text) == 0) {
      std::wcscpy(listed[i].instance, path);
      return;
    }
  }
}

// Calls visit(subkey, its name) for each subkey of key that opens.
template <typename Visit>
void EachSubkey(HKEY key, Visit visit) {
  for (DWORD i = 0;; ++i) {
    wchar_t name[kNameChars];
    DWORD length = kNameChars;
    LONG rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return;
    if (rc != ERROR_SUCCESS) continue;  // a name too long for a device's: not one of ours
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    visit(sub, name);
    RegCloseKey(sub);
  }
}

// Every device key under Enum is three deep; a port's is known by its class and PortName.
void FindInstances(Listed* listed, size_t count) {
  HKEY root = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnum, 0, KEY_READ, &root) != ERROR_SUCCESS) return;
  EachSubkey(root, [&](HKEY enumerator, const wchar_t* bus) {
    EachSubkey(enumerator, [&](HKEY device, const wchar_t* id) {
      EachSubkey(device, [&](HKEY instance, const wchar_t* serial) {
        wchar_t path[kKeyChars];
        if (_snwprintf(path, kKeyChars, L"%ls\\%ls\\%ls", bus, id, serial) >= 0) {
          path[kKeyChars - 1] = L'\0';
          MatchInstance(instance, path, listed, count);
        }
      });
    });
  });
  RegCloseKey(root);
}

void SetWide(PortDetails* details, Detail field, const wchar_t* text) {
  char utf8[3 * kKeyChars + 1];
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr) > 0) {
    details->Set(field, utf8);
  }
}

const wchar_t* FindNoCase(const wchar_t* text, const wchar_t* part) {
  const size_t length = std::wcslen(part);
  for (; *text != L'\0'; ++text) {
    if (_wcsnicmp(text, part, length) == 0) return text;
  }
  return nullptr;
}

// Four hex digits after tag in id (VID_0403), lower case; false when there are none.
bool HexAfter(const wchar_t* id, const wchar_t* tag, PortDetails* details, Detail field) {
  const wchar_t* at = FindNoCase(id, tag);
  if (at == nullptr) return false;
  at += std::wcslen(tag);
  char hex[5] = {};
  for (int i = 0; i < 4; ++i) {
    if (!std::iswxdigit(at[i])) return false;
    hex[i] = static_cast<char>(std::towlower(at[i]));
  }
  details->Set(field, hex);
  return true;
}

bool IsWord(const wchar_t* text) {
  if (*text == L'\0') return false;
  for (; *text != L'\0'; ++text) {
    if (!std::iswalnum(*text) && *text != L'_') return false;
  }
  return true;
}

// What the instance id says: the vendor and product ids, and the serial number as the bus gives
// it. USB: the instance, when the device has a serial number (Windows makes one with '&' in it
// when it has none; a composite device's interfaces are left without: theirs is their
// parent's). FTDI's own bus: the device id's third part (VID_0403+PID_6001+A10K3ZQXA).
void ParseInstance(const wchar_t* path, PortDetails* details) {
  wchar_t parts[kKeyChars];
  std::wcscpy(parts, path);
  wchar_t* id = std::wcschr(parts, L'\\');
  wchar_t* instance = id != nullptr ? std::wcschr(id + 1, L'\\') : nullptr;
  if (instance == nullptr) return;
  *id++ = L'\0';
  *instance++ = L'\0';
  if (!HexAfter(id, L"VID_", details, kVendorId)) return;
  HexAfter(id, L"PID_", details, kProductId);
  const wchar_t* serial = nullptr;
  if (_wcsicmp(parts, L"USB") == 0 && FindNoCase(id, L"&MI_") == nullptr) {
    serial = instance;
  } else if (_wcsicmp(parts, L"FTDIBUS") == 0) {
    const wchar_t* plus = std::wcschr(id, L'+');
    serial = plus != nullptr ? std::wcschr(plus + 1, L'+') : nullptr;
    if (serial != nullptr) ++serial;
  }
  if (serial != nullptr && IsWord(serial)) SetWide(details, kSerialNumber, serial);
}

// The words of a value of the form "@file.inf,%key%;Words": those after its last ';'.
const wchar_t* Localised(const wchar_t* text) {
  const wchar_t* semicolon = std::wcsrchr(text, L';');
  return semicolon != nullptr ? semicolon + 1 : text;
}

void ReadInstance(const wchar_t* path, PortDetails* details) {
  wchar_t name[kKeyChars + sizeof kEnum];
  _snwprintf(name, sizeof name / sizeof name[0], L"%ls\\%ls", kEnum, path);
  name[sizeof name / sizeof name[0] - 1] = L'\0';
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  wchar_t text[kNameChars];
  if (ReadString(key, L"FriendlyName", text) || ReadString(key, L"DeviceDesc", text)) {
    SetWide(details, kDescription, Localised(text));
  }
  if (ReadString(key, L"HardwareID", text)) SetWide(details, kHardwareId, text);
  if (ReadString(key, L"Mfg", text)) SetWide(details, kManufacturer, Localised(text));
  if (ReadString(key, L"LocationInformation", text)) SetWide(details, kLocation, text);
  RegCloseKey(key);
  ParseInstance(path, details);
}

}  // namespace

int32_t EnumeratePorts(char* buffer, size_t size) {
  HKEY key = nullptr;
  LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_READ, &key);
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

int32_t DescribePorts(char* buffer, size_t size, size_t* needed) {
  *needed = 0;
  if (size > 0) buffer[0] = '\0';
  std::unique_ptr<Listed[]> listed(new (std::nothrow) Listed[kMaxRounds]);
  std::unique_ptr<PortDetails> details(new (std::nothrow) PortDetails);
  if (!listed || !details) return TAVRIN_LIST_FAILED;
  size_t count = 0;
  int32_t result = ReadSerialComm(listed.get(), &count);
  if (result != 0) return result;
  if (count > 0) FindInstances(listed.get(), count);
  DetailsWriter writer(buffer, size);
  for (size_t i = 0; i < count; ++i) {
    *details = PortDetails{};
    SetWide(details.get(), kPortName, listed[i].port);
    SetWide(details.get(), kDriver, listed[i].object);
    if (listed[i].instance[0] != L'\0') ReadInstance(listed[i].instance, details.get());
    writer.Add(*details);
  }
  *needed = writer.needed();
  return writer.count();
}

}  // namespace tavrin::port
