// Who may open a port, through the public header: a killed holder locks nobody out of a
// pseudo-terminal, another program's hold is refused, the library's own exclusive flag on
// other terminals, the low-latency request, and forked children that leave their parent's
// ports alone. uart_shim.c dresses a pty as a UART where a test needs a terminal that is not
// a pty; root passes the exclusive flag, so what only others meet runs as the user nobody.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "child_process.h"
#include "pty_helpers.h"
#include "uart_shim.h"
#include "virtual_instrument.h"

using childtest::BecomeUnprivileged;
using childtest::RunInChild;
using ptytest::Pty;
using tavrin::sim::VirtualInstrument;

namespace {

enum class Terminal { kPty, kUart };

const char* Describe(Terminal terminal) {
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

int OpenAsAnotherProgram(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// The terminal's exclusive flag, seen through a descriptor of its own (root passes the flag);
// -1 when it cannot be read.
int ExclusiveFlag(const std::string& path) {
  int fd = OpenAsAnotherProgram(path);
  if (fd < 0) return -1;
  int flag = -1;
  if (ioctl(fd, TIOCGEXCL, &flag) != 0) flag = -1;
  close(fd);
  return flag;
}

// True when another program's advisory lock on the terminal is refused.
bool AdvisoryLockRefused(const std::string& path) {
  int fd = OpenAsAnotherProgram(path);
  if (fd < 0) return false;
  bool refused = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return refused;
}

// An exchange and its answer, or what went wrong.
std::string ExchangeOn(int32_t index) {
  int32_t value = -1;
  int32_t code = GetFrequency(index, &value);
  if (code != TAVRIN_OK || value != 100) {
    return "GetFrequency gave " + std::to_string(code) + " and " + std::to_string(value);
  }
  return "";
}

// Open, an exchange and Close by the user nobody; "" when all worked.
std::string OpenAsNobody(const std::string& path) {
  return RunInChild([path] {
    std::string failed = BecomeUnprivileged();
    if (!failed.empty()) return failed;
    int32_t index = Open(path.c_str(), 115200, 2);
    if (index < 0) return "Open as nobody gave " + std::to_string(index);
    std::string wrong = ExchangeOn(index);
    int32_t closed = Close(index);
    if (closed != 0) wrong += "Close gave " + std::to_string(closed);
    return wrong;
  });
}

std::string OpenRefusedToNobody(const std::string& path) {
  return RunInChild([path] {
    std::string failed = BecomeUnprivileged();
    if (!failed.empty()) return failed;
    int32_t index = Open(path.c_str(), 115200, 2);
    return index == TAVRIN_OPEN_FAILED ? std::string()
                                       : "Open as nobody gave " + std::to_string(index);
  });
}

// A process that opened the port is killed while the terminal's other side (the instrument)
// stays open: the port is free again at once, for root and for others.
TEST(Exclusive, AKilledHolderLocksNobodyOutOfAPseudoTerminal) {
  VirtualInstrument sim;
  ASSERT_TRUE(sim.Start());
  const std::string path = sim.Path();
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // nobody may use the terminal

  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    int32_t index = Open(path.c_str(), 115200, 2);
    char said = index >= 0 && ExchangeOn(index).empty() ? 'y' : 'n';
    if (write(ready[1], &said, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char said = 0;
  struct pollfd p = {ready[0], POLLIN, 0};
  bool heard = poll(&p, 1, 5000) == 1 && read(ready[0], &said, 1) == 1;
  close(ready[0]);
  kill(holder, SIGKILL);
  ASSERT_EQ(childtest::Reap(holder, 5000), "the child died of signal 9");
  ASSERT_TRUE(heard && said == 'y') << "the holder could not use the port";

  EXPECT_EQ(ExclusiveFlag(path), 0) << "the killed holder left the exclusive flag behind";
  int32_t index = Open(path.c_str(), 115200, 2);
  EXPECT_GE(index, 0) << "root was locked out";
  if (index >= 0) {
    EXPECT_EQ(ExchangeOn(index), "");
    EXPECT_EQ(Close(index), 0);
  }
  EXPECT_EQ(OpenAsNobody(path), "");
}

enum class ForeignHold { kAdvisoryLock, kExclusiveFlag };

// Another program holds a terminal on which the library sets its own flag: refused for root
// and for nobody, and the hold is left as it was. Once it lets go, the library's flag keeps
// others out until Close clears it.
TEST(Exclusive, AnotherProgramsHoldIsRefusedWhereTheLibrarySetsItsOwnFlag) {
  for (ForeignHold how : {ForeignHold::kAdvisoryLock, ForeignHold::kExclusiveFlag}) {
    const bool byFlag = how == ForeignHold::kExclusiveFlag;
    SCOPED_TRACE(byFlag ? "exclusive flag" : "advisory lock");
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(chmod(pty.path().c_str(), 0666), 0);
    Dressing uart(pty.path(), Terminal::kUart);
    ASSERT_TRUE(uart.ok());

    int foreign = OpenAsAnotherProgram(pty.path());
    ASSERT_GE(foreign, 0);
    ASSERT_EQ(byFlag ? ioctl(foreign, TIOCEXCL) : flock(foreign, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Open(pty.path().c_str(), 9600, 1), TAVRIN_OPEN_FAILED) << "as root";
    EXPECT_EQ(OpenRefusedToNobody(pty.path()), "");
    EXPECT_EQ(ExclusiveFlag(pty.path()), byFlag ? 1 : 0) << "the refused Opens changed the flag";
    if (!byFlag) {
      EXPECT_TRUE(AdvisoryLockRefused(pty.path())) << "the other program's lock went";
    }
    if (byFlag) ioctl(foreign, TIOCNXCL);
    close(foreign);

    int32_t index = Open(pty.path().c_str(), 9600, 1);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(ExclusiveFlag(pty.path()), 1) << "no flag of the library's own";
    EXPECT_EQ(OpenRefusedToNobody(pty.path()), "");
    EXPECT_EQ(Close(index), 0);
    EXPECT_EQ(ExclusiveFlag(pty.path()), 0) << "Close left the library's flag";
  }
}

// The driver is asked to hand over each byte at once; flags it has stay as they are.
TEST(Exclusive, OpenAsksTheDriverForLowLatency) {
  const struct {
    const char* what;
    int flags;
    bool refused;
    int sets;  // TIOCSSERIAL requests expected
  } cases[] = {
      {"without low latency", ASYNC_SKIP_TEST | ASYNC_BOOT_AUTOCONF, false, 1},
      {"low latency already", ASYNC_LOW_LATENCY | ASYNC_SKIP_TEST, false, 0},
      {"request refused", 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Dressing uart(pty.path(), Terminal::kUart);
    ASSERT_TRUE(uart.ok());
    uart_shim_serial_flags(c.flags, c.refused ? 1 : 0);
    int32_t index = Open(pty.path().c_str(), 115200, 1);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(uart_shim_set_count(), c.sets);
    if (c.sets > 0) {
      EXPECT_EQ(uart_shim_last_set_flags(), c.flags | ASYNC_LOW_LATENCY);
    }
    EXPECT_EQ(Close(index), 0);
  }
}

enum class ChildDoes { kCloseThenCalls, kCallsOnly };

// A child forked while the parent holds a port: the index names nothing in the child, and
// nothing the child does, closing it included, reaches the parent's port, its exclusive flag
// or its lock.
TEST(Exclusive, AForkedChildLeavesItsParentsPortAlone) {
  for (Terminal terminal : {Terminal::kPty, Terminal::kUart}) {
    for (ChildDoes does : {ChildDoes::kCloseThenCalls, ChildDoes::kCallsOnly}) {
      SCOPED_TRACE(std::string(Describe(terminal)) +
                   (does == ChildDoes::kCloseThenCalls ? ", child closes" : ", child calls"));
      VirtualInstrument sim;
      ASSERT_TRUE(sim.Start());
      const std::string path = sim.Path();
      Dressing dressing(path, terminal);
      ASSERT_TRUE(dressing.ok());
      int32_t index = Open(path.c_str(), 115200, 2);
      ASSERT_EQ(index, 0);
      ASSERT_EQ(ExchangeOn(index), "");
      const int flag = ExclusiveFlag(path);
      EXPECT_EQ(flag, terminal == Terminal::kUart ? 1 : 0);

      std::string report = RunInChild([&] {
        std::string wrong;
        auto check = [&wrong](int32_t got, int32_t expected, const char* what) {
          if (got != expected) wrong += std::string(what) + " gave " + std::to_string(got) + "; ";
        };
        if (does == ChildDoes::kCloseThenCalls) check(Close(index), TAVRIN_SLOT_EMPTY, "Close");
        int32_t value = -7;
        std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
        char buffer[16];
        check(GetFrequency(index, &value), TAVRIN_READ_ERROR, "GetFrequency");
        check(value, -7, "the value");
        check(SetFrequency(index, 5), TAVRIN_READ_ERROR, "SetFrequency");
        check(Get(index, "freq?\r", reply.data()), TAVRIN_EXCHANGE_READ_FAILED, "Get");
        check(Write(index, "freq?\r", 6), TAVRIN_SLOT_EMPTY, "Write");
        check(Read(index, buffer, sizeof buffer), TAVRIN_SLOT_EMPTY, "Read");
        check(Purge(index, 3), 0, "Purge");
        check(IsOpen(path.c_str()), 0, "IsOpen");
        check(Open(path.c_str(), 115200, 2), TAVRIN_OPEN_FAILED, "Open of the parent's device");
        check(Close(index), TAVRIN_SLOT_EMPTY, "Close");
        return wrong;
      });
      EXPECT_EQ(report, "");

      EXPECT_EQ(ExchangeOn(index), "");
      std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
      EXPECT_EQ(Get(index, "id?\r", reply.data()), TAVRIN_EXCHANGE_OK);
      EXPECT_STREQ(reply.data(), "id?\rTavrin Virtual Chopper 1.0\r> ");
      // A Read with the reply queued.
      ASSERT_EQ(Write(index, "phase?\r", 7), 7);
      std::string raw;
      char buffer[64];
      for (int i = 0; i < 2000 && raw.find("> ") == std::string::npos; ++i) {
        int32_t got = Read(index, buffer, sizeof buffer);
        if (got < 0) {
          ADD_FAILURE() << "Read gave " << got;
          break;
        }
        raw.append(buffer, static_cast<size_t>(got));
        if (got == 0) ptytest::SleepMs(1);
      }
      EXPECT_EQ(raw, "phase?\r0\r> ");
      EXPECT_EQ(ExclusiveFlag(path), flag) << "the child changed the parent's flag";
      EXPECT_TRUE(AdvisoryLockRefused(path)) << "the parent's lock is gone";
      EXPECT_EQ(Close(index), 0);
    }
  }
}

// A child forked while another of the parent's threads waits on a port: the child's Close
// neither waits for that thread (which does not exist in the child) nor wakes it, and the
// child's own Opens go on.
TEST(Exclusive, AForkedChildNeitherWaitsForNorWakesItsParentsCalls) {
  Pty pty;
  Pty own;
  ASSERT_TRUE(pty.ok() && own.ok());
  int32_t index = Open(pty.path().c_str(), 115200, 2);
  ASSERT_EQ(index, 0);
  std::atomic<bool> done{false};
  int32_t got = 0;
  std::thread reader([&] {
    char buffer[16];
    got = Read(index, buffer, -static_cast<int32_t>(sizeof buffer));
    done = true;
  });
  ptytest::SleepMs(100);
  ASSERT_FALSE(done) << "the Read did not wait";

  std::string report = RunInChild(
      [&] {
        std::string wrong;
        int32_t closed = Close(index);
        if (closed != TAVRIN_SLOT_EMPTY) wrong += "Close gave " + std::to_string(closed) + "; ";
        int32_t opened = Open(own.path().c_str(), 115200, 2);
        if (opened != 0) wrong += "Open gave " + std::to_string(opened) + "; ";
        if (opened >= 0 && Close(opened) != 0) wrong += "Close of the child's own port failed";
        return wrong;
      },
      5000);
  EXPECT_EQ(report, "");

  ptytest::SleepMs(150);
  EXPECT_FALSE(done) << "the child woke the parent's Read";
  ASSERT_TRUE(pty.Send("abc"));
  reader.join();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(Close(index), 0);
}

}  // namespace
