// A local port whose line goes and comes back behind the same name (a USB adapter pulled and
// plugged in again, an instrument power-cycled): the call that meets each loss fails, the next
// call that may wait opens the device again, at the same index, and everything goes on.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "TavrinCommandLib.h"
#include "background.h"
#include "instrument.h"
#include "timing.h"

using scenario::Instrument;
using testkit::Background;
using testkit::NowMs;
using testkit::SleepMs;

namespace {

// What a call that meets a loss or fails to reconnect may take beyond its bound: the wait that
// ends at a hang-up, on a loaded machine.
constexpr double kSlackMs = 1000;
// The raw Write's own bound.
constexpr double kWriteBoundMs = 5000;

class Reconnection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.Start()); }
  void TearDown() override {
    if (index_ >= 0) Close(index_);
  }

  void OpenPort(int32_t timeoutSeconds) {
    index_ = Open(sim_.Path().c_str(), 9600, timeoutSeconds);
    ASSERT_GE(index_, 0) << "cannot open " << sim_.Path();
  }

  // Hangs the line up and makes the call that meets the loss: it fails at once.
  void LoseTheLine() {
    sim_.HangUp();
    int32_t value = 0;
    const double start = NowMs();
    EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_READ_ERROR) << "the loss went unseen";
    EXPECT_LT(NowMs() - start, kSlackMs) << "the call that met the loss waited";
  }

  Instrument sim_;
  int32_t index_ = -1;
};

// Each line serves three commands and hangs up 100 ms after the third reply: the fourth call
// on each line meets the loss, and the calls after it reach the fresh line as if nothing had
// happened. No command reaches the instrument twice.
TEST_F(Reconnection, ExchangesGoOnAcrossHangUpsAndOnlyTheCallsThatMetALossFail) {
  sim_.SetHangUpAfter(3);
  ASSERT_NO_FATAL_FAILURE(OpenPort(2));
  int32_t set = 100;
  int failed = 0;
  for (int call = 1; call <= 16; ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    const bool metTheLoss = call % 4 == 0;
    int32_t code = 0;
    if (call % 2 == 1) {
      set = 1000 + call;
      code = SetFrequency(index_, set);
    } else {
      int32_t value = -1;
      code = GetFrequency(index_, &value);
      if (code == TAVRIN_OK) {
        EXPECT_EQ(value, set);
      }
    }
    EXPECT_EQ(code, metTheLoss ? TAVRIN_READ_ERROR : TAVRIN_OK);
    if (code != TAVRIN_OK) ++failed;
  }
  EXPECT_EQ(failed, 4);
  EXPECT_EQ(sim_.CommandCount(), 12u) << "a command reached the instrument twice, or not at all";
  EXPECT_EQ(IsOpen(sim_.Path().c_str()), 1);
  EXPECT_EQ(Open(sim_.Path().c_str(), 9600, 2), index_) << "the port kept its index";
}

