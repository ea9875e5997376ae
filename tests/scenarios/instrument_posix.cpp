// Natively: the instrument and its control channel in the test's own process, the line behind a
// link of a private folder (so that its name outlives a hang-up), the channel's pty opened as a
// client would.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "control_channel.h"
#include "helpers.h"
#include "instrument.h"
#include "virtual_instrument.h"

namespace scenario {

namespace {

// Far above the longest wait a command asks the channel for.
constexpr int kAnswerLimitMs = 30000;

class NativeHost : public Host {
 public:
  ~NativeHost() override {
    if (fd_ >= 0) close(fd_);
  }

  std::string Start() override {
    const std::string link = dir_.Path("chopper");
    if (!dir_.ok() || !instrument_.Start(link) || !channel_.Start()) {
      ADD_FAILURE() << "the instrument did not start: " << strerror(errno);
      return "";
    }
    fd_ = open(channel_.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios tio;
    if (fd_ < 0 || tcgetattr(fd_, &tio) != 0) {
      ADD_FAILURE() << "cannot open the control channel " << channel_.Path();
      return "";
    }
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    return link;
  }

  bool Ask(const std::string& command, std::string* answer) override {
    const std::string line = command + "\n";
    size_t done = 0;
    auto start = testkit::Clock::now();
    while (done < line.size()) {
      ssize_t n = write(fd_, line.data() + done, line.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                 testkit::MsSince(start) > kAnswerLimitMs) {
        return false;
      } else {
        struct pollfd p = {fd_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
    answer->clear();
    for (;;) {
      long left = kAnswerLimitMs - testkit::MsSince(start);
      if (left <= 0) return false;
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char c = 0;
      ssize_t n = read(fd_, &c, 1);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      if (c == '\n' || c == '\r') {
        if (!answer->empty()) return true;
      } else {
        *answer += c;
      }
    }
  }

 private:
  testkit::TempDir dir_;
  tavrin::sim::VirtualInstrument instrument_;
  // Stopped before the instrument it drives.
  tavrin::sim::ControlChannel channel_{instrument_};
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<Host> MakeHost() {
  return std::make_unique<NativeHost>();
}

}  // namespace scenario
