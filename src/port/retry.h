// How a device that went is tried again, for the backends that reach it again (serial_linux.cpp,
// serial_win32.cpp, network_device.cpp): at once, then after pauses that double from 5 ms to
// 50 ms, until a deadline. A server or a pty's far end that restarts is back within a moment, a
// USB adapter once the system has found it again (a second or so, its node's permissions
// included); no pause is long enough to be noticed, none short enough to load the machine.
#ifndef TAVRIN_RETRY_H
#define TAVRIN_RETRY_H

#include <cstdint>

#include "TavrinCommandLib.h"
#include "platform.h"

namespace tavrin::device {

// The bound of a reconnection (and a network open) when the caller's time-out is 0 or less.
constexpr int32_t kDefaultBoundMs = TAVRIN_DEFAULT_TIMEOUT * 1000;

inline int32_t BoundMs(int32_t timeoutMs) {
  return timeoutMs > 0 ? timeoutMs : kDefaultBoundMs;
}

class Retry {
 public:
  explicit Retry(platform::Deadline deadline) : deadline_(deadline) {}

  const platform::Deadline& deadline() const { return deadline_; }
  // The pause before the next attempt, cut to what is left of the deadline: 0 once it passed.
  int32_t NextPauseMs() {
    const int32_t left = deadline_.WaitMs();
    const int32_t pause = left < pauseMs_ ? left : pauseMs_;
    pauseMs_ = pauseMs_ * 2 > kLongestPauseMs ? kLongestPauseMs : pauseMs_ * 2;
    return pause;
  }

 private:
  static constexpr int32_t kFirstPauseMs = 5;
  static constexpr int32_t kLongestPauseMs = 50;

  platform::Deadline deadline_;
  int32_t pauseMs_ = kFirstPauseMs;
};

}  // namespace tavrin::device

#endif  // TAVRIN_RETRY_H
