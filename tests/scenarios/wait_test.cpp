// The waits: what ends them (Close from another thread, a line that hangs up) and what they
// hand back. Under Wine they were the first to go wrong (a synchronous WriteFile ran on to its
// bound, a failing ClearCommError read as an empty queue).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "background.h"
#include "instrument.h"
#include "timing.h"

using scenario::Instrument;
using testkit::Background;
using testkit::NowSeconds;
using testkit::SleepMs;

namespace {

constexpr char kIdReply[] = "id?\rTavrin Virtual Chopper 1.0\r> ";
// What "within 100 ms" is held to here: room for a loaded 2-core machine, and still far from
// the 5 s write bound and the time-outs a missed wake-up or a missed hang-up would wait out.
constexpr double kPromptSeconds = 0.25;
// Long, so that an end at the time-out is never taken for a prompt one.
constexpr int32_t kLongTimeoutSeconds = 10;
// The instrument closes its line 100 ms after the reply that hangs it up; this leaves room.
constexpr int kHangUpSettleMs = 500;

// What the instrument does while a call waits on it: never answers, or never reads (a write
// to it blocks once the line is full).
enum class Stance { kSilent, kUnread };

void Take(Instrument& sim, Stance stance) {
  if (stance == Stance::kSilent) sim.SetSilent(true);
  if (stance == Stance::kUnread) sim.SetStopReading(true);
}

// Each wait a Close must end, and the code the cut-short call reports.
struct CloseCase {
  const char* name;
  Stance stance;
  int32_t code;
};

TEST(CloseFromAnotherThread, EndsEveryWaitPromptlyWithTheCodeOfAGonePort) {
  const CloseCase cases[] = {
      {"Read waiting for its first byte", Stance::kSilent, TAVRIN_READ_FAILED},
      {"Get waiting for the reply", Stance::kSilent, TAVRIN_EXCHANGE_READ_FAILED},
      // Before, a synchronous WriteFile ran on to its 5 s bound and reported a short write.
      {"1 MiB Write that nobody reads", Stance::kUnread, TAVRIN_WRITE_FAILED},
  };
  const std::string block(1 << 20, 'a');
  std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Instrument sim;
    ASSERT_TRUE(sim.Start());
    Take(sim, c.stance);
    const std::string name = sim.Path();
    const int32_t index = Open(name.c_str(), 9600, kLongTimeoutSeconds);
    ASSERT_GE(index, 0) << "cannot open " << name;
    std::function<int32_t()> call;
    if (c.code == TAVRIN_READ_FAILED) {
      call = [&] { return Read(index, buffer.data(), -64); };
    } else if (c.code == TAVRIN_EXCHANGE_READ_FAILED) {
      call = [&] { return Get(index, "freq?\r", buffer.data()); };
    } else {
      call = [&] { return Write(index, block.data(), static_cast<int32_t>(block.size())); };
    }
    Background wait(call);
    ASSERT_TRUE(wait.started());
    SleepMs(300);
    EXPECT_FALSE(wait.done()) << "the call did not wait";
    const double closing = NowSeconds();
    EXPECT_EQ(Close(index), 0);
    const double closed = NowSeconds();
    ASSERT_TRUE(wait.WaitDone(10000)) << "Close did not end the wait";
    EXPECT_EQ(wait.result(), c.code);
    std::printf("%s: ended %.1f ms after Close began, Close took %.1f ms\n", c.name,
                1000.0 * (wait.end() - closing), 1000.0 * (closed - closing));
    EXPECT_LT(wait.end() - closing, kPromptSeconds) << "the wait outlived Close";
    EXPECT_LT(closed - closing, kPromptSeconds) << "Close waited for the call";
    EXPECT_EQ(IsOpen(name.c_str()), 0);
  }
}

// Close lands anywhere from before the call has its turn to after its I/O is posted: the call
// never hangs and reports either the cut-short code or, when it came too late, a port that is
// gone.
TEST(CloseFromAnotherThread, RacingTheStartOfEachWaitNeverHangs) {
  const struct {
    Stance stance;
    int32_t cutShort;
    int32_t tooLate;  // besides the TAVRIN_SLOT_* codes, for the calls that return those
  } kinds[] = {
      {Stance::kSilent, TAVRIN_READ_FAILED, TAVRIN_SLOT_NOT_LIVE},
      {Stance::kSilent, TAVRIN_EXCHANGE_READ_FAILED, TAVRIN_EXCHANGE_READ_FAILED},
      {Stance::kUnread, TAVRIN_WRITE_FAILED, TAVRIN_SLOT_NOT_LIVE},
  };
  const std::string block(1 << 20, 'a');
  std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  int cutShort = 0;
  for (int round = 0; round < 30; ++round) {
    const auto& k = kinds[round % 3];
    SCOPED_TRACE(testing::Message() << "round " << round);
    Instrument sim;
    ASSERT_TRUE(sim.Start());
    Take(sim, k.stance);
    const std::string name = sim.Path();
    const int32_t index = Open(name.c_str(), 9600, kLongTimeoutSeconds);
    ASSERT_GE(index, 0) << "cannot open " << name;
    std::function<int32_t()> call;
    if (round % 3 == 0) {
      call = [&] { return Read(index, buffer.data(), -64); };
    } else if (round % 3 == 1) {
      call = [&] { return Get(index, "freq?\r", buffer.data()); };
    } else {
      call = [&] { return Write(index, block.data(), static_cast<int32_t>(block.size())); };
    }
    Background wait(call);
    ASSERT_TRUE(wait.started());
    SleepMs(round % 10);
    EXPECT_EQ(Close(index), 0);
    ASSERT_TRUE(wait.WaitDone(5000)) << "the call outlived Close";
    const int32_t r = wait.result();
    EXPECT_TRUE(r == k.cutShort || r == k.tooLate || r == TAVRIN_SLOT_EMPTY) << r;
    if (r == k.cutShort) ++cutShort;
  }
  // Most calls start within the few milliseconds before Close; some must have been under way.
  EXPECT_GT(cutShort, 0);
}