// A line that does not come back: each call that may wait tries for its bound (the port's
// time-out; Write: 5000 ms) and fails with the codes of a loss; Read with a count of 0 or more
// and Purge never wait. Once the line is back, those two still do not reopen it, and the next
// call that may wait does.
TEST_F(Reconnection, ALineThatDoesNotComeBackFailsEachCallWithinItsBound) {
  ASSERT_NO_FATAL_FAILURE(OpenPort(1));
  ASSERT_EQ(SetFrequency(index_, 1234), TAVRIN_OK);
  ASSERT_NO_FATAL_FAILURE(LoseTheLine());
  std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  int32_t value = 4242;
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t code;
    double boundMs;
  } calls[] = {
      {"Get", [&] { return Get(index_, "freq?\r", buffer.data()); }, TAVRIN_EXCHANGE_READ_FAILED,
       1000},
      {"GetFrequency", [&] { return GetFrequency(index_, &value); }, TAVRIN_READ_ERROR, 1000},
      {"Read waiting", [&] { return Read(index_, buffer.data(), -16); }, TAVRIN_READ_FAILED, 1000},
      {"Write", [&] { return Write(index_, "freq?\r", 6); }, TAVRIN_WRITE_FAILED, kWriteBoundMs},
      {"Read", [&] { return Read(index_, buffer.data(), 16); }, TAVRIN_READ_FAILED, 0},
      {"Purge", [&] { return Purge(index_, TAVRIN_PURGE_INPUT); }, 0, 0},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const double start = NowMs();
    EXPECT_EQ(c.call(), c.code);
    const double took = NowMs() - start;
    std::printf("%s while the line is gone: %.0f ms\n", c.name, took);
    if (c.boundMs > 0) {
      EXPECT_GE(took, c.boundMs - 50) << "gave up before its bound";
    }
    EXPECT_LT(took, c.boundMs + kSlackMs);
  }
  EXPECT_EQ(value, 4242) << "a failed query stored a value";

  sim_.ServeAgain();
  SleepMs(100);
  const double start = NowMs();
  EXPECT_EQ(Read(index_, buffer.data(), 16), TAVRIN_READ_FAILED) << "Read reopened the line";
  EXPECT_EQ(Purge(index_, TAVRIN_PURGE_INPUT | TAVRIN_PURGE_OUTPUT), 0);
  EXPECT_EQ(Read(index_, buffer.data(), 16), TAVRIN_READ_FAILED) << "Purge reopened the line";
  EXPECT_LT(NowMs() - start, kSlackMs);
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 1234);
}

// A line that comes back while a call waits for it: the call reaches it and goes on, whichever
// call it is (an exchange, a typed command, Write and then a waiting Read).
TEST_F(Reconnection, ALineThatComesBackWithinTheBoundIsReachedByTheCallWaitingForIt) {
  ASSERT_NO_FATAL_FAILURE(OpenPort(3));
  std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  const std::string idReply = "id?\rTavrin Virtual Chopper 1.0\r> ";
  const struct {
    const char* name;
    std::function<bool()> reaches;
  } calls[] = {
      {"Get", [&] { return Get(index_, "id?\r", buffer.data()) == 0 && buffer.data() == idReply; }},
      {"GetFrequency",
       [&] {
         int32_t value = -1;
         return GetFrequency(index_, &value) == TAVRIN_OK && value == 100;
       }},
      {"Write, then a waiting Read",
       [&] {
         if (Write(index_, "id?\r", 4) != 4) return false;
         std::string text;
         const double until = NowMs() + 3000;
         while (text.find("> ") == std::string::npos && NowMs() < until) {
           const int32_t got = Read(index_, buffer.data(), -64);
           if (got <= 0) return false;
           text.append(buffer.data(), static_cast<size_t>(got));
         }
         return text == idReply;
       }},
  };
  constexpr int kBackAfterMs = 400;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(LoseTheLine());
    bool reached = false;
    const double start = NowMs();
    {
      Background back([&] {
        SleepMs(kBackAfterMs);
        sim_.ServeAgain();
      });
      reached = c.reaches();
    }
    const double took = NowMs() - start;
    std::printf("%s with the line back after %d ms: done after %.0f ms\n", c.name, kBackAfterMs,
                took);
    EXPECT_TRUE(reached);
    EXPECT_GE(took, kBackAfterMs - 50);
    EXPECT_LT(took, 3000 + kSlackMs);
  }
}

