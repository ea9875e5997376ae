// The instrument goes away (hang-up, removal) or stops reading: the call that meets the loss
// fails with its own code, promptly; while the instrument is gone every call fails with its
// code; and the port comes back, at its index, once the instrument does.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "helpers.h"
#include "virtual_instrument.h"

using tavrin::sim::ReplyPiece;
using tavrin::sim::VirtualInstrument;
using testkit::CallWithin;
using testkit::Clock;
using testkit::MsSince;
using testkit::TempDir;

namespace {

// Long enough that a failure reported as a time-out cannot be mistaken for a prompt one.
constexpr int32_t kPortTimeoutSeconds = 10;
constexpr int kPromptMs = 2000;

std::vector<char> ReplyBuffer() {
  return std::vector<char>(TAVRIN_REPLY_BUFFER_SIZE, '\x7f');
}

struct Loss {
  const char* name;
  bool exchangeFirst;  // one good exchange before the loss
  bool midReply;       // the loss cuts a reply short
  bool removeLink;     // Stop() instead of HangUp()
};

void PrintTo(const Loss& loss, std::ostream* os) {
  *os << loss.name;
}

// An instrument behind a link of a private folder, and a port open on it through the link.
template <typename Base>
class Fault : public Base {
 protected:
  void StartAndOpen(int32_t timeoutSeconds) {
    ASSERT_TRUE(dir_.ok());
    link_ = dir_.Path("chopper");
    ASSERT_TRUE(vi_.Start(link_));
    index_ = Open(link_.c_str(), 115200, timeoutSeconds);
    ASSERT_GE(index_, 0);
  }

