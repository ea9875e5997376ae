// What a closing pty shows only now and then, made certain by hang_up_shim.c: a hang-up that
// poll reports without POLLIN, and a queue that still answers 0 once the line has hung up.
// Telling a gone line is where a reconnection starts: whichever the kernel shows, the call that
// meets the hang-up fails as a gone line, promptly.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "TavrinCommandLib.h"
#include "hang_up_shim.h"
#include "helpers.h"

using testkit::Clock;
using testkit::MsSince;
using testkit::Pty;
using testkit::SleepMs;

namespace {

// A pty the shim watches, and a port open on it.
class HangUp : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenFresh()); }
  void TearDown() override {
    hang_up_shim_watch(nullptr);
    if (index_ >= 0) Close(index_);
  }

  void OpenFresh() {
    if (index_ >= 0) Close(index_);
    pty_ = std::make_unique<Pty>();
    ASSERT_TRUE(pty_->ok());
    ASSERT_EQ(hang_up_shim_watch(pty_->path().c_str()), 0);
    index_ = Open(pty_->path().c_str(), 115200, 2);
    ASSERT_EQ(index_, 0);
  }

  std::unique_ptr<Pty> pty_;
  int32_t index_ = -1;
};

// Before, a wait that saw POLLHUP alone could be taken for another event (TAVRIN_READ_NOT_RXCHAR)
// and the port for a live one; the race was hit about 1 run in 48.
TEST_F(HangUp, AWaitUnderWayEndsAsAGoneLineWhenPollShowsTheHangUpAlone) {
  std::vector<char> buffer(TAVRIN_REPLY_BUFFER_SIZE, '\0');
  int32_t value = 0;
  const struct {
    const char* name;
    std::function<int32_t()> call;
    int32_t code;
  } calls[] = {
      {"Read waiting", [&] { return Read(index_, buffer.data(), -8); }, TAVRIN_READ_FAILED},
      {"Get", [&] { return Get(index_, "freq?\r", buffer.data()); }, TAVRIN_EXCHANGE_READ_FAILED},
      {"GetFrequency", [&] { return GetFrequency(index_, &value); }, TAVRIN_READ_ERROR},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(OpenFresh());
    std::thread hangUp([&] {
      SleepMs(200);
      pty_->CloseMaster();
    });
    const auto start = Clock::now();
    EXPECT_EQ(c.call(), c.code);
    hangUp.join();
    EXPECT_LT(MsSince(start), 1000) << "the hang-up was not seen";
  }
}

// Before, a Read that does not wait found an empty queue and returned 0, as if the line were
// still there.
TEST_F(HangUp, ANonWaitingReadWithNothingQueuedFailsOnceTheLineHasHungUp) {
  pty_->CloseMaster();
  char buffer[8] = {};
  EXPECT_EQ(Read(index_, buffer, sizeof buffer), TAVRIN_READ_FAILED);
  EXPECT_EQ(Read(index_, buffer, 0), TAVRIN_READ_FAILED);
}

}  // namespace
