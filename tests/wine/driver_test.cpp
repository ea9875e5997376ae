// The library's serial backend against a stand-in driver (driver_stand_in.h) that plays what
// real drivers do and Wine does not: a line left with abort on error and flags of another
// program's, a refused rate, an adapter pulled out, time-outs that end with a short count,
// cancels that end late or are lost. The program links the library's own objects with the
// stand-in in place of its Win32 calls, and runs under Wine like the others.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "background.h"
#include "driver_stand_in.h"
#include "timing.h"

using testkit::Background;

namespace {

constexpr char kPort[] = "COM5";

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override { driver::Reset(); }
  void TearDown() override {
    if (index_ >= 0) Close(index_);
    EXPECT_EQ(Joined(driver::Misuses()), "");
    driver::Reset();
  }

  int32_t OpenWith(const driver::Plays& plays, int32_t baud = 9600, int32_t timeoutSeconds = 1) {
    driver::Attach(kPort, plays);
    index_ = Open(kPort, baud, timeoutSeconds);
    return index_;
  }

  int32_t index_ = -1;
  std::vector<char> reply_ = std::vector<char>(TAVRIN_REPLY_BUFFER_SIZE);
};

// ---- The line the library sets up ----

struct LineCase {
  const char* label;
  int32_t rate;
  bool refused;
};

const LineCase kLineCases[] = {
    {"a rate the driver takes", 115200, false},
    {"a rate the driver refuses", 250000, true},
};

class TheLine : public StandIn, public ::testing::WithParamInterface<LineCase> {};

// Whatever another program left: binary, no abort on error, no NUL stripping, no error
// character, no DSR sensitivity, 8 data bits also when the rate is refused (SetCommState
// applies nothing when it fails); parity, stop bits and flow control stay as they were.
TEST_P(TheLine, IsTheOneTheLibraryMeans) {
  driver::Plays plays;
  if (GetParam().refused) plays.refusedRates = {static_cast<DWORD>(GetParam().rate)};
  const DCB left = plays.left;
  ASSERT_GE(OpenWith(plays, GetParam().rate), 0);
  const DCB dcb = driver::StateOf(kPort);
  EXPECT_EQ(dcb.BaudRate, GetParam().refused ? left.BaudRate : DWORD(GetParam().rate));
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_TRUE(dcb.fBinary);
  EXPECT_FALSE(dcb.fAbortOnError);
  EXPECT_FALSE(dcb.fNull);
  EXPECT_FALSE(dcb.fErrorChar);
  EXPECT_FALSE(dcb.fDsrSensitivity);

  EXPECT_EQ(dcb.Parity, left.Parity);
  EXPECT_EQ(dcb.fParity, left.fParity);
  EXPECT_EQ(dcb.StopBits, left.StopBits);
  EXPECT_EQ(dcb.fOutxCtsFlow, left.fOutxCtsFlow);
  EXPECT_EQ(dcb.fOutxDsrFlow, left.fOutxDsrFlow);
  EXPECT_EQ(dcb.fDtrControl, left.fDtrControl);
  EXPECT_EQ(dcb.fRtsControl, left.fRtsControl);
  EXPECT_EQ(dcb.fOutX, left.fOutX);
  EXPECT_EQ(dcb.fInX, left.fInX);
  EXPECT_EQ(dcb.XonChar, left.XonChar);
  EXPECT_EQ(dcb.XoffChar, left.XoffChar);

  int32_t frequency = 0;
  EXPECT_EQ(GetFrequency(index_, &frequency), TAVRIN_OK);
  EXPECT_EQ(frequency, 100);
}

// ---- Errors the library did not cause ----

struct AbortCase {
  const char* label;
  DWORD errorAfterMs;  // 0: before the command
  DWORD replyDelayMs;
};

const AbortCase kAbortCases[] = {
    {"a line error before the command", 0, 0},
    {"a line error while the reply is awaited", 30, 120},
};

class AbortOnError : public StandIn, public ::testing::WithParamInterface<AbortCase> {};

// A driver that keeps aborting on error (it refuses the library's line settings, so its own
// stay) fails every request after a line error until ClearCommError: the library clears the
// error and the command goes on.
TEST_P(AbortOnError, CommandsGoOnAfterALineError) {
  driver::Plays plays;
  plays.refusesEveryState = true;
  plays.replyDelayMs = GetParam().replyDelayMs;
  ASSERT_GE(OpenWith(plays, 9600, 2), 0);
  ASSERT_TRUE(driver::StateOf(kPort).fAbortOnError);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("command " + std::to_string(i));
    const int clearsBefore = driver::CallsOf(kPort, "ClearCommError");
    driver::LineError(kPort, CE_FRAME, GetParam().errorAfterMs);
    int32_t frequency = 0;
    EXPECT_EQ(GetFrequency(index_, &frequency), TAVRIN_OK);
    EXPECT_EQ(frequency, 100);
    EXPECT_GT(driver::CallsOf(kPort, "ClearCommError"), clearsBefore);
  }
  EXPECT_EQ(driver::CallsOf(kPort, "CreateFileA"), 1) << "a line error was taken for a removal";
}

