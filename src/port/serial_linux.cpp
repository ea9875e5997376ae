// Serial devices through termios, for Linux.
//
// A device that goes away (a USB adapter pulled, the far end of a pty closed) shows it only in
// the results of calls the library makes anyway: a hang-up in poll, the errors of a gone device
// from read, write or ioctl. The descriptor is then closed at once, which frees the device's
// name for the adapter when it comes back, and a reconnection opens the name again.
#include <fcntl.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "TavrinCommandLibTables.h"
#include "device_kinds.h"
#include "interrupt.h"
#include "line_rate.h"
#include "platform.h"
#include "retry.h"

namespace tavrin::device {
namespace {

// The descriptor, and beside it the one that Wake makes readable for good, which lives as long
// as the port, across reconnections.
struct Device {
  int fd;  // -1 while the device is gone
  int wakeFd;
  bool setExclusive;  // the terminal's exclusive flag is ours to clear
  // The device went and no call has reported it yet: the next Reconnect does.
  bool lossOwed;
  bool configured;  // ConfigureLine has run: a reconnection applies it again
  // The name may lead to the device again once it went: not a pty's own /dev/pts/N, whose
  // number the next pty takes, whoever makes it (a link to it is followed: its far end
  // points it at its next pty).
  bool reopens;
  int32_t baudRate;
  uint32_t losses;
  Failure failure;  // of the last call that failed
  char path[128];   // opened again by the name given, so that a /dev/serial/by-id link follows
                    // its adapter
};

constexpr char kLineFailed[] = "the line hung up or failed";

void Note(Failure* failure, FailureKind kind, int systemCode, const char* detail = "") {
  failure->kind = kind;
  failure->systemCode = systemCode;
  snprintf(failure->detail, sizeof failure->detail, "%s", detail);
}

Device* ToDevice(State* state) {
  return reinterpret_cast<Device*>(state);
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

constexpr int kWoken = -2;

// Gives the descriptor up, under the descriptor-change guard: the caller's own, or the one the
// port table holds around Open and Close.
void ReleaseDescriptor(Device* dev) {
  // The exclusive flag belongs to the terminal, not to this descriptor: left set, it would
  // refuse the next open by anyone but root while another descriptor keeps the device open.
  if (dev->setExclusive) ioctl(dev->fd, TIOCNXCL);
  // The lock belongs to what this descriptor shares with its copies, and a child forked a
  // moment ago holds copies until its fork handler drops them: let go here, so that the next
  // Open of the device does not meet it.
  flock(dev->fd, LOCK_UN);
  close(dev->fd);
  dev->fd = -1;
}

// The device went away: its descriptor is given up now, and the loss is owed to the caller
// until a call reports it.
void Lose(Device* dev) {
  if (dev->fd < 0) return;
  platform::BeginDescriptorChange();
  ReleaseDescriptor(dev);
  platform::EndDescriptorChange();
  dev->lossOwed = true;
  ++dev->losses;
}

// For a call that fails: its caller hears of the loss, if there was one.
void Reported(Device* dev) {
  dev->lossOwed = false;
}

// The errors of a device that is gone: hung up, unplugged, its driver unbound.
bool IsGoneError(int error) {
  return error == EIO || error == ENXIO || error == ENODEV;
}

// After a failure with another error: the device is gone too when its name no longer leads
// to it. Only failures pay for the look.
bool NodeGone(const Device* dev) {
  struct stat held, named;
  return fstat(dev->fd, &held) != 0 || stat(dev->path, &named) != 0 ||
         named.st_rdev != held.st_rdev;
}

// A call on the device failed with error: a loss when it is the error of a gone device, or the
// device's name leads elsewhere now.
void Failed(Device* dev, int error) {
  Note(&dev->failure, FailureKind::kLost, error);
  if (IsGoneError(error) || NodeGone(dev)) Lose(dev);
}

// A hang-up or an error that poll reported: the line is gone for good.
bool HungUp(int revents) {
  return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void HungUpSeen(Device* dev) {
  Note(&dev->failure, FailureKind::kLost, 0, kLineFailed);
  Lose(dev);
}

// Waits for the device, for Wake or for the process-wide interrupt until the deadline,
// resuming with the time left after a signal. Returns the device's revents, 0 on time-out, -1
// on failure, kWoken after Wake or the interrupt. A look that does not wait (a deadline passed
// already) is no wait the interrupt ends.
int PollFor(State* state, short events, platform::Deadline deadline) {
  Device* dev = ToDevice(state);
  struct pollfd pfd[3] = {{dev->fd, events, 0},
                          {dev->wakeFd, POLLIN, 0},
                          {static_cast<int>(platform::InterruptWaitable()), POLLIN, 0}};
  const nfds_t count = deadline.WaitMs() == 0 ? 2 : 3;
  for (;;) {
    int ready = poll(pfd, count, deadline.WaitMs());
    if (ready > 0 && (pfd[1].revents != 0 || pfd[2].revents != 0)) return kWoken;
    if (ready >= 0) return ready == 0 ? 0 : pfd[0].revents;
    if (errno != EINTR) {
      Note(&dev->failure, FailureKind::kLost, errno);
      return -1;
    }
  }
}

// Ask the driver to hand over each byte at once instead of in frames (USB adapters wait up
// to 16 ms otherwise). Pseudo-terminals and many drivers refuse; that changes nothing.
void AskLowLatency(int fd) {
  struct serial_struct serial;
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  if (serial.flags & ASYNC_LOW_LATENCY) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &serial);
}

// The slave side of a pseudo-terminal (Unix 98 or the older BSD kind).
bool IsPseudoTerminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned int kind = major(st.st_rdev);
  return kind == PTY_SLAVE_MAJOR ||
         (kind >= UNIX98_PTY_SLAVE_MAJOR && kind < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT);
}

// The path the name stands for: a name without a slash lives in /dev. False when it does not
// fit.
bool DevicePath(const char* name, char* path, size_t size) {
  const char* prefix = strchr(name, '/') != nullptr ? "" : "/dev/";
  return snprintf(path, size, "%s%s", prefix, name) < static_cast<int>(size);
}

FailureKind OpenErrorKind(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
      return FailureKind::kNoDevice;
    case EACCES:
    case EPERM:
    case EROFS:
      return FailureKind::kPermission;
    case EBUSY:
      return FailureKind::kInUse;
    case EISDIR:
      return FailureKind::kNotSerial;
    default:
      return FailureKind::kOther;
  }
}

// What a descriptor that is no terminal is, for the words of the refusal.
const char* WhatItIs(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device that is no terminal";
}

// Opens the terminal at path for this process alone; -1 when it cannot be, with why in
// *failure. *setExclusive: the terminal's exclusive flag was set by this open.
int OpenTerminal(const char* path, bool* setExclusive, Failure* failure) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Note(failure, OpenErrorKind(errno), errno);
    return -1;
  }
  auto fail = [fd, failure](FailureKind kind, int systemCode, const char* detail) -> int {
    Note(failure, kind, systemCode, detail);
    close(fd);
    return -1;
  };
  if (!isatty(fd)) return fail(FailureKind::kNotSerial, 0, WhatItIs(fd));
  // Root passes another program's TIOCEXCL, so the flag is asked for and honoured here.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    return fail(FailureKind::kInUse, 0, "another program holds it exclusively");
  }
  // Root passes TIOCEXCL itself, so an advisory lock is what makes the open exclusive; it is
  // taken before the flag, so that a refused open leaves the flag as it found it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(FailureKind::kInUse, 0, "another program holds its lock");
    return fail(FailureKind::kOther, errno, "");
  }
  // No flag on a pseudo-terminal: it outlives a killed holder while the other side stays open
  // (a server, the virtual instrument), and a stale flag cannot be told from a live one, so it
  // would lock everyone out. The advisory lock dies with its process.
  *setExclusive = false;
  if (!IsPseudoTerminal(fd)) {
    *setExclusive = ioctl(fd, TIOCEXCL) == 0;
    if (!*setExclusive && errno != ENOTTY) return fail(FailureKind::kOther, errno, "");
  }
  return fd;
}

