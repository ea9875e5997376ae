// Every reply belongs to its command: what an instrument sends after an exchange has given up
// (a late reply, its pieces, the blank after a prompt) must never be handed over as the reply to
// the next command, through Get, Set or a typed command; and a reply that comes in time is
// found, whatever came before or around it.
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
  Outcome Frequency() {
    int32_t value = -1;
    int32_t code = GetFrequency(index_, &value);
    return {code, std::to_string(value)};
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    index_ = Open(sim_.Path().c_str(), 115200, 1);
    ASSERT_EQ(index_, 0);
    sim_.SetValue("phase", 7);
    // The port has shown that its instrument echoes.
    if (CleanStart()) {
      ASSERT_EQ(GetText("id?\r").code, TAVRIN_EXCHANGE_OK);
    }
  }
  void TearDown() override { Close(index_); }
  virtual bool CleanStart() const { return true; }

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

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << o.code << " \"" << o.text.substr(0, 80) << "\"";
}
bool operator==(const Outcome& a, const Outcome& b) {
  return a.code == b.code && a.text == b.text;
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

// Cases tried as a new user and as an attacker would: each gave another command's reply as
// success, or waited out a reply that had come. Each row runs a port from its first exchange
// (fresh) or from a clean "id?" (the port has shown its echo), and says what must hold.
struct Row {
  const char* name;
  bool fresh;
  std::function<void(Framing&, Instrument&)> run;
};

void PrintTo(const Row& r, std::ostream* out) {
  *out << r.name;
}

const Outcome kPhase = {TAVRIN_EXCHANGE_OK, "phase?\r7\r> "};

std::vector<Row> Rows() {
  return {
      // Busy 1.5 s on the port's very first command, then quick: every later reply in step.
      {"TheFirstExchangeTimesOutAndTheNextOnesAreInStep", true,
       [](Framing& f, Instrument& sim) {
         sim.QueueScript({{"freq?\r100\r> ", kLateMs}});
         sim.SetReplyDelayMs(5);
         EXPECT_EQ(f.GetText("freq?\r").code, TAVRIN_EXCHANGE_TIMEOUT);
         for (int32_t k = 0; k < 3; ++k) {
           EXPECT_EQ(f.GetText("phase?\r"), kPhase) << k;
           EXPECT_EQ(SetFrequency(0, 200 + k), TAVRIN_OK) << k;
           EXPECT_EQ(sim.Value("freq"), 200 + k);
           EXPECT_EQ(f.Frequency(), Typed(TAVRIN_OK, 200 + k)) << k;
         }
       }},
      // "freq=2" is no echo of a late "freq=25000", for Get and for a setter alike.
      {"AnEchoIsAWholeLineNotThePrefixOfALongerCommand", false,
       [](Framing& f, Instrument& sim) {
         sim.QueueScript({{"freq=25000\r> ", kLateMs}});
         EXPECT_EQ(Set(0, "freq=25000\r"), TAVRIN_EXCHANGE_TIMEOUT);
         EXPECT_EQ(f.GetText("freq=2\r"), (Outcome{TAVRIN_EXCHANGE_OK, "freq=2\r> "}));
         sim.QueueScript({{"freq=25000\r> ", kLateMs}});
         sim.QueueScript({{"freq=2\r> ", 500}});
         EXPECT_EQ(Set(0, "freq=25000\r"), TAVRIN_EXCHANGE_TIMEOUT);
         SetTimeout(0, 3);
         auto start = Clock::now();
         EXPECT_EQ(SetFrequency(0, 2), TAVRIN_OK);
         EXPECT_GE(MsSince(start), 850) << "the setter took the late acknowledgement for its own";
       }},
      // A Set without its "\r" leaves the line unfinished: the next command completes it, and
      // that line's answer (CMD_NOT_DEFINED) comes at once. A Write's unfinished line likewise.
      {"AHalfLineTheLibrarySentStartsTheNextEcho", false,
       [](Framing& f, Instrument&) {
         EXPECT_EQ(Set(0, "phase=90"), TAVRIN_EXCHANGE_TIMEOUT);
         auto start = Clock::now();
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_NOT_DEFINED, -1));
         EXPECT_LT(MsSince(start), 700) << "the answer came at once";
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_OK, 100));
         EXPECT_EQ(Write(0, "ph", 2), 2);
         EXPECT_EQ(f.GetText("ase?\r"), kPhase);
       }},
      // Other case, or cut short: never this command's echo; the exchange times out, safely.
      {"AnEchoInOtherCaseIsATimeOutNotAReply", false,
       [](Framing& f, Instrument& sim) {
         sim.QueueScript({{"FREQ?\r100\r> "}});
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_TIMEOUT, -1));
         sim.QueueScript({{"fre\r100\r> "}});
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_TIMEOUT, -1));
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_OK, 100));
       }},
      // Zero bytes (a USB adapter at power-up, a break) end nothing and cut nothing.
      {"ZeroBytesEndAndCutNothing", false,
       [](Framing& f, Instrument& sim) {
         sim.QueueScript({{std::string("\0freq?\r100\r> ", 13)}});
         auto start = Clock::now();
         EXPECT_EQ(f.GetText("freq?\r"), (Outcome{TAVRIN_EXCHANGE_OK, "freq?\r100\r> "}));
         EXPECT_LT(MsSince(start), 700);
         sim.QueueScript({{"freq?\r"}, {std::string(1, '\0'), 30}, {"2000\r", 30}, {"> ", 30}});
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_OK, 2000));
       }},
      // 700,000 late characters before the echo take nothing of a 500,000-character reply.
      {"LeftOverTextTakesNoRoomFromTheReply", false,
       [](Framing& f, Instrument& sim) {
         sim.SetFlood(700000);
         sim.QueueScript({{"phase?\r7\r> ", kLateMs}});
         EXPECT_EQ(f.GetText("phase?\r").code, TAVRIN_EXCHANGE_TIMEOUT);
         sim.SetLongReply(500000);
         SetTimeout(0, 5);
         Outcome got = f.GetText("freq?\r");
         EXPECT_EQ(got.code, TAVRIN_EXCHANGE_OK);
         ASSERT_EQ(got.text.size(), 500000u + 12u);
         EXPECT_EQ(got.text.substr(0, 6), "freq?\r");
         EXPECT_EQ(got.text.substr(got.text.size() - 6), "100\r> ");
         sim.SetLongReply(0);
       }},
      // Late text that fills a reply's room (1,048,570 bytes, the last "refoutfreq"), then
      // "?\r5000\r> ": no echo of "freq?", wherever room is made.
      {"AFloodEndingInALongerCommandIsNoEcho", false,
       [](Framing& f, Instrument& sim) {
         sim.SetFlood(1048560);
         sim.QueueScript({{"refoutfreq"}, {"?\r5000\r> ", 50}});
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_TIMEOUT, -1));
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_OK, 100));
       }},
      // Busy 2.5 s on a query; a setter sent meanwhile times out too: both replies are still
      // owed, and the next query gets its own, the new value.
      {"TheSameCommandAnsweredLateIsOwedToItsOwnExchange", false,
       [](Framing& f, Instrument& sim) {
         sim.QueueScript({{"freq?\r100\r> ", 2500}});
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_TIMEOUT, -1));
         EXPECT_EQ(SetFrequency(0, 2000), TAVRIN_TIMEOUT);
         SetTimeout(0, 3);
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_OK, 2000));
         EXPECT_EQ(sim.Value("freq"), 2000);
       }},
      // An instrument that stops echoing is served again within three exchanges; one that
      // starts echoing again at once.
      {"AnInstrumentThatStopsOrStartsEchoingIsServedAgain", false,
       [](Framing& f, Instrument& sim) {
         sim.SetEcho(false);
         int served = -1;
         for (int k = 0; k < 3 && served < 0; ++k) {
           Outcome got = f.GetText("freq?\r");
           if (got.code == TAVRIN_EXCHANGE_OK) {
             EXPECT_EQ(got.text, "100\r> ");
             served = k;
           } else {
             EXPECT_EQ(got.code, TAVRIN_EXCHANGE_TIMEOUT);
           }
         }
         EXPECT_GE(served, 0) << "not served within three exchanges";
         EXPECT_EQ(f.GetText("phase?\r"), (Outcome{TAVRIN_EXCHANGE_OK, "7\r> "}));
         EXPECT_EQ(SetFrequency(0, 5), TAVRIN_OK);
         EXPECT_EQ(sim.Value("freq"), 5);
         // Without the echoed word a getter finds no value, as ever.
         EXPECT_EQ(f.Frequency(), Typed(TAVRIN_OK, -1));
         sim.SetEcho(true);
         auto start = Clock::now();
         EXPECT_EQ(f.GetText("phase?\r"), kPhase);
         EXPECT_LT(MsSince(start), 700);
       }},
      // "\rphase?\r" (clear the line first) is framed by its command, not by the empty line;
      // several lines make one reply; line ends alone wait for a prompt.
      {"TextsWithLineEndsFirstOrSeveralLines", false,
       [](Framing& f, Instrument& sim) {
         sim.QueueScript({{"freq?\r100\r> ", kLateMs}});
         EXPECT_EQ(f.GetText("freq?\r").code, TAVRIN_EXCHANGE_TIMEOUT);
         EXPECT_EQ(f.GetText("\rphase?\r"), kPhase);
         EXPECT_EQ(f.GetText("freq=5\rphase?\r"),
                   (Outcome{TAVRIN_EXCHANGE_OK, "freq=5\r> phase?\r7\r> "}));
         EXPECT_EQ(sim.Value("freq"), 5);
         EXPECT_EQ(Set(0, "bogus\rphase?\r"), TAVRIN_EXCHANGE_NOT_DEFINED);
         EXPECT_EQ(f.GetText("\r"), (Outcome{TAVRIN_EXCHANGE_OK, "> "}));
         EXPECT_EQ(f.GetText("phase?\r"), kPhase);
       }},
      // Blanks before the echo of a port's first reply: the port still counts as echoing, so a
      // prompt before the next echo is no reply.
      {"BlanksBeforeTheFirstEchoStillShowIt", true,
       [](Framing& f, Instrument& sim) {
         sim.QueueScript({{" \r\nid?\rTavrin Virtual Chopper 1.0\r> "}});
         EXPECT_EQ(f.GetText("id?\r"),
                   (Outcome{TAVRIN_EXCHANGE_OK, "id?\rTavrin Virtual Chopper 1.0\r> "}));
         sim.QueueScript({{"> "}, {"freq?\r100\r> ", 50}});
         EXPECT_EQ(f.GetText("freq?\r"), (Outcome{TAVRIN_EXCHANGE_OK, "freq?\r100\r> "}));
       }},
  };
}

class FoundAndOwned : public Framing, public testing::WithParamInterface<Row> {
 protected:
  bool CleanStart() const override { return !GetParam().fresh; }
};

TEST_P(FoundAndOwned, Holds) {
  GetParam().run(*this, sim_);
  // The port is in step afterwards.
  SetTimeout(index_, 1);
  EXPECT_EQ(GetText("id?\r"), (Outcome{TAVRIN_EXCHANGE_OK, "id?\rTavrin Virtual Chopper 1.0\r> "}));
}

INSTANTIATE_TEST_SUITE_P(Cases, FoundAndOwned, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });
