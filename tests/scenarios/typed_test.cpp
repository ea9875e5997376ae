// Typed commands against the virtual instrument: the lines they send, what getters parse, the
// wait after setters.
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "instrument.h"
#include "settings_table.h"
#include "timing.h"

using scenario::Instrument;
using testkit::Clock;
using testkit::MsSince;

namespace {

using tavrin::testing::Getter;
using tavrin::testing::GetterCase;
using tavrin::testing::GetterFor;
using tavrin::testing::kGetters;
using tavrin::testing::kSetters;
using tavrin::testing::Setter;
using tavrin::testing::SetterCase;
using tavrin::testing::SetterFor;
using tavrin::testing::WordOf;

// Starts the instrument and opens one port to it for each test. The tests compare two sides: sim_
// tells what went over the line, the library's return codes and stored values tell what came back.
class Typed : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    index_ = Open(sim_.Path().c_str(), 115200, 5);
    // A new port takes the lowest free index, so this also fails when an earlier test left its
    // port open. The timing test below counts on it as well: it uses index 7 as one that has no
    // port.
    ASSERT_EQ(index_, 0);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, and then index_ can still
    // be -1 or hold Open's error code.
    if (index_ >= 0) Close(index_);
  }

  // A port that has not yet shown an echo hands over whatever reaches the prompt: what a
  // reply without its echo gives is then up to the scans.
  void Reopen() {
    Close(index_);
    index_ = Open(sim_.Path().c_str(), 115200, 5);
    // A fatal assertion returns from this helper alone; the test that called it runs on.
    ASSERT_EQ(index_, 0);
  }

  Instrument sim_;
  int32_t index_ = -1;
};

// Each value differs from the instrument's defaults, so a setter that sent nothing fails.
TEST_F(Typed, EveryReadWriteSettingRoundTrips) {
  // The step of 13 gives -32, -19, -6, 7, 20 and so on: both signs, and no value twice, so an
  // answer left over from the setting before cannot pass.
  int32_t value = -45;
  size_t checked = 0;
  for (const auto& s : kSetters) {
    const std::string word = WordOf(s.sent);
    const auto* g = GetterFor(word);
    // A setting without a getter cannot be read back; WriteOnlySettersAreAccepted takes those.
    if (g == nullptr) continue;
    SCOPED_TRACE(word);
    value += 13;
    sim_.ClearReceived();
    EXPECT_EQ(s.set(index_, value), TAVRIN_OK);
    EXPECT_EQ(sim_.Received(), word + "=" + std::to_string(value) + "\r");
    EXPECT_EQ(sim_.Value(word), value);

    sim_.ClearReceived();
    // A start value the loop does not reach, so a getter that returns TAVRIN_OK without storing
    // anything fails the comparison below.
    int32_t got = INT32_MIN + 1;
    EXPECT_EQ(g->get(index_, &got), TAVRIN_OK);
    EXPECT_EQ(sim_.Received(), word + "?\r");
    EXPECT_EQ(got, value);
    ++checked;
  }
  // With an empty table, or words that no longer match between the two tables, the loop would
  // check nothing and still pass.
  EXPECT_GT(checked, 0u);
}

TEST_F(Typed, SettersSendTheValueInDecimal) {
  const struct {
    Setter set;
    int32_t value;
    const char* line;
  } cases[] = {
      {SetFrequency, 1000, "freq=1000\r"},
      {SetPhase, -5, "phase=-5\r"},
      {SetFrequency, 0, "freq=0\r"},
      {SetFrequency, INT32_MAX, "freq=2147483647\r"},
      {SetPhase, INT32_MIN, "phase=-2147483648\r"},
  };
  // The rows cover zero, a negative value and both ends of int32_t; INT32_MIN has no positive
  // counterpart in 32 bits, so formatting it by negation would overflow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    sim_.ClearReceived();
    EXPECT_EQ(c.set(index_, c.value), TAVRIN_OK);
    EXPECT_EQ(sim_.Received(), c.line);
  }
  sim_.ClearReceived();
  EXPECT_EQ(SetFrequency(index_, 1000), TAVRIN_OK);
  // Four characters of word, the equals sign, four digits and the carriage return make 10: no line
  // feed and no terminating zero goes out with them.
  EXPECT_EQ(sim_.Received().size(), 10u);
}