  TempDir dir_;
  VirtualInstrument vi_;
  std::string link_;
  int32_t index_ = -1;
};

class DeviceLoss : public Fault<::testing::TestWithParam<Loss>> {};
class StuckWrite : public Fault<::testing::Test> {};
class ExclusiveOpen : public Fault<::testing::Test> {};
class Silence : public Fault<::testing::Test> {};

TEST_P(DeviceLoss, TheCallThatMeetsItFailsPromptlyAndThePortComesBack) {
  const Loss& loss = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kPortTimeoutSeconds));

  if (loss.exchangeFirst) {
    int32_t value = 0;
    ASSERT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
    ASSERT_EQ(value, 100);
  }

  if (loss.midReply) {
    vi_.QueueScript({ReplyPiece{"freq?\r1", 0}});
    const size_t before = vi_.CommandCount();
    auto reply = ReplyBuffer();
    int32_t code = -1;
    long ms = 0;
    std::thread cut([&] {
      vi_.WaitForCommands(before + 1, kPromptMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the piece is read
      if (loss.removeLink) {
        vi_.Stop();
      } else {
        vi_.HangUp();
      }
    });
    bool returned = CallWithin<int32_t>(
        kPortTimeoutSeconds * 1000 + 2000, [&] { return Get(index_, "freq?\r", reply.data()); },
        &code, &ms);
    cut.join();
    ASSERT_TRUE(returned) << "Get did not return after the hang-up";
    EXPECT_EQ(code, TAVRIN_EXCHANGE_READ_FAILED) << "after " << ms << " ms";
    EXPECT_LT(ms, kPromptMs + 100) << "the hang-up was noticed only at the time-out";
  } else if (loss.removeLink) {
    vi_.Stop();
  } else {
    vi_.HangUp();
  }

  char id[TAVRIN_ID_BUFFER_SIZE] = "unchanged";
  int32_t value = 12345;
  char raw[64];
  auto reply = ReplyBuffer();
  // The call that meets a loss which no call met yet fails at once.
  if (!loss.midReply) {
    int32_t code = 0;
    long ms = 0;
    ASSERT_TRUE(CallWithin<int32_t>(
        kPortTimeoutSeconds * 1000 + 2000, [&] { return GetFrequency(index_, &value); }, &code,
        &ms));
    EXPECT_EQ(code, TAVRIN_READ_ERROR);
    EXPECT_LT(ms, kPromptMs) << "the loss was noticed only at the time-out";
  }

  // Gone: a call that may wait tries for its bound, the port's time-out (1 s now), the others
  // answer at once.
  EXPECT_EQ(SetTimeout(index_, 1), 0);
  struct Call {
    const char* name;
    std::function<int32_t()> call;
    int32_t gone;
    long boundMs;
  };
  const std::vector<Call> gone = {
      {"GetFrequency", [&] { return GetFrequency(index_, &value); }, TAVRIN_READ_ERROR, 1000},
      {"Read", [&] { return Read(index_, raw, sizeof raw); }, TAVRIN_READ_FAILED, 0},
      {"Purge", [&] { return Purge(index_, TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT); }, 0, 0},
      {"IsOpen", [&] { return IsOpen(link_.c_str()); }, 1, 0},
  };
  for (const Call& c : gone) {
    int32_t code = 0;
    long ms = 0;
    ASSERT_TRUE(CallWithin<int32_t>(kPromptMs + 2000, c.call, &code, &ms))
        << c.name << " did not return";
    EXPECT_EQ(code, c.gone) << c.name;
    EXPECT_GE(ms, c.boundMs - 50) << c.name << " gave up before its bound";
    EXPECT_LT(ms, c.boundMs + kPromptMs) << c.name << " took " << ms << " ms";
  }
  EXPECT_EQ(value, 12345) << "a failed query stored a value";

  // Back: every call works again at the same index, the first that may wait reopening it.
  ASSERT_TRUE(vi_.Start(link_));
  EXPECT_EQ(SetTimeout(index_, kPortTimeoutSeconds), 0);
  const std::vector<Call> back = {
      {"Get", [&] { return Get(index_, "freq?\r", reply.data()); }, 0, 0},
      {"Set", [&] { return Set(index_, "freq=5\r"); }, 0, 0},
      {"GetFrequency", [&] { return GetFrequency(index_, &value); }, TAVRIN_OK, 0},
      {"SetFrequency", [&] { return SetFrequency(index_, 7); }, TAVRIN_OK, 0},
      {"GetLocked", [&] { return GetLocked(index_, &value); }, TAVRIN_OK, 0},
      {"GetId", [&] { return GetId(index_, id); }, TAVRIN_OK, 0},
      {"Restore", [&] { return Restore(index_); }, TAVRIN_OK, 0},
      {"Write", [&] { return Write(index_, "freq?\r", 6); }, 6, 0},
      {"Read waiting", [&] { return Read(index_, raw, -1); }, 1, 0},
      {"Purge", [&] { return Purge(index_, TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT); }, 0, 0},
  };
  for (const Call& c : back) {
    int32_t code = 0;
    long ms = 0;
    ASSERT_TRUE(CallWithin<int32_t>(kPortTimeoutSeconds * 1000 + 2000, c.call, &code, &ms))
        << c.name << " did not return";
    EXPECT_EQ(code, c.gone) << c.name << " once the instrument is back";
    EXPECT_LT(ms, kPromptMs) << c.name << " took " << ms << " ms";
  }
  EXPECT_STREQ(id, "Tavrin Virtual Chopper 1.0");
  EXPECT_STREQ(reply.data(), "freq?\r100\r> ");

  EXPECT_EQ(Close(index_), 0);
  EXPECT_EQ(IsOpen(link_.c_str()), 0);
  EXPECT_EQ(Close(index_), TAVRIN_SLOT_EMPTY);
}

INSTANTIATE_TEST_SUITE_P(Reliability, DeviceLoss,
                         ::testing::Values(Loss{"HangUpMidReply", true, true, false},
                                           Loss{"RemovedMidReply", true, true, true},
                                           Loss{"HangUpWhileIdle", true, false, false},
                                           Loss{"HangUpBeforeFirstCommand", false, false, false},
                                           Loss{"RemovedBeforeFirstCommand", false, false, true}),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                           return std::string(info.param.name);
                         });

