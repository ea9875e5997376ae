// Open, Close and the raw calls against the virtual instrument: what a second Open shares, the
// codes of indices that name no port, bytes as the instrument sent them.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "instrument.h"
#include "timing.h"

using scenario::Instrument;
using testkit::Clock;
using testkit::MsSince;
using testkit::SleepMs;

namespace {

constexpr char kDefaultId[] = "Tavrin Virtual Chopper 1.0";
constexpr char kIdReply[] = "id?\rTavrin Virtual Chopper 1.0\r> ";
constexpr int32_t kTimeoutSeconds = 1;

class SimPortTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    index_ = Open(sim_.Path().c_str(), 9600, kTimeoutSeconds);
    ASSERT_GE(index_, 0) << "cannot open " << sim_.Path();
  }
  void TearDown() override {
    if (index_ >= 0) Close(index_);
  }

  // Polls Read with a positive count until the prompt arrives or ms pass.
  std::string ReadUntilPrompt(int32_t chunk, int ms = 3000) {
    std::string text;
    std::vector<char> buffer(chunk);
    auto start = Clock::now();
    while (text.find("> ") == std::string::npos && MsSince(start) < ms) {
      int32_t got = Read(index_, buffer.data(), chunk);
      if (got < 0 || got > chunk) {
        ADD_FAILURE() << "Read(" << chunk << ") returned " << got;
        break;
      }
      text.append(buffer.data(), static_cast<size_t>(got));
      if (got == 0) SleepMs(10);
    }
    return text;
  }

  Instrument sim_;
  int32_t index_ = -1;
};

TEST_F(SimPortTest, SecondOpenSharesTheIndexAndCloseEndsIt) {
  EXPECT_EQ(IsOpen(sim_.Path().c_str()), 1);
  // Wine does not enforce share mode 0 (a second CreateFile succeeds), so exclusivity of the
  // handle is not shown here (it is natively); only that the library hands back its index.
  EXPECT_EQ(Open(sim_.Path().c_str(), 19200, 7), index_);

  EXPECT_EQ(Close(index_), 0);
  EXPECT_EQ(IsOpen(sim_.Path().c_str()), 0);
  EXPECT_EQ(Close(index_), TAVRIN_SLOT_EMPTY);
  char byte = 0;
  EXPECT_EQ(Write(index_, "x", 1), TAVRIN_SLOT_EMPTY);
  EXPECT_EQ(Read(index_, &byte, 1), TAVRIN_SLOT_EMPTY);

  int32_t first = index_;
  index_ = Open(sim_.Path().c_str(), 9600, kTimeoutSeconds);
  EXPECT_EQ(index_, first) << "the freed index is the lowest free one";
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  EXPECT_EQ(GetId(index_, id), TAVRIN_OK) << "a reopened port must work";
  EXPECT_STREQ(id, kDefaultId);
}

TEST(Slots, CodesForIndicesThatNameNoPort) {
  const struct {
    int32_t index;
    int32_t code;
  } cases[] = {{-1, TAVRIN_SLOT_OUT_OF_RANGE},
               {INT32_MIN, TAVRIN_SLOT_OUT_OF_RANGE},
               {TAVRIN_MAX_PORTS, TAVRIN_SLOT_OUT_OF_RANGE},
               {TAVRIN_MAX_PORTS - 1, TAVRIN_SLOT_EMPTY}};
  char byte = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(Close(c.index), c.code);
    EXPECT_EQ(Write(c.index, "x", 1), c.code);
    EXPECT_EQ(Read(c.index, &byte, 1), c.code);
  }
}

TEST_F(SimPortTest, WriteThenReadReturnsTheReplyByteForByte) {
  EXPECT_EQ(Write(index_, "id?\r", 4), 4);
  // A small count makes the reply come in several reads; ReadUntilPrompt checks each <= 5.
  EXPECT_EQ(ReadUntilPrompt(5), kIdReply) << "carriage returns must pass untranslated";
}

TEST_F(SimPortTest, ZeroCountsSendAndTakeNothing) {
  EXPECT_EQ(Write(index_, nullptr, 0), 0);
  EXPECT_EQ(Read(index_, nullptr, 0), 0);
  SleepMs(200);
  char buffer[64];
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), 0) << "an empty write must not reach the sim";
  EXPECT_EQ(sim_.Received(), "");
}

TEST_F(SimPortTest, NegativeCountWithTheReplyWaitingReadsItWhole) {
  char buffer[64];
  constexpr int32_t kCount = -static_cast<int32_t>(sizeof buffer);
  EXPECT_EQ(Write(index_, "id?\r", 4), 4);
  SleepMs(300);
  int32_t got = Read(index_, buffer, kCount);
  ASSERT_EQ(got, static_cast<int32_t>(sizeof kIdReply - 1));
  EXPECT_EQ(std::string(buffer, got), kIdReply);
}

TEST_F(SimPortTest, PurgeDiscardsOnlyWhatItsFlagsSay) {
  const struct {
    int32_t flags;
    bool discardsReply;
  } cases[] = {
      {0, false},
      {TAVRIN_PURGE_OUTPUT, false},
      {TAVRIN_PURGE_INPUT, true},
      {TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT, true},
      {~(TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(Write(index_, "id?\r", 4), 4);
    SleepMs(300);  // the whole reply is in the input queue by now
    EXPECT_EQ(Purge(index_, c.flags), 0);
    if (c.discardsReply) {
      char buffer[64];
      EXPECT_EQ(Read(index_, buffer, sizeof buffer), 0);
    } else {
      EXPECT_EQ(ReadUntilPrompt(64), kIdReply);
    }
  }
}

}  // namespace
