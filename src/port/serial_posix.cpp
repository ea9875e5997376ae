// Serial devices through termios, for Linux and other POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "serial_device.h"

namespace tavrin::device {
namespace {

constexpr int kWriteLimitMs = 5000;

int ToFd(Handle handle) {
  return static_cast<int>(handle);
}

bool BaudConstant(int32_t baudRate, speed_t* speed) {
  static const struct {
    int32_t rate;
    speed_t constant;
  } kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},
#ifdef B460800
      {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
      {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
#endif
  };
  for (const auto& entry : kRates) {
    if (entry.rate == baudRate) {
      *speed = entry.constant;
      return true;
    }
  }
  return false;
}

// Waits for the descriptor; returns the revents, 0 on time-out, -1 on failure.
int PollFor(int fd, short events, int timeoutMs) {
  struct pollfd pfd = {fd, events, 0};
  for (;;) {
    int ready = poll(&pfd, 1, timeoutMs);
    if (ready >= 0) return ready == 0 ? 0 : pfd.revents;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

Handle Open(const char* name) {
  char path[128];
  if (strchr(name, '/') != nullptr) {
    if (snprintf(path, sizeof path, "%s", name) >= static_cast<int>(sizeof path)) return kNoHandle;
  } else if (snprintf(path, sizeof path, "/dev/%s", name) >= static_cast<int>(sizeof path)) {
    return kNoHandle;
  }
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kNoHandle;
  if (!isatty(fd)) {
    close(fd);
    return kNoHandle;
  }
  // Root passes TIOCEXCL, so an advisory lock is what makes the open exclusive.
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
    close(fd);
    return kNoHandle;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kNoHandle;
  }
  return fd;
}

void ConfigureLine(Handle handle, int32_t baudRate) {
  int fd = ToFd(handle);
  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) return;
  // Raw bytes both ways; parity, stop bits and flow control are left as the device has them.
  tio.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t speed;
  if (BaudConstant(baudRate, &speed)) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  tcsetattr(fd, TCSANOW, &tio);
  tcflush(fd, TCIOFLUSH);
}

void Close(Handle handle) {
  // The exclusive flag belongs to the terminal, not to this descriptor: left set, it would
  // refuse the next open by anyone but root while another descriptor keeps the device open.
  ioctl(ToFd(handle), TIOCNXCL);
  close(ToFd(handle));
}

bool Write(Handle handle, const char* data, int32_t count, int32_t* written) {
  int fd = ToFd(handle);
  int32_t done = 0;
  // The deadline is shared by all pieces, as a Windows write time-out is.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (done < count) {
    ssize_t n = write(fd, data + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *written = done;
      return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= kWriteLimitMs) break;
    int revents = PollFor(fd, POLLOUT, static_cast<int>(kWriteLimitMs - elapsed));
    if (revents < 0 || (revents & (POLLERR | POLLNVAL))) {
      *written = done;
      return false;
    }
  }
  *written = done;
  return true;
}

WaitResult WaitForRxChar(Handle handle) {
  int revents = PollFor(ToFd(handle), POLLIN, -1);
  return revents > 0 && (revents & POLLIN) ? WaitResult::kRxChar : WaitResult::kOtherEvent;
}

int32_t BytesWaiting(Handle handle) {
  int fd = ToFd(handle);
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0) return -1;
  if (waiting > 0) return waiting;
  // A hang-up shows only through poll; with nothing queued it makes the read fail.
  int revents = PollFor(fd, POLLIN, 0);
  if (revents < 0 || (revents & (POLLHUP | POLLERR | POLLNVAL))) return -1;
  return 0;
}

bool Read(Handle handle, char* buffer, int32_t count, int32_t* got) {
  for (;;) {
    ssize_t n = read(ToFd(handle), buffer, static_cast<size_t>(count));
    if (n >= 0) {
      *got = static_cast<int32_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *got = 0;
      return true;
    }
    return false;
  }
}

int32_t ReadWithin(Handle handle, char* buffer, int32_t count, int32_t timeoutMs) {
  int fd = ToFd(handle);
  int revents = PollFor(fd, POLLIN, timeoutMs);
  if (revents < 0) return -1;
  if (revents == 0) return 0;
  int32_t got = 0;
  if (revents & POLLIN) {
    if (!Read(handle, buffer, count, &got)) return -1;
    if (got > 0) return got;
  }
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
  return 0;
}

void Purge(Handle handle, int flags) {
  int fd = ToFd(handle);
  bool input = (flags & kDiscardInput) != 0;
  bool output = (flags & kDiscardOutput) != 0;
  if (input && output) {
    tcflush(fd, TCIOFLUSH);
  } else if (input) {
    tcflush(fd, TCIFLUSH);
  } else if (output) {
    tcflush(fd, TCOFLUSH);
  }
}

}  // namespace tavrin::device
