// Raw Write, Read and Purge through the exported functions.
#include <climits>
#include <cstring>
#include <optional>
#include <ostream>

#include "test_support.h"

namespace tavrin::testing {
namespace {

using fake::Op;

// Checks raw Write, Read and Purge on one open port, comparing their results with the calls and
// bytes the fake device records. The fixture opens "tty0" anew for each test and keeps its index.
// A test first queues input with Feed or sets faults, then makes the call, then looks at the
// buffer, the queue and the recorded calls. Buffers are filled with 'Z' beforehand where untouched
// bytes matter. Tables of cases cover the result codes, while single tests cover waiting, request
// sizes and dead indexes.
class RawIo : public FakeSerialTest {
 protected:
  void SetUp() override {
    FakeSerialTest::SetUp();
    index_ = OpenDevice("tty0");
  }
  int32_t index_ = -1;
};

// One Write: what is passed in, how the device misbehaves, and what must come out. The length of
// the sent bytes is stored apart because the data may hold zero bytes, as in "a\0b" with length 3.
struct WriteCase {
  const char* label;
  const char* bytes;
  int32_t count;
  bool fails;
  std::optional<int32_t> limit;
  int32_t expected;
  const char* sent;  // null: the device must not be asked at all
  size_t sentLength;
};

std::ostream& operator<<(std::ostream& os, const WriteCase& c) {
  return os << c.label;
}

class WriteResult : public RawIo, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteResult, ReturnsCountOrCode) {
  const WriteCase& c = GetParam();
  fake::FaultsOf("tty0").writeFails = c.fails;
  fake::FaultsOf("tty0").writeLimit = c.limit;
  EXPECT_EQ(::Write(index_, c.bytes, c.count), c.expected);
  if (c.sent == nullptr) {
    // A negative count, or a null pointer with a count above zero, must be refused before the
    // device is reached.
    EXPECT_EQ(fake::CallCount(), 0u);
  } else {
    EXPECT_EQ(fake::Written("tty0"), std::string(c.sent, c.sentLength));
  }
}

// A partial write gives a code and not a count: with 4 bytes asked and a limit of 2 the result is
// TAVRIN_WRITE_SHORT, although "ab" has gone out. A count of 0 succeeds even with a null pointer.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteResult,
    ::testing::Values(
        WriteCase{"whole", "abc", 3, false, {}, 3, "abc", 3},
        WriteCase{"zeroBytesSentToo", "a\0b", 3, false, {}, 3, "a\0b", 3},
        WriteCase{"prefixOfLongerText", "abcdef", 2, false, {}, 2, "ab", 2},
        WriteCase{"none", "abc", 0, false, {}, 0, "", 0},
        WriteCase{"noneFromNull", nullptr, 0, false, {}, 0, "", 0},
        WriteCase{"short", "abcd", 4, false, 2, TAVRIN_WRITE_SHORT, "ab", 2},
        WriteCase{"nothingLeft", "abcd", 4, false, 0, TAVRIN_WRITE_SHORT, "", 0},
        WriteCase{"fails", "abc", 3, true, {}, TAVRIN_WRITE_FAILED, "", 0},
        WriteCase{"negative", "abc", -1, false, {}, TAVRIN_WRITE_FAILED, nullptr, 0},
        WriteCase{"mostNegative", "abc", INT32_MIN, false, {}, TAVRIN_WRITE_FAILED, nullptr, 0},
        WriteCase{"nullWithCount", nullptr, 3, false, {}, TAVRIN_WRITE_FAILED, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RawIo, ReadOfZeroTouchesNeitherBufferNorQueue) {
  fake::Feed("tty0", "abc");
  char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(::Read(index_, buffer, 0), 0);
  // With a count of 0 the null buffer is no error, unlike in the test of null buffers further
  // down.
  EXPECT_EQ(::Read(index_, nullptr, 0), 0);
  EXPECT_EQ(std::string(buffer, 4), "ZZZZ");
  EXPECT_EQ(fake::Queued("tty0"), 3u);
  EXPECT_EQ(fake::CallsOf(Op::kRead).size(), 0u);
}

TEST_F(RawIo, ReadTakesWhatHasArrivedAndAppendsNoZero) {
  fake::Feed("tty0", "abc");
  char buffer[8];
  memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(::Read(index_, buffer, 8), 3);
  EXPECT_EQ(std::string(buffer, 8), "abcZZZZZ");
  auto reads = fake::CallsOf(Op::kRead);
  ASSERT_EQ(reads.size(), 1u);
  // The device is asked for the 3 bytes reported as waiting, not for the 8 the buffer could take.
  EXPECT_EQ(reads[0].arg, 3);
}

TEST_F(RawIo, ReadOfLessThanArrivedLeavesTheRestQueued) {
  fake::Feed("tty0", "abcdef");
  char buffer[8];
  memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(::Read(index_, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 8), "abcdZZZZ");
  EXPECT_EQ(fake::Queued("tty0"), 2u);
  // The second call gets the two bytes left over, fewer than it asked for, and returns without
  // waiting for more.
  EXPECT_EQ(::Read(index_, buffer, 8), 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
}

TEST_F(RawIo, ReadWithNothingArrivedReturnsAtOnce) {
  // The bytes are due after 1000 ms, so a Read that waited for them would break the 200 ms limit.
  fake::FeedAfter("tty0", "late", 1000);
  char buffer[8];
  Stopwatch watch;
  EXPECT_EQ(::Read(index_, buffer, 8), 0);
  EXPECT_LT(watch.ElapsedMs(), 200);
  EXPECT_EQ(fake::CallsOf(Op::kWaitForRxChar).size(), 0u);
  EXPECT_EQ(fake::CallsOf(Op::kReadWithin).size(), 0u);
}

TEST_F(RawIo, NegativeCountWaitsThenReadsAtMostItsMagnitude) {
  // A count of -2 means wait for input, then take at most 2 bytes. Of "xyz" arriving after 80 ms,
  // "xy" is returned and "z" stays queued.
  fake::FeedAfter("tty0", "xyz", 80);
  char buffer[4];
  memset(buffer, 'Z', sizeof buffer);
  Stopwatch watch;
  EXPECT_EQ(::Read(index_, buffer, -2), 2);
  EXPECT_GE(watch.ElapsedMs(), 70);
  EXPECT_EQ(std::string(buffer, 4), "xyZZ");
  EXPECT_EQ(fake::CallsOf(Op::kWaitForRxChar).size(), 1u);
  EXPECT_EQ(fake::Queued("tty0"), 1u);
}

// The request is the smaller of the count's magnitude and the bytes reported: -5 with 100 gives 5,
// INT32_MIN with 3 gives 3. The magnitude of INT32_MIN is 2147483648, one more than int32_t holds,
// so with INT32_MAX reported the request must come out as INT32_MAX and not as a negative number.
TEST_F(RawIo, CountAsksTheDeviceForNoMoreThanItsMagnitude) {
  struct {
    int32_t count;
    int32_t reported;
    int32_t asked;
  } cases[] = {
      {5, 100, 5},
      {-5, 100, 5},
      {INT32_MIN, 3, 3},
      {INT32_MIN, INT32_MAX, INT32_MAX},
      {INT32_MAX, INT32_MAX, INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " with " << c.reported << " reported");
    fake::Feed("tty0", "abc");
    fake::FaultsOf("tty0").bytesWaiting = c.reported;
    fake::ClearCalls();
    // Zeroed so that the three bytes read are followed by a terminator, which the string
    // comparison below needs.
    char buffer[16] = {};
    // The fake hands over only the three bytes it has, whatever it reported.
    EXPECT_EQ(::Read(index_, buffer, c.count), 3);
    EXPECT_EQ(std::string(buffer), "abc");
    auto reads = fake::CallsOf(Op::kRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].arg, c.asked);
    fake::FaultsOf("tty0").bytesWaiting.reset();
  }
}

struct ReadFailCase {
  const char* label;
  int32_t count;
  fake::Faults faults;
  int32_t expected;
};

std::ostream& operator<<(std::ostream& os, const ReadFailCase& c) {
  return os << c.label;
}

// This and the next two functions each build a set of faults with one field changed, so that a row
// of the case table can name its fault in a single expression.
fake::Faults ReadFails() {
  fake::Faults f;
  f.readFails = true;
  return f;
}
fake::Faults DeviceGone() {
  fake::Faults f;
  // A negative number of waiting bytes is an error report and not a count; Read must turn it into
  // TAVRIN_READ_FAILED.
  f.bytesWaiting = -1;
  return f;
}
fake::Faults OtherEvent() {
  fake::Faults f;
  f.waitOtherEvent = true;
  return f;
}

class ReadFailure : public RawIo, public ::testing::WithParamInterface<ReadFailCase> {};

TEST_P(ReadFailure, GivesItsCode) {
  const ReadFailCase& c = GetParam();
  fake::Feed("tty0", "abc");
  fake::FaultsOf("tty0") = c.faults;
  char buffer[8];
  memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(::Read(index_, buffer, c.count), c.expected);
  if (c.expected < 0) {
    // A failed Read must leave the caller's buffer as it was, even with "abc" queued.
    EXPECT_EQ(std::string(buffer, 8), "ZZZZZZZZ");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFailure,
    ::testing::Values(ReadFailCase{"readFails", 8, ReadFails(), TAVRIN_READ_FAILED},
                      ReadFailCase{"readFailsAfterWait", -8, ReadFails(), TAVRIN_READ_FAILED},
                      ReadFailCase{"deviceGone", 8, DeviceGone(), TAVRIN_READ_FAILED},
                      ReadFailCase{"deviceGoneAfterWait", -8, DeviceGone(), TAVRIN_READ_FAILED},
                      ReadFailCase{"otherEvent", -8, OtherEvent(), TAVRIN_READ_NOT_RXCHAR},
                      // Only a negative count waits for the event.
                      ReadFailCase{"otherEventNoWait", 8, OtherEvent(), 3}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RawIo, NullBufferWithCountIsRefusedWithoutDeviceCall) {
  fake::Feed("tty0", "abc");
  // Negative counts are included because a Read that waited first would make a device call before
  // it noticed the null buffer.
  for (int32_t count : {1, 5, -1, -5, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(::Read(index_, nullptr, count), TAVRIN_READ_FAILED) << count;
  }
  EXPECT_EQ(fake::CallCount(), 0u);
  EXPECT_EQ(fake::Queued("tty0"), 3u);
}

class PurgeFlags : public RawIo, public ::testing::WithParamInterface<int32_t> {};

TEST_P(PurgeFlags, DeviceGetsTheDefinedBitsOnly) {
  int32_t flags = GetParam();
  fake::Feed("tty0", "abc");
  EXPECT_EQ(::Purge(index_, flags), 0);
  // Bits beyond the two defined ones may reach the device, but must not change the mapping.
  for (const auto& call : fake::CallsOf(Op::kPurge)) {
    EXPECT_EQ(call.arg & 3, flags & 3);
    EXPECT_EQ(call.device, "tty0");
  }
  // With one of the two low bits set there must be exactly one purge. For flags such as 0, 4 or
  // INT32_MIN, which have neither, the test accepts a call as well as none.
  if (flags & 3) {
    EXPECT_EQ(fake::CallsOf(Op::kPurge).size(), 1u);
  }
  // Only the input bit empties the queue. A value of -1 has every bit set and so clears it, while
  // INT32_MIN leaves all 3 bytes.
  EXPECT_EQ(fake::Queued("tty0"), (flags & TAVRIN_PURGE_INPUT) ? 0u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PurgeFlags,
                         ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 0xFC, -1, INT32_MIN,
                                           INT32_MIN | 1, INT32_MAX));

TEST_F(RawIo, PurgeOnDeadIndexDoesNothing) {
  fake::Feed("tty0", "abc");
  // Purge returns 0 for a dead index as well, so the call count and the untouched queue are what
  // show that nothing happened.
  for (int32_t dead : {-1, index_ + 1, TAVRIN_MAX_PORTS, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(::Purge(dead, 3), 0) << dead;
  }
  EXPECT_EQ(fake::CallCount(), 0u);
  EXPECT_EQ(fake::Queued("tty0"), 3u);
}

}  // namespace
}  // namespace tavrin::testing
