// Who may open a port, through the public header: a killed holder locks nobody out of a
// pseudo-terminal, another program's hold is refused, the library's own exclusive flag on
// other terminals, and the low-latency request. uart_shim.c dresses a pty as a UART where a
// test needs a terminal that is not a pty; root passes the exclusive flag, so what only others
// meet runs as the user nobody.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "child_process.h"
#include "helpers.h"
#include "terminal_holds.h"
#include "virtual_instrument.h"

using childtest::BecomeUnprivileged;
using childtest::RunInChild;
using holdtest::AdvisoryLockRefused;
using holdtest::Dressing;
using holdtest::ExclusiveFlag;
using holdtest::OpenAsAnotherProgram;
using holdtest::Terminal;
using tavrin::sim::VirtualInstrument;
using testkit::ExchangeOn;
using testkit::Pty;

namespace {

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

}  // namespace
