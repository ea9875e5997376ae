// The check of a reconnection, on the fake device: once a port knows its instrument's
// identification, a device reached again is asked "id?" once before the call goes on; another
// identification is refused and the device let go, a check that cannot tell fails the call and
// the next call checks again. The same rule for every kind of port: the fake stands for all.
#include <string>

#include "test_support.h"

namespace tavrin::testing {
namespace {

using fake::Op;

constexpr char kIdReply[] = "id?\rTavrin Virtual Chopper 1.0\r> ";

class Identity : public FakeSerialTest {
 protected:
  void SetUp() override {
    FakeSerialTest::SetUp();
    index_ = OpenDevice("tty0", 1);
  }

  // The port learns the identification, then its device goes and comes back.
  void KnowThenLose() {
    fake::Reply("tty0", kIdReply);
    char id[TAVRIN_ID_BUFFER_SIZE] = {};
    ASSERT_EQ(::GetId(index_, id), TAVRIN_OK);
    LoseAndBringBack();
  }
  void LoseAndBringBack() {
    fake::LoseDevice("tty0");
    int32_t value = 0;
    ASSERT_EQ(::GetFrequency(index_, &value), TAVRIN_READ_ERROR);  // meets the loss
    fake::BringBack("tty0");
    fake::ClearCalls();
    written_ = fake::Written("tty0").size();
  }
  // What the port wrote since the device came back.
  std::string WrittenSince() const { return fake::Written("tty0").substr(written_); }

  int32_t index_ = -1;
  size_t written_ = 0;
};

TEST_F(Identity, TheSameInstrumentIsCheckedOnceAndTheCallGoesOn) {
  ASSERT_NO_FATAL_FAILURE(KnowThenLose());
  fake::Reply("tty0", kIdReply);
  fake::Reply("tty0", "freq?\r250\r> ", 0, 2);
  int32_t value = 0;
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 250);
  EXPECT_EQ(WrittenSince(), "id?\rfreq?\r");
  fake::Reply("tty0", "phase?\r5\r> ");
  EXPECT_EQ(::GetPhase(index_, &value), TAVRIN_OK);
  EXPECT_EQ(WrittenSince(), "id?\rfreq?\rphase?\r") << "a confirmed port checked again";
}

// Another identification: the call fails as for a lost device, the device is let go, and each
// call after it reaches it again and checks again; the other instrument hears only "id?".
TEST_F(Identity, AnotherInstrumentIsRefusedUntilTheOneItKnewAnswersAgain) {
  ASSERT_NO_FATAL_FAILURE(KnowThenLose());
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(::testing::Message() << "call " << call);
    fake::ClearCalls();
    fake::Reply("tty0", "id?\rTavrin Bench Chopper 7\r> ");
    EXPECT_EQ(::SetFrequency(index_, 7), TAVRIN_READ_ERROR);
    EXPECT_EQ(fake::CallsOf(Op::kReconnect).size(), 1u);
    EXPECT_EQ(fake::CallsOf(Op::kDisconnect).size(), 1u) << "the other instrument was kept";
  }
  int32_t reason = 0;
  char words[TAVRIN_WORDS_BUFFER_SIZE] = {};
  ASSERT_EQ(::GetReason(index_, &reason, nullptr, words), 0);
  EXPECT_EQ(reason, TAVRIN_REASON_LOST);
  EXPECT_NE(std::string(words).find("Tavrin Bench Chopper 7"), std::string::npos) << words;
  fake::Reply("tty0", "id?\rTavrin Bench Chopper 7\r> ");
  EXPECT_EQ(::Write(index_, "freq=7\r", 7), TAVRIN_WRITE_FAILED);
  char buffer[16];
  EXPECT_EQ(::Read(index_, buffer, sizeof buffer), TAVRIN_READ_FAILED);
  EXPECT_EQ(WrittenSince(), "id?\rid?\rid?\r");
  int32_t reconnections = -1;
  ASSERT_EQ(::GetReconnections(index_, &reconnections), 0);
  EXPECT_EQ(reconnections, 0) << "another instrument counted as the device come back";

