// The extended interface against the virtual instrument, natively and for both DLLs: a
// setting's refusal under either prompt, the raw reply whatever the code, "no value", the
// probe, and the interrupt ending each kind of wait of the platform's backend.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "TavrinCommandLibTables.h"
#include "background.h"
#include "instrument.h"
#include "timing.h"

using scenario::Instrument;
using testkit::Background;
using testkit::NowSeconds;
using testkit::SleepMs;

namespace {

class ExtendedScenario : public testing::Test {
 protected:
  void SetUp() override {
    ClearInterrupt();
    ASSERT_TRUE(sim_.Start());
    index_ =
        OpenPort(sim_.Path().c_str(), TAVRIN_DEFAULT_BAUD_RATE, 2000, nullptr, nullptr, nullptr);
    ASSERT_GE(index_, 0);
  }
  void TearDown() override {
    ClearInterrupt();
    if (index_ >= 0) Close(index_);
  }

  int32_t Run(const char* text, std::string* reply, std::string* refusal) {
    std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, '\0');
    char words[TAVRIN_WORDS_BUFFER_SIZE] = "";
    int32_t code = Exchange(index_, text, buffer.data(), TAVRIN_REPLY_BUFFER_SIZE, words);
    *reply = buffer.data();
    *refusal = words;
    return code;
  }

  Instrument sim_;
  int32_t index_ = -1;
};

// The instrument's words in a setting's reply are its refusal; either prompt ends the reply
// and is no word of its own.
TEST_F(ExtendedScenario, ASettingIsRefusedByTheInstrumentsWordsUnderEitherPrompt) {
  sim_.SetRanges(true);
  for (const char* prompt : {"> ", "< "}) {
    SCOPED_TRACE(prompt);
    sim_.SetPrompt(prompt);
    std::string reply, refusal;
    EXPECT_EQ(Run("freq=250\r", &reply, &refusal), TAVRIN_EXCHANGE_OK);
    EXPECT_EQ(reply, std::string("freq=250\r") + prompt);
    EXPECT_EQ(refusal, "");
    EXPECT_EQ(sim_.Value("freq"), 250);
    EXPECT_EQ(Run("freq=99999\r", &reply, &refusal), TAVRIN_EXCHANGE_REFUSED);
    EXPECT_EQ(reply, std::string("freq=99999\rINVALID VALUE\r") + prompt);
    EXPECT_EQ(refusal, "INVALID VALUE");
    EXPECT_EQ(sim_.Value("freq"), 250);
  }
}

TEST_F(ExtendedScenario, TheReplyIsHandedOverWhateverTheCode) {
  std::string reply, refusal;
  EXPECT_EQ(Run("bogus?\r", &reply, &refusal), TAVRIN_EXCHANGE_NOT_DEFINED);
  EXPECT_EQ(reply, "bogus?\rCMD_NOT_DEFINED\r> ");
  sim_.QueueScript({{"freq?\r12"}});
  ASSERT_EQ(SetTimeoutMs(index_, 300), 0);
  EXPECT_EQ(Run("freq?\r", &reply, &refusal), TAVRIN_EXCHANGE_TIMEOUT);
  EXPECT_EQ(reply, "freq?\r12");
}

TEST_F(ExtendedScenario, GetValueTellsAReplyWithoutAValue) {
  int32_t value = -1;
  EXPECT_EQ(GetValue(index_, "freq", &value), TAVRIN_EXCHANGE_OK);
  EXPECT_EQ(value, 100);
  sim_.QueueScript({{"freq?\r\r> "}});
  value = -1;
  EXPECT_EQ(GetValue(index_, "freq", &value), TAVRIN_EXCHANGE_NO_VALUE);
  EXPECT_EQ(value, -1);
}

TEST_F(ExtendedScenario, AProbeFindsTheInstrumentAndLeavesAPortOfThisProcessAlone) {
  char id[TAVRIN_ID_BUFFER_SIZE] = "";
  char words[TAVRIN_WORDS_BUFFER_SIZE] = "";
  sim_.ClearReceived();
  EXPECT_EQ(ProbePort(sim_.Path().c_str(), 9600, 1000, nullptr, id, words), TAVRIN_PROBE_SKIPPED);
  EXPECT_STREQ(words, "skipped: already open in this process");
  EXPECT_EQ(sim_.Received(), "");
  ASSERT_EQ(Close(index_), 0);
  index_ = -1;
  int32_t kept = -1;
  EXPECT_EQ(ProbePort(sim_.Path().c_str(), 9600, 1000, &kept, id, words), TAVRIN_PROBE_ANSWERED);
  EXPECT_STREQ(words, "answered");
  EXPECT_STREQ(id, "Tavrin Virtual Chopper 1.0");
  EXPECT_GE(kept, 0);
  index_ = kept;
}

