// Port table and line set-up, against ptys whose master end the test holds.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "helpers.h"
#include "line_rate_probe.h"

using testkit::Clock;
using testkit::MsSince;
using testkit::Ports;
using testkit::Pty;
using testkit::TempDir;

namespace {

TEST(Ports, OpenIsOpenClose) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  EXPECT_EQ(IsOpen(pty.path().c_str()), 0);
  int32_t index = Open(pty.path().c_str(), 9600, 1);
  ASSERT_EQ(index, 0);
  EXPECT_EQ(IsOpen(pty.path().c_str()), 1);
  EXPECT_EQ(IsOpen(pty.bare().c_str()), 0) << "IsOpen matches the name as given";
  EXPECT_EQ(IsOpen(nullptr), 0);
  EXPECT_EQ(IsOpen(""), 0);
  EXPECT_EQ(Close(index), 0);
  EXPECT_EQ(IsOpen(pty.path().c_str()), 0);
  EXPECT_EQ(Close(index), TAVRIN_SLOT_EMPTY);
  // The device was released, not only the slot.
  index = Open(pty.path().c_str(), 9600, 1);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Close(index), 0);
}

// The pty's master is never read, so an exchange on it meets silence and shows the time-out.
TEST(Ports, SecondOpenOfSameNameReturnsSameIndexAndIgnoresItsSettings) {
  Pty pty;
  ASSERT_TRUE(pty.ok() && pty.HoldSlave());
  Ports ports;
  int32_t index = ports.Open(pty.path(), 9600, 1);
  ASSERT_EQ(index, 0);
  EXPECT_EQ(ports.Open(pty.path(), 115200, -1), index);
  EXPECT_EQ(ports.Open(pty.path(), 50, 0), index);

  struct termios tio;
  ASSERT_TRUE(pty.Attributes(&tio));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));

  auto start = Clock::now();
  EXPECT_EQ(Set(index, "freq?\r"), TAVRIN_EXCHANGE_TIMEOUT);
  long ms = MsSince(start);
  EXPECT_GE(ms, 900) << "time-out -1 of the second Open was applied";
  EXPECT_LE(ms, 2500) << "time-out 0 (3 s) of the third Open was applied";

  // One Close closes it for every holder of the index.
  EXPECT_EQ(Close(index), 0);
  EXPECT_EQ(Close(index), TAVRIN_SLOT_EMPTY);
  EXPECT_EQ(IsOpen(pty.path().c_str()), 0);
}

enum class Spelling { kPath, kLink, kOtherLink, kDoubleSlash };
const char* const kSpellingNames[] = {"/dev path", "link", "second link", "/dev//pts/N"};

std::string Spell(Spelling spelling, const Pty& pty, TempDir& dir) {
  switch (spelling) {
    case Spelling::kPath:
      return pty.path();
    case Spelling::kLink:
      return dir.Link("chopper", pty.path());
    case Spelling::kOtherLink:
      return dir.Link("chopper2", pty.path());
    case Spelling::kDoubleSlash:
      return "/dev//" + pty.bare();
  }
  return "";
}

TEST(Ports, OtherSpellingOfAnOpenDeviceFailsUntilClose) {
  const struct {
    Spelling first;
    Spelling second;
  } cases[] = {
      {Spelling::kPath, Spelling::kLink},
      {Spelling::kLink, Spelling::kPath},
      {Spelling::kLink, Spelling::kOtherLink},
      {Spelling::kPath, Spelling::kDoubleSlash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << kSpellingNames[static_cast<int>(c.first)] << " then "
                                    << kSpellingNames[static_cast<int>(c.second)]);
    Pty pty;
    TempDir dir;
    ASSERT_TRUE(pty.ok());
    std::string first = Spell(c.first, pty, dir);
    std::string second = Spell(c.second, pty, dir);
    ASSERT_FALSE(first.empty() || second.empty());

    int32_t index = Open(first.c_str(), 9600, 1);
    EXPECT_EQ(index, 0) << first;
    if (index < 0) continue;
    EXPECT_EQ(Open(second.c_str(), 9600, 1), TAVRIN_OPEN_FAILED) << second;
    EXPECT_EQ(IsOpen(second.c_str()), 0);
    EXPECT_EQ(IsOpen(first.c_str()), 1) << "a refused Open must not disturb the open port";
    ASSERT_EQ(Close(index), 0);

    index = Open(second.c_str(), 9600, 1);
    EXPECT_EQ(index, 0) << second;
    if (index >= 0) Close(index);
  }
}

