// List against the registry under Wine: each case fills HKLM\HARDWARE\DEVICEMAP\SERIALCOMM
// itself, reads back what the registry enumerates, and holds List to it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"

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
     [](HKEY k) { return Put(k, "\\Device\\Serial1", "COM4") && Put(k, "\\Device\\Serial0", "COM3"); },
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
    {"130-character data", [](HKEY k) { return Put(k, "\\Device\\Serial0", std::string(130, 'D')); },
     TAVRIN_LIST_FAILED, Expect::kNoText},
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
  HKEY key = OpenSerialComm();
  EXPECT_NE(key, nullptr) << "the key could not be made again";
  if (key != nullptr) RegCloseKey(key);
}

}  // namespace
