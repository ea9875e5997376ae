// Every reply belongs to its command: what an instrument sends after an exchange has given up
// (a late reply, its pieces, the blank after a prompt) must never be handed over as the reply to
// the next command, through Get, Set or a typed command.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "instrument.h"
#include "timing.h"

using scenario::Instrument;
using scenario::ReplyPiece;
using testkit::Clock;
using testkit::MsSince;

namespace {

// Well past the port's 1 s time-out, so that the reply arrives during the next exchange.
constexpr int kLateMs = 1500;

struct Outcome {
  int32_t code;
  std::string text;  // Get's reply; a typed getter's value; empty otherwise
};

class Framing : public testing::Test {
 public:
  Outcome GetText(const char* command) {
    std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
    strcpy(reply.data(), "<unchanged>");
    int32_t code = Get(index_, command, reply.data());
    return {code, reply.data()};
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    index_ = Open(sim_.Path().c_str(), 115200, 1);
    ASSERT_EQ(index_, 0);
    sim_.SetValue("phase", 7);
    // The port has shown that its instrument echoes.
    ASSERT_EQ(GetText("id?\r").code, TAVRIN_EXCHANGE_OK);
  }
  void TearDown() override { Close(index_); }

  // The instrument answers `command` with `pieces`, the first kLateMs late: the exchange times
  // out, and the reply comes during the next one.
  void AnswerLate(const char* command, std::vector<ReplyPiece> pieces) {
    pieces.front().delayMsBefore = kLateMs;
    sim_.QueueScript(pieces);
    EXPECT_EQ(Get(index_, command, reply_.data()), TAVRIN_EXCHANGE_TIMEOUT);
  }

