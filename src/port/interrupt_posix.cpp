// The process-wide interrupt for POSIX: a pipe, both ends non-blocking; it is set while a byte
// is in it. Python's signal.set_wakeup_fd writes a byte for every signal, so the write end is
// what a host hands it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "interrupt.h"
#include "platform.h"

namespace tavrin::platform {
namespace {

std::atomic<int> readEnd{-1};
std::atomic<int> writeEnd{-1};
// An Interrupt that came before the pipe existed; the pipe then starts set. Written before the
// write end is read (Interrupt) and read after it is published (Make), so one of the two writes
// the byte.
std::atomic<bool> early{false};
pthread_once_t made = PTHREAD_ONCE_INIT;

void Raise(int fd) {
  const char byte = 1;
  ssize_t ignored = write(fd, &byte, 1);  // a full pipe is set already
  (void)ignored;
}

// In a forked child: a pipe of its own under the same numbers (a descriptor handed to
// set_wakeup_fd stays valid), so that the parent's interrupts and clears stay the parent's. The
// child starts cleared.
void Renew() {
  const int r = readEnd.load(std::memory_order_relaxed);
  const int w = writeEnd.load(std::memory_order_relaxed);
  int fresh[2];
  if (r < 0 || pipe2(fresh, O_NONBLOCK | O_CLOEXEC) != 0) return;
  dup3(fresh[0], r, O_CLOEXEC);
  dup3(fresh[1], w, O_CLOEXEC);
  close(fresh[0]);
  close(fresh[1]);
  early.store(false, std::memory_order_relaxed);
}

void Make() {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
  readEnd.store(fds[0]);
  writeEnd.store(fds[1]);
  pthread_atfork(nullptr, nullptr, Renew);
  if (early.load()) Raise(fds[1]);
}

// Whether the pipe holds a byte, waiting up to ms (-1: without limit) and resuming with the
// time left after a signal.
bool Readable(int fd, platform::Deadline deadline) {
  struct pollfd pfd = {fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&pfd, 1, deadline.WaitMs());
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void PrepareInterrupt() {
  pthread_once(&made, Make);
}

void Interrupt() {
  const int savedErrno = errno;
  early.store(true);
  const int w = writeEnd.load();
  if (w >= 0) Raise(w);
  errno = savedErrno;
}

bool ClearInterrupt() {
  bool wasSet = early.exchange(false);
  const int r = readEnd.load();
  char drain[64];
  for (ssize_t n; r >= 0 && (n = read(r, drain, sizeof drain)) != 0;) {
    if (n > 0) {
      wasSet = true;
    } else if (errno != EINTR) {
      break;
    }
  }
  return wasSet;
}

bool Interrupted() {
  const int r = readEnd.load(std::memory_order_relaxed);
  if (r < 0) return early.load();
  return Readable(r, Deadline::After(0));
}

intptr_t InterruptWaitable() {
  return readEnd.load(std::memory_order_relaxed);
}

int32_t InterruptDescriptor() {
  return writeEnd.load(std::memory_order_relaxed);
}

bool WaitUnlessInterrupted(int32_t ms) {
  const int r = readEnd.load(std::memory_order_relaxed);
  const Deadline deadline = Deadline::After(ms);
  if (r < 0) {
    SleepMs(ms);
    return !early.load();
  }
  return !Readable(r, deadline);
}

}  // namespace tavrin::platform
