// List against the registry under Wine: each case fills HKLM\HARDWARE\DEVICEMAP\SERIALCOMM
// itself, reads back what the registry enumerates, and holds List to it. ListPortDetails against
// devices the test writes under HKLM\SYSTEM\CurrentControlSet\Enum as Windows keeps them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "detail_lines.h"

namespace {

constexpr wchar_t kSerialComm[] = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char kGuard = '\x5a';
constexpr size_t kGuardBytes = 64;

std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) out += static_cast<char>(*text);
  return out;
}

// The key, opened or made again. HKLM\HARDWARE is volatile, so only a volatile key can be
// made under it.
HKEY OpenSerialComm() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

bool ClearValues(HKEY key) {
  for (;;) {
    wchar_t name[16384];
    DWORD length = sizeof name / sizeof name[0];
    LONG rc = RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return true;
    if (rc != ERROR_SUCCESS || RegDeleteValueW(key, name) != ERROR_SUCCESS) return false;
  }
}

bool Put(HKEY key, const std::string& name, const std::string& data) {
  std::wstring value = Wide(data);
  return RegSetValueExW(key, Wide(name).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// "data,name," for every value, in the order the registry enumerates them.
std::string RegistryText(HKEY key) {
  std::string text;
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    wchar_t data[4096] = {};
    DWORD nameLength = sizeof name / sizeof name[0];
    DWORD dataBytes = sizeof data - sizeof(wchar_t);
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                      &dataBytes) != ERROR_SUCCESS) {
      return text;
    }
    text += Narrow(data) + "," + Narrow(name) + ",";
  }
}

// The whole "port,device," entries of all that fit 254 characters.
std::string WholeEntriesThatFit(const std::string& all) {
  std::string fitted;
  size_t start = 0;
  while (start < all.size()) {
    size_t first = all.find(',', start);
    size_t second = first == std::string::npos ? first : all.find(',', first + 1);
    if (second == std::string::npos) break;
    std::string entry = all.substr(start, second + 1 - start);
    if (fitted.size() + entry.size() > TAVRIN_LIST_BUFFER_SIZE - 1) break;
    fitted += entry;
    start = second + 1;
  }
  return fitted;
}

// Calls List on a buffer of exactly TAVRIN_LIST_BUFFER_SIZE bytes followed by guard bytes.
int32_t ListGuarded(std::string* text) {
  std::vector<char> memory(TAVRIN_LIST_BUFFER_SIZE + kGuardBytes, kGuard);
  int32_t code = List(memory.data());
  for (size_t i = TAVRIN_LIST_BUFFER_SIZE; i < memory.size(); ++i) {
    if (memory[i] != kGuard) {
      ADD_FAILURE() << "List wrote past its 255 bytes, at offset " << i;
      break;
    }
  }
  const void* end = std::memchr(memory.data(), '\0', TAVRIN_LIST_BUFFER_SIZE);
  if (code >= 0 && end == nullptr) ADD_FAILURE() << "no terminator within 255 bytes";
  if (end != nullptr) *text = memory.data();
  return code;
}

std::string Serial(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "\\Device\\Serial%02d", i);
  return name;
}

// Ten entries of 23 bytes: "COM1n,\Device\Serial0n,".
bool PutSerials(HKEY key, int count) {
  for (int i = 0; i < count; ++i) {
    if (!Put(key, Serial(i), "COM" + std::to_string(10 + i))) return false;
  }
  return true;
}

enum class Expect { kRegistryText, kWholeEntriesThatFit, kEmpty, kNoText };

struct ListCase {
  const char* label;
  std::function<bool(HKEY)> fill;
  int32_t code;
  Expect text;
};

