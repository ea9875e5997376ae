// The typed commands through the exported getters and setters, and the reply scans.
#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "TavrinCommandLibTables.h"
#include "command/typed_commands.h"
#include "settings_table.h"
#include "test_support.h"

namespace tavrin::testing {
namespace {

using fake::Op;

// A preset that no reply in these tests carries, so an output still holding it was never written.
constexpr int32_t kUnset = 0x0BADF00D;
// Opens one port on tty0 before each test; index_ is its slot, and the other slots stay empty.
class Typed : public FakeSerialTest {
 protected:
  void SetUp() override {
    FakeSerialTest::SetUp();
    // The base SetUp resets the fake, so the device has to be added after it.
    index_ = OpenDevice("tty0", 3);
  }
  int32_t index_ = -1;
};

// Runs each getter of the table over the same open port, one exchange per row.
TEST_F(Typed, EveryGetterSendsItsWordAndStoresTheValue) {
  int32_t n = 0;
  for (const auto& c : kGetters) {
    SCOPED_TRACE(c.function);
    // Each row gets its own number, -100, then -101 and so on, so a value left from an earlier row
    // or a lost sign shows.
    int32_t expected = -100 - n++;
    fake::Reply("tty0", std::string(c.word) + "\r" + std::to_string(expected) + "\r>");
    // The written text grows over the loop; its length before the call marks where this getter's
    // bytes begin.
    std::string before = fake::Written("tty0");
    int32_t value = kUnset;
    EXPECT_EQ(c.get(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, expected);
    EXPECT_EQ(fake::Written("tty0").substr(before.size()), std::string(c.word) + "\r");
  }
}

// The fake echoes the line and adds the prompt, so each setter ends with success and only then is
// its time checked.
TEST_F(Typed, EverySetterSendsItsExactLineAndWaits) {
  for (const auto& c : kSetters) {
    SCOPED_TRACE(c.function);
    fake::Reply("tty0", std::string(c.sent) + ">");
    std::string before = fake::Written("tty0");
    Stopwatch watch;
    EXPECT_EQ(c.set(index_, c.value), TAVRIN_OK);
    EXPECT_GE(watch.ElapsedMs(), 150);
    EXPECT_EQ(fake::Written("tty0").substr(before.size()), c.sent);
  }
  // Spelled out here instead of read from the table, so the first line is also held to a fixed
  // text of ten characters.
  EXPECT_EQ(fake::Written("tty0").substr(0, 10), "freq=1000\r");
}

// The library's own list of settings (from which the exports and tavrinctl are made) must
// say what the tests' table says: the same words, functions and access.
TEST(SettingsList, MatchesTheInstrumentsLanguage) {
  // One listed setting; a null function means the list gives no such access.
  struct Row {
    std::string word;
    Getter get;
    Setter set;
  };
  std::vector<Row> listed;
// Each macro turns one entry of the library's list into a Row. The leading :: picks the exported
// function, and the missing half of a one-way setting becomes null.
#define TAVRIN_TEST_RW(name, word, Getter, Setter) listed.push_back({word, ::Getter, ::Setter});
#define TAVRIN_TEST_RO(name, word, Getter) listed.push_back({word, ::Getter, nullptr});
#define TAVRIN_TEST_WO(name, word, Setter) listed.push_back({word, nullptr, ::Setter});
  TAVRIN_READ_WRITE_SETTINGS(TAVRIN_TEST_RW)
  TAVRIN_READ_ONLY_SETTINGS(TAVRIN_TEST_RO)
  TAVRIN_WRITE_ONLY_SETTINGS(TAVRIN_TEST_WO)
#undef TAVRIN_TEST_RW
#undef TAVRIN_TEST_RO
#undef TAVRIN_TEST_WO

  size_t expected = 0;
  // A setting with both functions must count once, so getters count only where no setter has the
  // word, and then all setters are added. With 3 getters, 2 of them also settable, and 1
  // write-only word, this gives 1 + 3 = 4.
  for (const auto& g : kGetters) expected += SetterFor(WordOf(g.word)) == nullptr ? 1 : 0;
  expected += std::size(kSetters);
  // The loop below starts from the listed rows and can't see a setting the list lacks; the count
  // can.
  EXPECT_EQ(listed.size(), expected) << "the list and the table hold different settings";
  for (const auto& row : listed) {
    SCOPED_TRACE(row.word);
    // A failed lookup gives null, which must meet a null in the row, so access that is extra on
    // either side fails as well as a wrong function.
    const GetterCase* g = GetterFor(row.word);
    const SetterCase* s = SetterFor(row.word);
    EXPECT_TRUE(g != nullptr || s != nullptr) << "not a word of the instrument";
    EXPECT_EQ(row.get, g != nullptr ? g->get : nullptr);
    EXPECT_EQ(row.set, s != nullptr ? s->set : nullptr);
  }
}

TEST_F(Typed, GetIdAndRestoreSendTheirWords) {
  fake::Reply("tty0", "id?\rMC 1.0\r>");
  char text[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(::GetId(index_, text), TAVRIN_OK);
  EXPECT_EQ(fake::Written("tty0"), "id?\r");

  fake::Reply("tty0", "restore\r>");
  // Restore has no settling wait, unlike the setters, which take at least 150 ms.
  Stopwatch watch;
  EXPECT_EQ(::Restore(index_), TAVRIN_OK);
  EXPECT_LT(watch.ElapsedMs(), 100);
  EXPECT_EQ(fake::Written("tty0"), "id?\rrestore\r");
}

// One reply for the number scan; value counts only when matches is true.
struct ScanCase {
  const char* label;
  const char* reply;
  bool matches;
  int32_t value;
};

// Lets GoogleTest print the label of a failing case instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const ScanCase& c) {
  return os << c.label;
}

class Scan : public ::testing::TestWithParam<ScanCase> {};

// A refused reply must leave the output as it was, so it is compared with the preset and not with
// zero.
TEST_P(Scan, StoresOnlyAWholeSignedDecimalAfterTheEcho) {
  const ScanCase& c = GetParam();
  int32_t value = kUnset;
  EXPECT_EQ(command::ScanValue(c.reply, "freq?", &value), c.matches);
  EXPECT_EQ(value, c.matches ? c.value : kUnset);
}

// White space may stand before the echo and between echo and number, but other text before the
// echo refuses the reply. Digits end at the first other character, so 12abc gives 12. The limits
// are exact: 2147483647 is stored, while 2147483648 is refused whole, not clamped or wrapped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scan,
    ::testing::Values(
        ScanCase{"plain", "freq?\r1000\r>", true, 1000}, ScanCase{"noSpace", "freq?12", true, 12},
        ScanCase{"mixedSpace", "freq? \t\r\n\v\f 42 \r\n>", true, 42},
        ScanCase{"negative", "freq?\r-5\r>", true, -5}, ScanCase{"plus", "freq?\r+7\r>", true, 7},
        ScanCase{"zero", "freq?\r0\r>", true, 0}, ScanCase{"leadingZeros", "freq?\r007>", true, 7},
        ScanCase{"stopsAtNonDigit", "freq?\r12abc>", true, 12},
        ScanCase{"firstNumberOnly", "freq?\r1 2>", true, 1},
        ScanCase{"max", "freq?\r2147483647>", true, INT32_MAX},
        ScanCase{"min", "freq?\r-2147483648>", true, INT32_MIN},
        ScanCase{"overMax", "freq?\r2147483648>", false, 0},
        ScanCase{"underMin", "freq?\r-2147483649>", false, 0},
        ScanCase{"huge", "freq?\r99999999999999999999999>", false, 0},
        ScanCase{"noEcho", "1000\r>", false, 0},
        ScanCase{"spaceBeforeEcho", " freq?\r1000>", true, 1000},
        ScanCase{"lineEndsBeforeEcho", "\r\n freq?\r1000>", true, 1000},
        ScanCase{"textBeforeEcho", "> freq?\r1000>", false, 0},
        ScanCase{"otherWord", "blade?\r3\r>", false, 0},
        ScanCase{"echoCut", "freq\r3\r>", false, 0}, ScanCase{"noDigits", "freq?\r>", false, 0},
        ScanCase{"signOnly", "freq?\r-\r>", false, 0},
        ScanCase{"spaceAfterSign", "freq?\r- 5>", false, 0},
        ScanCase{"doubleSign", "freq?\r--5>", false, 0}, ScanCase{"empty", "", false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// A reply without a usable number still returns TAVRIN_OK, so a caller can tell only by presetting
// the value. In the last case the error text wins over the 12 before it, and no prompt is needed.
TEST_F(Typed, GetterLeavesValueWhenReplyHoldsNone) {
  struct {
    const char* reply;
    int32_t result;
  } cases[] = {
      {"1000\r>", TAVRIN_OK},
      {"freq?\r>", TAVRIN_OK},
      {"freq?\r99999999999\r>", TAVRIN_OK},
      {"freq?\rCMD_NOT_DEFINED\r>", TAVRIN_NOT_DEFINED},
      {"freq?\r12CMD_NOT_DEFINED", TAVRIN_NOT_DEFINED},
  };
  for (const auto& c : cases) {
    fake::Reply("tty0", c.reply);
    int32_t value = kUnset;
    EXPECT_EQ(::GetFrequency(index_, &value), c.result) << c.reply;
    EXPECT_EQ(value, kUnset) << c.reply;
  }
}

// Three failures share one output: a failing read, an empty slot and a timeout. The check at the
// end covers them all.
TEST_F(Typed, GetterOnFailedExchangeKeepsValue) {
  fake::FaultsOf("tty0").readWithinFails = true;
  int32_t value = kUnset;
  EXPECT_EQ(::GetPhase(index_, &value), TAVRIN_READ_ERROR);
  EXPECT_EQ(::GetPhase(index_ + 1, &value), TAVRIN_READ_ERROR);
  fake::FaultsOf("tty0").readWithinFails = false;
  ASSERT_EQ(::SetTimeout(index_, -1), 0);
  // The number has arrived but the prompt has not, so the exchange times out and the 5 must not be
  // stored.
  fake::Reply("tty0", "phase?\r5");
  EXPECT_EQ(::GetPhase(index_, &value), TAVRIN_TIMEOUT);
  EXPECT_EQ(value, kUnset);
}

// The number comes first in the long reply, so cutting the tail does not lose it.
TEST_F(Typed, LongReplyIsCutNotOverrun) {
  int32_t value = kUnset;
  fake::Reply("tty0", "freq?\r42" + std::string(5000, '.') + "\r>");
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 42);

  fake::Reply("tty0", "freq?\r" + std::string(5000, '9') + "\r>");
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_OK);
  // The run of nines is too large even after the cut, so the 42 from the first call stays.
  EXPECT_EQ(value, 42);
}

// An outcome to provoke, picked by label in the test body, and the code it must return.
struct SettleCase {
  const char* label;
  int32_t result;
};

std::ostream& operator<<(std::ostream& os, const SettleCase& c) {
  return os << c.label;
}

// Typed already derives from GoogleTest's Test, so the parameter comes through WithParamInterface;
// TestWithParam would add a second Test base.
class Settle : public Typed, public ::testing::WithParamInterface<SettleCase> {};

// At most one branch applies per label. The timeout case queues no reply, and the two bad indexes
// never reach the open port.
TEST_P(Settle, SetterWaitsWhateverTheOutcome) {
  const SettleCase& c = GetParam();
  std::string label = c.label;
  int32_t index = index_;
  if (label == "ok") fake::Reply("tty0", "freq=1\r>");
  if (label == "notDefined") fake::Reply("tty0", "CMD_NOT_DEFINED\r>");
  if (label == "timeout") ::SetTimeout(index_, -1);
  if (label == "readFailed") fake::FaultsOf("tty0").readWithinFails = true;
  // Slots run from 0 to TAVRIN_MAX_PORTS - 1, so this is the first index out of range.
  if (label == "deadIndex") index = TAVRIN_MAX_PORTS;
  if (label == "emptySlot") index = index_ + 1;

  Stopwatch watch;
  EXPECT_EQ(::SetFrequency(index, 1), c.result);
  // The wait holds even when no port was there to write to.
  EXPECT_GE(watch.ElapsedMs(), 150);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, Settle,
                         ::testing::Values(SettleCase{"ok", TAVRIN_OK},
                                           SettleCase{"notDefined", TAVRIN_NOT_DEFINED},
                                           SettleCase{"timeout", TAVRIN_TIMEOUT},
                                           SettleCase{"readFailed", TAVRIN_READ_ERROR},
                                           SettleCase{"deadIndex", TAVRIN_READ_ERROR},
                                           SettleCase{"emptySlot", TAVRIN_READ_ERROR}),
                         [](const auto& info) { return std::string(info.param.label); });

// One reply for the id scan and the text the caller's buffer must then hold.
struct IdCase {
  const char* label;
  const char* reply;
  const char* id;  // null: the buffer stays as it was
};

std::ostream& operator<<(std::ostream& os, const IdCase& c) {
  return os << c.label;
}

class Id : public Typed, public ::testing::WithParamInterface<IdCase> {};

// A reply with no id also returns TAVRIN_OK, so only the buffer tells the cases apart.
TEST_P(Id, TakesTheRunOfIdCharactersAfterTheEcho) {
  const IdCase& c = GetParam();
  fake::Reply("tty0", c.reply);
  // Eight bytes more than the call may use, filled with a marker that shows a write past the end.
  std::vector<char> text(TAVRIN_ID_BUFFER_SIZE + 8, 'S');
  // Five bytes, so the zero is copied too and the old text is a whole string.
  memcpy(text.data(), "prev", 5);
  EXPECT_EQ(::GetId(index_, text.data()), TAVRIN_OK);
  std::string expected = c.id == nullptr ? "prev" : c.id;
  EXPECT_EQ(std::string(text.data()), expected);
  // Nothing beyond the zero is written ("prev" and its zero fill the first five bytes).
  for (size_t i = std::max<size_t>(expected.size() + 1, 5); i < text.size(); ++i) {
    // For the id AB the check starts at 5, not 3: bytes 3 and 4 still hold the v and the zero of
    // the old text.
    ASSERT_EQ(text[i], 'S') << i;
  }
}

// Letters, digits, dots and blanks make up the run, and a blank at its end is kept. The echo must
// match in case, and a run that would start with a dash counts as none, even with a letter after
// it.
INSTANTIATE_TEST_SUITE_P(Replies, Id,
                         ::testing::Values(IdCase{"full", "id?\rTavrin Virtual Chopper 1.0\r>",
                                                  "Tavrin Virtual Chopper 1.0"},
                                           IdCase{"stopsAtDash", "id?\rABC-DEF\r>", "ABC"},
                                           IdCase{"stopsAtUnderscore", "id?\rAB_C\r>", "AB"},
                                           IdCase{"stopsAtPrompt", "id? X1>", "X1"},
                                           IdCase{"spacesInsideKept", "id?\rA B.C \r>", "A B.C "},
                                           IdCase{"whiteSpaceSkipped", "id? \t\r\nX1.0\r>", "X1.0"},
                                           IdCase{"stopsAtHighByte", "id?\rAB\xC3\xA9Z>", "AB"},
                                           IdCase{"noRun", "id?\r-x\r>", nullptr},
                                           IdCase{"nothingAfterEcho", "id?\r>", nullptr},
                                           IdCase{"noEcho", "ID?\rABC\r>", nullptr},
                                           IdCase{"otherText", "hello>", nullptr}),
                         [](const auto& info) { return std::string(info.param.label); });

// The header promises the run up to 255 characters; a long reply is cut there, never overrun.
TEST_F(Typed, GetIdKeepsUpTo255CharactersOfTheRun) {
  // The lengths lie on both sides of the limit: 255 is kept whole, 256 loses one character.
  for (size_t length : {250, 251, 254, 255, 256, 1000}) {
    SCOPED_TRACE(length);
    fake::Reply("tty0", "id?\r" + std::string(length, 'A') + "\r>");
    std::vector<char> text(TAVRIN_ID_BUFFER_SIZE + 8, 'S');
    EXPECT_EQ(::GetId(index_, text.data()), TAVRIN_OK);
    std::string id(text.data());
    EXPECT_EQ(id.size(), std::min<size_t>(length, 255));
    EXPECT_EQ(id, std::string(id.size(), 'A'));
    // With 255 characters kept, the zero is at 255 and the marker must be intact from 256 on.
    for (size_t i = id.size() + 1; i < text.size(); ++i) ASSERT_EQ(text[i], 'S') << i;
  }
}

// Calls the scan directly with the whole reply in memory, so the limit must come from the scan
// itself and not from a cut made while reading.
TEST(ScanId, CopiesAtMost255Characters) {
  for (size_t length : {254, 255, 256, 1000}) {
    SCOPED_TRACE(length);
    std::string reply = "id?\r" + std::string(length, 'B') + "\r>";
    std::vector<char> text(TAVRIN_ID_BUFFER_SIZE + 8, 'S');
    EXPECT_TRUE(command::ScanId(reply.c_str(), text.data()));
    size_t kept = length < 255 ? length : 255;
    EXPECT_EQ(std::string(text.data()), std::string(kept, 'B'));
    for (size_t i = kept + 1; i < text.size(); ++i) ASSERT_EQ(text[i], 'S') << i;
  }
}

}  // namespace
}  // namespace tavrin::testing
