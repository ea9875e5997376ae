// The instrument goes away (hang-up, removal) or stops reading: every call must fail with its
// own code, promptly, and the port must come back once the instrument does.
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

TEST_P(DeviceLoss, EveryCallFailsPromptlyAndThePortComesBack) {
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
  struct Call {
    const char* name;
    std::function<int32_t()> call;
    std::vector<int32_t> accepted;
  };
  auto reply = ReplyBuffer();
  const std::vector<Call> calls = {
      {"Get", [&] { return Get(index_, "freq?\r", reply.data()); }, {236}},
      {"Set", [&] { return Set(index_, "freq=5\r"); }, {236}},
      {"GetFrequency", [&] { return GetFrequency(index_, &value); }, {TAVRIN_READ_ERROR}},
      {"SetFrequency", [&] { return SetFrequency(index_, 7); }, {TAVRIN_READ_ERROR}},
      {"GetLocked", [&] { return GetLocked(index_, &value); }, {TAVRIN_READ_ERROR}},
      {"GetId", [&] { return GetId(index_, id); }, {TAVRIN_READ_ERROR}},
      {"Restore", [&] { return Restore(index_); }, {TAVRIN_READ_ERROR}},
      {"Read", [&] { return Read(index_, raw, sizeof raw); }, {TAVRIN_READ_FAILED}},
      // A wait "without limit" must still end on a hang-up, with the code of a failed read
      // whichever poll bits the hang-up shows.
      {"Read waiting",
       [&] { return Read(index_, raw, -static_cast<int32_t>(sizeof raw)); },
       {TAVRIN_READ_FAILED}},
      {"Write", [&] { return Write(index_, "freq?\r", 6); }, {TAVRIN_WRITE_FAILED}},
      {"Purge", [&] { return Purge(index_, TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT); }, {0}},
      {"SetTimeout", [&] { return SetTimeout(index_, kPortTimeoutSeconds); }, {0}},
      {"IsOpen", [&] { return IsOpen(link_.c_str()); }, {1}},
  };
  for (const Call& c : calls) {
    int32_t code = 0;
    long ms = 0;
    ASSERT_TRUE(CallWithin<int32_t>(kPortTimeoutSeconds * 1000 + 2000, c.call, &code, &ms))
        << c.name << " did not return";
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), code), c.accepted.end())
        << c.name << " returned " << code;
    EXPECT_LT(ms, kPromptMs) << c.name << " took " << ms << " ms";
  }
  EXPECT_EQ(value, 12345) << "a failed query stored a value";
  EXPECT_STREQ(id, "unchanged");

  EXPECT_EQ(Close(index_), 0);
  EXPECT_EQ(IsOpen(link_.c_str()), 0);
  EXPECT_EQ(Close(index_), TAVRIN_SLOT_EMPTY);

  ASSERT_TRUE(vi_.Start(link_));
  const int32_t again = Open(link_.c_str(), 115200, kPortTimeoutSeconds);
  ASSERT_GE(again, 0);
  value = 0;
  EXPECT_EQ(GetFrequency(again, &value), TAVRIN_OK);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(Close(again), 0);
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