Device* OpenDevice(const char* name, Failure* failure) {
  auto* dev = new (std::nothrow) Device{};
  if (dev == nullptr) {
    Note(failure, FailureKind::kNoMemory, 0);
    return nullptr;
  }
  dev->fd = -1;
  dev->wakeFd = -1;
  if (!DevicePath(name, dev->path, sizeof dev->path)) {
    Note(failure, FailureKind::kBadName, 0, "the path is too long");
  } else {
    dev->fd = OpenTerminal(dev->path, &dev->setExclusive, failure);
  }
  struct stat link;
  dev->reopens = dev->fd >= 0 && (!IsPseudoTerminal(dev->fd) ||
                                  (lstat(dev->path, &link) == 0 && S_ISLNK(link.st_mode)));
  if (dev->fd >= 0) {
    dev->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (dev->wakeFd < 0) {
      Note(failure, FailureKind::kOther, errno);
      ReleaseDescriptor(dev);
    }
  }
  if (dev->wakeFd < 0) {
    delete dev;
    return nullptr;
  }
  return dev;
}

void SetLine(Device* dev) {
  int fd = dev->fd;
  AskLowLatency(fd);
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
  bool standardRate = BaudConstant(dev->baudRate, &speed);
  if (standardRate) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  tcsetattr(fd, TCSANOW, &tio);
  if (!standardRate) SetAnyRate(fd, dev->baudRate);
  tcflush(fd, TCIOFLUSH);
}