  Instrument sim_;
  int32_t index_ = -1;
  std::vector<char> reply_ = std::vector<char>(TAVRIN_REPLY_BUFFER_SIZE);
};

struct LateCase {
  const char* name;
  const char* lateCommand;
  std::vector<ReplyPiece> lateReply;
  // The next call, made at once; the instrument answers it after the late reply.
  std::function<Outcome(Framing&)> next;
  Outcome expected;
};

void PrintTo(const LateCase& c, std::ostream* out) {
  *out << c.name;
}

Outcome Typed(int32_t code, int32_t value) {
  return {code, std::to_string(value)};
}

std::vector<LateCase> LateCases() {
  return {
      {"GetAfterALateReply",
       "freq?\r",
       {{"freq?\r100\r> "}},
       [](Framing& f) { return f.GetText("phase?\r"); },
       {TAVRIN_EXCHANGE_OK, "phase?\r7\r> "}},
      {"GetAfterALateReplyInPieces",
       "freq?\r",
       {{"freq?\r1"}, {"00\r", 30}, {">", 30}, {" ", 30}},
       [](Framing& f) { return f.GetText("phase?\r"); },
       {TAVRIN_EXCHANGE_OK, "phase?\r7\r> "}},
      {"GetAfterALateUnknownCommand",
       "bogus?\r",
       {{"bogus?\rCMD_NOT_DEFINED\r> "}},
       [](Framing& f) { return f.GetText("phase?\r"); },
       {TAVRIN_EXCHANGE_OK, "phase?\r7\r> "}},
      {"TypedGetterAfterALateReply",
       "freq?\r",
       {{"freq?\r100\r> "}},
       [](Framing&) {
         int32_t value = -1;
         int32_t code = GetPhase(0, &value);
         return Typed(code, value);
       },
       Typed(TAVRIN_OK, 7)},
      // "freq?" inside a late "refoutfreq?" is not GetFrequency's echo.
      {"TypedGetterAfterALateReplyThatHoldsItsWord",
       "refoutfreq?\r",
       {{"refoutfreq?\r500\r> "}},
       [](Framing&) {
         int32_t value = -1;
         int32_t code = GetFrequency(0, &value);
         return Typed(code, value);
       },
       Typed(TAVRIN_OK, 100)},
  };
}

class LateReply : public Framing, public testing::WithParamInterface<LateCase> {};

TEST_P(LateReply, IsNotTakenForTheNextCommandsReply) {
  const LateCase& c = GetParam();
  AnswerLate(c.lateCommand, c.lateReply);
  Outcome got = c.next(*this);
  EXPECT_EQ(got.code, c.expected.code);
  EXPECT_EQ(got.text, c.expected.text);
  // Nothing of either reply is left for the exchange after.
  Outcome after = GetText("id?\r");
  EXPECT_EQ(after.code, TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(after.text, "id?\rTavrin Virtual Chopper 1.0\r> ");
}

INSTANTIATE_TEST_SUITE_P(Cases, LateReply, testing::ValuesIn(LateCases()),
                         [](const testing::TestParamInfo<LateCase>& info) {
                           return std::string(info.param.name);
                         });

// A setter's own acknowledgement, not a late one, ends its exchange: here it comes 500 ms after
// the late reply, and taken early it would be the reply to the command after the setter.
TEST_F(Framing, SettersWaitForTheirOwnAcknowledgement) {
  const struct {
    const char* name;
    std::function<int32_t()> set;
    int32_t ok;
    const char* ack;
  } cases[] = {
      {"SetFrequency", [] { return SetFrequency(0, 5); }, TAVRIN_OK, "freq=5\r> "},
      {"Set", [] { return Set(0, "freq=6\r"); }, TAVRIN_EXCHANGE_OK, "freq=6\r> "},
      {"Restore", [] { return Restore(0); }, TAVRIN_OK, "restore\r> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.QueueScript({{"freq?\r100\r> ", kLateMs}});
    sim_.QueueScript({{c.ack, 500}});
    auto start = Clock::now();
    EXPECT_EQ(Get(index_, "freq?\r", reply_.data()), TAVRIN_EXCHANGE_TIMEOUT);
    // The acknowledgement comes 2 s after the command above: on a loaded machine, right at the
    // end of a 1 s time-out of the setter's own. A longer one leaves room.
    EXPECT_EQ(SetTimeout(index_, 3), 0);
    EXPECT_EQ(c.set(), c.ok);
    EXPECT_GE(MsSince(start), kLateMs + 300)
        << "the setter took the late reply for its acknowledgement";
    EXPECT_EQ(SetTimeout(index_, 1), 0);
    Outcome after = GetText("phase?\r");
    EXPECT_EQ(after.code, TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(after.text, "phase?\r" + std::to_string(sim_.Value("phase")) + "\r> ");
  }
}

// On a line that delivers a byte at a time, the blank after each prompt arrives once its
// exchange has ended; it must not start the next reply, whichever reply comes next.
TEST_F(Framing, TheBlankAfterAPromptDoesNotStartTheNextReply) {
  sim_.SetSplit(1000, 1);
  for (const char* word : {"freq", "phase", "freq", "id", "freq", "phase", "id", "freq"}) {
    SCOPED_TRACE(word);
    std::string command = std::string(word) + "?\r";
    Outcome got = GetText(command.c_str());
    EXPECT_EQ(got.code, TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(got.text.rfind(std::string(word) + "?\r", 0), 0u) << got.text;
  }
}

TEST_F(Framing, AnEchoSplitAcrossReadsIsFound) {
  sim_.QueueScript({{" "}, {"fr", 30}, {"eq", 30}, {"?\r1", 30}, {"00\r> ", 30}});
  Outcome got = GetText("freq?\r");
  EXPECT_EQ(got.code, TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(got.text, "freq?\r100\r> ");
}

// A prompt or a marker before the echo is not this command's.
TEST_F(Framing, MarkersBeforeTheEchoEndNothing) {
  const struct {
    const char* leftover;
    int32_t code;
  } cases[] = {
      {"> ", TAVRIN_EXCHANGE_OK},
      {"<", TAVRIN_EXCHANGE_OK},
      {"x?\rCMD_NOT_DEFINED\r> ", TAVRIN_EXCHANGE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leftover);
    sim_.QueueScript({{c.leftover}, {"freq?\r100\r> ", 50}});
    Outcome got = GetText("freq?\r");
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.text, "freq?\r100\r> ");
  }
}

// An instrument that never echoes is served as before: the first prompt ends the exchange (and
// nothing guards it against a late reply).
TEST(FramingWithoutEcho, TheFirstPromptEndsTheExchange) {
  Instrument sim;
  ASSERT_TRUE(sim.Start());
  sim.SetEcho(false);
  int32_t index = Open(sim.Path().c_str(), 115200, 1);
  ASSERT_EQ(index, 0);
  for (int round = 0; round < 3; ++round) {
    char reply[64] = "";
    EXPECT_EQ(Get(index, "freq?\r", reply), TAVRIN_EXCHANGE_OK);
    EXPECT_STREQ(reply, "100\r> ");
  }
  EXPECT_EQ(Set(index, "bogus?\r"), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_EQ(SetFrequency(index, 9), TAVRIN_OK);
  EXPECT_EQ(sim.Value("freq"), 9);
  Close(index);
}

// An instrument whose every second reply comes 1.5 s late, after a 1 s exchange has given up,
// and which reads nothing meanwhile, as a busy one would not: each late reply arrives during
// the exchange after it, which must still get its own reply.
TEST_F(Framing, LateRepliesAreNotTakenForTheNextCommands) {
  sim_.SetLateEvery(2, kLateMs);
  // 1: on time; 2 late, 3 on time.
  ASSERT_EQ(GetText("id?\r").code, TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(GetText("freq?\r").code, TAVRIN_EXCHANGE_TIMEOUT);
  Outcome got = GetText("phase?\r");
  EXPECT_EQ(got.code, TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(got.text, "phase?\r7\r> ");
  // 4 late, 5: a typed getter.
  EXPECT_EQ(GetText("freq?\r").code, TAVRIN_EXCHANGE_TIMEOUT);
  int32_t value = -1;
  EXPECT_EQ(GetPhase(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 7);
  // 6 late (an unknown command), 7: a typed setter.
  EXPECT_EQ(GetText("bogus?\r").code, TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(SetFrequency(index_, 5), TAVRIN_OK);
  // 8 late, 9: Set.
  EXPECT_EQ(GetText("id?\r").code, TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(Set(index_, "phase=3\r"), TAVRIN_EXCHANGE_OK);
  // 10 late, 11: the settings took.
  EXPECT_EQ(GetText("id?\r").code, TAVRIN_EXCHANGE_TIMEOUT);
  got = GetText("freq?\r");
  EXPECT_EQ(got.code, TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(got.text, "freq?\r5\r> ");
  EXPECT_EQ(GetText("id?\r").code, TAVRIN_EXCHANGE_TIMEOUT);
  got = GetText("phase?\r");
  EXPECT_EQ(got.code, TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(got.text, "phase?\r3\r> ");
  // 14: Restore late, 15 on time.
  EXPECT_EQ(Restore(index_), TAVRIN_TIMEOUT);
  got = GetText("id?\r");
  EXPECT_EQ(got.code, TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(got.text, "id?\rTavrin Virtual Chopper 1.0\r> ");
}

}  // namespace
