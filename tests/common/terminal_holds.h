// Who holds a terminal, seen from outside the library: its exclusive flag, advisory locks,
// and a pty dressed as a UART (uart_shim.c) where a test needs a terminal that is not a pty.
#ifndef TAVRIN_TESTS_TERMINAL_HOLDS_H
#define TAVRIN_TESTS_TERMINAL_HOLDS_H

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "uart_shim.h"

namespace holdtest {

enum class Terminal { kPty, kUart };

inline const char* Describe(Terminal terminal) {
  return terminal == Terminal::kPty ? "pseudo-terminal" : "UART";
}

// The pty at path is a UART for the library while this lives.
class Dressing {
 public:
  Dressing(const std::string& path, Terminal terminal) {
    ok_ = terminal == Terminal::kPty || uart_shim_dress(path.c_str()) == 0;
  }
  ~Dressing() {
    uart_shim_dress(nullptr);
    uart_shim_serial_flags(ASYNC_SKIP_TEST, 0);
  }
  Dressing(const Dressing&) = delete;
  Dressing& operator=(const Dressing&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

inline int OpenAsAnotherProgram(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// The terminal's exclusive flag, seen through a descriptor of its own (root passes the flag);
// -1 when it cannot be read.
inline int ExclusiveFlag(const std::string& path) {
  int fd = OpenAsAnotherProgram(path);
  if (fd < 0) return -1;
  int flag = -1;
  if (ioctl(fd, TIOCGEXCL, &flag) != 0) flag = -1;
  close(fd);
  return flag;
}

// True when another program's advisory lock on the terminal is refused.
inline bool AdvisoryLockRefused(const std::string& path) {
  int fd = OpenAsAnotherProgram(path);
  if (fd < 0) return false;
  bool refused = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return refused;
}

}  // namespace holdtest

#endif  // TAVRIN_TESTS_TERMINAL_HOLDS_H
