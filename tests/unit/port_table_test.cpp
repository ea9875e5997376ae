// The port table through the exported Open, IsOpen, Close and SetTimeout.
#include <climits>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tavrin::testing {
namespace {

using fake::Op;

// The wait the exchange asks of its first ReadWithin, which reflects the port's time-out.
// The read is made to fail so the exchange ends at once.
int32_t FirstWaitMs(int32_t index, const std::string& name) {
  // The fault goes on before the exchange and comes off after it, so the caller can go on using
  // the device. Clearing the recorded calls makes the first kReadWithin found below belong to this
  // exchange. A test that still needs earlier calls has to read them before it calls this helper.
  fake::FaultsOf(name).readWithinFails = true;
  fake::ClearCalls();
  EXPECT_EQ(::Set(index, "x\r"), TAVRIN_EXCHANGE_READ_FAILED);
  fake::FaultsOf(name).readWithinFails = false;
  auto waits = fake::CallsOf(Op::kReadWithin);
  // With no ReadWithin recorded the result is -1, which fails the lower bound each caller checks
  // (900 ms or more) instead of reading the front of an empty list.
  return waits.empty() ? -1 : waits.front().timeoutMs;
}

class PortTable : public FakeSerialTest {};

TEST_F(PortTable, SameNameGivesSameIndexAndKeepsFirstSettings) {
  fake::AddDevice("ttyS0");
  int32_t index = ::Open("ttyS0", 9600, 1);
  ASSERT_GE(index, 0);
  // Both repeats pass another rate and another time-out and must still get the first index. The
  // single kConfigureLine with 9600 shows that 115200 and 0 never reached the line.
  EXPECT_EQ(::Open("ttyS0", 115200, 7), index);
  EXPECT_EQ(::Open("ttyS0", 0, 0), index);

  auto opens = fake::CallsOf(Op::kOpen);
  ASSERT_EQ(opens.size(), 1u);
  auto configures = fake::CallsOf(Op::kConfigureLine);
  ASSERT_EQ(configures.size(), 1u);
  EXPECT_EQ(configures[0].arg, 9600);
  EXPECT_EQ(configures[0].handle, opens[0].handle);
  EXPECT_EQ(fake::CallsOf(Op::kClose).size(), 0u);
  // This comes last because the helper clears the recorded calls. The first Open's 1 s must still
  // hold, so the wait lies in 900 to 1001 ms; had the later 7 replaced it, the wait would be near
  // 7000.
  int32_t wait = FirstWaitMs(index, "ttyS0");
  EXPECT_LE(wait, 1001);
  EXPECT_GE(wait, 900);
}

TEST_F(PortTable, NamesAreCaseSensitive) {
  fake::AddDevice("ttyA");
  fake::AddDevice("TTYA");
  int32_t lower = ::Open("ttyA", 9600, 1);
  int32_t upper = ::Open("TTYA", 9600, 1);
  ASSERT_GE(lower, 0);
  ASSERT_GE(upper, 0);
  EXPECT_NE(lower, upper);
  EXPECT_TRUE(fake::IsDeviceOpen("ttyA"));
  EXPECT_TRUE(fake::IsDeviceOpen("TTYA"));
  // Closing one of the pair shows that Close and IsOpen keep the two names apart as well, not only
  // Open.
  EXPECT_EQ(::Close(lower), 0);
  EXPECT_EQ(::IsOpen("ttyA"), 0);
  EXPECT_EQ(::IsOpen("TTYA"), 1);
}

TEST_F(PortTable, LowestFreeSlotIsReusedAfterClose) {
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) fake::AddDevice(name);
  EXPECT_EQ(::Open("a", 9600, 1), 0);
  EXPECT_EQ(::Open("b", 9600, 1), 1);
  EXPECT_EQ(::Open("c", 9600, 1), 2);
  // Slot 1 is freed before slot 0, so handing slots back in the order they were closed would give
  // "d" slot 1. The lowest free slot is expected instead: "d" gets 0, "e" gets 1, and "f" gets 3
  // because "c" still holds 2.
  EXPECT_EQ(::Close(1), 0);
  EXPECT_EQ(::Close(0), 0);
  EXPECT_EQ(::Open("d", 9600, 1), 0);
  EXPECT_EQ(::Open("e", 9600, 1), 1);
  EXPECT_EQ(::Open("f", 9600, 1), 3);
  // The closed name can come back, in the next free slot.
  EXPECT_EQ(::Close(2), 0);
  EXPECT_FALSE(fake::IsDeviceOpen("c"));
  EXPECT_EQ(::Open("c", 9600, 1), 2);
}

