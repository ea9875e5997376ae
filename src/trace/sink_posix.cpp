#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The write itself, with SIGPIPE kept from the host: blocked on this thread for the write, and
// one that this write raised taken back before it is unblocked.
ssize_t WriteQuietly(const char* text, size_t length) {
  if (isSocket) return send(sinkFd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (!mayRaisePipe) return write(sinkFd, text, length);
  sigset_t pipeSignal, old, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = write(sinkFd, text, length);
  int writeErrno = errno;
  if (n < 0 && writeErrno == EPIPE && !wasPending) {
    const struct timespec none = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = writeErrno;
  return n;
}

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
  if (lineCut) {
    if (WriteQuietly("\n", 1) != 1) return false;
    lineCut = false;
  }
  ssize_t n;
  do {
    n = WriteQuietly(text, length);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && static_cast<size_t>(n) < length) lineCut = true;
  return n >= 0 && static_cast<size_t>(n) == length;
}

}  // namespace tavrin::trace
