// Command exchanges through the exported Set and Get.
#include <climits>
#include <cstring>
#include <vector>

#include "command/transaction.h"
#include "test_support.h"

namespace tavrin::testing {
namespace {

using fake::Op;

// A capital Z, which none of the replies here contains, so any byte the library writes into the
// buffer can be told from the filling.
constexpr char kSentinel = 0x5A;
const std::string kMarker = "CMD_NOT_DEFINED";

// Runs exchanges on one port, with a reply buffer filled in advance so that tests can see both
// what was written and what was left alone.
class Exchange : public FakeSerialTest {
 protected:
  void SetUp() override {
    FakeSerialTest::SetUp();
    // The time-out is in seconds. Tests that expect an early end check for less than 1000 ms, well
    // short of these three seconds.
    index_ = OpenDevice("tty0", 3);
    reply_.assign(TAVRIN_REPLY_BUFFER_SIZE, kSentinel);
  }

  // Queues each string as a piece of its own, so a test decides where the reply is cut.
  void Replies(const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks) fake::Reply("tty0", chunk);
  }

  // The buffer is not filled again between calls, so Untouched means something only while no
  // earlier Get in the same test has succeeded.
  int32_t Get(const char* text = "q\r") { return ::Get(index_, text, reply_.data()); }

  // Stops at the first zero, so use it only after a Get that succeeded; the filling itself has no
  // zero.
  std::string Text() const { return std::string(reply_.data()); }
  bool Untouched() const {
    for (char c : reply_) {
      if (c != kSentinel) return false;
    }
    return true;
  }

  int32_t index_ = -1;
  std::vector<char> reply_;
};

TEST_F(Exchange, ChunksAreJoinedInOrderAndTheTextIsSentAsGiven) {
  Replies({"fr", "eq?\r10", "00\r", ">"});
  EXPECT_EQ(Get("freq?\r"), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Text(), "freq?\r1000\r>");
  EXPECT_EQ(fake::Written("tty0"), "freq?\r");
  // The text must go out in a single write, not byte by byte.
  EXPECT_EQ(fake::CallsOf(Op::kWrite).size(), 1u);
}

TEST_F(Exchange, EitherPromptCompletesTheReply) {
  for (const char* reply : {"ok\r>", "ok\r<", ">", "<", "ok\r> "}) {
    Replies({reply});
    EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK) << reply;
    EXPECT_EQ(Text(), reply);
  }
}

// The reply ends at its prompt and the blank after it; what follows stays for the next
// exchange (which sets it aside, as it came before its own write) or for Read.
TEST_F(Exchange, WhatFollowsThePromptStaysForRead) {
  Replies({"a<b c> d"});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Text(), "a<");
  char buffer[16] = {};
  EXPECT_EQ(::Read(index_, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "b c");
  EXPECT_EQ(::Read(index_, buffer, -16), 3) << "kept bytes count as arrived";
  EXPECT_EQ(std::string(buffer, 3), "> d");
  EXPECT_EQ(::Read(index_, buffer, 16), 0);

  Replies({"x> late> "});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  Replies({"y> "});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Text(), "y> ") << "what stayed was read and set aside before the write";
}

TEST_F(Exchange, TheQueueIsReadBeforeTheWriteAndNotTakenForTheReply) {
  fake::Feed("tty0", "stale>");
  Replies({"fresh>"});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Text(), "fresh>");

  // Read, not discarded: no purge of the input, no purge at all after a whole write.
  auto calls = fake::Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, Op::kRead);
  EXPECT_EQ(calls[1].op, Op::kWrite);
  EXPECT_TRUE(fake::CallsOf(Op::kPurge).empty());
}

// After a write that did not leave whole, the next exchange discards what the driver still
// holds to send, and only that.
TEST_F(Exchange, OutputIsDiscardedOnlyAfterAWriteThatDidNotLeaveWhole) {
  fake::FaultsOf("tty0").writeLimit = 2;
  EXPECT_EQ(::Write(index_, "abcd", 4), TAVRIN_WRITE_SHORT);
  fake::FaultsOf("tty0").writeLimit.reset();
  fake::ClearCalls();
  Replies({"ok>"});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  Replies({"ok>"});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  auto purges = fake::CallsOf(Op::kPurge);
  ASSERT_EQ(purges.size(), 1u);
  EXPECT_EQ(purges[0].arg, TAVRIN_PURGE_OUTPUT);
}

