// The tables header against the main header's text: every number and every setting function
// the main header declares is a row of a table, and the other way round. And the tables as C
// reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TavrinCommandLibTables.h"
#include "tables_in_c.h"

namespace tavrin::testing {
namespace {

// Reads the main header as text, pulls its numbers and setting functions out with regular
// expressions, and compares them with what the table macros expand to. Each comparison runs both
// ways, so an entry missing on either side fails. Lower bounds on the number of matches keep a
// pattern that finds nothing from passing unnoticed. The remaining tests check the codes by
// family, the conversion between typed and exchange codes, and that the C translation of the
// tables agrees with the C++ one. An unreadable header is reported here and gives an empty text.
std::string MainHeader() {
  std::ifstream in(TAVRIN_MAIN_HEADER);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << "cannot read " << TAVRIN_MAIN_HEADER;
  return text.str();
}

// name -> value of every #define of a number, as "#define NAME 256" or "#define NAME (-1)".
std::map<std::string, long> DefinedNumbers(const std::string& header) {
  std::map<std::string, long> numbers;
  // The whole line must match, so only a define whose value is one decimal number counts, with or
  // without parentheses and a trailing comment. "#define TAVRIN_X (-1)" gives TAVRIN_X and -1,
  // while a define with no value or with an expression is passed over.
  const std::regex define(R"(^#define\s+(TAVRIN_\w+)\s+\(?(-?\d+)\)?\s*(/\*.*)?$)");
  std::istringstream lines(header);
  // The match holds iterators into the current line, so its groups must be copied out before the
  // next line is read.
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, m, define)) numbers[m[1]] = std::stol(m[2]);
  return numbers;
}

struct Row {
  std::string name;
  long value;
  int family;
  std::string message;
};

