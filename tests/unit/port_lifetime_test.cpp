// Close's wait for the calls that hold a port, an Open meeting a Close, and a fork while
// calls are under way. The fake platform holds a setter's settle for as long as a test wants
// and can stop the table's clock, so the order of events shows without measuring time.
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "child_process.h"
#include "test_support.h"

namespace tavrin::testing {
namespace {

using fake::Op;
using std::chrono::milliseconds;

class PortLifetime : public FakeSerialTest {};

// Lets go of everything a test held, also when an assertion ends the test early. Declared
// after the futures, it ends before they wait for their calls.
struct LetGo {
  ~LetGo() {
    fake::StopTableClock(false);
    fake::HoldSleeps(false);
  }
};

bool WaitUntilClosed(const char* name) {
  for (int i = 0; i < 5000 && ::IsOpen(name) == 1; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  return ::IsOpen(name) == 0;
}

// A setter holds the port through its settle while Close waits, and a new port takes the
// closing port's slot meanwhile. The table's clock is stopped: Close's wait ends only when
// the table is notified, and the new Open notifies it while the setter still holds the port.
TEST_F(PortLifetime, CloseDuringASettleWaitsForTheSetterAndLeavesANewPortInTheSlot) {
  int32_t index = OpenDevice("old");
  fake::AddDevice("new");
  fake::Reply("old", "phase=12\r> ");
  std::atomic<size_t> settlesEndedAtReturn{0};
  std::future<int32_t> setter, closing;
  LetGo letGo;
  fake::HoldSleeps(true);
  fake::StopTableClock(true);
  setter = std::async(std::launch::async, [index] { return ::SetPhase(index, 12); });
  ASSERT_TRUE(fake::WaitForHeldSleeps(1, 5000)) << "the setter never reached its settle";
  closing = std::async(std::launch::async, [&] {
    int32_t result = ::Close(index);
    settlesEndedAtReturn = fake::EndedSleeps();
    return result;
  });
  ASSERT_TRUE(WaitUntilClosed("old"));

  EXPECT_EQ(::Open("new", 9600, 1), index) << "the closing port's slot is free";
  EXPECT_EQ(closing.wait_for(milliseconds(300)), std::future_status::timeout)
      << "Close returned while the setter still held the port";
  fake::HoldSleeps(false);
  ASSERT_EQ(closing.wait_for(milliseconds(5000)), std::future_status::ready)
      << "the last holder left without waking Close";
  EXPECT_EQ(closing.get(), 0);
  EXPECT_EQ(settlesEndedAtReturn, 1u);
  EXPECT_EQ(setter.get(), TAVRIN_OK);

  EXPECT_FALSE(fake::IsDeviceOpen("old"));
  EXPECT_EQ(::IsOpen("new"), 1) << "Close emptied the slot the new port had taken";
  fake::Reply("new", "q\r1\r>");
  EXPECT_EQ(::Set(index, "q\r"), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(fake::Written("new"), "q\r");
}

// An Open of a name whose Close is under way waits for it, as for an Open under way, and
// then opens the device anew. With the table's clock stopped it is the Close that wakes it.
TEST_F(PortLifetime, OpenDuringACloseOfTheSameNameGetsThePortOnceTheCloseIsDone) {
  int32_t index = OpenDevice("dev");
  fake::Reply("dev", "phase=12\r> ");
  std::future<int32_t> setter, closing, opening;
  LetGo letGo;
  fake::HoldSleeps(true);
  fake::StopTableClock(true);
  setter = std::async(std::launch::async, [index] { return ::SetPhase(index, 12); });
  ASSERT_TRUE(fake::WaitForHeldSleeps(1, 5000));
  closing = std::async(std::launch::async, [index] { return ::Close(index); });
  ASSERT_TRUE(WaitUntilClosed("dev"));

  opening = std::async(std::launch::async, [] { return ::Open("dev", 9600, 1); });
  EXPECT_EQ(opening.wait_for(milliseconds(200)), std::future_status::timeout)
      << "Open did not wait for the Close";
  fake::HoldSleeps(false);
  ASSERT_EQ(opening.wait_for(milliseconds(5000)), std::future_status::ready)
      << "the Close never woke the waiting Open";
  EXPECT_EQ(opening.get(), index);
  EXPECT_EQ(closing.get(), 0);
  EXPECT_EQ(setter.get(), TAVRIN_OK);

  auto calls = fake::Calls();
  size_t closed = calls.size(), reopened = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op == Op::kClose && calls[i].device == "dev") closed = i;
    if (calls[i].op == Op::kOpen && calls[i].data == "dev") reopened = i;
  }
  ASSERT_LT(closed, calls.size());
  ASSERT_LT(reopened, calls.size());
  EXPECT_LT(closed, reopened) << "the device was opened again before its Close released it";
  EXPECT_EQ(::IsOpen("dev"), 1);
  EXPECT_TRUE(fake::IsDeviceOpen("dev"));
}

// A fork while the parent is busy with its table: a setter holds one port, a Close of another
// waits for its setter while a new port has taken its slot, and an Open is under way (its
// device open, its slot taken). The child's table is empty, its Opens wait for nothing of
// the parent's, and every inherited device is abandoned once, none closed or woken.
TEST_F(PortLifetime, AForkedChildForgetsThePortsOpensAndClosesOfItsParent) {
  int32_t kept = OpenDevice("kept");
  int32_t closed = OpenDevice("closing");
  for (const char* name : {"taker", "slow", "other"}) fake::AddDevice(name);
  fake::FaultsOf("slow").configureDelayMs = 1;  // a sleep the test holds
  fake::Reply("kept", "phase=1\r> ");
  fake::Reply("closing", "phase=1\r> ");
  std::future<int32_t> keptSetter, closingSetter, closing, opening;
  LetGo letGo;
  fake::HoldSleeps(true);
  keptSetter = std::async(std::launch::async, [kept] { return ::SetPhase(kept, 1); });
  closingSetter = std::async(std::launch::async, [closed] { return ::SetPhase(closed, 1); });
  ASSERT_TRUE(fake::WaitForHeldSleeps(2, 5000));
  closing = std::async(std::launch::async, [closed] { return ::Close(closed); });
  ASSERT_TRUE(WaitUntilClosed("closing"));
  const int32_t taker = ::Open("taker", 9600, 1);
  ASSERT_EQ(taker, closed) << "the closing port's slot is free";
  opening = std::async(std::launch::async, [] { return ::Open("slow", 9600, 1); });
  ASSERT_TRUE(fake::WaitForHeldSleeps(3, 5000)) << "the slow Open never reached its line set-up";
  fake::ClearCalls();

  std::string report = childtest::RunInChild([] {
    fake::HoldSleeps(false);  // the child's setters settle
    std::string wrong;
    auto check = [&wrong](bool ok, const std::string& what) {
      if (!ok) wrong += what + "; ";
    };
    std::multiset<std::string> abandoned;
    for (const auto& call : fake::CallsOf(Op::kAbandon)) abandoned.insert(call.device);
    check(abandoned == std::multiset<std::string>{"closing", "kept", "slow", "taker"},
          "abandoned " + std::to_string(abandoned.size()) + " handles");
    check(fake::CallCount() == abandoned.size(), "device calls besides the abandons");
    for (const char* name : {"kept", "closing", "taker", "slow"}) {
      check(::IsOpen(name) == 0, std::string("IsOpen of ") + name);
    }
    for (int32_t i = 0; i < 4; ++i) {
      check(::Close(i) == TAVRIN_SLOT_EMPTY, "Close of inherited index " + std::to_string(i));
    }
    check(::SetPhase(0, 2) == TAVRIN_READ_ERROR, "SetPhase on an inherited index");
    // The parent holds these devices; the child's Opens do not wait for the parent's.
    check(::Open("slow", 9600, 1) == TAVRIN_OPEN_FAILED, "Open of the name being opened");
    check(::Open("closing", 9600, 1) == TAVRIN_OPEN_FAILED, "Open of the name being closed");
    check(::Open("other", 9600, 1) == 0, "Open of another device (the slots are the child's)");
    check(fake::CallsOf(Op::kClose).empty() && fake::CallsOf(Op::kWake).empty(),
          "an inherited device was closed or woken");
    return wrong;
  });
  EXPECT_EQ(report, "");

  fake::HoldSleeps(false);
  EXPECT_EQ(keptSetter.get(), TAVRIN_OK);
  EXPECT_EQ(closingSetter.get(), TAVRIN_OK);
  EXPECT_EQ(closing.get(), 0);
  EXPECT_EQ(opening.get(), taker + 1);
  EXPECT_TRUE(fake::CallsOf(Op::kAbandon).empty()) << "the parent abandoned a device";
  for (const char* name : {"kept", "taker", "slow"}) EXPECT_EQ(::IsOpen(name), 1) << name;
  EXPECT_FALSE(fake::IsDeviceOpen("closing"));
  fake::Reply("kept", "q\r1\r>");
  EXPECT_EQ(::Set(kept, "q\r"), TAVRIN_EXCHANGE_OK);
}

}  // namespace
}  // namespace tavrin::testing