// Without a Close, a write that nobody reads ends at its 5 s bound and says it fell short.
TEST(BlockedWrite, EndsAtItsBoundAsAShortWrite) {
  Instrument sim;
  ASSERT_TRUE(sim.Start());
  sim.SetStopReading(true);
  const std::string name = sim.Path();
  const int32_t index = Open(name.c_str(), 9600, 1);
  ASSERT_GE(index, 0) << "cannot open " << name;
  const std::string block(1 << 20, 'a');
  const double start = NowSeconds();
  EXPECT_EQ(Write(index, block.data(), static_cast<int32_t>(block.size())), TAVRIN_WRITE_SHORT);
  const double took = NowSeconds() - start;
  std::printf("1 MiB Write that nobody reads, no Close: %.3f s\n", took);
  EXPECT_GE(took, 4.9) << "the write gave up before its bound";
  EXPECT_LT(took, 5.0 + 1.5) << "the write outlasted its bound";
  EXPECT_EQ(Close(index), 0);
}

// Opens the instrument's port and makes the one exchange after which its line hangs up (100
// ms after the reply; a fresh line takes its place behind the same name).
int32_t OpenLineThatHangsUp(const std::string& name) {
  const int32_t index = Open(name.c_str(), 9600, kLongTimeoutSeconds);
  if (index < 0) {
    ADD_FAILURE() << "cannot open " << name;
    return index;
  }
  // Not GetId: a port that knows its instrument's identification asks for it when it comes
  // back, and that would be the fresh line's one exchange.
  int32_t value = 0;
  EXPECT_EQ(GetFrequency(index, &value), TAVRIN_OK) << "the line's one exchange failed";
  return index;
}

struct GoneCall {
  const char* name;
  std::function<int32_t(int32_t)> call;
  int32_t code;
  bool waits;  // for input, so that the line can go while it is under way
};

std::vector<GoneCall> GoneCalls(std::vector<char>* buffer, int32_t* value) {
  return {
      {"Read", [buffer](int32_t i) { return Read(i, buffer->data(), 10); }, TAVRIN_READ_FAILED,
       false},
      {"Read waiting", [buffer](int32_t i) { return Read(i, buffer->data(), -64); },
       TAVRIN_READ_FAILED, true},
      {"Get", [buffer](int32_t i) { return Get(i, "freq?\r", buffer->data()); },
       TAVRIN_EXCHANGE_READ_FAILED, true},
      {"Set", [](int32_t i) { return Set(i, "freq=5\r"); }, TAVRIN_EXCHANGE_READ_FAILED, true},
      {"GetFrequency", [value](int32_t i) { return GetFrequency(i, value); }, TAVRIN_READ_ERROR,
       true},
      {"Write", [](int32_t i) { return Write(i, "freq?\r", 6); }, TAVRIN_WRITE_FAILED, false},
  };
}

// Each call, when it is the one that meets a gone line, fails promptly with its own code
// (before, a failing ClearCommError read as an empty queue: Read gave 0 and Get waited out the
// whole time-out). The call after it reaches the fresh line the instrument serves behind the
// same name, which hangs up after one exchange again.
TEST(GoneLine, TheCallThatMeetsAGoneLineFailsPromptlyWithItsOwnCode) {
  Instrument sim;
  ASSERT_TRUE(sim.Start());
  sim.SetHangUpAfter(1);
  const std::string name = sim.Path();
  const int32_t index = OpenLineThatHangsUp(name);
  ASSERT_GE(index, 0);
  std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  int32_t value = 4242;
  for (const GoneCall& c : GoneCalls(&buffer, &value)) {
    SCOPED_TRACE(c.name);
    SleepMs(kHangUpSettleMs);
    const double start = NowSeconds();
    EXPECT_EQ(c.call(index), c.code);
    const double took = NowSeconds() - start;
    std::printf("%s on a gone line: %.1f ms\n", c.name, 1000.0 * took);
    EXPECT_LT(took, kPromptSeconds);
    int32_t again = 0;
    EXPECT_EQ(GetFrequency(index, &again), TAVRIN_OK) << "the port did not come back";
  }
  EXPECT_EQ(value, 4242) << "a failed query stored a value";
  SleepMs(kHangUpSettleMs);
  EXPECT_EQ(Close(index), 0);
}