// A Read that does not wait is no wait to end: it hands over what came, interrupt or not.
TEST_F(ExtendedScenario, AReadThatDoesNotWaitIgnoresTheInterrupt) {
  EXPECT_EQ(InterruptWaits(), 0);
  char buffer[32] = "";
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), 0) << "nothing came, and nothing failed";
  sim_.Send("late words");
  int32_t got = 0;
  for (int i = 0; i < 200 && got == 0; ++i) {
    got = Read(index_, buffer, sizeof buffer);
    if (got == 0) SleepMs(5);
  }
  EXPECT_EQ(got, 10);
  EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), "late words");
  EXPECT_EQ(ClearInterrupt(), 1);
}

// A line that goes is its port's last failure, in the platform's words where it gave some.
TEST_F(ExtendedScenario, AGoneLineIsThePortsLastFailure) {
  sim_.SetHangUpAfter(1);
  int32_t value = 0;
  EXPECT_EQ(GetValue(index_, "freq", &value), TAVRIN_EXCHANGE_OK);
  SleepMs(500);  // the instrument hangs up 100 ms after that reply
  EXPECT_EQ(GetValue(index_, "freq", &value), TAVRIN_EXCHANGE_READ_FAILED);
  int32_t reason = -1, systemCode = -1;
  char words[TAVRIN_WORDS_BUFFER_SIZE] = "";
  ASSERT_EQ(GetReason(index_, &reason, &systemCode, words), 0);
  EXPECT_EQ(reason, TAVRIN_REASON_LOST);
  EXPECT_EQ(std::string(words).rfind("the device or its line went away", 0), 0u) << words;
  std::printf("a gone line: system code %d, %s\n", static_cast<int>(systemCode), words);
}

// Each wait of the backend ends at the interrupt, with the code a Close gives for the 38 and
// the interrupt's own for the new functions; the port goes on once it is cleared.
TEST_F(ExtendedScenario, TheInterruptEndsEveryKindOfWaitAndThePortGoesOn) {
  const std::string block(1 << 20, 'a');
  std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  const struct {
    const char* name;
    bool unread;  // the instrument stops reading (a write blocks) instead of keeping silent
    std::function<int32_t()> call;
    int32_t code;
  } cases[] = {
      {"Read waiting for its first byte", false, [&] { return Read(index_, buffer.data(), -64); },
       TAVRIN_READ_FAILED},
      {"Get waiting for the reply", false, [&] { return Get(index_, "freq?\r", buffer.data()); },
       TAVRIN_EXCHANGE_READ_FAILED},
      {"Exchange waiting for the reply", false,
       [&] { return Exchange(index_, "freq?\r", buffer.data(), 64, nullptr); },
       TAVRIN_EXCHANGE_INTERRUPTED},
      {"1 MiB Write that nobody reads", true,
       [&] { return Write(index_, block.data(), static_cast<int32_t>(block.size())); },
       TAVRIN_WRITE_FAILED},
  };
  ASSERT_EQ(SetTimeoutMs(index_, 10000), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unread) {
      sim_.SetStopReading(true);
    } else {
      sim_.SetSilent(true);
    }
    Background wait(c.call);
    ASSERT_TRUE(wait.started());
    SleepMs(300);
    EXPECT_FALSE(wait.done()) << "the call did not wait";
    const double interrupted = NowSeconds();
    EXPECT_EQ(InterruptWaits(), 0);
    ASSERT_TRUE(wait.WaitDone(10000)) << "the interrupt did not end the wait";
    EXPECT_EQ(wait.result(), c.code);
    std::printf("%s: ended %.1f ms after the interrupt\n", c.name,
                1000.0 * (wait.end() - interrupted));
    EXPECT_LT(wait.end() - interrupted, 0.25);
    EXPECT_EQ(ClearInterrupt(), 1);
    sim_.Start();  // back to the defaults: talking, reading
    // What part of the block left is an unfinished line for the instrument, last of all.
    if (c.unread) continue;
    int32_t value = 0;
    EXPECT_EQ(GetValue(index_, "freq", &value), TAVRIN_EXCHANGE_OK) << "the port did not go on";
    EXPECT_EQ(value, 100);
  }
}

}  // namespace
