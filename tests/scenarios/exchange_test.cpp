// Set and Get against the virtual instrument: the replies they take, the time-outs they keep.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "background.h"
#include "instrument.h"
#include "timing.h"

using scenario::Instrument;
using testkit::Clock;
using testkit::MsSince;
using testkit::SleepMs;

namespace {

class Exchange : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }
  void TearDown() override {
    if (index_ >= 0) Close(index_);
  }

  void OpenPort(int32_t timeoutSeconds = 5) {
    index_ = Open(sim_.Path().c_str(), 115200, timeoutSeconds);
    ASSERT_EQ(index_, 0);
  }

  // Get into a buffer of the documented size; "<unchanged>" when Get left it alone.
  int32_t GetText(const char* text, std::string* out) {
    std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
    strcpy(reply.data(), "<unchanged>");
    int32_t code = Get(index_, text, reply.data());
    *out = reply.data();
    return code;
  }

  Instrument sim_;
  int32_t index_ = -1;
};

TEST_F(Exchange, ReplyInPiecesIsJoinedInOrder) {
  const struct {
    const char* command;
    int pieces;
    int pauseMs;
    int32_t code;
    const char* text;
  } cases[] = {
      {"freq?\r", 1, 0, TAVRIN_EXCHANGE_OK, "freq?\r100\r> "},
      {"freq?\r", 2, 30, TAVRIN_EXCHANGE_OK, "freq?\r100\r> "},
      {"freq?\r", 5, 20, TAVRIN_EXCHANGE_OK, "freq?\r100\r> "},
      // A byte at a time: the exchange ends at the prompt character itself.
      {"freq?\r", 12, 20, TAVRIN_EXCHANGE_OK, "freq?\r100\r>"},
      {"id?\r", 7, 10, TAVRIN_EXCHANGE_OK, "id?\rTavrin Virtual Chopper 1.0\r> "},
      // The marker cut across pieces must still be found.
      {"bogus?\r", 2, 30, TAVRIN_EXCHANGE_NOT_DEFINED, "<unchanged>"},
      {"bogus?\r", 3, 20, TAVRIN_EXCHANGE_NOT_DEFINED, "<unchanged>"},
      {"bogus?\r", 25, 5, TAVRIN_EXCHANGE_NOT_DEFINED, "<unchanged>"},
  };
  OpenPort();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.command << " in " << c.pieces << " pieces");
    sim_.SetSplit(c.pieces, c.pauseMs);
    std::string text;
    EXPECT_EQ(GetText(c.command, &text), c.code);
    EXPECT_EQ(text, c.text);
    SleepMs(60);  // what follows the end arrives before the next exchange's write
  }
}

TEST_F(Exchange, EitherPromptCompletesTheReply) {
  const struct {
    const char* prompt;
    int32_t code;
  } cases[] = {
      {"> ", TAVRIN_EXCHANGE_OK}, {">", TAVRIN_EXCHANGE_OK},         {"<", TAVRIN_EXCHANGE_OK},
      {"< ", TAVRIN_EXCHANGE_OK}, {"ok\r", TAVRIN_EXCHANGE_TIMEOUT},
  };
  OpenPort(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    sim_.SetPrompt(c.prompt);
    std::string text;
    EXPECT_EQ(GetText("freq?\r", &text), c.code);
    if (c.code == TAVRIN_EXCHANGE_OK) {
      EXPECT_EQ(text, std::string("freq?\r100\r") + c.prompt);
    } else {
      EXPECT_EQ(text, "<unchanged>");
    }
  }
}