const ListCase kCases[] = {
    // Added out of name order, so a list that sorts by itself or keeps insertion order shows.
    {"two values, registry order",
     [](HKEY k) {
       return Put(k, "\\Device\\Serial1", "COM4") && Put(k, "\\Device\\Serial0", "COM3");
     },
     2, Expect::kRegistryText},
    {"no values", [](HKEY) { return true; }, 0, Expect::kEmpty},
    // Fits RegEnumValue's 260 characters, but not the 254 bytes of text: ends the list.
    {"259-character name does not fit the text",
     [](HKEY k) { return Put(k, std::string(259, 'N'), "COM3"); }, 0, Expect::kEmpty},
    {"260-character name",
     [](HKEY k) {
       return Put(k, "\\Device\\Serial0", "COM3") && Put(k, std::string(260, 'N'), "COM4");
     },
     TAVRIN_LIST_FAILED, Expect::kNoText},
    // 129 characters and the terminator fill the 260 bytes exactly.
    {"129-character data fills 260 bytes",
     [](HKEY k) { return Put(k, "\\Device\\Serial0", std::string(129, 'D')); }, 1,
     Expect::kRegistryText},
    {"130-character data",
     [](HKEY k) { return Put(k, "\\Device\\Serial0", std::string(130, 'D')); }, TAVRIN_LIST_FAILED,
     Expect::kNoText},
    // 10 x 23 + 24 ("COM1234567,\Device\Tail,") = 254 bytes and the terminator.
    {"entries of exactly 254 bytes",
     [](HKEY k) { return PutSerials(k, 10) && Put(k, "\\Device\\Tail", "COM1234567"); }, 11,
     Expect::kRegistryText},
    {"entries of 255 bytes drop the last",
     [](HKEY k) { return PutSerials(k, 10) && Put(k, "\\Device\\Tail", "COM12345678"); }, 10,
     Expect::kWholeEntriesThatFit},
    {"30 entries, whole ones that fit", [](HKEY k) { return PutSerials(k, 30); }, 254 / 23,
     Expect::kWholeEntriesThatFit},
};

class ListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTest, ResultMatchesTheRegistry) {
  const ListCase& c = GetParam();
  HKEY key = OpenSerialComm();
  ASSERT_NE(key, nullptr) << "cannot open or make the key";
  ASSERT_TRUE(ClearValues(key) && c.fill(key)) << "registry set-up";
  const std::string registry = RegistryText(key);
  RegCloseKey(key);

  std::string text;
  int32_t code = ListGuarded(&text);
  ASSERT_EQ(code, c.code) << "text: " << text;
  EXPECT_EQ(List(nullptr), TAVRIN_LIST_NULL_BUFFER);
  if (code < 0) return;
  switch (c.text) {
    case Expect::kRegistryText:
      EXPECT_EQ(text, registry);
      break;
    case Expect::kWholeEntriesThatFit:
      ASSERT_GT(registry.size(), static_cast<size_t>(TAVRIN_LIST_BUFFER_SIZE - 1));
      EXPECT_EQ(text, WholeEntriesThatFit(registry));
      break;
    case Expect::kEmpty:
      EXPECT_EQ(text, "");
      break;
    case Expect::kNoText:
      break;
  }
  // Whole pairs only, and the count says how many.
  size_t commas = 0;
  for (char ch : text) commas += ch == ',';
  EXPECT_EQ(commas, 2 * static_cast<size_t>(code));
  if (!text.empty()) {
    EXPECT_EQ(text.back(), ',');
  }

  std::string again;
  EXPECT_EQ(ListGuarded(&again), code);
  EXPECT_EQ(again, text) << "the order must be stable";
}

