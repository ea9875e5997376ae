// The fixture every unit test uses: a fresh fake and an empty port table around each test.
#ifndef TAVRIN_TESTS_TEST_SUPPORT_H
#define TAVRIN_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "TavrinCommandLib.h"
#include "fake_platform.h"
#include "fake_serial.h"
#include "port/port_table.h"

namespace tavrin::testing {

class FakeSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    fake::ResetPlatform();
    port::testing::FailAllocationAfter(-1);
  }
  void TearDown() override {
    port::testing::FailAllocationAfter(-1);
    fake::ResetPlatform();
    for (int32_t i = 0; i < TAVRIN_MAX_PORTS; ++i) ::Close(i);
    fake::Reset();
  }

  // Adds a device and opens it; calls made so far are forgotten.
  int32_t OpenDevice(const std::string& name, int32_t timeoutSeconds = 1, int32_t baud = 9600) {
    fake::AddDevice(name);
    int32_t index = ::Open(name.c_str(), baud, timeoutSeconds);
    EXPECT_GE(index, 0) << name;
    fake::ClearCalls();
    return index;
  }
};

class Stopwatch {
 public:
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_ = Clock::now();
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_TEST_SUPPORT_H