TEST_F(PortTable, FullTableRefusesNewNameAndClosesItsDevice) {
  for (int32_t i = 0; i < TAVRIN_MAX_PORTS; ++i) {
    std::string name = "p" + std::to_string(i);
    fake::AddDevice(name);
    // Each name must land in the slot of its own number, because the lookup of "p17" further down
    // counts on slot 17.
    ASSERT_EQ(::Open(name.c_str(), 9600, 1), i);
  }
  fake::AddDevice("extra");
  fake::ClearCalls();

  EXPECT_EQ(::Open("extra", 9600, 1), TAVRIN_OPEN_NO_SLOT);
  // The refused Open makes exactly two device calls, an open and a close with no line
  // configuration between them. The device is therefore opened before the lack of a slot ends the
  // call, and it has to be released again.
  auto calls = fake::Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, Op::kOpen);
  EXPECT_EQ(calls[1].op, Op::kClose);
  EXPECT_EQ(calls[1].handle, calls[0].handle);
  // Two equal kNoHandle values would also pass the comparison above, so the handle must be shown
  // to be a real one.
  EXPECT_NE(calls[0].handle, device::kNoHandle);
  EXPECT_FALSE(fake::IsDeviceOpen("extra"));
  EXPECT_EQ(::IsOpen("extra"), 0);

  // Names already open are still found when the table is full.
  EXPECT_EQ(::Open("p17", 9600, 1), 17);
  // This leaves a single hole at 100. The refused name must now fit into it, which shows that the
  // refusal left no remnant of "extra" behind.
  EXPECT_EQ(::Close(100), 0);
  EXPECT_EQ(::Open("extra", 9600, 1), 100);
}

// One name length and the result Open should give for it: an index when the name is accepted, a
// negative code when it is refused.
struct NameCase {
  const char* label;
  size_t length;  // SIZE_MAX: null
  int32_t expected;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const NameCase& c) {
  return os << c.label;
}

class NameLength : public FakeSerialTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameLength, OpensOnlyNamesOfOneTo79Characters) {
  const NameCase& c = GetParam();
  // The null case builds an empty string, since a string of SIZE_MAX characters cannot be
  // constructed.
  std::string name(c.length == SIZE_MAX ? 0 : c.length, 'n');
  // The device is added even under the empty and the over-long names, so a refusal comes from the
  // length of the name and not from a missing device.
  if (c.length != SIZE_MAX) fake::AddDevice(name);
  const char* arg = c.length == SIZE_MAX ? nullptr : name.c_str();

  int32_t result = ::Open(arg, 9600, 1);
  EXPECT_EQ(result, c.expected);
  if (c.expected < 0) {
    // A refused name must be turned away before the device layer is asked for anything.
    EXPECT_EQ(fake::CallCount(), 0u);
    EXPECT_EQ(::IsOpen(arg), 0);
  } else {
    EXPECT_EQ(::IsOpen(arg), 1);
    EXPECT_TRUE(fake::IsDeviceOpen(name));
  }
}