// The instrument stops reading: the write is bounded at 5000 ms and reports it fell short.
TEST_F(StuckWrite, ReturnsShortWithinTheWriteLimitAndThePortRecovers) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(2));

  vi_.SetStopReading(true);
  const std::string block(1 << 20, 'a');
  int32_t code = 0;
  long ms = 0;
  ASSERT_TRUE(CallWithin<int32_t>(
      15000, [&] { return Write(index_, block.data(), static_cast<int32_t>(block.size())); }, &code,
      &ms))
      << "Write did not return";
  EXPECT_TRUE(code == TAVRIN_WRITE_SHORT || code == TAVRIN_WRITE_FAILED) << code;
  EXPECT_LT(ms, 5000 + 1500);

  // The exchange discards the queued block first, so it is not held up by another 5 s write.
  auto reply = ReplyBuffer();
  auto start = Clock::now();
  EXPECT_EQ(Get(index_, "freq?\r", reply.data()), TAVRIN_EXCHANGE_TIMEOUT);
  ms = MsSince(start);
  EXPECT_GE(ms, 2000);
  EXPECT_LT(ms, 2000 + 1000);

  // Once it reads again, a bare line end flushes the filler it swallowed.
  vi_.SetStopReading(false);
  int32_t resync = Set(index_, "\r");
  EXPECT_TRUE(resync == TAVRIN_EXCHANGE_OK || resync == TAVRIN_EXCHANGE_NOT_DEFINED) << resync;
  int32_t value = 0;
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(Close(index_), 0);
}

TEST_F(StuckWrite, HangUpEndsTheWaitAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(2));

  vi_.SetStopReading(true);
  std::thread cut([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    vi_.HangUp();
  });
  const std::string block(1 << 20, 'a');
  int32_t code = 0;
  long ms = 0;
  bool returned = CallWithin<int32_t>(
      15000, [&] { return Write(index_, block.data(), static_cast<int32_t>(block.size())); }, &code,
      &ms);
  cut.join();
  ASSERT_TRUE(returned) << "Write did not return";
  EXPECT_TRUE(code == TAVRIN_WRITE_FAILED || code == TAVRIN_WRITE_SHORT) << code;
  EXPECT_LT(ms, 500 + 1000) << "the write waited out its limit after the hang-up";
  EXPECT_EQ(Close(index_), 0);
}

// A device is open once: under another name (its pty path) it is refused until closed.
TEST_F(ExclusiveOpen, TheSameDeviceUnderAnotherNameIsRefusedUntilClosed) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(2));
  EXPECT_EQ(Open(vi_.Path().c_str(), 115200, 2), TAVRIN_OPEN_FAILED);
  EXPECT_EQ(IsOpen(vi_.Path().c_str()), 0);
  int32_t value = 0;
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK) << "the refused open disturbed the port";
  EXPECT_EQ(Close(index_), 0);
  const int32_t again = Open(vi_.Path().c_str(), 115200, 2);
  EXPECT_GE(again, 0);
  EXPECT_EQ(GetFrequency(again, &value), TAVRIN_OK);
  EXPECT_EQ(Close(again), 0);
}

// The contrast to a hang-up: a silent instrument is a time-out, reported when it is due.
TEST_F(Silence, TimesOutWhenDueAndNotBefore) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(1));
  vi_.SetSilent(true);

  auto reply = ReplyBuffer();
  auto start = Clock::now();
  EXPECT_EQ(Get(index_, "freq?\r", reply.data()), TAVRIN_EXCHANGE_TIMEOUT);
  long ms = MsSince(start);
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 1000 + 700);

  // A negative time-out gives up at the first poll that does not complete.
  SetTimeout(index_, -1);
  int32_t value = 0;
  start = Clock::now();
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_TIMEOUT);
  EXPECT_LT(MsSince(start), 300);
  EXPECT_EQ(Close(index_), 0);
}

}  // namespace