// "pts/3" names /dev/pts/3 whatever the working directory is.
// A name with a slash is a path, relative to the working directory when it does not start
// with one; a name without a slash names an entry of /dev.
TEST(Ports, NamesWithASlashArePathsAndOthersLiveInDev) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Ports ports;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(Open(pty.bare().c_str(), 9600, 1), TAVRIN_OPEN_FAILED)
      << "no " << pty.bare() << " in /";
  ASSERT_EQ(chdir("/dev"), 0);
  int32_t index = ports.Open(pty.bare());
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(index, 0) << pty.bare() << " from /dev";
  EXPECT_EQ(IsOpen(pty.bare().c_str()), index >= 0 ? 1 : 0);

  // A name without any slash needs an entry directly in /dev; only root can make one.
  std::string name = "tavrin-pty-test-" + std::to_string(getpid());
  std::string link = "/dev/" + name;
  Pty other;
  ASSERT_TRUE(other.ok());
  if (symlink(other.path().c_str(), link.c_str()) != 0) {
    GTEST_SKIP() << "cannot create " << link;
  }
  int32_t plain = ports.Open(name);
  unlink(link.c_str());
  EXPECT_GE(plain, 0) << name;
}

bool DropSysAdmin() {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs body in a child process (its port table its own) and gives its exit status, or -1 when
// it could not run or did not exit.
int ExitStatusOfChild(const std::function<int()>& body) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(body());
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Exit codes of the child below.
int ReopenWithoutAdmin(const std::string& path) {
  if (!DropSysAdmin()) return 10;
  int32_t first = Open(path.c_str(), 9600, 1);
  if (first != 0) return 11;
  if (Close(first) != 0) return 12;
  int32_t second = Open(path.c_str(), 9600, 1);
  if (second != 0) return 13;
  Close(second);
  return 0;
}

// Only without CAP_SYS_ADMIN does the kernel enforce an exclusive tty, and a descriptor held
// elsewhere (the simulator keeps one) keeps the line, and its exclusive flag, alive across
// Close. Root would hide a missing release, so the child drops the capability.
TEST(Ports, ReopenAfterCloseWorksWithoutAdminCapability) {
  Pty pty;
  ASSERT_TRUE(pty.ok() && pty.HoldSlave());
  EXPECT_EQ(ExitStatusOfChild([&] { return ReopenWithoutAdmin(pty.path()); }), 0)
      << "10: capset failed, 11: first Open failed, 12: Close failed, "
         "13: second Open failed (device still exclusive after Close)";
}

enum class ForeignHold { kAdvisoryLock, kExclusiveFlag };

// Another program holds the terminal: by an advisory lock, or by the exclusive flag.
int HoldAsAnotherProgram(const std::string& path, ForeignHold how) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = how == ForeignHold::kAdvisoryLock ? flock(fd, LOCK_EX | LOCK_NB) : ioctl(fd, TIOCEXCL);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ExclusiveFlag(int fd) {
  int flag = -1;
  return ioctl(fd, TIOCGEXCL, &flag) == 0 ? flag : -1;
}

// Exit codes of the child below.
int OpenRefusedWithoutAdmin(const std::string& path, ForeignHold how) {
  if (!DropSysAdmin()) return 10;
  if (Open(path.c_str(), 9600, 1) != TAVRIN_OPEN_FAILED) return 11;
  // The other program can still open its terminal: the refused Open left no flag behind.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  bool opened = fd >= 0;
  if (opened) close(fd);
  if (how == ForeignHold::kAdvisoryLock && !opened) return 12;
  if (how == ForeignHold::kExclusiveFlag && opened) return 13;
  return 0;
}

TEST(Ports, TerminalHeldByAnotherProgramIsRefusedAndLeftAsFound) {
  for (ForeignHold how : {ForeignHold::kAdvisoryLock, ForeignHold::kExclusiveFlag}) {
    bool flag = how == ForeignHold::kExclusiveFlag;
    SCOPED_TRACE(flag ? "exclusive flag" : "advisory lock");
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int foreign = HoldAsAnotherProgram(pty.path(), how);
    ASSERT_GE(foreign, 0);
    // As root, which passes the flag in the kernel, and without the capability.
    EXPECT_EQ(Open(pty.path().c_str(), 9600, 1), TAVRIN_OPEN_FAILED);
    EXPECT_EQ(IsOpen(pty.path().c_str()), 0);
    EXPECT_EQ(ExclusiveFlag(foreign), flag ? 1 : 0);

    EXPECT_EQ(ExitStatusOfChild([&] { return OpenRefusedWithoutAdmin(pty.path(), how); }), 0)
        << "10: capset failed, 11: Open not refused, 12: the refused Open locked the other "
           "program out, 13: the other program's flag was lost";
    EXPECT_EQ(ExclusiveFlag(foreign), flag ? 1 : 0);
    if (flag) ioctl(foreign, TIOCNXCL);
    close(foreign);

    // Once the other program lets go, the port opens. A pseudo-terminal gets no exclusive
    // flag of the library's, which a killed holder would leave behind: the advisory lock keeps
    // others out, and Close lets it go.
    int32_t index = Open(pty.path().c_str(), 9600, 1);
    EXPECT_EQ(index, 0);
    ASSERT_TRUE(pty.HoldSlave());
    EXPECT_EQ(ExclusiveFlag(pty.slave()), 0);
    EXPECT_NE(flock(pty.slave(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Close(index), 0);
    EXPECT_EQ(flock(pty.slave(), LOCK_EX | LOCK_NB), 0);
    flock(pty.slave(), LOCK_UN);
  }
}

TEST(Ports, NamesAreCaseSensitive) {
  Pty a;
  Pty b;
  TempDir dir;
  ASSERT_TRUE(a.ok() && b.ok());
  std::string upper = dir.Link("Chopper", a.path());
  std::string lower = dir.Link("chopper", b.path());
  std::string shout = dir.Link("CHOPPER", a.path());
  ASSERT_FALSE(upper.empty() || lower.empty() || shout.empty());

  Ports ports;
  ASSERT_EQ(ports.Open(upper), 0);
  EXPECT_EQ(IsOpen(lower.c_str()), 0);
  EXPECT_EQ(IsOpen(shout.c_str()), 0);
  EXPECT_EQ(ports.Open(lower), 1) << "another name is another port";
  // Same device as "Chopper" under a name differing only in case: not the same port, and
  // the device is taken.
  EXPECT_EQ(ports.Open(shout), TAVRIN_OPEN_FAILED);
  EXPECT_EQ(ports.Open(upper), 0);
}

TEST(Ports, LowestFreeSlotIsReusedAfterClose) {
  std::vector<std::unique_ptr<Pty>> ptys;
  for (int i = 0; i < 7; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    ASSERT_TRUE(ptys.back()->ok());
  }
  Ports ports;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ports.Open(ptys[i]->path()), i);
  ASSERT_EQ(Close(2), 0);
  ASSERT_EQ(Close(1), 0);
  EXPECT_EQ(IsOpen(ptys[1]->path().c_str()), 0);
  EXPECT_EQ(IsOpen(ptys[3]->path().c_str()), 1);
  EXPECT_EQ(ports.Open(ptys[4]->path()), 1);
  EXPECT_EQ(ports.Open(ptys[5]->path()), 2);
  EXPECT_EQ(ports.Open(ptys[6]->path()), 4);
}

// Every function that takes an index must turn one naming no port away without touching it.
TEST(Ports, IndicesNamingNoPort) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  Ports ports;
  ASSERT_EQ(ports.Open(pty.path()), 0);  // so slot 1 is empty while 0 is in use
  Pty closed;
  ASSERT_TRUE(closed.ok());
  int32_t reopened = ports.Open(closed.path());
  ASSERT_EQ(reopened, 1);
  ASSERT_EQ(Close(reopened), 0);

  const struct {
    int32_t index;
    int32_t code;
  } cases[] = {
      {256, TAVRIN_SLOT_OUT_OF_RANGE},
      {-1, TAVRIN_SLOT_OUT_OF_RANGE},
      {INT32_MIN, TAVRIN_SLOT_OUT_OF_RANGE},
      {INT32_MAX, TAVRIN_SLOT_OUT_OF_RANGE},
      {1, TAVRIN_SLOT_EMPTY},
      {2, TAVRIN_SLOT_EMPTY},
      {255, TAVRIN_SLOT_EMPTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index);
    char buffer[4] = {'k', 'e', 'e', 'p'};
    EXPECT_EQ(Close(c.index), c.code);
    EXPECT_EQ(Write(c.index, "x", 1), c.code);
    EXPECT_EQ(Read(c.index, buffer, 4), c.code);
    EXPECT_EQ(Read(c.index, buffer, -4), c.code) << "must not wait on a missing port";
    EXPECT_EQ(std::string(buffer, 4), "keep");
    EXPECT_EQ(SetTimeout(c.index, 5), 0);
    EXPECT_EQ(SetTimeout(c.index, -1), 0);
    EXPECT_EQ(Purge(c.index, 3), 0);
  }
  EXPECT_EQ(IsOpen(pty.path().c_str()), 1);
}

TEST(Ports, All256SlotsThenNoSlot) {
  // 257 masters and 256 library descriptors.
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1024 && limit.rlim_max >= 1024) {
    limit.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  std::vector<std::unique_ptr<Pty>> ptys;
  for (int i = 0; i <= TAVRIN_MAX_PORTS; ++i) {
    ptys.push_back(std::make_unique<Pty>());
    ASSERT_TRUE(ptys.back()->ok()) << "pty " << i;
  }
  Ports ports;
  for (int i = 0; i < TAVRIN_MAX_PORTS; ++i) ASSERT_EQ(ports.Open(ptys[i]->path()), i);
  const std::string& extra = ptys[TAVRIN_MAX_PORTS]->path();
  EXPECT_EQ(ports.Open(extra), TAVRIN_OPEN_NO_SLOT);
  EXPECT_EQ(IsOpen(extra.c_str()), 0);
  // An already open name still finds its index with the table full.
  EXPECT_EQ(ports.Open(ptys[200]->path()), 200);

  // The refused device was not left locked, and the freed slot is the one it gets.
  ASSERT_EQ(Close(100), 0);
  EXPECT_EQ(ports.Open(extra), 100);
  for (int i = 0; i < TAVRIN_MAX_PORTS; ++i) EXPECT_EQ(Close(i), 0) << i;
}

TEST(Ports, BadNamesFail) {
  TempDir dir;
  std::string dangling = dir.Link("dangling", dir.path() + "/nothing");
  ASSERT_FALSE(dangling.empty());
  const char* names[] = {
      nullptr, "",     "/dev/pts/999999", "tavrin-no-such-tty", "/dev/null",
      "/tmp",  "null", dangling.c_str(),  "/dev/pts/",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name == nullptr ? "(null)" : name);
    EXPECT_EQ(Open(name, 9600, 1), TAVRIN_OPEN_FAILED);
    EXPECT_EQ(IsOpen(name), 0);
  }
  // A file named as a port is neither taken for one nor touched.
  std::string file = dir.path() + "/notes.txt";
  const std::string kept = "measurements of the day\n";
  {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(kept.c_str(), f);
    fclose(f);
  }
  EXPECT_EQ(Open(file.c_str(), 9600, 1), TAVRIN_OPEN_FAILED);
  char text[64] = {};
  FILE* f = fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  unlink(file.c_str());
  EXPECT_EQ(std::string(text, n), kept);
}