std::string CaseName(const ::testing::TestParamInfo<ListCase>& info) {
  std::string name;
  for (const char* p = info.param.label; *p != '\0'; ++p) {
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Registry, ListTest, ::testing::ValuesIn(kCases), CaseName);

// A device of the Ports or Modem class as Windows keeps it under Enum, at ENUMERATOR\ID\INSTANCE.
struct EnumDevice {
  const char* path;
  const char* classGuid;
  const char* portName;
  std::vector<std::pair<std::string, std::string>> values;  // REG_SZ
  std::vector<std::string> hardwareIds;                     // REG_MULTI_SZ, when any
};

constexpr wchar_t kEnum[] = L"SYSTEM\\CurrentControlSet\\Enum";
constexpr char kPorts[] = "{4d36e978-e325-11ce-bfc1-08002be10318}";
constexpr char kModem[] = "{4D36E96D-E325-11CE-BFC1-08002BE10318}";  // the case does not matter

// The test's devices, removed again with the keys above them that they alone use (Wine's own
// devices stay).
class EnumDevices {
 public:
  bool Add(const EnumDevice& d) {
    std::wstring path = std::wstring(kEnum) + L"\\" + Wide(d.path);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    paths_.push_back(path);
    bool ok = Put(key, "ClassGUID", d.classGuid);
    for (const auto& [name, value] : d.values) ok = ok && Put(key, name, value);
    if (!d.hardwareIds.empty()) {
      std::wstring multi;
      for (const std::string& id : d.hardwareIds) multi += Wide(id) + L'\0';
      multi += L'\0';
      ok =
          ok && RegSetValueExW(key, L"HardwareID", 0, REG_MULTI_SZ,
                               reinterpret_cast<const BYTE*>(multi.c_str()),
                               static_cast<DWORD>(multi.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    HKEY parameters = nullptr;
    ok = ok && RegCreateKeyExW(key, L"Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &parameters, nullptr) == ERROR_SUCCESS;
    if (parameters != nullptr) {
      ok = ok && Put(parameters, "PortName", d.portName);
      RegCloseKey(parameters);
    }
    RegCloseKey(key);
    return ok;
  }
  ~EnumDevices() {
    for (std::wstring path : paths_) {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
      // The device id's key, then the enumerator's: each goes only when it is empty.
      for (int up = 0; up < 2; ++up) {
        path = path.substr(0, path.rfind(L'\\'));
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
      }
    }
  }

 private:
  std::vector<std::wstring> paths_;
};

using testkit::DetailLines;
using testkit::kDetailKeys;
using Line = testkit::DetailLine;

TEST(ListPortDetails, ReadsEachPortsDeviceUnderEnum) {
  HKEY key = OpenSerialComm();
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(ClearValues(key));
  struct Port {
    const char* object;
    const char* name;
  } ports[] = {{"\\Device\\VCP0", "COM7"},       {"\\Device\\USBSER000", "COM8"},
               {"\\Device\\USBSER001", "COM10"}, {"\\Device\\Modem0", "COM11"},
               {"\\Device\\Serial0", "COM1"},    {"\\Device\\Other0", "COM9"}};
  for (const Port& p : ports) ASSERT_TRUE(Put(key, p.object, p.name));
  const std::string registry = RegistryText(key);
  RegCloseKey(key);

  EnumDevices devices;
  const EnumDevice kDevices[] = {
      // A bridge on its maker's bus: the serial number is the device id's third part.
      {"TVRFTBUS\\VID_F1E0+PID_00A5+A10K3ZQXA\\0000",
       kPorts,
       "COM7",
       {{"FriendlyName", "USB Serial Port (COM7)"}, {"Mfg", "@oem12.inf,%bw%;Bridgeworks"}},
       {"TVRFTBUS\\COMPORT&VID_F1E0&PID_00A5"}},
      // A USB modem with a serial number (the instance), its name in other letters.
      {"USB\\VID_1209&PID_C0DE\\TVR0042",
       kPorts,
       "com8",
       {{"FriendlyName", "USB Serial Device (COM8)"},
        {"Mfg", "Tavrin Lab"},
        {"LocationInformation", "Port_#0002.Hub_#0001"}},
       {"USB\\VID_1209&PID_C0DE&REV_0100", "USB\\VID_1209&PID_C0DE"}},
      // A composite device's interface: its instance is Windows' own, no serial number.
      {"USB\\VID_1209&PID_C0DF&MI_01\\6&1A2B3C4D&0&0001",
       kPorts,
       "COM10",
       {{"FriendlyName", "USB Serial Device (COM10)"}},
       {}},
      // A modem without a friendly name, and a serial number Windows made (with '&').
      {"USB\\VID_F1E0&PID_00B2\\5&2C3B3E7&0&2",
       kModem,
       "COM11",
       {{"DeviceDesc", "@mdmcpq.inf,%modem%;Line Modem"}},
       {}},
      // A device of another class with a PortName: not a port's.
      {"TVRROOT\\OTHER\\0000",
       "{4d36e96b-e325-11ce-bfc1-08002be10318}",
       "COM9",
       {{"FriendlyName", "Not A Port (COM9)"}},
       {}},
  };
  for (const EnumDevice& d : kDevices) ASSERT_TRUE(devices.Add(d)) << d.path;

  int32_t needed = 0;
  ASSERT_EQ(ListPortDetails(nullptr, 0, &needed), 0);
  std::vector<char> buffer(static_cast<size_t>(needed) + kGuardBytes, kGuard);
  int32_t count = ListPortDetails(buffer.data(), needed, &needed);
  ASSERT_EQ(count, 6);
  EXPECT_EQ(buffer[static_cast<size_t>(needed)], kGuard) << "wrote past its size";
  const std::string text = buffer.data();
  EXPECT_EQ(static_cast<size_t>(needed), text.size() + 1);
  std::vector<Line> lines = DetailLines(text);
  ASSERT_EQ(lines.size(), 6u);

  // List's ports, in List's order.
  std::string pairs;
  for (const Line& line : lines) pairs += line.at("port") + "," + line.at("driver") + ",";
  EXPECT_EQ(pairs, registry);

  std::map<std::string, Line> expected = {
      {"COM7",
       {{"description", "USB Serial Port (COM7)"},
        {"manufacturer", "Bridgeworks"},
        {"hardware_id", "TVRFTBUS\\COMPORT&VID_F1E0&PID_00A5"},
        {"vid", "f1e0"},
        {"pid", "00a5"}}},
      {"COM8",
       {{"description", "USB Serial Device (COM8)"},
        {"manufacturer", "Tavrin Lab"},
        {"location", "Port_#0002.Hub_#0001"},
        {"hardware_id", "USB\\VID_1209&PID_C0DE&REV_0100"},
        {"vid", "1209"},
        {"pid", "c0de"},
        {"serial_number", "TVR0042"}}},
      {"COM10", {{"description", "USB Serial Device (COM10)"}, {"vid", "1209"}, {"pid", "c0df"}}},
      {"COM11", {{"description", "Line Modem"}, {"vid", "f1e0"}, {"pid", "00b2"}}},
      {"COM1", {}},
      {"COM9", {}},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.at("port"));
    ASSERT_EQ(expected.count(line.at("port")), 1u);
    Line want = expected[line.at("port")];
    for (const char* k : kDetailKeys) want.emplace(k, "");
    want["port"] = line.at("port");
    want["driver"] = line.at("driver");
    EXPECT_EQ(line, want);
  }
}

// A device on FTDI's own bus gives the serial number in its id.
TEST(ListPortDetails, ReadsTheSerialNumberOfTheFtdiBus) {
  HKEY key = OpenSerialComm();
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(ClearValues(key) && Put(key, "\\Device\\VCP0", "COM7"));
  RegCloseKey(key);
  EnumDevices devices;
  ASSERT_TRUE(devices.Add({"FTDIBUS\\VID_F1E0+PID_00A6+B20L4ARYB\\0000",
                           kPorts,
                           "COM7",
                           {{"FriendlyName", "USB Serial Port (COM7)"}},
                           {}}));
  char text[4096];
  int32_t needed = 0;
  ASSERT_EQ(ListPortDetails(text, sizeof text, &needed), 1);
  std::vector<Line> lines = DetailLines(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["serial_number"], "B20L4ARYB");
  EXPECT_EQ(lines[0]["vid"], "f1e0");
  EXPECT_EQ(lines[0]["pid"], "00a6");
  EXPECT_EQ(lines[0]["description"], "USB Serial Port (COM7)");

  // Whole lines only, and what the whole text needs.
  char small[16];
  EXPECT_EQ(ListPortDetails(small, sizeof small, &needed), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(static_cast<size_t>(needed), std::strlen(text) + 1);
  EXPECT_EQ(ListPortDetails(nullptr, 1, &needed), TAVRIN_LIST_NULL_BUFFER);
}

// Windows makes the key only when a port driver registers a port: without it, a PC has no
// serial port, and a null buffer is still refused.
TEST(ListWithoutTheKey, ListsNoPort) {
  // Made first, as another test may have deleted it.
  HKEY made = OpenSerialComm();
  ASSERT_NE(made, nullptr);
  RegCloseKey(made);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSerialComm), ERROR_SUCCESS);
  char buffer[TAVRIN_LIST_BUFFER_SIZE];
  std::memset(buffer, kGuard, sizeof buffer);
  EXPECT_EQ(List(buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(List(nullptr), TAVRIN_LIST_NULL_BUFFER);
  int32_t needed = 0;
  EXPECT_EQ(ListPortDetails(buffer, sizeof buffer, &needed), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(needed, 1);
  HKEY key = OpenSerialComm();
  EXPECT_NE(key, nullptr) << "the key could not be made again";
  if (key != nullptr) RegCloseKey(key);
}

}  // namespace