// The waits that are under way when the line goes: each ends soon after, not at its time-out
// (10 s) or never.
TEST(GoneLine, AWaitUnderWayEndsWhenTheLineGoes) {
  Instrument sim;
  ASSERT_TRUE(sim.Start());
  sim.SetHangUpAfter(1);
  const std::string name = sim.Path();
  std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  int32_t value = 4242;
  for (const GoneCall& c : GoneCalls(&buffer, &value)) {
    if (!c.waits) continue;
    SCOPED_TRACE(c.name);
    const int32_t index = OpenLineThatHangsUp(name);
    ASSERT_GE(index, 0);
    // The line hangs up 100 ms after the exchange's reply: while this call waits.
    const double start = NowSeconds();
    EXPECT_EQ(c.call(index), c.code);
    const double took = NowSeconds() - start;
    std::printf("%s under way when the line went: ended after %.1f ms\n", c.name, 1000.0 * took);
    EXPECT_LT(took, 0.1 + kPromptSeconds) << "the hang-up was not seen";
    EXPECT_EQ(Close(index), 0);
  }
}

// Under Wine a synchronous WaitCommEvent returned at once (-5); the one-byte read waits.
TEST(NegativeCount, WaitsForAByteThatComesLateAndHandsOutTheReplyOnce) {
  Instrument sim;
  ASSERT_TRUE(sim.Start());
  sim.SetReplyDelayMs(500);
  const std::string name = sim.Path();
  const int32_t index = Open(name.c_str(), 9600, kLongTimeoutSeconds);
  ASSERT_GE(index, 0) << "cannot open " << name;
  char buffer[64];
  ASSERT_EQ(Write(index, "id?\r", 4), 4);
  const double start = NowSeconds();
  const int32_t got = Read(index, buffer, -static_cast<int32_t>(sizeof buffer));
  const double took = NowSeconds() - start;
  std::printf("Read(-64) with the reply 500 ms late: %d bytes after %.1f ms\n", got, 1000.0 * took);
  ASSERT_GT(got, 0);
  EXPECT_GE(took, 0.45) << "returned before the reply can have come";
  EXPECT_LT(took, 0.5 + kPromptSeconds) << "the wait outlasted the first byte";
  std::string reply(buffer, static_cast<size_t>(got));
  const double deadline = NowSeconds() + 3;
  while (reply.find("> ") == std::string::npos && NowSeconds() < deadline) {
    const int32_t more = Read(index, buffer, sizeof buffer);
    ASSERT_GE(more, 0);
    reply.append(buffer, static_cast<size_t>(more));
    if (more == 0) SleepMs(10);
  }
  EXPECT_EQ(reply, kIdReply) << "a byte of the reply was lost or handed out twice";
  EXPECT_EQ(Close(index), 0);
}

// The wait takes the first byte out of the line; each call must hand it out once, in its
// place, before the bytes still queued behind it.
class TakenByte : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    name_ = sim_.Path();
    index_ = Open(name_.c_str(), 9600, 1);
    ASSERT_GE(index_, 0) << "cannot open " << name_;
    ASSERT_EQ(Write(index_, "id?\r", 4), 4);
    SleepMs(300);  // the whole reply is queued by now
  }
  void TearDown() override {
    if (index_ >= 0) {
      EXPECT_EQ(Close(index_), 0);
    }
  }
  Instrument sim_;
  std::string name_;
  int32_t index_ = -1;
};

TEST_F(TakenByte, ReadOneAtATimeGivesTheReplyInOrder) {
  std::string reply;
  char byte = 0;
  for (size_t i = 0; i < sizeof kIdReply - 1; ++i) {
    ASSERT_EQ(Read(index_, &byte, -1), 1) << "after " << reply.size() << " bytes";
    reply += byte;
  }
  EXPECT_EQ(reply, kIdReply);
  char rest[64];
  EXPECT_EQ(Read(index_, rest, sizeof rest), 0) << "a byte was handed out twice";
}

TEST_F(TakenByte, PurgeDiscardsItWithTheQueueAndTheNextExchangeIsInStep) {
  char byte = 0;
  ASSERT_EQ(Read(index_, &byte, -1), 1);
  EXPECT_EQ(byte, 'i');
  EXPECT_EQ(Purge(index_, TAVRIN_PURGE_INPUT), 0);
  char rest[64];
  EXPECT_EQ(Read(index_, rest, sizeof rest), 0);
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  EXPECT_EQ(Get(index_, "id?\r", reply.data()), TAVRIN_EXCHANGE_OK);
  EXPECT_STREQ(reply.data(), kIdReply);
}

}  // namespace