TEST_F(Exchange, GetCopiesTheReplyAndOneZeroOnly) {
  Replies({"ok\r>"});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  // The reply has four characters, so its zero is at index 4 and index 5 must keep the filling.
  // The explicit length makes the comparison include the zero.
  EXPECT_EQ(std::string(reply_.data(), 5), std::string("ok\r>\0", 5));
  EXPECT_EQ(reply_[5], kSentinel);

  // A shorter reply later leaves nothing of the longer one before its zero.
  Replies({"x>"});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Text(), "x>");
}

TEST_F(Exchange, RunCommandCutsTheCopyToTheBufferGiven) {
  // The size counts the closing zero. Of "abcdef>", size 4 leaves "abc" and a zero, size 8 just
  // holds all seven characters and the zero, and size 0 writes nothing. A cut copy still counts as
  // success.
  struct {
    size_t size;
    std::string expected;  // what precedes the sentinel
  } cases[] = {{0, ""},
               {1, std::string(1, '\0')},
               {4, std::string("abc\0", 4)},
               {8, std::string("abcdef>\0", 8)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Replies({"abcdef>"});
    std::vector<char> buffer(16, kSentinel);
    EXPECT_EQ(command::Get(index_, "q\r", buffer.data(), c.size), TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(std::string(buffer.data(), c.expected.size()), c.expected);
    // The first byte after the expected ones shows that the copy stopped in time.
    EXPECT_EQ(buffer[c.expected.size()], kSentinel);
  }
}

TEST_F(Exchange, NotDefinedEndsAtThePromptAndCopiesNothing) {
  for (const char* reply : {"CMD_NOT_DEFINED\r>", "q\rCMD_NOT_DEFINED\r\n>"}) {
    Replies({reply});
    Stopwatch watch;
    EXPECT_EQ(Get(), TAVRIN_EXCHANGE_NOT_DEFINED) << reply;
    // The time-out is three seconds, so an end within one second means that the prompt ended the
    // wait.
    EXPECT_LT(watch.ElapsedMs(), 1000);
    EXPECT_TRUE(Untouched());
  }
}

// The answer is known at the marker, but its tail must not be left for the next exchange.
TEST_F(Exchange, NotDefinedReadsOnToTheLatePrompt) {
  fake::Reply("tty0", "bogus?\rCMD_NOT_DEFINED");
  // Comes 200 ms after the marker, with a space behind the prompt that must be taken as well.
  fake::Reply("tty0", "\r> ", 200);
  Stopwatch watch;
  EXPECT_EQ(Get("bogus?\r"), TAVRIN_EXCHANGE_NOT_DEFINED);
  // Allows 10 ms for timer inaccuracy; returning at the marker would take almost no time.
  EXPECT_GE(watch.ElapsedMs(), 190);
  EXPECT_TRUE(Untouched());
  EXPECT_EQ(fake::Queued("tty0"), 0u) << "the prompt was left behind";

  // A second exchange on the same port shows that it starts clean and gets its own reply.
  Replies({"freq?\r100\r> "});
  EXPECT_EQ(Get("freq?\r"), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Text(), "freq?\r100\r> ");
}

TEST_F(Exchange, NotDefinedWithoutAPromptStillGivesNotDefinedAtTheTimeOut) {
  ASSERT_EQ(::SetTimeout(index_, 1), 0);
  Replies({"CMD_NOT_DEFINED"});
  Stopwatch watch;
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_NOT_DEFINED);
  // With no prompt the exchange cannot end early, yet the marker already seen decides the code
  // instead of TAVRIN_EXCHANGE_TIMEOUT.
  EXPECT_GE(watch.ElapsedMs(), 1000);
  EXPECT_TRUE(Untouched());
}

// Every way of cutting the marker into two or three chunks, with and without text around it.
TEST_F(Exchange, NotDefinedIsFoundAcrossChunksAtEverySplit) {
  // A missed marker reads as a complete reply; a prompt may end the marker's own piece.
  ASSERT_EQ(::SetTimeout(index_, 1), 0);
  // The last prefix, 40 characters, is longer than the 15 of the marker, so a search that
  // remembers only the tail of earlier chunks is tried too.
  const std::vector<std::string> prefixes = {"", "x", "freq?\r", std::string(40, 'p')};
  for (const auto& prefix : prefixes) {
    for (const std::string suffix : {">", "\r>"}) {
      std::string text = prefix + kMarker + suffix;
      size_t begin = prefix.size();
      // Cuts fall strictly inside the marker. With the prefix "x" it starts at 1, so i runs from 2
      // to 15, which is 14 places. With the 91 pairs of the inner loop that makes 105 exchanges
      // for each text and 840 in all.
      for (size_t i = begin + 1; i < begin + kMarker.size(); ++i) {
        Replies({text.substr(0, i), text.substr(i)});
        ASSERT_EQ(Get(), TAVRIN_EXCHANGE_NOT_DEFINED) << prefix.size() << " split " << i;
        for (size_t j = i + 1; j < begin + kMarker.size(); ++j) {
          Replies({text.substr(0, i), text.substr(i, j - i), text.substr(j)});
          ASSERT_EQ(Get(), TAVRIN_EXCHANGE_NOT_DEFINED)
              << prefix.size() << " splits " << i << "," << j;
        }
      }
    }
  }
  // The extreme case: every character of the marker and the prompt comes alone, in 16 chunks.
  std::vector<std::string> single;
  for (char c : kMarker + ">") single.push_back(std::string(1, c));
  Replies(single);
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_NOT_DEFINED);
}