bool ConfigureLine(State* state, int32_t baudRate, Failure* /*failure*/) {
  Device* dev = ToDevice(state);
  dev->baudRate = baudRate;
  dev->configured = true;
  SetLine(dev);
  return true;
}

void Close(State* state) {
  Device* dev = ToDevice(state);
  if (dev->fd >= 0) ReleaseDescriptor(dev);
  close(dev->wakeFd);
  delete dev;
}

void Abandon(State* state) {
  Device* dev = ToDevice(state);
  if (dev->fd >= 0) close(dev->fd);
  close(dev->wakeFd);
  delete dev;
}

void Wake(State* state) {
  uint64_t one = 1;
  ssize_t ignored = write(ToDevice(state)->wakeFd, &one, sizeof one);
  (void)ignored;
}

bool Write(State* state, const char* data, int32_t count, int32_t* written, int32_t limitMs) {
  Device* dev = ToDevice(state);
  *written = 0;
  if (dev->fd < 0) {
    Reported(dev);
    return false;
  }
  int32_t done = 0;
  // The deadline is shared by all pieces, as a Windows write time-out is.
  const platform::Deadline deadline = platform::Deadline::After(limitMs);
  while (done < count) {
    ssize_t n = write(dev->fd, data + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Failed(dev, errno);
      Reported(dev);
      *written = done;
      return false;
    }
    if (deadline.Passed()) break;
    int revents = PollFor(state, POLLOUT, deadline);
    if (revents < 0 || HungUp(revents)) {
      if (revents > 0) HungUpSeen(dev);
      Reported(dev);
      *written = done;
      return false;
    }
  }
  *written = done;
  return true;
}

WaitResult WaitForRxChar(State* state) {
  Device* dev = ToDevice(state);
  int revents = dev->fd < 0 ? -1 : PollFor(state, POLLIN, platform::Deadline::Never());
  if (revents == kWoken) return WaitResult::kWoken;
  // Bytes may still be queued behind a hang-up: the read takes them, or reports the hang-up.
  if (revents > 0 && (revents & POLLIN)) return WaitResult::kRxChar;
  // A hang-up without POLLIN (which of the two a closing pty shows is a race), an error or a
  // failed poll: the line is gone, which the caller reports as a failed read.
  if (revents > 0) HungUpSeen(dev);
  Reported(dev);
  return WaitResult::kWoken;
}

int32_t BytesWaiting(State* state) {
  Device* dev = ToDevice(state);
  int waiting = 0;
  if (dev->fd < 0 || ioctl(dev->fd, FIONREAD, &waiting) != 0) {
    if (dev->fd >= 0) Failed(dev, errno);
    Reported(dev);
    return -1;
  }
  if (waiting > 0) return waiting;
  // A hang-up shows only through poll; with nothing queued it makes the read fail.
  int revents = PollFor(state, POLLIN, platform::Deadline::After(0));
  if (revents < 0 || HungUp(revents)) {
    if (revents > 0) HungUpSeen(dev);
    Reported(dev);
    return -1;
  }
  return 0;
}

bool Read(State* state, char* buffer, int32_t count, int32_t* got) {
  Device* dev = ToDevice(state);
  while (dev->fd >= 0) {
    ssize_t n = read(dev->fd, buffer, static_cast<size_t>(count));
    if (n >= 0) {
      *got = static_cast<int32_t>(n);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *got = 0;
      return true;
    }
    Failed(dev, errno);
    break;
  }
  Reported(dev);
  return false;
}

int32_t ReadWithin(State* state, char* buffer, int32_t count, int32_t timeoutMs) {
  Device* dev = ToDevice(state);
  int revents = dev->fd < 0 ? -1 : PollFor(state, POLLIN, platform::Deadline::After(timeoutMs));
  if (revents == 0) return 0;
  if (revents > 0) {
    int32_t got = 0;
    if ((revents & POLLIN) && !Read(state, buffer, count, &got)) return -1;
    if (got > 0) return got;
    if (!HungUp(revents)) return 0;
    HungUpSeen(dev);
  }
  Reported(dev);
  return -1;
}

