// List against the registry under Wine. scripts/test-wine.sh fills
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM before each run and says what to expect:
//   --code=N       List's result
//   --null-code=N  List(nullptr)'s result
//   --text=T       (optional) the exact text, in the order the registry enumerates
//   --all=T        (optional) every entry in that order, more than fits: the text must be the
//                  longest run of whole entries that fits 254 characters and a terminator
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "harness.h"

using wine_test::HasOption;
using wine_test::RequiredOption;

namespace {

constexpr char kGuard = '\x5a';
constexpr size_t kGuardBytes = 64;

int32_t IntOption(const char* name) {
  return static_cast<int32_t>(std::strtol(RequiredOption(name).c_str(), nullptr, 10));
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

TEST(List, ResultMatchesTheRegistry) {
  std::string text;
  int32_t code = ListGuarded(&text);
  ASSERT_EQ(code, IntOption("code")) << "text: " << text;
  if (code < 0) return;

  if (HasOption("text")) {
    EXPECT_EQ(text, RequiredOption("text"));
  }
  if (HasOption("all")) {
    std::string all = RequiredOption("all");
    ASSERT_GT(all.size(), static_cast<size_t>(TAVRIN_LIST_BUFFER_SIZE - 1))
        << "--all= must hold more than fits";
    EXPECT_EQ(text, WholeEntriesThatFit(all));
  }
  // Whole pairs only, and the count says how many.
  size_t commas = 0;
  for (char c : text) commas += c == ',';
  EXPECT_EQ(commas, 2 * static_cast<size_t>(code));
  if (!text.empty()) {
    EXPECT_EQ(text.back(), ',');
  }

  std::string again;
  EXPECT_EQ(ListGuarded(&again), code);
  EXPECT_EQ(again, text) << "the order must be stable";
}

TEST(List, NullBuffer) {
  EXPECT_EQ(List(nullptr), IntOption("null-code"));
}

}  // namespace