TEST_F(Typed, ReadOnlyGettersReturnTheInstrumentsValues) {
  int32_t value = 4321;
  size_t checked = 0;
  for (const auto& g : kGetters) {
    const std::string word = WordOf(g.word);
    if (SetterFor(word) != nullptr) continue;
    SCOPED_TRACE(word);
    // The values run 3210, 2099, 988, -123 and on down. None of them is 0, the start value of got,
    // so a getter that stores nothing is noticed.
    value -= 1111;
    // There is no setter for these words, so the value is planted in the instrument itself.
    sim_.SetValue(word, value);
    sim_.ClearReceived();
    int32_t got = 0;
    EXPECT_EQ(g.get(index_, &got), TAVRIN_OK);
    EXPECT_EQ(sim_.Received(), word + "?\r");
    EXPECT_EQ(got, value);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST_F(Typed, WriteOnlySettersAreAccepted) {
  size_t checked = 0;
  for (const auto& s : kSetters) {
    const std::string word = WordOf(s.sent);
    if (GetterFor(word) != nullptr) continue;
    SCOPED_TRACE(word);
    sim_.ClearReceived();
    EXPECT_EQ(s.set(index_, 2), TAVRIN_OK);
    EXPECT_EQ(sim_.Received(), word + "=2\r");
    // Without a getter, the instrument's own copy is the one place to see that the value was taken
    // and not just answered with a prompt.
    EXPECT_EQ(sim_.Value(word), 2);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// The simulator keeps each setting's access as the table says: a read-only one refuses a
// write, a write-only one a read (with the rows above, the table and the simulator agree).
TEST_F(Typed, SimulatorRefusesWhatTheTableForbids) {
  size_t checked = 0;
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  for (const auto& g : kGetters) {
    const std::string word = WordOf(g.word);
    if (SetterFor(word) != nullptr) continue;
    SCOPED_TRACE(word);
    // The raw Set and Get are used because the tables hold no typed call for the forbidden
    // direction. They take the complete line, so the carriage return is part of the argument.
    EXPECT_EQ(Set(index_, (word + "=5\r").c_str()), TAVRIN_EXCHANGE_NOT_DEFINED);
    ++checked;
  }
  for (const auto& s : kSetters) {
    const std::string word = WordOf(s.sent);
    if (GetterFor(word) != nullptr) continue;
    SCOPED_TRACE(word);
    EXPECT_EQ(Get(index_, (word + "?\r").c_str(), reply.data()), TAVRIN_EXCHANGE_NOT_DEFINED);
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST_F(Typed, RestoreSendsRestoreAndTheDefaultsReturn) {
  // Moves freq away from its default of 100 first; otherwise a restore without effect would pass
  // the last check.
  ASSERT_EQ(SetFrequency(index_, 500), TAVRIN_OK);
  sim_.ClearReceived();
  EXPECT_EQ(Restore(index_), TAVRIN_OK);
  EXPECT_EQ(sim_.Received(), "restore\r");
  EXPECT_EQ(sim_.Value("freq"), 100);
}

// A getter stores only a value that follows its echoed word; anything else leaves it alone
// and is still TAVRIN_OK, as the instrument prompted.
TEST_F(Typed, GetterParsesOnlyEchoWhiteSpaceAndDecimal) {
  constexpr int32_t kKept = 555;
  const struct {
    const char* reply;
    int32_t expected;
  } cases[] = {
      {"freq?\r42\r> ", 42},
      {"freq?\r\n\t -17\r> ", -17},
      {"freq? +8\r> ", 8},
      {"freq?\r2147483647\r> ", INT32_MAX},
      {"freq?\r-2147483648\r> ", INT32_MIN},
      {"freq?\r2147483648\r> ", kKept},  // out of range: not stored wrapped
      {"freq?\r-2147483649\r> ", kKept},
      {"freq?\r99999999999999999999\r> ", kKept},
      {"42\r> ", kKept},  // no echo
      {"phase?\r5\r> ", kKept},
      {"freq?\rabc\r> ", kKept},
      {"freq?\r\r> ", kKept},
      {"freq?\r- 5\r> ", kKept},
      {"freq?\rINVALID VALUE\r> ", kKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A new port for each row: the row "42" comes after eight rows that begin with the right echo,
    // and on the same port it would no longer test a first reply.
    Reopen();
    sim_.QueueScript({{c.reply, 0}});
    int32_t value = kKept;
    EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, c.expected);
  }
}

TEST_F(Typed, FailedGetterLeavesTheValue) {
  // Two kinds of failure follow, a reply that refuses the command and no reply at all, and 31 has
  // to survive both.
  sim_.QueueScript({{"freq?\rCMD_NOT_DEFINED\r> ", 0}});
  int32_t value = 31;
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_NOT_DEFINED);
  EXPECT_EQ(value, 31);

  sim_.SetSilent(true);
  SetTimeout(index_, -1);
  EXPECT_EQ(GetPhase(index_, &value), TAVRIN_TIMEOUT);
  EXPECT_EQ(value, 31);
}

TEST_F(Typed, GetIdTakesTheRunOfIdCharacters) {
  const std::string a255(255, 'A');
  // Longer than the 255 characters GetId may store, so the row expects a cut at 255 with the
  // terminating zero after it; the buffer therefore needs at least 256 bytes.
  const std::string b300(300, 'B');
  const struct {
    std::string id;
    std::string expected;
  } cases[] = {
      {"Tavrin Virtual Chopper 1.0", "Tavrin Virtual Chopper 1.0"},
      {"Chopper-X2", "Chopper"},
      {"Model_7 b", "Model"},
      {"Tavrin\rrest", "Tavrin"},
      {"MC 2000.b", "MC 2000.b"},
      {"", "kept"},
      {"-abc", "kept"},
      {a255, a255},
      {b300, b300.substr(0, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "id of " << c.id.size() << ": " << c.id.substr(0, 30));
    sim_.SetId(c.id);
    char text[TAVRIN_ID_BUFFER_SIZE];
    // After these three lines the buffer reads "keptZZZ..." with no zero anywhere, since the one
    // strcpy wrote at position 4 is overwritten.
    memset(text, 'Z', sizeof text);
    strcpy(text, "kept");
    text[4] = 'Z';  // so only GetId's own zero can end the text
    EXPECT_EQ(GetId(index_, text), TAVRIN_OK);
    // Bounded, because the text has no terminating zero when GetId stored nothing.
    size_t length = strnlen(text, sizeof text);
    if (c.expected == "kept") {
      // Five characters are compared, not four: a zero written behind an otherwise unchanged
      // "kept" would replace the Z.
      EXPECT_EQ(std::string(text, 5), "keptZ") << "text changed without an id";
    } else {
      ASSERT_LT(length, sizeof text) << "no terminating zero";
      EXPECT_EQ(length, c.expected.size());
      // Cut to the length found, so that an id that is merely too short is reported once, by the
      // length check above.
      EXPECT_EQ(std::string(text, length), c.expected.substr(0, length));
    }
  }
}

TEST_F(Typed, GetIdNeedsTheEcho) {
  const struct {
    const char* reply;
    const char* expected;
  } cases[] = {
      {"id?\r\n  Tavrin 2\r> ", "Tavrin 2"},
      {"id? X\r> ", "X"},
      {"Tavrin\r> ", "kept"},
      {"id\rTavrin\r> ", "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Reopen();
    sim_.QueueScript({{c.reply, 0}});
    // The initializer fills the rest of the array with zeros, so EXPECT_STREQ finds an end even
    // when GetId stores nothing.
    char text[TAVRIN_ID_BUFFER_SIZE] = "kept";
    EXPECT_EQ(GetId(index_, text), TAVRIN_OK);
    EXPECT_STREQ(text, c.expected);
  }
}

// Setters wait 150 ms after the exchange whatever its outcome; getters and Restore do not.
TEST_F(Typed, OnlySettersWaitAfterTheExchange) {
  int32_t value = 0;
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    bool waits;
  } cases[] = {
      {"SetFrequency", [&] { return SetFrequency(index_, 200); }, TAVRIN_OK, true},
      {"SetLanguage", [&] { return SetLanguage(index_, 1); }, TAVRIN_OK, true},
      {"SetPhase no port", [] { return SetPhase(7, 1); }, TAVRIN_READ_ERROR, true},
      {"SetEnable not defined",
       [&] {
         // Queued inside the call, not before the loop: the rows run in order, and an earlier
         // queued reply would go to SetFrequency in the first row.
         sim_.QueueScript({{"enable=1\rCMD_NOT_DEFINED\r> ", 0}});
         return SetEnable(index_, 1);
       },
       TAVRIN_NOT_DEFINED, true},
      {"Restore", [&] { return Restore(index_); }, TAVRIN_OK, false},
      {"GetFrequency", [&] { return GetFrequency(index_, &value); }, TAVRIN_OK, false},
      {"GetId",
       [&] {
         char id[TAVRIN_ID_BUFFER_SIZE];
         return GetId(index_, id);
       },
       TAVRIN_OK, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto start = Clock::now();
    EXPECT_EQ(c.call(), c.code);
    long ms = MsSince(start);
    if (c.waits) {
      EXPECT_GE(ms, 150);
      EXPECT_LT(ms, 1000);
    } else {
      // The limit lies below the setters' 150 ms, so a getter or Restore that took on their wait
      // would fail here.
      EXPECT_LT(ms, 100);
    }
  }
}

TEST_F(Typed, SetterWaitsAlsoAfterATimeOut) {
  sim_.SetSilent(true);
  // Replaces the 5 s given to Open, with which the silent instrument would push the call past the
  // 1000 ms limit below.
  SetTimeout(index_, -1);
  auto start = Clock::now();
  EXPECT_EQ(SetFrequency(index_, 5), TAVRIN_TIMEOUT);
  long ms = MsSince(start);
  EXPECT_GE(ms, 150);
  EXPECT_LT(ms, 1000);
}

// All set first, then all read back, so a setter that sends another setting's word shows.
TEST_F(Typed, EverySettingRoundTripsAndRestoreBringsBackTheDefaults) {
  const auto& defaults = tavrin::testing::kSimulatorDefaults;
  const auto settings = tavrin::testing::ReadWriteSettings();
  // Together with the lookup by word at the end, equal sizes show that no default lacks a
  // read-write setting; at() throws for a word the defaults do not hold.
  ASSERT_EQ(settings.size(), defaults.size());
  constexpr int32_t kUntouched = -777777;
  for (const auto& [s, g] : settings) {
    SCOPED_TRACE(s->sent);
    EXPECT_EQ(s->set(index_, s->value), TAVRIN_OK);
  }
  for (const auto& [s, g] : settings) {
    SCOPED_TRACE(s->sent);
    int32_t value = kUntouched;
    EXPECT_EQ(g->get(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, s->value);
  }
  EXPECT_EQ(Restore(index_), TAVRIN_OK);
  for (const auto& [s, g] : settings) {
    SCOPED_TRACE(s->sent);
    int32_t value = kUntouched;
    EXPECT_EQ(g->get(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, defaults.at(WordOf(s->sent)));
  }
}

TEST_F(Typed, ReadOnlyValuesFollowTheInstrument) {
  // tavrin-sim derives refoutfreq = freq * nharmonic / dharmonic and locked = enable and ref.
  const struct {
    const char* word;
    Getter get;
    int32_t atDefaults;
    int32_t afterSettings;
  } values[] = {{"input", GetReferenceFrequency, 0, 0},
                {"refoutfreq", GetReferenceOutFrequency, 100, 300},
                {"locked", GetLocked, 0, 1}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.word);
    // Differs from each expected value, 0 included, so a getter that stores nothing cannot pass as
    // one that read 0.
    int32_t value = 12345;
    EXPECT_EQ(v.get(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, v.atDefaults);
  }
  // The new values give refoutfreq = 200 * 3 / 2 = 300, where multiplier and divider swapped would
  // give about 133. Both enable and ref are set to 1, which turns locked from 0 to 1.
  ASSERT_EQ(SetFrequency(index_, 200), TAVRIN_OK);
  ASSERT_EQ(SetHarmonicMultiplier(index_, 3), TAVRIN_OK);
  ASSERT_EQ(SetHarmonicDivider(index_, 2), TAVRIN_OK);
  ASSERT_EQ(SetEnable(index_, 1), TAVRIN_OK);
  ASSERT_EQ(SetReference(index_, 1), TAVRIN_OK);
  for (const auto& v : values) {
    SCOPED_TRACE(v.word);
    int32_t value = 12345;
    EXPECT_EQ(v.get(index_, &value), TAVRIN_OK);
    EXPECT_EQ(value, v.afterSettings);
  }
}

TEST_F(Typed, RawGetAndTheWriteOnlyLanguageKeepTheLineInStep) {
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  EXPECT_EQ(SetLanguage(index_, 1), TAVRIN_OK);
  // A language command left unterminated or unanswered would spoil this reply.
  EXPECT_EQ(Get(index_, "freq?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  // The raw Get hands over the whole reply, with echo, value and prompt, where GetFrequency would
  // store just the 100.
  EXPECT_STREQ(reply.data(), "freq?\r100\r> ");
  EXPECT_EQ(Set(index_, "freq=5\r"), TAVRIN_EXCHANGE_OK);
  int32_t value = 0;
  // A typed query right after the raw Set: had Set left part of its reply unread, the echo and the
  // value here would be out of step.
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 5);
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(GetId(index_, id), TAVRIN_OK);
  EXPECT_STREQ(id, "Tavrin Virtual Chopper 1.0");
}

}  // namespace