// Close from another thread ends a reconnection under way at once, as it ends any wait, and
// the call reports a port that is gone.
TEST_F(Reconnection, CloseEndsAReconnectionUnderWayAtOnce) {
  const struct {
    const char* name;
    std::function<int32_t(int32_t)> call;
    int32_t code;
  } calls[] = {
      {"GetFrequency",
       [](int32_t i) {
         int32_t value = 0;
         return GetFrequency(i, &value);
       },
       TAVRIN_READ_ERROR},
      {"Read waiting",
       [](int32_t i) {
         char buffer[8];
         return Read(i, buffer, -8);
       },
       TAVRIN_READ_FAILED},
      {"Write", [](int32_t i) { return Write(i, "x", 1); }, TAVRIN_WRITE_FAILED},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(OpenPort(10));
    ASSERT_NO_FATAL_FAILURE(LoseTheLine());
    const int32_t index = index_;
    double closedAt = 0, endedAt = 0;
    int32_t code = 0;
    {
      Background call([&] {
        code = c.call(index);
        endedAt = NowMs();
      });
      SleepMs(300);  // the call is trying to reach the line by now
      const double start = NowMs();
      EXPECT_EQ(Close(index), 0);
      closedAt = NowMs();
      index_ = -1;
      std::printf("Close during the reconnection of %s: %.1f ms\n", c.name, closedAt - start);
      EXPECT_LT(closedAt - start, 250) << "Close waited for the reconnection";
    }
    EXPECT_EQ(code, c.code);
    // Its own clock is read once it has returned, which may be just after Close has; left
    // trying, it would go on for the 10 s of its time-out.
    EXPECT_LT(endedAt - closedAt, 1000) << "the call outlived Close";
    sim_.ServeAgain();
  }
}

// Once the port knows its instrument's identification (here from GetId), a line that comes back
// with another instrument behind the same name is refused: the check (one id? exchange) finds
// another identification, the call fails as for a lost line, and so does each call after it,
// each checking again, until the instrument it knew answers again. The other instrument hears
// the check and nothing else.
TEST_F(Reconnection, ALineThatComesBackToAnotherInstrumentIsRefused) {
  ASSERT_NO_FATAL_FAILURE(OpenPort(2));
  char id[TAVRIN_ID_BUFFER_SIZE] = {};
  ASSERT_EQ(GetId(index_, id), TAVRIN_OK);
  ASSERT_STREQ(id, "Tavrin Virtual Chopper 1.0");
  ASSERT_NO_FATAL_FAILURE(LoseTheLine());
  sim_.SetId("Tavrin Bench Chopper 7");
  sim_.ServeAgain();
  sim_.ClearReceived();
  int32_t value = -1;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call);
    const double start = NowMs();
    EXPECT_EQ(SetFrequency(index_, 4321), TAVRIN_READ_ERROR);
    EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_READ_ERROR);
    EXPECT_EQ(Write(index_, "freq=4321\r", 10), TAVRIN_WRITE_FAILED);
    EXPECT_LT(NowMs() - start, kSlackMs) << "a refusal waited";
  }
  EXPECT_EQ(value, -1);
  EXPECT_EQ(sim_.Value("freq"), 100) << "the other instrument took a setting";
  const std::string heard = sim_.Received();
  EXPECT_NE(heard.find("id?\r"), std::string::npos) << "no check was made";
  EXPECT_EQ(heard.find("freq"), std::string::npos) << "the other instrument heard: " << heard;

  sim_.SetId("Tavrin Virtual Chopper 1.0");
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK) << "the instrument it knew was not reached";
  EXPECT_EQ(value, 100);
}

// A check that cannot tell (the instrument answers id? with CMD_NOT_DEFINED, as one with half a
// line left from before the loss does, or not at all) is no refusal: the call fails, and the
// next call checks again.
TEST_F(Reconnection, ACheckThatCannotTellFailsTheCallAndTheNextChecksAgain) {
  ASSERT_NO_FATAL_FAILURE(OpenPort(1));
  ASSERT_EQ(Set(index_, "id?\r"), TAVRIN_EXCHANGE_OK);  // any exchange of "id?\r" teaches it
  ASSERT_NO_FATAL_FAILURE(LoseTheLine());
  sim_.ServeAgain();
  int32_t value = -1;
  sim_.QueueScript({{"id?\rCMD_NOT_DEFINED\r> ", 0}});
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_READ_ERROR);
  sim_.SetSilent(true);
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_READ_ERROR);
  sim_.SetSilent(false);
  EXPECT_EQ(GetFrequency(index_, &value), TAVRIN_OK);
  EXPECT_EQ(value, 100);
}

}  // namespace