TEST(Ports, NamesOf79CharactersWorkAnd80Fail) {
  Pty pty;
  TempDir dir;
  ASSERT_TRUE(pty.ok());
  std::string name80 = dir.LinkOfLength(80, 'b', pty.path());
  std::string name79 = dir.LinkOfLength(79, 'a', pty.path());
  ASSERT_EQ(name80.size(), 80u);
  ASSERT_EQ(name79.size(), 79u);

  EXPECT_EQ(Open(name80.c_str(), 9600, 1), TAVRIN_OPEN_FAILED);
  EXPECT_EQ(IsOpen(name80.c_str()), 0);
  int32_t index = Open(name79.c_str(), 9600, 1);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(IsOpen(name79.c_str()), 1);
  // The stored name is the whole 79 characters, not a cut prefix.
  EXPECT_EQ(IsOpen(name79.substr(0, 78).c_str()), 0);
  EXPECT_EQ(Open(name79.c_str(), 9600, 1), index);
  if (index >= 0) {
    EXPECT_EQ(Close(index), 0);
  }
}

void ExpectRaw(const struct termios& tio) {
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK), 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_NE(tio.c_cflag & CREAD, 0u);
  EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST(Ports, LineIsRawAtTheGivenBaud) {
  const struct {
    int32_t rate;
    speed_t speed;
  } cases[] = {{115200, B115200}, {9600, B9600}, {50, B50}, {230400, B230400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Pty pty;
    ASSERT_TRUE(pty.ok() && pty.HoldSlave());
    int32_t index = Open(pty.path().c_str(), c.rate, 1);
    ASSERT_EQ(index, 0);
    struct termios tio;
    ASSERT_TRUE(pty.Attributes(&tio));
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    ExpectRaw(tio);
    EXPECT_EQ(Close(index), 0);
  }
}

TEST(Ports, RateTheDeviceRefusesKeepsThePreviousSpeed) {
  for (int32_t rate : {0, -9600}) {
    SCOPED_TRACE(rate);
    Pty pty;
    ASSERT_TRUE(pty.ok() && pty.HoldSlave());
    int32_t index = Open(pty.path().c_str(), 115200, 1);
    ASSERT_EQ(index, 0);
    ASSERT_EQ(Close(index), 0);
    index = Open(pty.path().c_str(), rate, 1);
    ASSERT_EQ(index, 0) << "a refused rate does not stop the open";
    struct termios tio;
    ASSERT_TRUE(pty.Attributes(&tio));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    ExpectRaw(tio);
    EXPECT_EQ(Close(index), 0);
  }
}

// Rates outside the classic table, as USB adapters and Windows drivers take them.
TEST(Ports, AnyRateOutsideTheTableIsSetByNumber) {
  for (int32_t rate : {250000, 12345, 9601, 3000000}) {
    SCOPED_TRACE(rate);
    Pty pty;
    ASSERT_TRUE(pty.ok() && pty.HoldSlave());
    int32_t index = Open(pty.path().c_str(), rate, 1);
    ASSERT_EQ(index, 0);
    uint32_t in = 0, out = 0;
    bool custom = false;
    ASSERT_TRUE(testkit::ReadRates(pty.slave(), &in, &out, &custom));
    EXPECT_EQ(out, static_cast<uint32_t>(rate));
    EXPECT_EQ(in, static_cast<uint32_t>(rate));
    EXPECT_TRUE(custom);
    struct termios tio;
    ASSERT_TRUE(pty.Attributes(&tio));
    ExpectRaw(tio);
    EXPECT_EQ(Close(index), 0);
  }
  // A line whose input runs at a rate of its own gets the new rate both ways.
  {
    Pty pty;
    ASSERT_TRUE(pty.ok() && pty.HoldSlave());
    ASSERT_TRUE(testkit::SetSplitRates(pty.slave()));
    uint32_t in = 0, out = 0;
    bool custom = false;
    ASSERT_TRUE(testkit::ReadRates(pty.slave(), &in, &out, &custom));
    ASSERT_EQ(in, 9600u) << "this kernel's pty keeps no input rate of its own";
    ASSERT_EQ(Open(pty.path().c_str(), 250000, 1), 0);
    ASSERT_TRUE(testkit::ReadRates(pty.slave(), &in, &out, &custom));
    EXPECT_EQ(in, 250000u);
    EXPECT_EQ(out, 250000u);
    EXPECT_EQ(Close(0), 0);
  }
  // A table rate still goes through the table.
  Pty pty;
  ASSERT_TRUE(pty.ok() && pty.HoldSlave());
  ASSERT_EQ(Open(pty.path().c_str(), 9600, 1), 0);
  uint32_t in = 0, out = 0;
  bool custom = true;
  ASSERT_TRUE(testkit::ReadRates(pty.slave(), &in, &out, &custom));
  EXPECT_EQ(out, 9600u);
  EXPECT_FALSE(custom);
  EXPECT_EQ(Close(0), 0);
}

// A pty keeps stop bits and flow control (not parity), so those are what can be checked.
TEST(Ports, LineKeepsStopBitsAndFlowControl) {
  Pty pty;
  ASSERT_TRUE(pty.ok() && pty.HoldSlave());
  struct termios tio;
  ASSERT_TRUE(pty.Attributes(&tio));
  tio.c_cflag |= CSTOPB | CRTSCTS;
  tio.c_iflag |= IXON | IXOFF;
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &tio), 0);
  ASSERT_TRUE(pty.Attributes(&tio));
  ASSERT_NE(tio.c_cflag & CSTOPB, 0u) << "this kernel's pty drops CSTOPB";

  Ports ports;
  ASSERT_EQ(ports.Open(pty.path()), 0);
  ASSERT_TRUE(pty.Attributes(&tio));
  EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
  EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_NE(tio.c_iflag & IXON, 0u);
  EXPECT_NE(tio.c_iflag & IXOFF, 0u);
}

}  // namespace