bool Purge(State* state, int flags) {
  Device* dev = ToDevice(state);
  bool input = (flags & kDiscardInput) != 0;
  bool output = (flags & kDiscardOutput) != 0;
  int queues = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
  if (dev->fd < 0 || (!input && !output) || tcflush(dev->fd, queues) == 0) return true;
  // A loss met here is reported by the next call that may wait.
  const uint32_t before = dev->losses;
  Failed(dev, errno);
  return dev->losses == before;
}

// Waits on the wake-up and the process-wide interrupt alone until the deadline: false when
// either ended it.
bool PauseUnlessWoken(Device* dev, platform::Deadline deadline) {
  struct pollfd pfd[2] = {{dev->wakeFd, POLLIN, 0},
                          {static_cast<int>(platform::InterruptWaitable()), POLLIN, 0}};
  for (;;) {
    int ready = poll(pfd, 2, deadline.WaitMs());
    if (ready >= 0) return ready == 0;
    if (errno != EINTR) return false;
  }
}

// Opens the device again by its name, trying until the deadline: a pty's far end comes back
// at once, a USB adapter once the system has found it again. A loss that no call has reported
// yet is reported first, by this call.
Connection Reconnect(State* state, int32_t timeoutMs) {
  Device* dev = ToDevice(state);
  if (dev->fd >= 0) return Connection::kKept;
  if (dev->lossOwed) {
    Reported(dev);
    return Connection::kLost;
  }
  Retry retry(platform::Deadline::After(BoundMs(timeoutMs)));
  // Why it failed, when it does: the last attempt's reason (no device of that name, in use...).
  Note(&dev->failure, FailureKind::kLost, 0,
       dev->reopens ? "" : "a pty's own name does not lead back to it");
  while (dev->reopens && PauseUnlessWoken(dev, platform::Deadline::After(0))) {
    platform::BeginDescriptorChange();
    dev->fd = OpenTerminal(dev->path, &dev->setExclusive, &dev->failure);
    platform::EndDescriptorChange();
    if (dev->fd >= 0) {
      if (dev->configured) SetLine(dev);
      return Connection::kMadeAgain;
    }
    const int32_t pauseMs = retry.NextPauseMs();
    if (pauseMs == 0 || !PauseUnlessWoken(dev, platform::Deadline::After(pauseMs))) break;
  }
  return Connection::kLost;
}

uint32_t Losses(State* state) {
  return ToDevice(state)->losses;
}

void Disconnect(State* state) {
  Device* dev = ToDevice(state);
  if (dev->fd < 0) return;
  platform::BeginDescriptorChange();
  ReleaseDescriptor(dev);
  platform::EndDescriptorChange();
  dev->lossOwed = false;
}

void LastFailure(State* state, Failure* failure) {
  *failure = ToDevice(state)->failure;
}

constexpr Operations kSerialOperations = {
    ConfigureLine, Close,      Abandon, Wake,      Write,  WaitForRxChar, BytesWaiting,
    Read,          ReadWithin, Purge,   Reconnect, Losses, Disconnect,    LastFailure};

// The character device a name stands for; false when it is none.
bool CharacterDevice(const char* name, dev_t* device) {
  char path[128];
  struct stat st;
  if (!DevicePath(name, path, sizeof path) || stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) {
    return false;
  }
  *device = st.st_rdev;
  return true;
}

// Whether some process that /proc shows has the terminal as its controlling terminal.
bool ControlsSomeSession(dev_t terminal) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (const struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[300], text[1024];
    snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const char* rest = strrchr(text, ')');
    char state = 0;
    int ppid = 0, group = 0, session = 0, tty = 0;
    if (rest != nullptr &&
        sscanf(rest + 1, " %c %d %d %d %d", &state, &ppid, &group, &session, &tty) == 5 &&
        tty != 0 && static_cast<dev_t>(tty) == terminal) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

Handle OpenSerial(const char* name, Failure* failure) {
  Device* dev = OpenDevice(name, failure);
  if (dev == nullptr) return kNoHandle;
  return Handle{&kSerialOperations, reinterpret_cast<State*>(dev)};
}

bool SameSerialDevice(const char* a, const char* b) {
  dev_t first = 0, second = 0;
  return CharacterDevice(a, &first) && CharacterDevice(b, &second) && first == second;
}

bool IsSessionTerminalName(const char* name) {
  dev_t terminal = 0;
  return CharacterDevice(name, &terminal) && ControlsSomeSession(terminal);
}

}  // namespace tavrin::device
