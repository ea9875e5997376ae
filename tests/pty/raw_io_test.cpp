// Write, Read and Purge with the test holding the pty's master end: what only the line's own
// queues show. The raw calls against the instrument are in tests/scenarios/raw_io_test.cpp.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "bytes.h"
#include "helpers.h"

using testkit::AllBytes;
using testkit::Clock;
using testkit::MsSince;
using testkit::Pty;
using testkit::SleepMs;

namespace {

// Drives the library's raw calls over a pseudo-terminal whose master end the test works itself, so
// that return codes can be set against what is still queued on the slave side and what reaches the
// master. The fixture opens the port as index 0 and closes it again; a test that closes the port
// itself has to put index_ back to -1, or TearDown would close it a second time. The purge test
// builds its own ports instead, one for each row of its table.
class PtyRawIo : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok() && pty_.HoldSlave());
    index_ = Open(pty_.path().c_str(), 115200, 1);
    ASSERT_EQ(index_, 0);
  }
  void TearDown() override {
    if (index_ >= 0) Close(index_);
  }

  Pty pty_;
  int32_t index_ = -1;
};

TEST_F(PtyRawIo, ReadOfZeroLeavesBufferAndQueue) {
  ASSERT_TRUE(pty_.Send("hello"));
  ASSERT_TRUE(pty_.WaitSlaveQueued(5));
  char buffer[16];
  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(Read(index_, buffer, 0), 0);
  EXPECT_EQ(Read(index_, nullptr, 0), 0);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '#'));
  EXPECT_EQ(pty_.SlaveQueued(), 5);
  // A null buffer with a nonzero count must fail before anything is taken from the line, so the
  // five bytes are still there for the real read below.
  EXPECT_EQ(Read(index_, nullptr, 5), TAVRIN_READ_FAILED);
  EXPECT_EQ(Read(index_, nullptr, -5), TAVRIN_READ_FAILED);
  EXPECT_EQ(pty_.SlaveQueued(), 5);
  EXPECT_EQ(Read(index_, buffer, 16), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
}

// A count of -3 blocks until something arrives, then takes at most 3 bytes. The read may return
// fewer, so the checks follow got: after 2 bytes, 6 stay queued and must read back as "cdefgh".
TEST_F(PtyRawIo, NegativeCountWaitsForTheFirstByte) {
  std::thread sender([this] {
    SleepMs(200);
    pty_.Send("abcdefgh");
  });
  char buffer[8];
  memset(buffer, '#', sizeof buffer);
  auto start = Clock::now();
  int32_t got = Read(index_, buffer, -3);
  long ms = MsSince(start);
  sender.join();

  EXPECT_GE(ms, 180) << "returned before anything was sent";
  ASSERT_GE(got, 1);
  ASSERT_LE(got, 3);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), std::string("abc", got));
  EXPECT_EQ(std::string(buffer + 3, 5), "#####");

  // What it did not take stays queued.
  int rest = 8 - got;
  ASSERT_TRUE(pty_.WaitSlaveQueued(rest));
  EXPECT_EQ(Read(index_, buffer, 8), rest);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(rest)), std::string("abcdefgh").substr(got));
}

// Output stuck behind a master that does not read: the first 4095 bytes sit in the master's
// line buffer, the rest in the pty's queue, which is what an output purge can discard.
TEST(RawIoPurge, FlagsSelectTheQueues) {
  // Bits beyond the two defined flags must have no effect: 5 and 6 act as the input and output
  // flag alone, 4 acts as 0, and -1, with all its bits set, acts as both.
  const struct {
    int32_t flags;
    bool input;
    bool output;
  } cases[] = {
      {TAVRIN_PURGE_INPUT, true, false},
      {TAVRIN_PURGE_OUTPUT, false, true},
      {TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT, true, true},
      {0, false, false},
      {4, false, false},
      {5, true, false},
      {6, false, true},
      {-1, true, true},
  };
  const std::string input = "queued input";
  // With 4095 bytes in the master's line buffer, 3905 of the 8000 are left for an output purge to
  // discard.
  const std::string output = AllBytes(8000);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags);
    Pty pty;
    ASSERT_TRUE(pty.ok() && pty.HoldSlave());
    int32_t index = Open(pty.path().c_str(), 115200, 1);
    ASSERT_EQ(index, 0);
    ASSERT_TRUE(pty.Send(input));
    ASSERT_TRUE(pty.WaitSlaveQueued(static_cast<int>(input.size())));
    ASSERT_EQ(Write(index, output.data(), static_cast<int32_t>(output.size())),
              static_cast<int32_t>(output.size()));
    SleepMs(20);

    EXPECT_EQ(Purge(index, c.flags), 0);

    char buffer[64];
    int32_t got = Read(index, buffer, sizeof buffer);
    if (c.input) {
      EXPECT_EQ(got, 0);
    } else {
      // A negative result is an error code and would turn into a huge length as size_t, so it is
      // compared as an empty string.
      EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), input);
    }
    std::string arrived = pty.Receive();
    if (c.output) {
      EXPECT_LT(arrived.size(), output.size());
    } else {
      EXPECT_EQ(arrived.size(), output.size());
    }
    EXPECT_EQ(arrived, output.substr(0, arrived.size())) << "what did arrive must be intact";

    // The port still works both ways.
    ASSERT_TRUE(pty.Send("x"));
    ASSERT_TRUE(pty.WaitSlaveQueued(1));
    EXPECT_EQ(Read(index, buffer, sizeof buffer), 1);
    EXPECT_EQ(Write(index, "y", 1), 1);
    EXPECT_EQ(pty.Receive(1), "y");
    EXPECT_EQ(Close(index), 0);
  }
}

// Nobody reads the master during the call, so Write must give up with part of the data delivered.
TEST_F(PtyRawIo, WriteIsBoundedAt5000Ms) {
  const std::string big(1 << 20, 'w');  // far more than a pty holds unread
  auto start = Clock::now();
  int32_t result = Write(index_, big.data(), static_cast<int32_t>(big.size()));
  long ms = MsSince(start);
  EXPECT_EQ(result, TAVRIN_WRITE_SHORT);
  EXPECT_GE(ms, 4500);
  EXPECT_LE(ms, 8000);
  std::string arrived = pty_.Receive(big.size(), 100);
  EXPECT_GT(arrived.size(), 0u);
  EXPECT_LT(arrived.size(), big.size());
}

// The line hangs up: the call that meets the loss fails at once, and so does every later one,
// as a pty's own name (/dev/pts/N) never leads back to its far end: the next pty takes the
// number, whoever makes it, so the library does not open it again.
TEST_F(PtyRawIo, HungUpPtyFailsEveryCallAtOnceAndIsNotOpenedAgain) {
  pty_.CloseMaster();
  char buffer[8] = {};
  auto start = Clock::now();
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), TAVRIN_READ_FAILED);
  EXPECT_EQ(Purge(index_, TAVRIN_PURGE_INPUT), 0);
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), TAVRIN_READ_FAILED);
  EXPECT_EQ(Read(index_, buffer, -8), TAVRIN_READ_FAILED);
  EXPECT_EQ(Write(index_, "id?\r", 4), TAVRIN_WRITE_FAILED);
  EXPECT_LT(MsSince(start), 1000) << "a call tried to open the pty's name again";
  EXPECT_EQ(Close(index_), 0);
  index_ = -1;
}

}  // namespace
