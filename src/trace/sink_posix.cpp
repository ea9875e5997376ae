#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sink.h"

namespace tavrin::trace {
namespace {

int sinkFd = -1;
bool isSocket = false;
bool mayBlock = false;  // a descriptor shared with the host, whose flags are not ours
bool mayRaisePipe = false;
bool isTerminal = false;
bool lineCut = false;  // the last line left in part: the next starts on a line of its own
size_t lineLimit = SIZE_MAX;

// Standard error is the host's: its flags are not ours to change. A pipe or a terminal is
// opened again through /proc, which gives a description of our own that may be non-blocking.
int OpenStandardError() {
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    mayBlock = true;
  }
  return fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

// A background job that writes to its controlling terminal while tostop is set is stopped
// by SIGTTOU, unless it ignores the signal or the writing thread blocks it.
bool WouldStop(const sigset_t& callerMask) {
  pid_t foreground = tcgetpgrp(sinkFd);  // fails when the terminal is not ours to control
  if (foreground < 0 || foreground == getpgrp()) return false;
  struct termios mode;
  if (tcgetattr(sinkFd, &mode) != 0 || (mode.c_lflag & TOSTOP) == 0) return false;
  if (sigismember(&callerMask, SIGTTOU) == 1) return false;
  struct sigaction action;
  return sigaction(SIGTTOU, nullptr, &action) != 0 || action.sa_handler != SIG_IGN;
}

// Keeps the signals a write could raise from the host while a line is written: SIGPIPE from a
// pipe whose reader left (one that a write raised is taken back), and SIGTTOU, which blocked
// lets the write pass: a job sent to the background between WouldStop and the write is not
// stopped.
class QuietSignals {
 public:
  QuietSignals() {
    if (!mayRaisePipe && !isTerminal) return;
    sigemptyset(&raised_);
    sigaddset(&raised_, mayRaisePipe ? SIGPIPE : SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &raised_, &callerMask_);
    sigset_t pending;
    sigpending(&pending);
    pipeWasPending_ = mayRaisePipe && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = true;
  }
  ~QuietSignals() {
    if (!blocked_) return;
    if (pipeRaised_ && !pipeWasPending_) {
      const struct timespec none = {0, 0};
      while (sigtimedwait(&raised_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &callerMask_, nullptr);
  }
  QuietSignals(const QuietSignals&) = delete;
  QuietSignals& operator=(const QuietSignals&) = delete;

  bool WouldStopHost() const { return isTerminal && WouldStop(callerMask_); }

  ssize_t Write(const char* text, size_t length) {
    if (isSocket) return send(sinkFd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    ssize_t n;
    do {
      n = write(sinkFd, text, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE) pipeRaised_ = true;
    return n;
  }

 private:
  sigset_t raised_;
  sigset_t callerMask_;
  bool blocked_ = false;
  bool pipeWasPending_ = false;
  bool pipeRaised_ = false;
};

bool OpenSink(const char* path) {
  // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of waiting, and a full
  // pipe refuses a line instead of holding its writer.
  sinkFd =
      std::strcmp(path, "-") == 0
          ? OpenStandardError()
          : open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (sinkFd < 0) return false;
  struct stat st;
  if (fstat(sinkFd, &st) == 0 && !S_ISREG(st.st_mode)) {
    lineLimit = PIPE_BUF;
    isSocket = S_ISSOCK(st.st_mode);
    mayRaisePipe = S_ISFIFO(st.st_mode);
    isTerminal = isatty(sinkFd) == 1;
  }
  return true;
}

}  // namespace

bool OpenSinkNamedBy(const char* variable) {
  const char* path = std::getenv(variable);
  return path != nullptr && path[0] != '\0' && OpenSink(path);
}

size_t SinkLineLimit() {
  return lineLimit;
}

bool WriteSink(const char* text, size_t length) {
  if (mayBlock) {
    struct pollfd p = {sinkFd, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  }
  QuietSignals quiet;
  if (quiet.WouldStopHost()) return false;
  if (lineCut) {
    if (quiet.Write("\n", 1) != 1) return false;
    lineCut = false;
  }
  ssize_t n = quiet.Write(text, length);
  if (n > 0 && static_cast<size_t>(n) < length) lineCut = true;
  return n >= 0 && static_cast<size_t>(n) == length;
}

}  // namespace tavrin::trace