  fake::Reply("tty0", kIdReply);
  fake::Reply("tty0", "freq=7\r> ", 0, 2);
  EXPECT_EQ(::SetFrequency(index_, 7), TAVRIN_OK);
  EXPECT_EQ(WrittenSince(), "id?\rid?\rid?\rid?\rfreq=7\r");
  ASSERT_EQ(::GetReconnections(index_, &reconnections), 0);
  EXPECT_EQ(reconnections, 1);
}

// A check that cannot tell (no reply in time, CMD_NOT_DEFINED, a reply without an
// identification) fails the call without letting the device go; the next call checks again.
TEST_F(Identity, ACheckThatCannotTellFailsTheCallAndTheNextChecksAgain) {
  ASSERT_NO_FATAL_FAILURE(KnowThenLose());
  const char* const answers[] = {nullptr, "id?\rCMD_NOT_DEFINED\r> ", "id?\r\r> "};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer == nullptr ? "no answer" : answer);
    if (answer != nullptr) fake::Reply("tty0", answer);
    int32_t value = 0;
    EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_READ_ERROR);
  }
  EXPECT_TRUE(fake::CallsOf(Op::kDisconnect).empty()) << "an unconfirmed check refused";
  fake::Reply("tty0", kIdReply);
  fake::Reply("tty0", "freq?\r250\r> ", 0, 2);
  int32_t value = 0;
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 250);
  EXPECT_EQ(WrittenSince(), "id?\rid?\rid?\rid?\rfreq?\r");
}

// The check in a raw Write waits for its reply within the port's time-out, not Write's 5 s.
TEST_F(Identity, TheCheckOfARawCallKeepsThePortsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(KnowThenLose());
  Stopwatch watch;
  EXPECT_EQ(::Write(index_, "freq=7\r", 7), TAVRIN_WRITE_FAILED);
  EXPECT_GE(watch.ElapsedMs(), 900);
  EXPECT_LT(watch.ElapsedMs(), 3000);
  EXPECT_EQ(WrittenSince(), "id?\r");
}

// Only an exchange of exactly "id?\r" that went well, and whose reply holds an identification,
// teaches the port; until one has, a device reached again is not checked.
TEST_F(Identity, OnlyAnExchangeOfIdWithAnIdentificationTeachesThePort) {
  const struct {
    const char* sent;
    const char* reply;
  } notTaught[] = {
      {"id? \r", "id? \rTavrin Virtual Chopper 1.0\r> "},
      {"ID?\r", "ID?\rTavrin Virtual Chopper 1.0\r> "},
      {"id?\r", "id?\r\r> "},
      {"id?\r", "id?\rCMD_NOT_DEFINED\r> "},
  };
  char reply[256];
  for (const auto& c : notTaught) {
    SCOPED_TRACE(c.sent);
    fake::Reply("tty0", c.reply);
    ::Get(index_, c.sent, reply);
  }
  ASSERT_NO_FATAL_FAILURE(LoseAndBringBack());
  fake::Reply("tty0", "freq?\r250\r> ");
  int32_t value = 0;
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(WrittenSince(), "freq?\r") << "a port that knew no identification checked";

  fake::Reply("tty0", kIdReply);
  EXPECT_EQ(::Set(index_, "id?\r"), TAVRIN_EXCHANGE_OK);
  ASSERT_NO_FATAL_FAILURE(LoseAndBringBack());
  fake::Reply("tty0", "id?\rTavrin Bench Chopper 7\r> ");
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_READ_ERROR) << "Set(\"id?\\r\") taught nothing";
}

// What the header declares: two instruments with one identification are not told apart.
TEST_F(Identity, AnotherInstrumentWithTheSameIdentificationIsTaken) {
  ASSERT_NO_FATAL_FAILURE(KnowThenLose());
  fake::Reply("tty0", kIdReply);
  fake::Reply("tty0", "freq?\r999\r> ", 0, 2);
  int32_t value = 0;
  EXPECT_EQ(::GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 999);
}

}  // namespace
}  // namespace tavrin::testing