// 79 and 80 are the two sides of the limit. The labels become part of the test names, so they must
// be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NameLength,
                         ::testing::Values(NameCase{"one", 1, 0}, NameCase{"max", 79, 0},
                                           NameCase{"empty", 0, TAVRIN_OPEN_FAILED},
                                           NameCase{"eighty", 80, TAVRIN_OPEN_FAILED},
                                           NameCase{"long", 4000, TAVRIN_OPEN_FAILED},
                                           NameCase{"null", SIZE_MAX, TAVRIN_OPEN_FAILED}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(PortTable, IsOpenMatchesExactOpenNamesOnly) {
  std::string longName(79, 'L');
  int32_t index = OpenDevice("ttyUSB0");
  OpenDevice(longName);
  fake::AddDevice("ttyUSB1");
  // The 80 characters begin with an open name of 79, so a lookup that cut its argument to 79 would
  // wrongly match. Both strings must outlive the table below, which keeps only pointers to their
  // text.
  std::string tooLong = longName + "L";

  struct {
    const char* name;
    int32_t expected;
  } cases[] = {
      {"ttyUSB0", 1},       {longName.c_str(), 1}, {"ttyusb0", 0}, {"ttyUSB", 0},
      {"ttyUSB00", 0},      {"/dev/ttyUSB0", 0},   {"", 0},        {nullptr, 0},
      {tooLong.c_str(), 0}, {"ttyUSB1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(::IsOpen(c.name), c.expected) << (c.name ? c.name : "(null)");
  }
  // IsOpen must answer from the port table alone, even for "ttyUSB1", which exists as a device but
  // was not opened.
  EXPECT_EQ(fake::CallCount(), 0u);

  ASSERT_EQ(::Close(index), 0);
  EXPECT_EQ(::IsOpen("ttyUSB0"), 0);
}

TEST_F(PortTable, OpenFailuresLeaveNothingInTheTable) {
  EXPECT_EQ(::Open("missing", 9600, 1), TAVRIN_OPEN_FAILED);
  EXPECT_EQ(::IsOpen("missing"), 0);

  // Held by someone else: the exclusive open fails.
  fake::AddDevice("busy");
  fake::FaultsOf("busy").openFails = true;
  EXPECT_EQ(::Open("busy", 9600, 1), TAVRIN_OPEN_FAILED);
  EXPECT_EQ(::IsOpen("busy"), 0);
  // The failed open gave no handle, so there is nothing to close or configure.
  EXPECT_EQ(fake::CallsOf(Op::kClose).size(), 0u);
  EXPECT_EQ(fake::CallsOf(Op::kConfigureLine).size(), 0u);

  fake::FaultsOf("busy").openFails = false;
  // Index 0 shows that neither failed attempt used up a slot.
  EXPECT_EQ(::Open("busy", 9600, 1), 0);
}

TEST_F(PortTable, CloseResults) {
  int32_t index = OpenDevice("ttyS3");
  // TAVRIN_MAX_PORTS is the first index past the table. An index inside the table with no port in
  // it, such as index + 1, has a code of its own.
  EXPECT_EQ(::Close(TAVRIN_MAX_PORTS), TAVRIN_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(::Close(-1), TAVRIN_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(::Close(INT32_MIN), TAVRIN_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(::Close(INT32_MAX), TAVRIN_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(::Close(index + 1), TAVRIN_SLOT_EMPTY);
  EXPECT_EQ(fake::CallCount(), 0u);

  // A second Open of the name shares the index; one Close ends it for both.
  EXPECT_EQ(::Open("ttyS3", 9600, 1), index);
  EXPECT_EQ(::Close(index), 0);
  auto closes = fake::CallsOf(Op::kClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].device, "ttyS3");
  EXPECT_FALSE(fake::IsDeviceOpen("ttyS3"));
  EXPECT_EQ(::IsOpen("ttyS3"), 0);
  // The slot is empty now, so the repeat gets the empty code, and the count of kClose stays at 1:
  // the handle is not closed twice.
  EXPECT_EQ(::Close(index), TAVRIN_SLOT_EMPTY);
  EXPECT_EQ(fake::CallsOf(Op::kClose).size(), 1u);
}

// A time-out in seconds and the upper bound of the first wait it leads to. The test accepts up to
// 100 ms less, so 7 s passes with 6901 to 7001 ms.
struct TimeoutCase {
  int32_t seconds;
  int32_t firstWaitMs;  // the most the first ReadWithin may be asked to wait
};

std::ostream& operator<<(std::ostream& os, const TimeoutCase& c) {
  return os << c.seconds << " s";
}

class Timeout : public FakeSerialTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(Timeout, OpenAndSetTimeoutStoreTheTimeout) {
  const TimeoutCase& c = GetParam();
  // The margin allows for the time between the write and the first poll.
  auto expectWait = [&](int32_t wait) {
    EXPECT_LE(wait, c.firstWaitMs);
    EXPECT_GE(wait, c.firstWaitMs - 100);
  };
  fake::AddDevice("at-open");
  int32_t opened = ::Open("at-open", 9600, c.seconds);
  ASSERT_GE(opened, 0);
  expectWait(FirstWaitMs(opened, "at-open"));

  // The port starts with 9 s, which no case expects, so the wait can only fit if SetTimeout really
  // replaced the stored value.
  int32_t index = OpenDevice("later", 9);
  EXPECT_EQ(::SetTimeout(index, c.seconds), 0);
  expectWait(FirstWaitMs(index, "later"));
}

// Zero seconds selects a wait of about 3 s rather than none. INT32_MAX seconds do not fit in 32
// bits as milliseconds, so the wait must be held at INT32_MAX instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(Cases, Timeout,
                         ::testing::Values(TimeoutCase{0, 3001}, TimeoutCase{1, 1001},
                                           TimeoutCase{7, 7001},
                                           TimeoutCase{INT32_MAX, INT32_MAX}));

TEST_F(PortTable, NegativeTimeoutEndsAtTheFirstPollThatDoesNotComplete) {
  for (int32_t seconds : {-1, -1000, INT32_MIN}) {
    SCOPED_TRACE(seconds);
    int32_t index = OpenDevice("neg", 5);
    EXPECT_EQ(::SetTimeout(index, seconds), 0);

    // The reply lacks the closing '>', so the first poll cannot complete it. The time-out must
    // then come at once, without a single ReadWithin.
    fake::Reply("neg", "x\r");
    Stopwatch watch;
    EXPECT_EQ(::Set(index, "x\r"), TAVRIN_EXCHANGE_TIMEOUT);
    EXPECT_LT(watch.ElapsedMs(), 500);
    EXPECT_EQ(fake::CallsOf(Op::kReadWithin).size(), 0u);

    // A reply complete at the first poll still succeeds.
    fake::Reply("neg", "x\r>");
    EXPECT_EQ(::Set(index, "x\r"), TAVRIN_EXCHANGE_OK);
    ASSERT_EQ(::Close(index), 0);
  }
}

TEST_F(PortTable, SetTimeoutOnDeadIndexChangesNothing) {
  int32_t index = OpenDevice("live", 2);
  // SetTimeout returns 0 for a dead index too, so the result proves nothing. The wait of the live
  // port does: its 2 s must still give at least 1900 ms.
  for (int32_t dead : {-1, index + 1, TAVRIN_MAX_PORTS, INT32_MIN}) {
    EXPECT_EQ(::SetTimeout(dead, -1), 0) << dead;
  }
  EXPECT_EQ(fake::CallCount(), 0u);
  EXPECT_GE(FirstWaitMs(index, "live"), 1900);

  // The next port to take the empty slot has its own time-out.
  fake::AddDevice("next");
  // index + 1 was among the dead indexes given -1 above. The new port must wait for its own 4 s
  // and not inherit that value.
  ASSERT_EQ(::Open("next", 9600, 4), index + 1);
  EXPECT_GE(FirstWaitMs(index + 1, "next"), 3900);
}

// A slow device (configuring takes long) holds up neither the other ports nor the table; a
// second Open of its name waits for the first and shares its index.
TEST_F(PortTable, SlowOpenHoldsUpNoOtherPort) {
  int32_t fast = OpenDevice("fast", 2);
  fake::AddDevice("slow");
  fake::FaultsOf("slow").configureDelayMs = 600;
  int32_t first = -100, second = -100;
  std::thread opener([&] { first = ::Open("slow", 9600, 1); });
  // The pause lets the first Open get into its 600 ms of configuring. About 500 ms of it are left
  // when the timed part starts, so work that waited for it would overrun the 300 ms limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread again([&] { second = ::Open("slow", 9600, 1); });

  Stopwatch watch;
  fake::Reply("fast", "q\r1\r>");
  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  EXPECT_EQ(::Get(fast, "q\r", reply.data()), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(::IsOpen("fast"), 1);
  fake::AddDevice("other");
  int32_t other = ::Open("other", 9600, 1);
  // Checks made while the threads run must be EXPECT and not ASSERT: an early return would destroy
  // joinable threads, which ends the program.
  EXPECT_GE(other, 0);
  EXPECT_LT(watch.ElapsedMs(), 300) << "the other port waited for the slow Open";

  // Both joins must come before first and second are read, since the threads write them.
  opener.join();
  again.join();
  EXPECT_GE(first, 0);
  EXPECT_EQ(second, first);
  EXPECT_NE(first, other);
  // The two configurations are those of "slow" and "other"; a third would mean that the second
  // Open of "slow" did not share the first.
  EXPECT_EQ(fake::CallsOf(Op::kConfigureLine).size(), 2u) << "the slow device opened twice";
}

class AllocationFailure : public FakeSerialTest, public ::testing::WithParamInterface<int> {};

TEST_P(AllocationFailure, OpenGivesNoMemoryAndLeavesNoTrace) {
  OpenDevice("first");
  fake::AddDevice("second");
  // Armed only after "first" is open, so the failure falls into the Open of "second". With 2, the
  // entry and its first buffer are allocated and the second buffer fails.
  port::testing::FailAllocationAfter(GetParam());

  EXPECT_EQ(::Open("second", 9600, 1), TAVRIN_OPEN_NO_MEMORY);
  auto opens = fake::CallsOf(Op::kOpen);
  auto closes = fake::CallsOf(Op::kClose);
  ASSERT_EQ(opens.size(), 1u);
  ASSERT_EQ(closes.size(), 1u);
  // The device is already open when memory runs out, so the same handle has to be closed on the
  // way out.
  EXPECT_EQ(closes[0].handle, opens[0].handle);
  EXPECT_FALSE(fake::IsDeviceOpen("second"));
  EXPECT_EQ(::IsOpen("second"), 0);
  EXPECT_EQ(::Close(1), TAVRIN_SLOT_EMPTY);

  // The retry gets slot 1, which shows that the failed attempt kept neither the slot nor the name.
  EXPECT_EQ(::Open("second", 9600, 1), 1);
  EXPECT_EQ(::IsOpen("first"), 1);
}

// 0: the entry, 1 and 2: its two 1 MiB buffers, 3: its lock, 4: the exchange layer's state.
INSTANTIATE_TEST_SUITE_P(EachAllocation, AllocationFailure, ::testing::Values(0, 1, 2, 3, 4));

TEST_F(PortTable, BaudPassesToTheLineWhateverItsValue) {
  // ConfigureLine reports nothing: a rate the device rejects must not stop the open.
  for (int32_t baud : {9600, 115200, 0, -1, 12345, INT32_MAX}) {
    SCOPED_TRACE(baud);
    // Each round starts with no recorded calls, so the two counted below are this Open's own. The
    // Close at the end frees slot 0 for the next round.
    fake::Reset();
    fake::AddDevice("line");
    int32_t index = ::Open("line", baud, 1);
    ASSERT_EQ(index, 0);
    auto calls = fake::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, Op::kOpen);
    EXPECT_EQ(calls[1].op, Op::kConfigureLine);
    EXPECT_EQ(calls[1].handle, calls[0].handle);
    EXPECT_EQ(calls[1].arg, baud);
    ASSERT_EQ(::Close(index), 0);
  }
}

TEST_F(PortTable, ConcurrentOpensShareOneSlotPerName) {
  constexpr int kThreads = 8;
  fake::AddDevice("shared");
  for (int i = 0; i < kThreads; ++i) fake::AddDevice("own" + std::to_string(i));
  std::vector<int32_t> shared(kThreads), own(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while threads run. Each thread writes
    // only its own elements of vectors sized beforehand, so the results need no lock.
    threads.emplace_back([&, i] {
      std::string name = "own" + std::to_string(i);
      shared[i] = ::Open("shared", 9600, 1);
      own[i] = ::Open(name.c_str(), 9600, 1);
    });
  }
  for (auto& t : threads) t.join();

  // A set drops duplicates, so fewer than 8 entries would mean that two names were given the same
  // slot.
  std::set<int32_t> ownSlots(own.begin(), own.end());
  EXPECT_EQ(ownSlots.size(), static_cast<size_t>(kThreads));
  EXPECT_GE(shared[0], 0);
  EXPECT_EQ(ownSlots.count(shared[0]), 0u);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(shared[i], shared[0]);
    EXPECT_GE(own[i], 0);
  }
  size_t sharedOpens = 0;
  // The comparison adds 1 for each device open of "shared"; eight calls of Open must come down to
  // one.
  for (const auto& call : fake::CallsOf(Op::kOpen)) sharedOpens += call.data == "shared";
  EXPECT_EQ(sharedOpens, 1u);
}

}  // namespace
}  // namespace tavrin::testing