struct RemovalCase {
  const char* label;
  DWORD ioError;    // what the pending and new reads and writes end with
  DWORD callError;  // what ClearCommError and the other calls fail with
};

const RemovalCase kRemovalCases[] = {
    {"requests aborted by the driver", ERROR_OPERATION_ABORTED, ERROR_BAD_COMMAND},
    {"delete pending", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {"device removed", ERROR_DEV_NOT_EXIST, ERROR_DEV_NOT_EXIST},
    {"bad command", ERROR_BAD_COMMAND, ERROR_BAD_COMMAND},
    {"general failure", ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
};

class RemovedAdapter : public StandIn, public ::testing::WithParamInterface<RemovalCase> {};

// A request that fails, and whose ClearCommError fails too, is an adapter removed: the call
// that meets it fails at once (none waits out its time-out, 3 s here), and so do the calls that
// never wait; one that may wait tries for its bound to open the port again, and once the
// adapter is plugged in again the port comes back at its index, with its line set again.
TEST_P(RemovedAdapter, FailsTheCallThatMeetsItAtOnceAndComesBackOncePluggedIn) {
  ASSERT_GE(OpenWith(driver::Plays(), 115200, 3), 0);
  int32_t frequency = 0;
  ASSERT_EQ(GetFrequency(index_, &frequency), TAVRIN_OK);
  driver::Remove(kPort, GetParam().ioError, GetParam().callError);
  auto start = testkit::Clock::now();
  EXPECT_EQ(Get(index_, "freq?\r", reply_.data()), TAVRIN_EXCHANGE_READ_FAILED);
  char buffer[8];
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), TAVRIN_READ_FAILED);
  EXPECT_EQ(Purge(index_, TAVRIN_PURGE_INPUT), 0);
  EXPECT_LT(testkit::MsSince(start), 2000);
  EXPECT_EQ(driver::CallsOf(kPort, "CloseHandle"), 1) << "the removed adapter's handle was kept";

  start = testkit::Clock::now();
  EXPECT_EQ(GetFrequency(index_, &frequency), TAVRIN_READ_ERROR);
  EXPECT_GE(testkit::MsSince(start), 2950) << "gave up before its bound";
  EXPECT_LT(testkit::MsSince(start), 4500);

  driver::PlugIn(kPort);
  frequency = 0;
  EXPECT_EQ(GetFrequency(index_, &frequency), TAVRIN_OK);
  EXPECT_EQ(frequency, 100);
  const DCB line = driver::StateOf(kPort);
  EXPECT_EQ(line.BaudRate, 115200u) << "the line was not set again";
  EXPECT_EQ(line.ByteSize, 8);
  EXPECT_FALSE(line.fAbortOnError);
}

TEST_P(RemovedAdapter, EndsAReadThatWaits) {
  ASSERT_GE(OpenWith(driver::Plays(), 9600, 3), 0);
  const int32_t index = index_;
  Background waiting([index] {
    char bytes[8];
    return Read(index, bytes, -8);
  });
  testkit::SleepMs(100);
  driver::Remove(kPort, GetParam().ioError, GetParam().callError);
  if (!waiting.WaitDone(2000)) Close(index_);
  EXPECT_EQ(waiting.result(), TAVRIN_READ_FAILED);
}

// A driver that ends every read on its own with ERROR_OPERATION_ABORTED, while ClearCommError
// and the other calls work: each read fails again at once after ClearCommError, so the device
// counts as gone, and no call polls it until its time-out or for ever.
TEST_F(StandIn, ADriverThatAbortsEveryReadIsAGoneDevice) {
  driver::Plays plays;
  plays.abortsReads = true;
  ASSERT_GE(OpenWith(plays, 9600, 3), 0);
  const auto start = testkit::Clock::now();
  EXPECT_EQ(Get(index_, "freq?\r", reply_.data()), TAVRIN_EXCHANGE_READ_FAILED);
  {
    const int32_t index = index_;
    Background waiting([index] {
      char bytes[8];
      return Read(index, bytes, -8);
    });
    if (!waiting.WaitDone(2000)) Close(index_);
    EXPECT_EQ(waiting.result(), TAVRIN_READ_FAILED);
  }
  EXPECT_LT(testkit::MsSince(start), 2000);
  EXPECT_LT(driver::CallsOf(kPort, "ReadFile"), 20);
}

// ---- Time-outs: Windows' short count, and Wine's error ----

struct TimeoutCase {
  const char* label;
  bool wineForm;
};

const TimeoutCase kTimeoutCases[] = {
    {"a short count", false},
    {"ERROR_TIMEOUT", true},
};

class TimeOuts : public StandIn, public ::testing::WithParamInterface<TimeoutCase> {};

