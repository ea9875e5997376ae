// Which calls reach a lost device again, with which bound, through the exported functions on
// the fake device: the calls that may wait do, before they touch the device otherwise; the
// calls that never wait, and calls refused for their arguments, never do.
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace tavrin::testing {
namespace {

using fake::Op;

class Reconnect : public FakeSerialTest {
 protected:
  void SetUp() override {
    FakeSerialTest::SetUp();
    index_ = OpenDevice("tty0", 2);
    fake::LoseDevice("tty0");
  }
  int32_t index_ = -1;
};

struct CallCase {
  const char* name;
  std::function<int32_t(int32_t)> call;
  int32_t boundMs;  // of its reconnection; 0: it never reconnects
};

std::vector<CallCase> Calls() {
  static char buffer[64];
  static int32_t value;
  return {
      {"Get", [](int32_t i) { return ::Get(i, "freq?\r", buffer); }, 2000},
      {"Set", [](int32_t i) { return ::Set(i, "freq=5\r"); }, 2000},
      {"GetFrequency", [](int32_t i) { return ::GetFrequency(i, &value); }, 2000},
      {"SetPhase", [](int32_t i) { return ::SetPhase(i, 3); }, 2000},
      {"Write", [](int32_t i) { return ::Write(i, "x", 1); }, 5000},
      {"Read waiting", [](int32_t i) { return ::Read(i, buffer, -8); }, 2000},
      {"Read", [](int32_t i) { return ::Read(i, buffer, 8); }, 0},
      {"Read of 0", [](int32_t i) { return ::Read(i, buffer, 0); }, 0},
      {"Purge", [](int32_t i) { return ::Purge(i, TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT); }, 0},
      {"Write refused", [](int32_t i) { return ::Write(i, nullptr, 4); }, 0},
      {"Read refused", [](int32_t i) { return ::Read(i, nullptr, -4); }, 0},
      {"Get refused", [](int32_t i) { return ::Get(i, nullptr, buffer); }, 0},
  };
}

// The first call that may wait reports the loss without reconnecting; each one after it
// tries, with its bound, before anything else reaches the device.
TEST_F(Reconnect, OnlyTheCallsThatMayWaitReconnectWithTheirBound) {
  ASSERT_EQ(::Write(index_, "x", 1), TAVRIN_WRITE_FAILED);  // meets the loss
  for (const CallCase& c : Calls()) {
    SCOPED_TRACE(c.name);
    fake::ClearCalls();
    c.call(index_);
    const std::vector<fake::Call> calls = fake::Calls();
    const std::vector<fake::Call> tries = fake::CallsOf(Op::kReconnect);
    if (c.boundMs == 0) {
      EXPECT_TRUE(tries.empty()) << "it tried to reach the device";
      continue;
    }
    ASSERT_EQ(tries.size(), 1u);
    EXPECT_EQ(tries[0].timeoutMs, c.boundMs);
    EXPECT_EQ(calls.front().op, Op::kReconnect) << "the device was used before the reconnection";
  }
}

// A device that comes back is reached by the next call that may wait, at the same index.
TEST_F(Reconnect, TheCallAfterTheOneThatMetTheLossReachesTheDeviceThatCameBack) {
  int32_t value = 0;
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_READ_ERROR);
  fake::BringBack("tty0");
  fake::Reply("tty0", "freq?\r250\r> ");
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 250);
  EXPECT_EQ(fake::Written("tty0"), "freq?\r");
  EXPECT_EQ(::IsOpen("tty0"), 1);
}

// GetReconnections counts the times the device was reached again, not the calls that tried.
TEST_F(Reconnect, GetReconnectionsCountsTheTimesTheDeviceWasReachedAgain) {
  int32_t count = -1;
  EXPECT_EQ(::GetReconnections(index_, &count), 0);
  EXPECT_EQ(count, 0);
  int32_t value = 0;
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_READ_ERROR);  // meets the loss
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_READ_ERROR);  // not back: tries, fails
  EXPECT_EQ(::GetReconnections(index_, &count), 0);
  EXPECT_EQ(count, 0);
  for (int time = 1; time <= 2; ++time) {
    fake::BringBack("tty0");
    fake::Reply("tty0", "freq?\r250\r> ");
    EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_OK);
    EXPECT_EQ(::GetReconnections(index_, &count), 0);
    EXPECT_EQ(count, time);
    fake::LoseDevice("tty0");
    EXPECT_EQ(::Write(index_, "x", 1), TAVRIN_WRITE_FAILED);
  }
  EXPECT_EQ(::GetReconnections(index_, nullptr), 0);
  count = -1;
  EXPECT_EQ(::GetReconnections(index_ + 1, &count), TAVRIN_SLOT_EMPTY);
  EXPECT_EQ(::GetReconnections(-1, &count), TAVRIN_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(count, -1);
  ::Close(index_);
  EXPECT_EQ(OpenDevice("tty0", 2), index_);
  EXPECT_EQ(::GetReconnections(index_, &count), 0);
  EXPECT_EQ(count, 0) << "a port opened again starts at 0";
}

// A loss that Purge meets is reported by the next call that may wait, without reconnecting.
TEST_F(Reconnect, ALossThatPurgeMetFailsTheNextCallOnceWithoutReconnecting) {
  fake::BringBack("tty0");
  EXPECT_EQ(::Purge(index_, TAVRIN_PURGE_INPUT), 0);
  fake::ClearCalls();
  EXPECT_EQ(::Write(index_, "x", 1), TAVRIN_WRITE_FAILED);
  EXPECT_EQ(fake::CallsOf(Op::kReconnect).size(), 1u);
  EXPECT_EQ(fake::Written("tty0"), "");
  EXPECT_EQ(::Write(index_, "x", 1), 1);
  EXPECT_EQ(fake::Written("tty0"), "x");
}

}  // namespace
}  // namespace tavrin::testing