TEST_F(Exchange, NearMarkersAcrossChunksDoNotCount) {
  // The reverse of the split test: a wrong last letter, a missing one, or a character in between
  // must break the match, even at a chunk border. These replies are then ordinary and complete at
  // their prompt.
  const std::vector<std::vector<std::string>> cases = {
      {"CMD_NOT_DEFINE", "X\r>"},     {"CMD_NOT_", "\r>"},   {"CMD_NOT", "x", "_DEFINED\r>"},
      {"CMD_NOT_DEFINE", "\r", "D>"}, {"CMD_NOT_DEFINE\r>"},
  };
  for (const auto& chunks : cases) {
    Replies(chunks);
    EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK) << chunks[0];
  }
}

// Zero bytes are dropped before the reply is framed: they end nothing and cut nothing, and the
// reply handed over holds none.
TEST_F(Exchange, ZeroBytesAreDroppedAndCutNothing) {
  using namespace std::string_literals;
  struct {
    std::vector<std::string> chunks;
    int32_t code;
    std::string reply;
  } cases[] = {
      {{"ab\0>"s}, TAVRIN_EXCHANGE_OK, "ab>"},
      {{"\0\0ok>"s}, TAVRIN_EXCHANGE_OK, "ok>"},
      {{"a\0b"s, "\0"s, "c\0>"s}, TAVRIN_EXCHANGE_OK, "abc>"},
      {{"CMD_\0NOT_DEFINED>"s}, TAVRIN_EXCHANGE_NOT_DEFINED, "<unchanged>"},
      {{"CMD_NOT_"s, "\0"s, "DEFINED\r\0>"s}, TAVRIN_EXCHANGE_NOT_DEFINED, "<unchanged>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Replies(c.chunks);
    strcpy(reply_.data(), "<unchanged>");
    EXPECT_EQ(Get(), c.code);
    EXPECT_EQ(Text(), c.reply);
  }
}

// The parameter is the last chunk sent and the code the exchange must then give.
class LongReply : public Exchange,
                  public ::testing::WithParamInterface<std::pair<std::string, int32_t>> {};

TEST_P(LongReply, KeepsTheFirstMebibyteLessOneAndStillSeesTheEnd) {
  constexpr size_t kChunk = 20480;
  constexpr size_t kKept = 1048575;
  // 1048575 / 20480 is 51, so 53 chunks are sent: 1085440 bytes, more than can be kept. The ending
  // that follows therefore arrives when the kept part is already full.
  size_t chunks = kKept / kChunk + 2;
  for (size_t i = 0; i < chunks; ++i) {
    // Neighbouring chunks have different letters, so a lost, repeated or misplaced chunk shows in
    // the check below.
    fake::Reply("tty0", std::string(kChunk, static_cast<char>('a' + i % 26)));
  }
  fake::Reply("tty0", GetParam().first);

  ASSERT_EQ(Get(), GetParam().second);
  if (GetParam().second != TAVRIN_EXCHANGE_OK) return;
  // The zero takes the last byte of the mebibyte, which is why one less than that is kept.
  EXPECT_EQ(reply_[kKept], '\0');
  std::string text = Text();
  ASSERT_EQ(text.size(), kKept);
  // Looks at four places in each chunk rather than at every byte. At i = 20480 the second chunk
  // starts and the letter must be 'b'.
  for (size_t i = 0; i < kKept; i += kChunk / 4) {
    ASSERT_EQ(text[i], static_cast<char>('a' + (i / kChunk) % 26)) << i;
  }
}

// The marker comes without a prompt, so that case lasts until the time-out of the port has run
// out.
INSTANTIATE_TEST_SUITE_P(Ends, LongReply,
                         ::testing::Values(std::make_pair(std::string(">"), TAVRIN_EXCHANGE_OK),
                                           std::make_pair(std::string("tail\r<"),
                                                          TAVRIN_EXCHANGE_OK),
                                           std::make_pair(kMarker, TAVRIN_EXCHANGE_NOT_DEFINED)));

// Left-over text before the echo, more than the reply buffer holds, crowds nothing out: the
// reply after it is whole, and nothing is written past the buffer.
TEST_F(Exchange, AFloodBeforeTheEchoLeavesTheReplyWhole) {
  Replies({"q\rshown\r>"});
  ASSERT_EQ(Get(), TAVRIN_EXCHANGE_OK);  // the instrument echoes
  constexpr size_t kChunk = 20480;
  // 54 chunks of 20480 bytes, 1105920 in all, which is more than a mebibyte.
  for (size_t i = 0; i < 1048576 / kChunk + 3; ++i) {
    // Each chunk ends in a prompt, so the exchange would finish too early if a prompt ahead of the
    // echo counted.
    fake::Reply("tty0", std::string(kChunk - 2, 'z') + "> ");
  }
  fake::Reply("tty0", "q\r42\r>");
  ASSERT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(Text(), "q\r42\r>");
}

// Counted without echo (a port's first exchanges), text that never prompted runs into the unit
// after it; when that unit turns out to begin with the command's echo, the reply begins there.
TEST_F(Exchange, AnEchoAfterTextThatNeverPromptedBeginsTheReply) {
  for (size_t flood : {size_t{20}, size_t{600}, size_t{30000}}) {
    SCOPED_TRACE(flood);
    const std::string name = "fresh" + std::to_string(flood);
    fake::AddDevice(name);
    int32_t index = OpenDevice(name.c_str(), 1);
    fake::Reply(name, std::string(flood, 'x') + "\r\nfreq?\r2\r> ");
    EXPECT_EQ(::Get(index, "freq?\r", reply_.data()), TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(Text(), "freq?\r2\r> ");
    ASSERT_EQ(::Close(index), 0);
  }
}

// A failed read or write (a gone line, a lost connection that comes back) leaves nothing owed:
// counted without echo, the next exchange's unit is its own, not the one a line of before was
// owed (nor the failed write's own command).
TEST_F(Exchange, AFailedReadOrWriteLeavesNothingOwed) {
  struct {
    const char* label;
    bool fake::Faults::*fault;
    int32_t code;
  } cases[] = {
      {"read", &fake::Faults::readWithinFails, TAVRIN_EXCHANGE_READ_FAILED},
      {"write", &fake::Faults::writeFails, TAVRIN_EXCHANGE_TIMEOUT},
  };
  ASSERT_EQ(::SetTimeout(index_, 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Get(), TAVRIN_EXCHANGE_TIMEOUT);  // its line is owed
    fake::FaultsOf("tty0").*c.fault = true;
    EXPECT_EQ(Get(), c.code);
    fake::FaultsOf("tty0") = fake::Faults{};
    Replies({"1>"});
    ASSERT_EQ(Get(), TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(Text(), "1>");
  }
}

// The library's own exchange on a port it holds (a check after a reconnection): its code, this
// command's reply with where its answer begins, and what came before it; and a line made again
// owes nothing of before (counted without echo, the next unit would otherwise go to the line
// that timed out, and the check would time out).
TEST_F(Exchange, TheLibrarysOwnExchangeIsAccountedAndALineMadeAgainOwesNothing) {
  ASSERT_EQ(::SetTimeout(index_, 1), 0);
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_TIMEOUT);  // its line is owed
  port::PortHold hold(index_);
  ASSERT_EQ(hold.code(), 0);
  command::LineRestarted(hold.entry());
  Replies({"Sim 1\r> "});
  command::Turn counted(hold.entry()->replyBuffer);
  ASSERT_EQ(command::ExchangeHeld(hold.entry(), "id?\r", 4, &counted), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(std::string(counted.reply, counted.replyLength), "Sim 1\r> ");
  EXPECT_EQ(counted.answerAt, 0u);

  fake::Feed("tty0", "late> ");
  Replies({"id?\rSim 1\r> "});
  command::Turn echoed(hold.entry()->replyBuffer);
  ASSERT_EQ(command::ExchangeHeld(hold.entry(), "id?\r", 4, &echoed), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(std::string(echoed.reply, echoed.replyLength), "id?\rSim 1\r> ");
  EXPECT_EQ(echoed.answerAt, 3u);
  EXPECT_EQ(std::string(echoed.leftover, echoed.leftoverLength), "late> ");
}

TEST_F(Exchange, FailedReadEndsTheExchangeAtOnce) {
  // Three ways for the device to fail, each set through one field of the faults.
  struct {
    const char* label;
    void (*inject)(fake::Faults&);
  } cases[] = {
      {"read", [](fake::Faults& f) { f.readFails = true; }},
      {"deviceGone", [](fake::Faults& f) { f.bytesWaiting = -1; }},
      {"readWithin", [](fake::Faults& f) { f.readWithinFails = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from no faults, so that each case has only its own.
    fake::FaultsOf("tty0") = fake::Faults{};
    c.inject(fake::FaultsOf("tty0"));
    // Data arrives at once for the read to fail on, except when the wait is what fails.
    if (std::string(c.label) != "readWithin") Replies({"ok>"});
    Stopwatch watch;
    EXPECT_EQ(Get(), TAVRIN_EXCHANGE_READ_FAILED);
    // A failure must not be retried until the three seconds are over.
    EXPECT_LT(watch.ElapsedMs(), 1000);
    EXPECT_TRUE(Untouched());
  }
}

TEST_F(Exchange, DeadIndexFailsWithoutDeviceCall) {
  ASSERT_EQ(::Close(index_), 0);
  fake::ClearCalls();
  // Takes in the slot just closed, another slot inside the table, and indices beyond both of its
  // ends.
  for (int32_t dead : {index_, -1, 1, TAVRIN_MAX_PORTS, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(::Set(dead, "q\r"), TAVRIN_EXCHANGE_READ_FAILED) << dead;
    EXPECT_EQ(::Get(dead, "q\r", reply_.data()), TAVRIN_EXCHANGE_READ_FAILED) << dead;
  }
  EXPECT_EQ(fake::CallCount(), 0u);
  EXPECT_TRUE(Untouched());
}

TEST_F(Exchange, BadArgumentsSendNothing) {
  std::string tooLong(255, 'x');
  std::string muchTooLong(5000, 'x');
  EXPECT_EQ(::Set(index_, nullptr), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  EXPECT_EQ(::Set(index_, tooLong.c_str()), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  EXPECT_EQ(::Set(index_, muchTooLong.c_str()), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  EXPECT_EQ(::Get(index_, nullptr, reply_.data()), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  EXPECT_EQ(::Get(index_, "q\r", nullptr), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  EXPECT_EQ(::Get(index_, tooLong.c_str(), reply_.data()), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  // Counted after all six calls: not even the purge that starts an exchange may happen.
  EXPECT_EQ(fake::CallCount(), 0u);
  EXPECT_TRUE(Untouched());
}

TEST_F(Exchange, LongestTextIsSentWhole) {
  // 253 characters and the carriage return make 254, the longest text accepted.
  std::string text(253, 'w');
  text += '\r';
  Replies({"ok>"});
  EXPECT_EQ(Get(text.c_str()), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(fake::Written("tty0"), text);
}

TEST_F(Exchange, HugeTimeoutDoesNotExpireAtOnce) {
  // This many seconds is about 2.1 million million milliseconds, far beyond int32_t. A product
  // that wrapped could turn negative and end the exchange at once.
  ASSERT_EQ(::SetTimeout(index_, INT32_MAX), 0);
  fake::Reply("tty0", "ok>", 150);
  Stopwatch watch;
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  EXPECT_GE(watch.ElapsedMs(), 140);
  EXPECT_EQ(Text(), "ok>");
  auto waits = fake::CallsOf(Op::kReadWithin);
  ASSERT_FALSE(waits.empty());
  // Even after 150 ms the time left exceeds what the argument can hold, so every wait must be
  // given the largest value.
  for (const auto& wait : waits) EXPECT_EQ(wait.timeoutMs, INT32_MAX);
}

TEST_F(Exchange, ReplyJustInsideTheTimeoutCompletes) {
  ASSERT_EQ(::SetTimeout(index_, 1), 0);
  // 800 ms is inside the one second allowed but leaves little room, so a time-out cut short would
  // show.
  fake::Reply("tty0", "ok>", 800);
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
}

TEST_F(Exchange, IncompleteReplyTimesOutAfterTheTimeout) {
  ASSERT_EQ(::SetTimeout(index_, 1), 0);
  Replies({"partial reply\r"});
  Stopwatch watch;
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_GE(watch.ElapsedMs(), 1000);
  // The upper limit is generous for slow machines, but still catches a wait that starts over after
  // each piece of data.
  EXPECT_LT(watch.ElapsedMs(), 3000);
  EXPECT_TRUE(Untouched());
}

// An exchange's write has the port's time-out to leave (raw Write has 5 s); one that has not
// left whole ends the exchange at once: no reply is waited for.
TEST_F(Exchange, TheWriteHasThePortsTimeOutAndAShortOneEndsTheExchange) {
  ASSERT_EQ(::SetTimeout(index_, 2), 0);
  Replies({"ok>"});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_OK);
  ASSERT_EQ(::Write(index_, "x", 1), 1);
  auto writes = fake::CallsOf(Op::kWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].timeoutMs, 2000);
  EXPECT_EQ(writes[1].timeoutMs, 5000);

  fake::ClearCalls();
  fake::FaultsOf("tty0").writeLimit = 1;
  Replies({"freq?\r5\r>"});
  Stopwatch watch;
  EXPECT_EQ(Get("freq?\r"), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_LT(watch.ElapsedMs(), 1000);
  EXPECT_TRUE(fake::CallsOf(Op::kReadWithin).empty()) << "a reply was waited for";
}

// The same query repeated while the instrument's echo flickers, then stops for good: each
// unit answered its own line, so once the port counts in order the next command's unit is its
// own. A run line left owed from the flicker took it, and the next two exchanges timed out.
TEST_F(Exchange, AnEchoThatFlickersThenStopsLeavesNoRunLineToCount) {
  ASSERT_EQ(::SetTimeout(index_, 1), 0);
  struct Step {
    const char* text;
    const char* unit;
    int32_t code;
  };
  const Step steps[] = {
      {"freq?\r", "freq?\r2\r> ", TAVRIN_EXCHANGE_OK},  // the port has shown its echo
      {"freq?\r", "2\r> ", TAVRIN_EXCHANGE_TIMEOUT},
      {"freq?\r", "freq?\r2\r> ", TAVRIN_EXCHANGE_OK},
      {"freq?\r", "2\r> ", TAVRIN_EXCHANGE_TIMEOUT},
      {"freq?\r", "freq?\r2\r> ", TAVRIN_EXCHANGE_OK},
      {"freq?\r", "2\r> ", TAVRIN_EXCHANGE_TIMEOUT},
      {"freq?\r", "2\r> ", TAVRIN_EXCHANGE_TIMEOUT},  // two without echo: counted from now on
      {"phase?\r", "7\r> ", TAVRIN_EXCHANGE_OK},
      {"phase=3\r", "> ", TAVRIN_EXCHANGE_OK},
      {"freq?\r", "2\r> ", TAVRIN_EXCHANGE_OK},
  };
  for (size_t k = 0; k < sizeof steps / sizeof steps[0]; ++k) {
    const Step& step = steps[k];
    fake::Reply("tty0", step.unit, 2);
    strcpy(reply_.data(), "<none>");
    EXPECT_EQ(Get(step.text), step.code) << "step " << k << " " << step.text;
    if (step.code == TAVRIN_EXCHANGE_OK) {
      EXPECT_EQ(Text(), step.unit) << "step " << k;
    }
  }
}

TEST_F(Exchange, FailedWriteShowsAsTimeout) {
  ASSERT_EQ(::SetTimeout(index_, 1), 0);
  // Get has no code of its own for a failed write, so the caller sees only that no reply came,
  // after the full second.
  fake::FaultsOf("tty0").writeFails = true;
  Replies({"ok>"});
  EXPECT_EQ(Get(), TAVRIN_EXCHANGE_TIMEOUT);
}

}  // namespace
}  // namespace tavrin::testing