// The library's wait reads end by their own time-out every 60 ms here (a thousandth of what it
// sets): each such end means that nothing came, and the waits go on.
TEST_P(TimeOuts, MeanThatNothingCame) {
  driver::Plays plays;
  plays.timeoutDivisor = 1000;
  plays.timeoutsFailAsWineDoes = GetParam().wineForm;
  plays.silent = true;
  ASSERT_GE(OpenWith(plays, 9600, 1), 0);
  auto start = testkit::Clock::now();
  EXPECT_EQ(Get(index_, "freq?\r", reply_.data()), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_GE(testkit::MsSince(start), 1000);
  // About one read per 60 ms, not a spin.
  EXPECT_LT(driver::CallsOf(kPort, "ReadFile"), 60);

  driver::Arrive(kPort, "late\r", 300);
  const int32_t index = index_;
  std::string got;
  {
    Background waiting([index, &got] {
      char bytes[16];
      int32_t n = Read(index, bytes, -16);
      if (n > 0) got.assign(bytes, static_cast<size_t>(n));
      return n;
    });
    if (!waiting.WaitDone(3000)) Close(index_);
    EXPECT_EQ(waiting.result(), 5);
  }
  EXPECT_EQ(got, "late\r");

  // A write the line does not take ends at its own time-out with what left: nothing.
  driver::Change(kPort, [](driver::Plays* p) { p->holdsWrites = true; });
  EXPECT_EQ(Write(index_, "abc", 3), TAVRIN_WRITE_SHORT);
}

// ---- Cancels that do not end at once ----

// A cancelled read ends 20 ms after the cancel: its OVERLAPPED, event and byte stay the
// system's until then, and the next exchange waits for it.
TEST_F(StandIn, ACancelThatEndsLateIsWaitedFor) {
  driver::Plays plays;
  plays.cancelDelayMs = 20;
  plays.silent = true;
  ASSERT_GE(OpenWith(plays), 0);
  EXPECT_EQ(Get(index_, "freq?\r", reply_.data()), TAVRIN_EXCHANGE_TIMEOUT);
  driver::SetSilent(kPort, false);
  EXPECT_EQ(Get(index_, "freq?\r", reply_.data()), TAVRIN_EXCHANGE_OK);
  EXPECT_STREQ(reply_.data(), "freq?\r100\r> ");

  driver::SetSilent(kPort, true);
  const int32_t index = index_;
  Background waiting([index] {
    char bytes[8];
    return Read(index, bytes, -8);
  });
  testkit::SleepMs(100);
  EXPECT_EQ(Close(index_), 0);
  index_ = -1;
  EXPECT_TRUE(waiting.WaitDone(2000));
  EXPECT_EQ(waiting.result(), TAVRIN_READ_FAILED);
  EXPECT_EQ(driver::ClosedWithIoPending(kPort), 0);
}

// Both cancels a call makes are lost, so its wait read outlives it, posted by a thread that
// may be gone. A later call on another thread ends it (CancelIoEx reaches any thread's I/O),
// a Purge discards the byte it took, and Close ends it before closing the handle.
TEST_F(StandIn, AReadLeftByLostCancelsIsTakenUpByTheNextCalls) {
  driver::Plays plays;
  plays.lostCancels = 2;
  plays.silent = true;
  ASSERT_GE(OpenWith(plays), 0);
  const int32_t index = index_;
  {
    Background other([index] {
      std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
      return Get(index, "freq?\r", reply.data());
    });
    other.Join();
    EXPECT_EQ(other.result(), TAVRIN_EXCHANGE_TIMEOUT);
  }
  ASSERT_EQ(driver::Pending(kPort), 1) << "the wait read did not outlive its call";

  // The late reply: its first byte ends the read still posted, the rest is queued.
  driver::Arrive(kPort, "freq?\r100\r> ");
  EXPECT_EQ(Purge(index_, TAVRIN_PURGE_INPUT), 0);
  char buffer[64];
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), 0) << "Purge left input behind";

  driver::SetSilent(kPort, false);
  EXPECT_EQ(Get(index_, "phase?\r", reply_.data()), TAVRIN_EXCHANGE_OK);
  EXPECT_STREQ(reply_.data(), "phase?\r0\r> ");

  driver::SetSilent(kPort, true);
  {
    Background other([index] {
      std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
      return Get(index, "freq?\r", reply.data());
    });
    other.Join();
    EXPECT_EQ(other.result(), TAVRIN_EXCHANGE_TIMEOUT);
  }
  ASSERT_EQ(driver::Pending(kPort), 1);
  EXPECT_EQ(Close(index_), 0);
  index_ = -1;
  EXPECT_EQ(driver::ClosedWithIoPending(kPort), 0) << "Close left another thread's read posted";
}

std::string Label(const char* label) {
  std::string name;
  for (const char* p = label; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rates, TheLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return Label(info.param.label); });
INSTANTIATE_TEST_SUITE_P(Errors, AbortOnError, ::testing::ValuesIn(kAbortCases),
                         [](const auto& info) { return Label(info.param.label); });
INSTANTIATE_TEST_SUITE_P(Errors, RemovedAdapter, ::testing::ValuesIn(kRemovalCases),
                         [](const auto& info) { return Label(info.param.label); });
INSTANTIATE_TEST_SUITE_P(Forms, TimeOuts, ::testing::ValuesIn(kTimeoutCases),
                         [](const auto& info) { return Label(info.param.label); });

}  // namespace