TEST_F(Exchange, NotDefinedEndsTheExchange) {
  OpenPort(5);
  EXPECT_EQ(Set(index_, "bogus?\r"), TAVRIN_EXCHANGE_NOT_DEFINED);
  std::string text;
  EXPECT_EQ(GetText("bogus?\r", &text), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_EQ(text, "<unchanged>");

  // The prompt that comes well after the marker is still read by this exchange.
  sim_.QueueScript({{"freq?\rCMD_NOT_DEFINED", 0}, {"\r> ", 300}});
  auto start = Clock::now();
  EXPECT_EQ(GetText("freq?\r", &text), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_GE(MsSince(start), 280);
  EXPECT_LT(MsSince(start), 3000);

  // The port is fine afterwards.
  EXPECT_EQ(GetText("freq?\r", &text), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(text, "freq?\r100\r> ");
}

// On a slow line (a byte every few milliseconds, as at 9600 baud or through an adapter that
// delivers in pieces) the prompt comes well after the marker; left unread, it would become the
// reply to the next command and put every later exchange one reply behind.
TEST_F(Exchange, UnknownCommandOnASlowLineLeavesNothingForTheNextExchanges) {
  OpenPort(5);
  sim_.SetSplit(26, 3);
  std::string text;
  EXPECT_EQ(GetText("bogus?\r", &text), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_EQ(Set(index_, "bogus=1\r"), TAVRIN_EXCHANGE_NOT_DEFINED);
  // Only the prompt's own trailing space may come late, into the next reply, or in time for
  // this one when the reader wakes late on a loaded machine.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetText("freq?\r", &text), TAVRIN_EXCHANGE_OK);
    std::string core = text;
    if (!core.empty() && core.front() == ' ') core.erase(0, 1);
    if (!core.empty() && core.back() == ' ') core.pop_back();
    EXPECT_EQ(core, "freq?\r100\r>") << text;
  }
  int32_t value = -1;
  EXPECT_EQ(GetPhase(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, sim_.Value("phase"));
}

TEST(ExchangeTimeout, SilenceTimesOutAfterThePortsTimeOut) {
  const struct {
    const char* what;
    int32_t openTimeout;
    bool setTimeout;
    int32_t newTimeout;
    long minMs;
    long maxMs;
  } cases[] = {
      {"Open 1", 1, false, 0, 900, 2500},     {"Open 0 means 3", 0, false, 0, 2700, 4500},
      {"Open -1", -1, false, 0, 0, 300},      {"SetTimeout 1", 10, true, 1, 900, 2500},
      {"SetTimeout -5", 1, true, -5, 0, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Instrument sim;
    ASSERT_TRUE(sim.Start());
    sim.SetSilent(true);
    int32_t index = Open(sim.Path().c_str(), 9600, c.openTimeout);
    ASSERT_EQ(index, 0);
    if (c.setTimeout) {
      EXPECT_EQ(SetTimeout(index, c.newTimeout), 0);
    }
    auto start = Clock::now();
    EXPECT_EQ(Set(index, "freq?\r"), TAVRIN_EXCHANGE_TIMEOUT);
    long ms = MsSince(start);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    EXPECT_TRUE(sim.WaitForCommands(1, 1000)) << "the command was not sent";
    EXPECT_EQ(Close(index), 0);
  }
}

// 0 given to SetTimeout is 3 s: a reply 1.5 s late still makes it.
TEST_F(Exchange, SetTimeoutZeroMeansTheDefault) {
  OpenPort(-1);
  ASSERT_EQ(SetTimeout(index_, 0), 0);
  sim_.SetReplyDelayMs(1500);
  std::string text;
  auto start = Clock::now();
  EXPECT_EQ(GetText("freq?\r", &text), TAVRIN_EXCHANGE_OK);
  EXPECT_GE(MsSince(start), 1400);
  EXPECT_EQ(text, "freq?\r100\r> ");
}

TEST_F(Exchange, LateReplyOfATimedOutExchangeIsNotTheNextReply) {
  OpenPort(-1);
  // Late for sure: a quick instrument could otherwise answer before the first poll.
  sim_.SetReplyDelayMs(100);
  std::string text;
  EXPECT_EQ(GetText("freq?\r", &text), TAVRIN_EXCHANGE_TIMEOUT);
  ASSERT_TRUE(sim_.WaitForCommands(1, 1000));
  SleepMs(300);  // the late "freq?\r100\r> " is now queued on the port
  sim_.SetReplyDelayMs(0);
  SetTimeout(index_, 5);
  EXPECT_EQ(GetText("id?\r", &text), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(text, "id?\rTavrin Virtual Chopper 1.0\r> ");
}

TEST_F(Exchange, BadArgumentsSendNothing) {
  OpenPort(5);
  const std::string longest(TAVRIN_MAX_COMMAND_LENGTH + 1, 'x');
  char reply[64];
  int32_t value = 77;
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
  } cases[] = {
      {"Set null", [&] { return Set(index_, nullptr); }, TAVRIN_EXCHANGE_BAD_ARGUMENT},
      {"Get null text", [&] { return Get(index_, nullptr, reply); }, TAVRIN_EXCHANGE_BAD_ARGUMENT},
      {"Get null reply", [&] { return Get(index_, "freq?\r", nullptr); },
       TAVRIN_EXCHANGE_BAD_ARGUMENT},
      {"Set 255 chars", [&] { return Set(index_, longest.c_str()); }, TAVRIN_EXCHANGE_BAD_ARGUMENT},
      {"Get 255 chars", [&] { return Get(index_, longest.c_str(), reply); },
       TAVRIN_EXCHANGE_BAD_ARGUMENT},
      {"GetFrequency null", [&] { return GetFrequency(index_, nullptr); }, TAVRIN_BAD_ARGUMENT},
      {"GetLocked null", [&] { return GetLocked(index_, nullptr); }, TAVRIN_BAD_ARGUMENT},
      {"GetId null", [&] { return GetId(index_, nullptr); }, TAVRIN_BAD_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.code);
  }
  SleepMs(100);
  EXPECT_EQ(sim_.Received(), "");
  EXPECT_EQ(sim_.CommandCount(), 0u);
  // And what a later exchange sends is only its own line.
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(sim_.Received(), "freq?\r");
}

TEST_F(Exchange, CommandOf254CharactersIsSentWhole) {
  OpenPort(5);
  const std::string command = std::string(TAVRIN_MAX_COMMAND_LENGTH - 1, 'q') + "\r";
  ASSERT_EQ(command.size(), 254u);
  EXPECT_EQ(Set(index_, command.c_str()), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_EQ(sim_.Received(), command);
}

TEST(ExchangeNoPort, IndicesNamingNoPortGiveReadFailed) {
  Instrument sim;
  ASSERT_TRUE(sim.Start());
  int32_t open = Open(sim.Path().c_str(), 9600, 1);
  ASSERT_EQ(open, 0);
  for (int32_t index : {-1, 1, 255, 256}) {
    SCOPED_TRACE(index);
    char reply[64] = "kept";
    int32_t value = 9;
    char id[TAVRIN_ID_BUFFER_SIZE] = "kept";
    EXPECT_EQ(Set(index, "freq?\r"), TAVRIN_EXCHANGE_READ_FAILED);
    EXPECT_EQ(Get(index, "freq?\r", reply), TAVRIN_EXCHANGE_READ_FAILED);
    EXPECT_STREQ(reply, "kept");
    EXPECT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(GetId(index, id), TAVRIN_READ_ERROR);
    EXPECT_STREQ(id, "kept");
    EXPECT_EQ(Restore(index), TAVRIN_READ_ERROR);
  }
  EXPECT_EQ(sim.Received(), "") << "an exchange on another index reached the open port";
  EXPECT_EQ(Close(open), 0);
}

// What follows for the calls after it is in reconnect_test.cpp.
TEST_F(Exchange, HungUpInstrumentGivesReadFailed) {
  OpenPort(5);
  int32_t value = 0;
  ASSERT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
  sim_.HangUp();
  auto start = Clock::now();
  EXPECT_EQ(Set(index_, "freq?\r"), TAVRIN_EXCHANGE_READ_FAILED);
  char buffer[8];
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), TAVRIN_READ_FAILED);
  EXPECT_LT(MsSince(start), 1000) << "a hang-up must not wait for the time-out";
}

TEST_F(Exchange, ReplyLongerThan1MiBIsCut) {
  OpenPort(20);
  sim_.SetLongReply(1100000);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '#');
  ASSERT_EQ(Get(index_, "freq?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  size_t length = strnlen(reply.data(), reply.size());
  EXPECT_EQ(length, 1048575u);
  EXPECT_EQ(std::string(reply.data(), 10), "freq?\rabcd");
  EXPECT_EQ(reply[length - 1], static_cast<char>('a' + (length - 1 - 6) % 26));

  // The rest of the long reply was consumed up to its prompt.
  sim_.SetLongReply(0);
  std::string text;
  EXPECT_EQ(GetText("freq?\r", &text), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(text, "freq?\r100\r> ");
}

// The exchange must sleep while it waits, not spin.
TEST_F(Exchange, SilentTimeOutUsesLittleCpu) {
  OpenPort(1);
  sim_.SetSilent(true);
  double before = testkit::ProcessCpuMs();
  auto start = Clock::now();
  EXPECT_EQ(Set(index_, "freq?\r"), TAVRIN_EXCHANGE_TIMEOUT);
  double used = testkit::ProcessCpuMs() - before;
  EXPECT_GE(MsSince(start), 900);
  EXPECT_LT(used, 100.0);
}

TEST_F(Exchange, ThePromptEndsTheWaitLongBeforeTheTimeOut) {
  OpenPort(1);
  EXPECT_EQ(SetTimeout(index_, 3), 0);
  std::string text;
  auto start = Clock::now();
  EXPECT_EQ(GetText("freq?\r", &text), TAVRIN_EXCHANGE_OK);
  long ms = MsSince(start);
  std::printf("exchange with a prompt, 3 s time-out: %ld ms\n", ms);
  EXPECT_LT(ms, 500) << "the reply came at once; the wait must end with it";
}

class ReplyTiming : public Exchange {};
class SilentInstrument : public Exchange {};

// The wait must end when the first byte arrives, not at the end of some polling slice: a reply
// 1 ms after the command then ends the exchange within about a millisecond more. A wait that
// looks again every S ms is never done sooner than S, and half its exchanges take S or more;
// load only adds to every time. So the fastest exchange must beat 5 ms, and the median of the
// best of up to five rounds of 50 must beat 8 ms (a loaded 2-core machine under the address
// sanitizer has measured medians of 5-7.5 ms, its fastest 2-2.6 ms).
TEST_F(ReplyTiming, AReplyOneMillisecondLateEndsTheExchangeWithinMilliseconds) {
  OpenPort(1);
  sim_.SetReplyDelayMs(1);
  double best = 1e9, fastest = 1e9;
  for (int round = 0; round < 5 && best >= 5.0; ++round) {
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
      std::string text;
      auto start = Clock::now();
      int32_t rc = GetText("freq?\r", &text);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ASSERT_EQ(rc, TAVRIN_EXCHANGE_OK) << "exchange " << i;
      ASSERT_EQ(text, "freq?\r100\r> ") << "exchange " << i;
    }
    std::sort(ms.begin(), ms.end());
    const double median = (ms[24] + ms[25]) / 2;
    std::printf(
        "exchange with a reply 1 ms late, round %d: median %.2f ms, fastest %.2f ms, "
        "slowest %.2f ms\n",
        round + 1, median, ms.front(), ms.back());
    EXPECT_GE(ms.front(), 0.9) << "the sim's delay did not hold the reply back";
    best = std::min(best, median);
    fastest = std::min(fastest, ms.front());
  }
  EXPECT_LT(fastest, 5.0) << "no exchange ended soon after the reply: the wait polls";
  EXPECT_LT(best, 8.0) << "the wait does not end when the reply arrives";
}

TEST_F(ReplyTiming, AReplyLateInALongTimeOutStillCompletes) {
  OpenPort(3);
  sim_.SetReplyDelayMs(1500);
  std::string text;
  double cpuStart = testkit::ProcessCpuMs();
  auto start = Clock::now();
  EXPECT_EQ(GetText("freq?\r", &text), TAVRIN_EXCHANGE_OK);
  long wall = MsSince(start);
  double cpu = testkit::ProcessCpuMs() - cpuStart;
  EXPECT_EQ(text, "freq?\r100\r> ");
  std::printf("exchange with a reply 1.5 s late, 3 s time-out: wall %ld ms, CPU %.1f ms\n", wall,
              cpu);
  EXPECT_GE(wall, 1450) << "the reply cannot have come before the sim's delay";
  EXPECT_LT(wall, 2500) << "the wait outlasted the reply";
  EXPECT_LT(cpu, 0.10 * static_cast<double>(wall)) << "the exchange spins while it waits";
  // The next exchange finds the line in step: nothing of the late reply is left over.
  int32_t value = 0;
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 100);
}

// Runs one exchange with a silent instrument; gives wall and CPU milliseconds.
void TimeSilentGet(int32_t index, long* wall, double* cpu) {
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  double cpuStart = testkit::ProcessCpuMs();
  auto start = Clock::now();
  EXPECT_EQ(Get(index, "freq?\r", reply.data()), TAVRIN_EXCHANGE_TIMEOUT);
  *wall = MsSince(start);
  *cpu = testkit::ProcessCpuMs() - cpuStart;
}

TEST_F(SilentInstrument, TimesOutOnTimeWithoutSpinning) {
  OpenPort(1);
  sim_.SetSilent(true);
  // The time-out given first stays; this one must be ignored.
  EXPECT_EQ(Open(sim_.Path().c_str(), 9600, 5), index_);

  // The CPU figure below proves nothing unless the clock sees a busy loop (given 5 s, as a
  // loaded machine hands out its cores in turns).
  double cpuStart = testkit::ProcessCpuMs();
  auto spinStart = Clock::now();
  volatile unsigned sink = 0;
  while (testkit::ProcessCpuMs() - cpuStart < 150.0 && MsSince(spinStart) < 5000) sink = sink + 1;
  ASSERT_GE(testkit::ProcessCpuMs() - cpuStart, 150.0) << "the CPU clock does not see CPU use";

  long wall = 0;
  double cpu = 0;
  TimeSilentGet(index_, &wall, &cpu);
  EXPECT_GE(wall, 900);
  EXPECT_LE(wall, 2500);
  EXPECT_LT(cpu, 0.10 * static_cast<double>(wall)) << "the exchange spins while it waits";
  std::printf("silent exchange, 1 s time-out: wall %ld ms, CPU %.1f ms\n", wall, cpu);
  RecordProperty("cpu_percent", static_cast<int>(100.0 * cpu / static_cast<double>(wall) + 0.5));

  int32_t value = 4242;
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_TIMEOUT);
  EXPECT_EQ(value, 4242);

  EXPECT_EQ(SetTimeout(index_, 2), 0);
  TimeSilentGet(index_, &wall, &cpu);
  EXPECT_GE(wall, 1900);
  EXPECT_LE(wall, 3500);
  std::printf("silent exchange, 2 s time-out: wall %ld ms, CPU %.1f ms\n", wall, cpu);
}

// Close from another thread ends an exchange that waits for a silent instrument.
TEST_F(SilentInstrument, CloseFromAnotherThreadEndsTheExchange) {
  OpenPort(20);
  sim_.SetSilent(true);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  const int32_t index = index_;
  testkit::Background wait([&] { return Get(index, "freq?\r", reply.data()); });
  ASSERT_TRUE(wait.started());
  SleepMs(300);
  EXPECT_FALSE(wait.done()) << "the exchange did not wait";
  const double closing = testkit::NowSeconds();
  EXPECT_EQ(Close(index_), 0);
  index_ = -1;
  ASSERT_TRUE(wait.WaitDone(5000)) << "Close did not end the exchange";
  EXPECT_EQ(wait.result(), TAVRIN_EXCHANGE_READ_FAILED);
  std::printf("exchange ended %.1f ms after Close\n", 1000.0 * (wait.end() - closing));
  EXPECT_LT(wait.end() - closing, 0.25) << "the wait outlived Close";
  EXPECT_EQ(IsOpen(sim_.Path().c_str()), 0);
}

}  // namespace
