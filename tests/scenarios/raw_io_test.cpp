// Write and Read pass bytes as they are, against an instrument that keeps quiet and records
// what came (Write), or sends what it is told (Read).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "bytes.h"
#include "instrument.h"
#include "timing.h"

using scenario::Instrument;
using testkit::AllBytes;
using testkit::Clock;
using testkit::MsSince;
using testkit::SleepMs;

namespace {

// Room for what the instrument sent to reach the port's input queue, on a loaded machine.
constexpr int kArrivalMs = 300;

class RawIo : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    sim_.SetSilent(true);
    index_ = Open(sim_.Path().c_str(), 115200, 1);
    ASSERT_EQ(index_, 0);
  }
  void TearDown() override {
    if (index_ >= 0) Close(index_);
  }

  // What the instrument received once it holds n bytes (or after 2 s), and a little after.
  std::string ReceivedOnce(size_t n) {
    auto start = Clock::now();
    while (sim_.Received().size() < n && MsSince(start) < 2000) SleepMs(10);
    SleepMs(100);  // anything the line added comes now
    return sim_.Received();
  }

  Instrument sim_;
  int32_t index_ = -1;
};

TEST_F(RawIo, WriteSendsTheBytesUnchanged) {
  const std::string cases[] = {
      "freq?\r",
      "a\nb\r\n",     // no CR-LF mapping
      "\tx\x7f\x08",  // no tab expansion
      std::string("\0\x01\x03\x04\x1a\xff", 6),
      AllBytes(4000),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
    sim_.ClearReceived();
    EXPECT_EQ(Write(index_, bytes.data(), static_cast<int32_t>(bytes.size())),
              static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(ReceivedOnce(bytes.size()), bytes);
  }
}

TEST_F(RawIo, WriteOfNothingAndBadArguments) {
  EXPECT_EQ(Write(index_, nullptr, 0), 0);
  EXPECT_EQ(Write(index_, "abc", 0), 0);
  EXPECT_EQ(Write(index_, "abc", -1), TAVRIN_WRITE_FAILED);
  EXPECT_EQ(Write(index_, "abc", INT32_MIN), TAVRIN_WRITE_FAILED);
  EXPECT_EQ(Write(index_, nullptr, 1), TAVRIN_WRITE_FAILED);
  SleepMs(150);
  EXPECT_EQ(sim_.Received(), "");
  // The port still works.
  EXPECT_EQ(Write(index_, "ok", 2), 2);
  EXPECT_EQ(ReceivedOnce(2), "ok");
}

TEST_F(RawIo, ReadDeliversTheBytesUnchanged) {
  const std::string cases[] = {
      "\r",  // no CR to NL
      "\n",
      "\x03\x04\x1a\x1c",            // no signals, no end-of-file
      "\x7f\x15\x17",                // no line editing
      std::string("\0\xff\x80", 3),  // no stripping, no parity marks
      AllBytes(3000),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
    sim_.Send(bytes);
    SleepMs(kArrivalMs);
    std::vector<char> buffer(bytes.size() + 16, '#');
    int32_t got = Read(index_, buffer.data(), static_cast<int32_t>(buffer.size()));
    ASSERT_EQ(got, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(std::string(buffer.data(), bytes.size()), bytes);
    EXPECT_EQ(buffer[bytes.size()], '#');
    EXPECT_EQ(sim_.Received(), "") << "the line echoed input";
  }
}

TEST_F(RawIo, ShortReadsLeaveTheRestQueued) {
  char buffer[64];
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), 0) << "nothing has arrived";
  sim_.Send("0123456789");
  SleepMs(kArrivalMs);
  const struct {
    int32_t count;
    std::string expected;
  } steps[] = {{4, "0123"}, {1, "4"}, {3, "567"}, {64, "89"}, {64, ""}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.count);
    memset(buffer, '#', sizeof buffer);
    int32_t got = Read(index_, buffer, step.count);
    ASSERT_EQ(got, static_cast<int32_t>(step.expected.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), step.expected);
    EXPECT_EQ(buffer[got], '#') << "Read wrote past what it returned";
  }
}

TEST_F(RawIo, NegativeCountWithBytesQueuedReturnsAtOnce) {
  sim_.Send("0123456789");
  SleepMs(kArrivalMs);
  std::vector<char> exact(4);  // exactly |count| bytes: the sanitizer sees any overrun
  auto start = Clock::now();
  EXPECT_EQ(Read(index_, exact.data(), -4), 4);
  EXPECT_LT(MsSince(start), 100);
  EXPECT_EQ(std::string(exact.data(), 4), "0123");
  char buffer[16];
  EXPECT_EQ(Read(index_, buffer, -16), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
}

}  // namespace