// The # operator takes its argument unexpanded, so the row keeps the code's name as text, while
// the second argument gives its number.
#define TAVRIN_TEST_CODE(name, value, family, message) \
  {#name, value, TAVRIN_FAMILY_##family, message},
const Row kCodes[] = {TAVRIN_RESULT_CODES(TAVRIN_TEST_CODE)};
#undef TAVRIN_TEST_CODE

TEST(TablesHeader, HoldsEveryNumberOfTheMainHeaderOnce) {
  const std::map<std::string, long> declared = DefinedNumbers(MainHeader());
  ASSERT_GT(declared.size(), 20u) << "the main header's #defines were not found";
  std::map<std::string, long> tabled;
  auto add = [&](const std::string& name, long value) {
    EXPECT_TRUE(tabled.emplace(name, value).second) << name << " is in the tables twice";
  };
  for (const Row& r : kCodes) add(r.name, r.value);
#define TAVRIN_TEST_CONSTANT(name, value) add(#name, value);
#define TAVRIN_TEST_REASON(name, value, words) add(#name, value);
  TAVRIN_CONSTANTS(TAVRIN_TEST_CONSTANT)
  TAVRIN_REASONS(TAVRIN_TEST_REASON)
#undef TAVRIN_TEST_CONSTANT
#undef TAVRIN_TEST_REASON
  for (const auto& [name, value] : declared) {
    auto row = tabled.find(name);
    if (row == tabled.end())
      ADD_FAILURE() << name << " (" << value << ") is in the main header but in no table";
    else
      EXPECT_EQ(row->second, value) << name;
  }
  for (const auto& [name, value] : tabled)
    EXPECT_TRUE(declared.count(name)) << name << " is in a table but not in the main header";
}

// Declarations are "TAVRIN_API int32_t TAVRIN_CALL Name(args);", a setting's followed by its
// command: "/* freq? */" or "/* freq= */".
TEST(TablesHeader, NamesEverySettingFunctionTheMainHeaderDeclares) {
  // Every run of white space becomes one space, so a declaration wrapped over several lines still
  // fits the pattern below. The result is a named variable because the regex iterators point into
  // it.
  const std::string header =
      std::regex_replace(MainHeader(), std::regex(R"(\s+)"), std::string(" "));
  // Group 1 is the function's name, group 2 its arguments and group 4 the command, such as
  // "freq?". Group 3 is the whole optional comment, and without it group 4 is empty.
  const std::regex declaration(
      R"(TAVRIN_API int32_t TAVRIN_CALL (\w+)\(([^)]*)\);( /\* (\w+[?=]) \*/)?)");
  std::map<std::string, std::string> declared;  // setting function -> its command
  size_t functions = 0;
  for (std::sregex_iterator it(header.begin(), header.end(), declaration), end; it != end; ++it) {
    ++functions;
    const std::string name = (*it)[1], args = (*it)[2], command = (*it)[4];
    // A setting's signature, and the value argument's name, tell a setting function.
    if (args == "int32_t index, int32_t* value" || args == "int32_t index, int32_t value") {
      EXPECT_FALSE(command.empty()) << name << " has no /* word? */ or /* word= */ comment";
      declared[name] = command;
    } else {
      EXPECT_TRUE(command.empty()) << name << " says " << command << " but is no setting";
    }
  }
  ASSERT_GT(functions, 30u) << "the main header's declarations were not found";

  std::map<std::string, std::string> tabled;
  auto add = [&](const char* function, const std::string& command) {
    EXPECT_TRUE(tabled.emplace(function, command).second) << function << " is in the table twice";
  };
// Adjacent string literals join, so the word "freq" gives "freq?" for the getter and "freq=" for
// the setter. This needs each word in the table to be a literal. A read-write row thus adds two
// entries, the other kinds one.
#define TAVRIN_TEST_RW(name, word, Getter, Setter) \
  add(#Getter, word "?");                          \
  add(#Setter, word "=");
#define TAVRIN_TEST_RO(name, word, Getter) add(#Getter, word "?");
#define TAVRIN_TEST_WO(name, word, Setter) add(#Setter, word "=");
  TAVRIN_READ_WRITE_SETTINGS(TAVRIN_TEST_RW)
  TAVRIN_READ_ONLY_SETTINGS(TAVRIN_TEST_RO)
  TAVRIN_WRITE_ONLY_SETTINGS(TAVRIN_TEST_WO)
#undef TAVRIN_TEST_RW
#undef TAVRIN_TEST_RO
#undef TAVRIN_TEST_WO
  EXPECT_EQ(tabled, declared) << "the settings table and the main header's setting functions";
}

TEST(TablesHeader, EachCodeIsOneRowOfItsFamily) {
  std::set<std::pair<int, long>> seen;
  std::set<int> families;
  for (const Row& r : kCodes) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(seen.emplace(r.family, r.value).second) << "two rows of one family share a value";
    EXPECT_FALSE(r.message.empty());
    families.insert(r.family);
  }
  EXPECT_EQ(families, (std::set<int>{TAVRIN_FAMILY_OPEN, TAVRIN_FAMILY_SLOT, TAVRIN_FAMILY_WRITE,
                                     TAVRIN_FAMILY_READ, TAVRIN_FAMILY_LIST, TAVRIN_FAMILY_EXCHANGE,
                                     TAVRIN_FAMILY_TYPED, TAVRIN_FAMILY_PROBE}));
}

// Reasons are numbered from 0 without a gap, each with words of its own.
TEST(TablesHeader, ReasonsAreNumberedInOrderWithWordsOfTheirOwn) {
  std::vector<long> values;
  std::set<std::string> words;
#define TAVRIN_TEST_REASON(name, value, text) \
  values.push_back(value);                    \
  EXPECT_TRUE(words.insert(text).second) << #name " shares its words";
  TAVRIN_REASONS(TAVRIN_TEST_REASON)
#undef TAVRIN_TEST_REASON
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<long>(i));
  EXPECT_EQ(words.count(""), 0u);
}

// 1048575 as "1,048,575".
std::string WithCommas(long value) {
  std::string digits = std::to_string(value);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The numbers the main header states in words are the tables header's constants.
TEST(TablesHeader, ItsOtherNumbersAreThoseTheMainHeaderStates) {
  const std::string header =
      std::regex_replace(MainHeader(), std::regex(R"(\s*\n\s*\*?\s*)"), std::string(" "));
  static_assert(sizeof TAVRIN_PROMPT_CHARACTERS == 3, "two prompt characters");
  const std::string stated[] = {
      "Every setter waits " + std::to_string(TAVRIN_SETTLE_MS) + " ms after the exchange",
      "waits at most " + std::to_string(TAVRIN_WRITE_LIMIT_MS) + " ms for them to leave",
      "replies are kept to " + WithCommas(TAVRIN_MAX_REPLY_LENGTH) + " characters",
      "timeoutMs: 0 means " + std::to_string(TAVRIN_DEFAULT_TIMEOUT_MS),
      std::string("a prompt (\"") + TAVRIN_PROMPT_CHARACTERS[0] + "\" or \"" +
          TAVRIN_PROMPT_CHARACTERS[1] + "\")",
  };
  for (const std::string& text : stated)
    EXPECT_NE(header.find(text), std::string::npos) << "the main header no longer says: " << text;
}

// The details' keys, in the order the main header names them.
TEST(TablesHeader, DetailKeysAreThoseTheMainHeaderNames) {
  const std::string header =
      std::regex_replace(MainHeader(), std::regex(R"(\s*\n\s*\*?\s*)"), std::string(" "));
  std::string keys;
#define TAVRIN_TEST_KEY(key, what) keys += std::string(keys.empty() ? "" : ", ") + key;
  TAVRIN_PORT_DETAILS(TAVRIN_TEST_KEY)
#undef TAVRIN_TEST_KEY
  EXPECT_NE(header.find("(TavrinCommandLibTables.h: " + keys + ")"), std::string::npos) << keys;
}

// The C++ counterpart of MessageInC: it searches the same rows and gives "" when the family has no
// such value.
std::string MessageOf(int family, long value) {
  for (const Row& r : kCodes)
    if (r.family == family && r.value == value) return r.message;
  return "";
}

TEST(TablesHeader, TypedCodesAreTheExchangeCodesLess238) {
  // (exchange code, typed code), written out rather than taken from either header.
  const std::pair<int32_t, int32_t> pairs[] = {{0, 0}, {234, -4}, {235, -3}, {236, -2}, {237, -1}};
  for (const auto& [exchange, typed] : pairs) {
    SCOPED_TRACE(exchange);
    EXPECT_EQ(TAVRIN_TYPED_FROM_EXCHANGE(exchange), typed);
    EXPECT_EQ(TAVRIN_EXCHANGE_FROM_TYPED(typed), exchange);
    EXPECT_EQ(MessageOf(TAVRIN_FAMILY_TYPED, typed), MessageOf(TAVRIN_FAMILY_EXCHANGE, exchange))
        << "a typed code means what its exchange code means";
  }
  // Values outside -4 to -1 must pass through unchanged. The list takes the neighbours of both
  // ranges, such as -5, 233 and 238.
  for (int32_t other : {-5, 1, 5, 233, 238, -238})
    EXPECT_EQ(TAVRIN_EXCHANGE_FROM_TYPED(other), other);
}

// A C program's own use: the message of -1 depends on the function that returned it, and its
// settings table holds what C++ reads from the same rows.
TEST(TablesHeader, ReadFromC) {
  const std::pair<int, const char*> minusOne[] = {
      {TAVRIN_FAMILY_OPEN, "TAVRIN_OPEN_FAILED"},
      {TAVRIN_FAMILY_SLOT, "TAVRIN_SLOT_OUT_OF_RANGE"},
      {TAVRIN_FAMILY_LIST, "TAVRIN_LIST_NO_TABLE"},
      {TAVRIN_FAMILY_TYPED, "TAVRIN_BAD_ARGUMENT"},
  };
  std::set<std::string> messages;
  for (const auto& [family, name] : minusOne) {
    SCOPED_TRACE(name);
    std::string message = MessageInC(family, -1);
    EXPECT_FALSE(message.empty());
    // The row is found by its name and not by family and value, so the check also ties each
    // family's -1 to the code named above.
    for (const Row& r : kCodes) {
      if (r.name == name) {
        EXPECT_EQ(message, r.message);
      }
    }
    messages.insert(message);
  }
  // All the messages must differ; two families sharing one would make the set smaller than the
  // list.
  EXPECT_EQ(messages.size(), std::size(minusOne));
  EXPECT_STREQ(MessageInC(TAVRIN_FAMILY_WRITE, -1), "") << "Write has no code -1";

  int count = 0;
  const SettingInC* inC = SettingsInC(&count);
  using Entry = std::tuple<std::string, std::string, const void*, const void*>;
  std::vector<Entry> fromC, fromCpp;
  for (int i = 0; i < count; ++i) {
    // Getters and setters have different signatures, so both are turned into plain addresses that
    // fit one kind of entry. The 0 of a missing function becomes a null pointer, which matches the
    // nullptr on the C++ side.
    fromC.emplace_back(inC[i].name, inC[i].word, reinterpret_cast<const void*>(inC[i].get),
                       reinterpret_cast<const void*>(inC[i].set));
  }
  auto address = [](auto function) { return reinterpret_cast<const void*>(function); };
#define TAVRIN_TEST_RW(name, word, Getter, Setter) \
  fromCpp.emplace_back(name, word, address(::Getter), address(::Setter));
#define TAVRIN_TEST_RO(name, word, Getter) \
  fromCpp.emplace_back(name, word, address(::Getter), nullptr);
#define TAVRIN_TEST_WO(name, word, Setter) \
  fromCpp.emplace_back(name, word, nullptr, address(::Setter));
  // Vectors compare element by element, so the three lists must be expanded in the same order as
  // in the C table: read-write, read-only, write-only.
  TAVRIN_READ_WRITE_SETTINGS(TAVRIN_TEST_RW)
  TAVRIN_READ_ONLY_SETTINGS(TAVRIN_TEST_RO)
  TAVRIN_WRITE_ONLY_SETTINGS(TAVRIN_TEST_WO)
#undef TAVRIN_TEST_RW
#undef TAVRIN_TEST_RO
#undef TAVRIN_TEST_WO
  EXPECT_EQ(fromC, fromCpp);
}

}  // namespace
}  // namespace tavrin::testing
