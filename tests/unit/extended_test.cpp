// The extended interface through the public header, against the fake device: why an Open
// failed and why a call on a port failed, the millisecond time-out, the raw exchange with its
// refusal and settle, the query that tells "no value", the probe, and the interrupt.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "command/exchange_state.h"
#include "reasons.h"
#include "test_support.h"

namespace tavrin::testing {
namespace {

using fake::Op;
using std::chrono::milliseconds;

// The interrupt belongs to the process, not to a port, so one left set by a test would make the
// next test's opens and exchanges refuse to start. It is cleared on both sides of each test for
// that reason.
class Extended : public FakeSerialTest {
 protected:
  void SetUp() override {
    FakeSerialTest::SetUp();
    ::ClearInterrupt();
  }
  void TearDown() override {
    ::ClearInterrupt();
    FakeSerialTest::TearDown();
  }
};

using testkit::OpenWithReason;
using testkit::Reason;
using testkit::ReasonOf;

TEST_F(Extended, OpenPortSaysWhyItFailed) {
  // Faults are planted before the open they should spoil. "locked" also gets a system code, 13,
  // which must come through unchanged; "held" gets none, so its case expects 0.
  fake::AddDevice("locked");
  fake::FaultsOf("locked").openFailure = device::FailureKind::kPermission;
  fake::FaultsOf("locked").openSystemCode = 13;
  fake::AddDevice("held");
  fake::FaultsOf("held").openFailure = device::FailureKind::kInUse;
  // One character over the limit. The expected words spell the limit out as 79, so a change to
  // TAVRIN_MAX_NAME_LENGTH has to be carried into those texts as well.
  const std::string tooLong(TAVRIN_MAX_NAME_LENGTH + 1, 'x');
  const struct {
    const char* name;
    int32_t reason;
    int32_t systemCode;
    std::string words;
  } cases[] = {
      {"missing", TAVRIN_REASON_NO_DEVICE, 0, "no such device"},
      {"locked", TAVRIN_REASON_PERMISSION, 13, "permission denied"},
      {"held", TAVRIN_REASON_IN_USE, 0, "in use"},
      {"", TAVRIN_REASON_BAD_NAME, 0, "bad name: a name has 1 to 79 characters"},
      {nullptr, TAVRIN_REASON_BAD_NAME, 0, "bad name: a name has 1 to 79 characters"},
      {tooLong.c_str(), TAVRIN_REASON_BAD_NAME, 0, "bad name: a name has 1 to 79 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name == nullptr ? "null" : c.name);
    Reason r = OpenWithReason(c.name);
    EXPECT_EQ(r.code, TAVRIN_OPEN_FAILED);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.systemCode, c.systemCode);
    EXPECT_EQ(r.words, c.words);
  }

  // The success path: the result code is now the port's index, 0 or higher, and the reason, system
  // code and words must all read as "nothing wrong".
  fake::AddDevice("fine");
  Reason ok = OpenWithReason("fine");
  EXPECT_GE(ok.code, 0);
  EXPECT_EQ(ok.reason, TAVRIN_REASON_NONE);
  EXPECT_EQ(ok.systemCode, 0);
  EXPECT_EQ(ok.words, "");
  // The three outputs are optional, so null is accepted for each. Getting the same index back
  // shows that a second open of the name takes no new slot.
  EXPECT_EQ(::OpenPort("fine", 9600, 1000, nullptr, nullptr, nullptr), ok.code)
      << "a name open already is shared, as by Open";
}

// The device that "seems held" may be this process's own, under another name.
TEST_F(Extended, OpenPortTellsTheNameThisProcessHasTheDeviceOpenAs) {
  int32_t index = OpenDevice("/dev/ttyUSB0");
  fake::AddDevice("ttyUSB0");
  // alsoNamed ties the two names to one device in the fake, and openFailure makes the second open
  // fail as in use. The same failure is then reported in two ways: as OPEN_HERE while this process
  // holds the other name, and as plain IN_USE after that port is closed.
  fake::FaultsOf("ttyUSB0").alsoNamed = "/dev/ttyUSB0";
  fake::FaultsOf("ttyUSB0").openFailure = device::FailureKind::kInUse;
  Reason r = OpenWithReason("ttyUSB0");
  EXPECT_EQ(r.code, TAVRIN_OPEN_FAILED);
  EXPECT_EQ(r.reason, TAVRIN_REASON_OPEN_HERE);
  EXPECT_EQ(r.words, "already open in this process: as '/dev/ttyUSB0'");
  ::Close(index);
  EXPECT_EQ(OpenWithReason("ttyUSB0").reason, TAVRIN_REASON_IN_USE)
      << "once closed here, the holder is another program";
}

TEST_F(Extended, OpenPortSaysTheTableIsFullOrMemoryRanOut) {
  // Takes every slot, so that the next open fails for want of a slot although its device exists
  // and has no fault.
  for (int i = 0; i < TAVRIN_MAX_PORTS; ++i) OpenDevice("p" + std::to_string(i));
  fake::AddDevice("one-more");
  Reason full = OpenWithReason("one-more");
  EXPECT_EQ(full.code, TAVRIN_OPEN_NO_SLOT);
  EXPECT_EQ(full.words, "all 256 ports are open");
  ::Close(0);
  // Planted only after a slot has been freed. With the table still full, the open would end in
  // NO_SLOT and the allocation failure would not show in the result.
  port::testing::FailAllocationAfter(0);
  Reason memory = OpenWithReason("one-more");
  EXPECT_EQ(memory.code, TAVRIN_OPEN_NO_MEMORY);
  EXPECT_EQ(memory.reason, TAVRIN_REASON_NO_MEMORY);
}

// Kept per port, not per thread: LabVIEW calls one node on one thread and the next on another.
TEST_F(Extended, EachPortKeepsWhyItsLastCallFailed) {
  int32_t index = OpenDevice("tty0");
  int32_t other = OpenDevice("tty1");
  EXPECT_EQ(ReasonOf(index).reason, TAVRIN_REASON_NONE);
  ASSERT_EQ(::SetTimeoutMs(index, 50), 0);
  // The failing calls run on a thread of their own and the reason is read on this one; a record
  // kept per thread would still read NONE here. The join makes sure the call has ended before its
  // reason is asked for.
  std::thread([&] {
    EXPECT_EQ(::Get(index, "q\r", nullptr), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  }).join();
  EXPECT_EQ(ReasonOf(index).reason, TAVRIN_REASON_NONE) << "a refused argument is no failure";
  int32_t value = 0;
  std::thread([&] { EXPECT_EQ(::GetFrequency(index, &value), TAVRIN_TIMEOUT); }).join();
  Reason timedOut = ReasonOf(index);
  // The code answers whether the index could be asked about at all, while the reason holds the
  // stored failure. So a port with a recorded time-out still gives code 0.
  EXPECT_EQ(timedOut.code, 0);
  EXPECT_EQ(timedOut.reason, TAVRIN_REASON_REPLY_TIMED_OUT);
  EXPECT_EQ(timedOut.words, "no complete reply within the time-out");

  // This exchange completes, with the instrument rejecting the word. It must neither record a
  // failure nor wipe the earlier one, so the time-out from before is still what the port reports.
  fake::Reply("tty0", "freq?\rCMD_NOT_DEFINED\r>");
  EXPECT_EQ(::GetFrequency(index, &value), TAVRIN_NOT_DEFINED);
  EXPECT_EQ(ReasonOf(index).reason, TAVRIN_REASON_REPLY_TIMED_OUT)
      << "the instrument's answer is no failure of the port";

  fake::FaultsOf("tty0").lostSystemCode = 5;
  char byte = 0;
  fake::FaultsOf("tty0").readFails = true;
  fake::Feed("tty0", "x");
  EXPECT_EQ(::Read(index, &byte, 1), TAVRIN_READ_FAILED);
  Reason lost = ReasonOf(index);
  EXPECT_EQ(lost.reason, TAVRIN_REASON_LOST);
  EXPECT_EQ(lost.systemCode, 5);
  // The system's text for an error number differs between platforms, so the expected words are
  // built with strerror and not written out.
  EXPECT_EQ(lost.words,
            std::string("the device or its line went away (errno 5: ") + std::strerror(5) + ")");
  // The second port stayed idle throughout, so the failures of the first must not show on it.
  EXPECT_EQ(ReasonOf(other).reason, TAVRIN_REASON_NONE);

  // -1 and TAVRIN_MAX_PORTS lie just outside the range on either side. 7 lies inside it but has no
  // port, as only two were opened, and so gets the other code.
  for (int32_t bad : {-1, TAVRIN_MAX_PORTS, 7}) {
    Reason r = ReasonOf(bad);
    EXPECT_EQ(r.code, bad == 7 ? TAVRIN_SLOT_EMPTY : TAVRIN_SLOT_OUT_OF_RANGE);
    EXPECT_EQ(r.reason, -1);
    EXPECT_EQ(r.words, "(untouched)");
  }
}

TEST_F(Extended, SetTimeoutMsBoundsTheExchangeInMilliseconds) {
  int32_t index = OpenDevice("tty0", 3);
  // Replaces the 3 s given at the open, so the waits below can only be this short if the new value
  // is in force.
  ASSERT_EQ(::SetTimeoutMs(index, 120), 0);
  Stopwatch watch;
  EXPECT_EQ(::Get(index, "q\r", nullptr), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  char reply[64];
  EXPECT_EQ(::Get(index, "q\r", reply), TAVRIN_EXCHANGE_TIMEOUT);
  // 115 and not 120 leaves a little room for clock rounding. The refused call above it falls
  // inside the measured time too, but it does not wait.
  EXPECT_GE(watch.ElapsedMs(), 115);
  auto waits = fake::CallsOf(Op::kReadWithin);
  ASSERT_FALSE(waits.empty());
  // The first wait should be given nearly the whole time-out: up to 121 allows for rounding up,
  // and down to 100 allows for time already spent since the exchange began.
  EXPECT_LE(waits.front().timeoutMs, 121);
  EXPECT_GE(waits.front().timeoutMs, 100);

  ASSERT_EQ(::SetTimeoutMs(index, 0), 0);
  // Without this, front() below would find the first wait of the 120 ms exchange and not that of
  // the new one.
  fake::ClearCalls();
  fake::Reply("tty0", "q\r>");
  EXPECT_EQ(::Get(index, "q\r", reply), TAVRIN_EXCHANGE_OK);
  EXPECT_GE(fake::CallsOf(Op::kReadWithin).front().timeoutMs, 2900) << "0 means 3000";

  EXPECT_EQ(::SetTimeoutMs(-1, 5), TAVRIN_SLOT_OUT_OF_RANGE);
  EXPECT_EQ(::SetTimeoutMs(9, 5), TAVRIN_SLOT_EMPTY);
}

// Gives each test one open port and a way to run an exchange that catches outputs left unwritten.
class RawExchange : public Extended {
 protected:
  void SetUp() override {
    Extended::SetUp();
    index_ = OpenDevice("tty0");
  }
  // The reply buffer is filled with 'Z' and has no terminator of its own, so Exchange must end the
  // text itself, even when nothing arrived. The words start as "(untouched)", which fails the
  // comparison if Exchange leaves them alone. Arguments that Exchange refuses are tested with
  // direct calls instead, since a refused call may write nothing.
  int32_t Run(const char* text, std::string* reply, std::string* refusal) {
    std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, 'Z');
    char words[TAVRIN_WORDS_BUFFER_SIZE] = "(untouched)";
    int32_t code = ::Exchange(index_, text, buffer.data(), TAVRIN_REPLY_BUFFER_SIZE, words);
    *reply = buffer.data();
    *refusal = words;
    return code;
  }
  int32_t index_ = -1;
};

// A setting's reply is its echo and the prompt, either prompt: other words are its refusal.
TEST_F(RawExchange, ASettingsOtherWordsAreItsRefusal) {
  // The refusal is what lies between the echo and the prompt, with surrounding blanks and line
  // ends removed: "freq=5\r  out of range \r< " gives "out of range", and "freq=5\r\n<" gives
  // nothing and so counts as accepted. The same kind of text after a query is its value, so those
  // cases expect OK.
  const struct {
    const char* text;
    const char* reply;
    int32_t code;
    const char* refusal;
  } cases[] = {
      {"freq=5\r", "freq=5\r> ", TAVRIN_EXCHANGE_OK, ""},
      {"freq=5\r", "freq=5\r< ", TAVRIN_EXCHANGE_OK, ""},
      {"freq=5\r", "freq=5\r\n<", TAVRIN_EXCHANGE_OK, ""},
      {"freq=5\r", "freq=5\rINVALID VALUE\r> ", TAVRIN_EXCHANGE_REFUSED, "INVALID VALUE"},
      {"freq=5\r", "freq=5\r  out of range \r< ", TAVRIN_EXCHANGE_REFUSED, "out of range"},
      {"freq?\r", "freq?\r100\r> ", TAVRIN_EXCHANGE_OK, ""},  // a query has a value
      {"a=1?\r", "a=1?\r7\r>", TAVRIN_EXCHANGE_OK, ""},       // "?": no setting
      {"id?\r", "id?\rX 1.0\r>", TAVRIN_EXCHANGE_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake::Reply("tty0", c.reply);
    std::string reply, refusal;
    EXPECT_EQ(Run(c.text, &reply, &refusal), c.code);
    // The trimming applies to the refusal only: the reply comes back as received, with echo, line
    // ends and prompt.
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(refusal, c.refusal);
  }
}

// Without echo, the whole answer is the refusal: words that repeat the command stay in it.
TEST_F(RawExchange, WithoutEchoTheWholeAnswerIsTheRefusal) {
  // The answer starts with the characters of the command but goes on with a space, not the "\r"
  // that ends an echo. Taking "freq=5" for an echo would leave only "is out of range".
  fake::Reply("tty0", "freq=5 is out of range\r> ");
  std::string reply, refusal;
  EXPECT_EQ(Run("freq=5\r", &reply, &refusal), TAVRIN_EXCHANGE_REFUSED);
  EXPECT_EQ(refusal, "freq=5 is out of range");
}

// Whatever came is handed over, also when the exchange did not complete.
TEST_F(RawExchange, WhatArrivedIsHandedOverWhateverTheCode) {
  std::string reply, refusal;
  fake::Reply("tty0", "bogus?\rCMD_NOT_DEFINED\r> ");
  EXPECT_EQ(Run("bogus?\r", &reply, &refusal), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_EQ(reply, "bogus?\rCMD_NOT_DEFINED\r> ");

  // The next reply has no prompt and can never complete, so a short time-out keeps the test quick.
  ASSERT_EQ(::SetTimeoutMs(index_, 60), 0);
  fake::Reply("tty0", "freq?\r12");
  EXPECT_EQ(Run("freq?\r", &reply, &refusal), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(reply, "freq?\r12");

  EXPECT_EQ(::Close(index_), 0);
  // On a closed port both outputs must become empty strings; the fill that Run put there must not
  // survive.
  EXPECT_EQ(Run("freq?\r", &reply, &refusal), TAVRIN_EXCHANGE_READ_FAILED);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(refusal, "");
}

// The settle follows settings only, whatever their outcome.
TEST_F(RawExchange, ASettingSettlesAndAQueryDoesNot) {
  std::string reply, refusal;
  ASSERT_EQ(::SetTimeoutMs(index_, 60), 0);
  // What makes a setting is the "=": "phase=2" settles once whether it is accepted, refused or
  // left unanswered, while "phase?" and the bare "restore" do not settle at all.
  const struct {
    const char* text;
    const char* reply;  // null: none
    size_t settles;
  } cases[] = {
      {"phase=2\r", "phase=2\r>", 1},     {"phase=2\r", nullptr, 1},  // timed out
      {"phase=2\r", "phase=2\rno\r>", 1}, {"phase?\r", "phase?\r2\r>", 0},
      {"restore\r", "restore\r>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.reply != nullptr) fake::Reply("tty0", c.reply);
    // The fake's count keeps growing, so each case is judged by the difference it makes.
    const size_t before = fake::EndedSleeps();
    Run(c.text, &reply, &refusal);
    EXPECT_EQ(fake::EndedSleeps() - before, c.settles);
  }
}

TEST_F(RawExchange, BuffersAndArgumentsAtTheirLimits) {
  fake::Reply("tty0", "freq=5\rINVALID VALUE\r>");
  // Four bytes hold three characters and the terminator, so the reply "freq=5..." is cut to "fre"
  // without being reported as an error.
  char small[4] = "xyz";
  char words[TAVRIN_WORDS_BUFFER_SIZE];
  EXPECT_EQ(::Exchange(index_, "freq=5\r", small, sizeof small, words), TAVRIN_EXCHANGE_REFUSED);
  EXPECT_STREQ(small, "fre");
  EXPECT_STREQ(words, "INVALID VALUE") << "the refusal is looked for beyond a small buffer";

  // 400 characters are more than the words buffer takes, so the refusal is cut to the buffer size
  // less one for the terminator. The call also shows that a null reply with size 0 is allowed,
  // whereas a real buffer with size 0 is refused further down.
  const std::string longWords = "freq=5\r" + std::string(400, 'w') + "\r>";
  fake::Reply("tty0", longWords);
  EXPECT_EQ(::Exchange(index_, "freq=5\r", nullptr, 0, words), TAVRIN_EXCHANGE_REFUSED);
  EXPECT_EQ(std::string(words), std::string(TAVRIN_WORDS_BUFFER_SIZE - 1, 'w'));

  fake::ClearCalls();
  const std::string tooLong(TAVRIN_MAX_COMMAND_LENGTH + 1, 'x');
  char reply[8] = "keep";
  EXPECT_EQ(::Exchange(index_, "q\r", reply, 0, nullptr), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  EXPECT_STREQ(reply, "keep") << "a size below 1 is refused before anything is written";
  EXPECT_EQ(::Exchange(index_, nullptr, reply, sizeof reply, words), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  EXPECT_EQ(::Exchange(index_, tooLong.c_str(), reply, sizeof reply, words),
            TAVRIN_EXCHANGE_BAD_ARGUMENT);
  // Counted since ClearCalls, so none of the three refused calls got as far as the device.
  EXPECT_EQ(fake::CallCount(), 0u);
}

TEST_F(Extended, GetValueTellsNoValueFromAValue) {
  int32_t index = OpenDevice("tty0");
  // 77 is what the variable holds before each call, so finding it afterwards means that nothing
  // was stored. The INT32_MIN case shows why a separate code is needed: the lowest number is a
  // genuine value and cannot double as the mark for "no value".
  const struct {
    const char* reply;
    int32_t code;
    int32_t value;
  } cases[] = {
      {"freq?\r100\r>", TAVRIN_EXCHANGE_OK, 100},
      {"freq?\r-2147483648\r>", TAVRIN_EXCHANGE_OK, INT32_MIN},
      {"freq?\r\r>", TAVRIN_EXCHANGE_NO_VALUE, 77},
      {"freq?\rhigh\r>", TAVRIN_EXCHANGE_NO_VALUE, 77},
      {"freq?\rCMD_NOT_DEFINED\r>", TAVRIN_EXCHANGE_NOT_DEFINED, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake::ClearCalls();
    fake::Reply("tty0", c.reply);
    int32_t value = 77;
    EXPECT_EQ(::GetValue(index, "freq", &value), c.code);
    EXPECT_EQ(value, c.value);
    // One write per call, holding the word with "?" and "\r" added by GetValue.
    EXPECT_EQ(fake::CallsOf(Op::kWrite).size(), 1u);
    EXPECT_EQ(fake::CallsOf(Op::kWrite).front().data, "freq?\r");
  }
  fake::ClearCalls();
  int32_t value = 0;
  const std::string longest(TAVRIN_MAX_WORD_LENGTH, 'w');
  const std::string tooLong(TAVRIN_MAX_WORD_LENGTH + 1, 'w');
  // GetValue adds the "?" and the "\r" itself, so a word that already holds either is refused, as
  // is one with a space or "=", which would make it a different command.
  const char* const bad[] = {"", "fr eq", "freq?", "freq\r", "a=1", tooLong.c_str(), nullptr};
  for (const char* word : bad) {
    EXPECT_EQ(::GetValue(index, word, &value), TAVRIN_EXCHANGE_BAD_ARGUMENT) << word;
  }
  EXPECT_EQ(::GetValue(index, "freq", nullptr), TAVRIN_EXCHANGE_BAD_ARGUMENT);
  EXPECT_EQ(fake::CallCount(), 0u) << "nothing is sent for a bad argument";
  // At exactly the limit the word is still accepted, and the two added characters must fit behind
  // it.
  fake::Reply("tty0", longest + "?\r5\r>");
  EXPECT_EQ(::GetValue(index, longest.c_str(), &value), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(fake::CallsOf(Op::kWrite).back().data, longest + "?\r") << "the longest word was cut";
}

struct Probed {
  int32_t code;
  std::string words;
  std::string id;
  int32_t index;
};

// The index starts at -7 so that a test can tell a -1 written by ProbePort from an output left
// alone. Without keep, null is passed and the index stays -7.
Probed Probe(const char* name, int32_t timeoutMs, bool keep = false) {
  Probed p;
  char id[TAVRIN_ID_BUFFER_SIZE] = "(untouched)";
  char words[TAVRIN_WORDS_BUFFER_SIZE] = "(untouched)";
  p.index = -7;
  p.code = ::ProbePort(name, 9600, timeoutMs, keep ? &p.index : nullptr, id, words);
  p.words = words;
  p.id = id;
  return p;
}

TEST_F(Extended, ProbePortSaysWhatBecameOfEachPort) {
  for (const char* name : {"answers", "silent", "blank", "unknown", "held", "session"}) {
    fake::AddDevice(name);
  }
  // "silent" is given no reply on purpose, and its two cases also fix the wording of the time: 60
  // reads "60 ms", 1000 reads "1 s".
  fake::Reply("answers", "id?\rBench Chopper 2.1\r>");
  fake::Reply("blank", "id?\r\r>");
  fake::Reply("unknown", "id?\rCMD_NOT_DEFINED\r>");
  // A device in use makes the open fail, yet it must come out as skipped; only a failure such as
  // the missing device counts as failed to open.
  fake::FaultsOf("held").openFailure = device::FailureKind::kInUse;
  fake::FaultsOf("session").sessionTerminal = true;
  int32_t busy = OpenDevice("busy");
  const struct {
    const char* name;
    int32_t timeoutMs;
    int32_t code;
    const char* words;
    const char* id;
  } cases[] = {
      {"answers", 1000, TAVRIN_PROBE_ANSWERED, "answered", "Bench Chopper 2.1"},
      {"silent", 60, TAVRIN_PROBE_SILENT, "silent: no reply within 60 ms", ""},
      {"silent", 1000, TAVRIN_PROBE_SILENT, "silent: no reply within 1 s", ""},
      {"blank", 1000, TAVRIN_PROBE_FAILED, "failed: the reply held no identification", ""},
      {"unknown", 1000, TAVRIN_PROBE_FAILED, "failed: id? answered CMD_NOT_DEFINED", ""},
      {"held", 1000, TAVRIN_PROBE_SKIPPED, "skipped: in use", ""},
      {"busy", 1000, TAVRIN_PROBE_SKIPPED, "skipped: already open in this process", ""},
      {"session", 1000, TAVRIN_PROBE_SKIPPED, "skipped: a session's terminal", ""},
      {"missing", 1000, TAVRIN_PROBE_OPEN_FAILED, "failed to open: no such device", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probed p = Probe(c.name, c.timeoutMs);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.words, c.words);
    EXPECT_EQ(p.id, c.id);
    // "busy" was opened by the test and has to stay open. The others must be closed again whatever
    // the outcome.
    if (std::string(c.name) != "busy") {
      EXPECT_FALSE(fake::IsDeviceOpen(c.name)) << "left open";
    }
  }
  EXPECT_EQ(fake::Written("busy"), "") << "a port of this process was written to";
  EXPECT_EQ(fake::Written("session"), "") << "a session's terminal was written to";
  EXPECT_EQ(fake::Written("held"), "");
  EXPECT_EQ(::IsOpen("busy"), 1);
  EXPECT_EQ(::Close(busy), 0);
}

TEST_F(Extended, ProbePortKeepsAnAnsweringPortOpenWhenAsked) {
  fake::AddDevice("answers");
  fake::AddDevice("silent");
  fake::Reply("answers", "id?\rBench Chopper 2.1\r>");
  Probed kept = Probe("answers", 1000, true);
  ASSERT_EQ(kept.code, TAVRIN_PROBE_ANSWERED);
  ASSERT_GE(kept.index, 0);
  EXPECT_EQ(::IsOpen("answers"), 1);
  // A second exchange on the kept index shows that the port is fully usable after the probe.
  fake::Reply("answers", "freq?\r7\r>");
  int32_t value = 0;
  EXPECT_EQ(::GetFrequency(kept.index, &value), TAVRIN_OK);
  EXPECT_EQ(value, 7);
  // Asked to keep the port, but nothing answered: the index is set to -1 and the port is closed.
  Probed notKept = Probe("silent", 50, true);
  EXPECT_EQ(notKept.index, -1);
  EXPECT_EQ(::IsOpen("silent"), 0);
}

// The probe's port is its own: an Open of the name waits for the probe, then opens the device
// itself, and is never closed by the probe's Close.
TEST_F(Extended, AnOpenOfANameBeingProbedWaitsForTheProbe) {
  fake::AddDevice("silent");
  Stopwatch watch;
  auto probe = std::async(std::launch::async, [] { return Probe("silent", 300).code; });
  // Waits until the probe holds the port. If the Open below came first, the probe would find the
  // name in use and be skipped, and nothing would be tested. The 5 s bound keeps a probe that
  // never opens from hanging the test.
  while (::IsOpen("silent") == 0 && watch.ElapsedMs() < 5000) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(::IsOpen("silent"), 1) << "the probe never opened the port";
  // Unlike an Open, a second probe does not wait for the first; it is skipped at once.
  EXPECT_EQ(Probe("silent", 300).words, "skipped: already open in this process");
  const int32_t index = ::Open("silent", 9600, 1);
  // The watch started before the 300 ms probe, so an Open that waited for its end cannot return
  // much earlier than that.
  EXPECT_GE(watch.ElapsedMs(), 250) << "the Open did not wait for the probe";
  EXPECT_EQ(probe.get(), TAVRIN_PROBE_SILENT);
  ASSERT_GE(index, 0);
  EXPECT_EQ(::IsOpen("silent"), 1) << "the probe closed the port the Open got";
  // One open by the probe and one by the Open. A shared port would show only one.
  EXPECT_EQ(fake::CallsOf(Op::kOpen).size(), 2u) << "the Open shared the probe's port";
  EXPECT_EQ(::Close(index), 0);
}

// Closed under the probe by another thread, its index may be another port's by the time the
// probe ends: the probe's own Close leaves that port alone.
TEST_F(Extended, AProbeNeverClosesThePortThatTookItsIndex) {
  fake::AddDevice("probed");
  fake::AddDevice("other");
  device::Failure failure;
  // The probe's steps are played one by one on this thread through the internal functions, which
  // fixes an order that real threads would reach only by chance.
  const int32_t index = port::OpenWithReason("probed", 9600, 100, &failure, port::Sharing::kProbe);
  ASSERT_EQ(index, 0);
  ASSERT_EQ(::Close(index), 0);  // another thread's
  // The freed index 0 is handed out again at once, so the number alone no longer tells whose port
  // it is. CloseProbe has to notice that this one is not a probe's.
  ASSERT_EQ(::Open("other", 9600, 1), index);
  port::CloseProbe(index);
  EXPECT_EQ(::IsOpen("other"), 1) << "the probe closed the port that took its index";
  EXPECT_EQ(::Close(index), 0);
}

TEST_F(Extended, IsNetworkNameFollowsOpensRule) {
  const struct {
    const char* name;
    int32_t network;
  } cases[] = {
      {"socket://localhost:2000", 1},
      {"RFC2217://[::1]:7000", 1},
      {"Socket:nonsense", 1},
      {"telnet://host:23", 1},
      {"a://b", 1},
      {"/dev/ttyUSB0", 0},
      {"ttyUSB0", 0},
      {"COM12", 0},
      {"/dev/pts/*", 0},
      {"ttyS?", 0},
      {"socket", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(::IsNetworkName(c.name), c.network) << c.name;
}

// The interrupt ends a wait under way within its bound, without closing the port; while set,
// the new functions refuse to start and the 38 fail as when closed; once cleared, all is as
// before.
TEST_F(Extended, InterruptWaitsEndsEveryWaitUntilCleared) {
  int32_t index = OpenDevice("tty0", 5);
  char reply[16];
  Stopwatch watch;
  auto get = std::async(std::launch::async, [index, &reply] { return ::Get(index, "w\r", reply); });
  // Gives the Get time to reach its wait, so that the interrupt ends a wait and does not merely
  // refuse a start.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(::InterruptWaits(), 0);
  // 3 s is well below the port's own 5 s time-out, so a wait that ended by timing out cannot pass
  // for an interrupted one.
  ASSERT_EQ(get.wait_for(milliseconds(3000)), std::future_status::ready) << "the wait went on";
  EXPECT_EQ(get.get(), TAVRIN_EXCHANGE_READ_FAILED) << "the 38 fail as a Close makes them";
  EXPECT_LT(watch.ElapsedMs(), 4000);
  // The code is the same as for a closed port; only the recorded reason tells the two apart.
  EXPECT_EQ(ReasonOf(index).reason, TAVRIN_REASON_INTERRUPTED);
  EXPECT_EQ(::IsOpen("tty0"), 1);

  fake::ClearCalls();
  int32_t value = 0;
  char words[TAVRIN_WORDS_BUFFER_SIZE];
  EXPECT_EQ(::Exchange(index, "freq=1\r", reply, sizeof reply, words), TAVRIN_EXCHANGE_INTERRUPTED);
  EXPECT_EQ(::GetValue(index, "freq", &value), TAVRIN_EXCHANGE_INTERRUPTED);
  // The device exists, so the open can fail only because of the interrupt.
  fake::AddDevice("other");
  Reason open = OpenWithReason("other");
  EXPECT_EQ(open.code, TAVRIN_OPEN_INTERRUPTED);
  EXPECT_EQ(open.reason, TAVRIN_REASON_INTERRUPTED);
  Probed probe = Probe("other", 100);
  EXPECT_EQ(probe.code, TAVRIN_PROBE_INTERRUPTED);
  EXPECT_EQ(probe.words, "interrupted (InterruptWaits)");
  EXPECT_TRUE(fake::CallsOf(Op::kWrite).empty()) << "a refused call sent something";
  EXPECT_TRUE(fake::CallsOf(Op::kOpen).empty());

  // Returns 1 if an interrupt was set and 0 if not. The refused calls above did not use it up: it
  // lasts until it is cleared.
  EXPECT_EQ(::ClearInterrupt(), 1);
  EXPECT_EQ(::ClearInterrupt(), 0);
  fake::Reply("tty0", "freq?\r9\r>");
  EXPECT_EQ(::GetValue(index, "freq", &value), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(value, 9);
}

// A byte written to the descriptor (Python's signal.set_wakeup_fd writes one per signal) does
// what InterruptWaits does.
TEST_F(Extended, AWriteToTheInterruptDescriptorInterrupts) {
  int32_t index = OpenDevice("tty0");
  const int32_t fd = ::GetInterruptDescriptor();
  ASSERT_GE(fd, 0);
  // Asking again must give the same number, since a caller may have handed the first one on.
  EXPECT_EQ(::GetInterruptDescriptor(), fd);
  const char signal = 2;
  ASSERT_EQ(write(fd, &signal, 1), 1);
  int32_t value = 0;
  EXPECT_EQ(::GetValue(index, "freq", &value), TAVRIN_EXCHANGE_INTERRUPTED);
  // The written byte is cleared like an InterruptWaits and does not linger into the next exchange.
  EXPECT_EQ(::ClearInterrupt(), 1);
  fake::Reply("tty0", "freq?\r3\r>");
  EXPECT_EQ(::GetValue(index, "freq", &value), TAVRIN_EXCHANGE_OK);
}

// A settle the interrupt cut short is waited for before the port's next command.
TEST_F(Extended, TheRestOfAnInterruptedSettleIsOwedToTheNextCommand) {
  int32_t index = OpenDevice("tty0");
  port::PortHold hold(index);
  ASSERT_EQ(hold.code(), 0);
  ::InterruptWaits();
  // With the interrupt already set, the 200 ms settle is cut short and what remains is noted in
  // the port's entry, where 0 means nothing owed.
  command::Settle(hold.entry(), 200);
  EXPECT_NE(hold.entry()->settleOwedUntil, 0) << "the settle was not cut short";
  EXPECT_FALSE(command::AwaitOwedSettle(hold.entry())) << "the interrupt cuts the rest too";
  ::ClearInterrupt();
  Stopwatch watch;
  EXPECT_TRUE(command::AwaitOwedSettle(hold.entry()));
  // Less than the full 200 ms is asked for, because part of the settle may have passed before the
  // watch started.
  EXPECT_GE(watch.ElapsedMs(), 120);
  EXPECT_EQ(hold.entry()->settleOwedUntil, 0);
  Stopwatch again;
  EXPECT_TRUE(command::AwaitOwedSettle(hold.entry()));
  EXPECT_LT(again.ElapsedMs(), 100) << "a settle paid once is owed no more";
}

// A forked child has an interrupt of its own under the same number: the parent's is not the
// child's, nor the other way round.
TEST_F(Extended, AForkedChildHasAnInterruptOfItsOwn) {
  const int32_t fd = ::GetInterruptDescriptor();
  ::InterruptWaits();
  std::string report = childtest::RunInChild([fd] {
    // A failed expectation in a forked child would not reach the parent's test result, so the
    // child gathers its findings as text and the parent checks that it is empty.
    std::string wrong;
    if (::GetInterruptDescriptor() != fd) wrong += "another number; ";
    // The parent set its interrupt just before the fork, so a 1 here would mean that the child
    // inherited it.
    if (::ClearInterrupt() != 0) wrong += "the parent's interrupt was the child's; ";
    ::InterruptWaits();
    if (::ClearInterrupt() != 1) wrong += "the child's own did not take; ";
    ::InterruptWaits();  // left set: the parent must not see it
    return wrong;
  });
  EXPECT_EQ(report, "");
  // The child has cleared its own interrupt twice by now, and the parent's must still be set.
  EXPECT_EQ(::ClearInterrupt(), 1);
  EXPECT_EQ(::ClearInterrupt(), 0) << "the child's interrupt reached the parent";
}

}  // namespace
}  // namespace tavrin::testing
