// Why an Open failed and why a call failed, from the real Linux backend: what the system said
// and what the library refuses on its own rules; the probe's refusal to write to a session's
// terminal; the interrupt reaching the real waits, also from a signal handler.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "TavrinCommandLibTables.h"
#include "background.h"
#include "child_process.h"
#include "helpers.h"
#include "reasons.h"

using testkit::Background;
using testkit::Clock;
using testkit::MsSince;
using testkit::OpenWithReason;
using testkit::Pty;
using testkit::Reason;
using testkit::ReasonOf;
using testkit::TempDir;

namespace {

TEST(Reasons, OpenSaysWhatTheSystemSaidAndWhatTheLibraryRefused) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string file = dir.Path("plain-file");
  std::ofstream(file) << "x";
  const struct {
    std::string name;
    int32_t reason;
    int32_t systemCode;
    std::string words;
  } cases[] = {
      {"/dev/tavrin-no-such-port", TAVRIN_REASON_NO_DEVICE, ENOENT, "no such device"},
      {"tavrin-no-such-port", TAVRIN_REASON_NO_DEVICE, ENOENT, "no such device"},  // in /dev
      {file, TAVRIN_REASON_NOT_SERIAL, 0, "not a serial device: a regular file"},
      {dir.path(), TAVRIN_REASON_NOT_SERIAL, EISDIR, "not a serial device"},
      {"/dev/null", TAVRIN_REASON_NOT_SERIAL, 0,
       "not a serial device: a device that is no terminal"},
      {"socket://127.0.0.1:0", TAVRIN_REASON_BAD_NAME, 0,
       "bad name: not socket://HOST:PORT or rfc2217://HOST:PORT with a port of 1 .. 65535 and "
       "known options"},
      {"telnet://127.0.0.1:23", TAVRIN_REASON_BAD_NAME, 0,
       "bad name: no scheme but socket:// and rfc2217:// is known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reason r = OpenWithReason(c.name);
    EXPECT_EQ(r.code, TAVRIN_OPEN_FAILED);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.systemCode, c.systemCode);
    EXPECT_EQ(r.words, c.words);
  }
}

// A lock is what makes the open exclusive for root too: one held by another descriptor is
// another program's, one held by this process's own port under another name is said so.
TEST(Reasons, ADeviceHeldIsSaidToBeHeldAndByWhom) {
  Pty pty;
  ASSERT_TRUE(pty.ok() && pty.HoldSlave());
  ASSERT_EQ(flock(pty.slave(), LOCK_EX | LOCK_NB), 0);
  Reason locked = OpenWithReason(pty.path());
  EXPECT_EQ(locked.reason, TAVRIN_REASON_IN_USE);
  EXPECT_EQ(locked.words, "in use: another program holds its lock");
  ASSERT_EQ(flock(pty.slave(), LOCK_UN), 0);

  TempDir dir;
  const std::string link = dir.Link("chopper", pty.path());
  ASSERT_FALSE(link.empty());
  int32_t index = Open(pty.path().c_str(), 9600, 1);
  ASSERT_GE(index, 0);
  Reason here = OpenWithReason(link);
  EXPECT_EQ(here.code, TAVRIN_OPEN_FAILED);
  EXPECT_EQ(here.reason, TAVRIN_REASON_OPEN_HERE);
  EXPECT_EQ(here.words, "already open in this process: as '" + pty.path() + "'");
  EXPECT_EQ(Close(index), 0);
}

TEST(Reasons, PermissionDeniedComesWithTheSystemsCode) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
  std::string report = childtest::RunInChild([&pty] {
    std::string failed = childtest::BecomeUnprivileged();
    if (!failed.empty()) return failed;
    Reason r = OpenWithReason(pty.path());
    if (r.reason == TAVRIN_REASON_PERMISSION && r.systemCode == EACCES &&
        r.words == "permission denied") {
      return std::string();
    }
    return "reason " + std::to_string(r.reason) + " " + std::to_string(r.systemCode) + " " +
           r.words;
  });
  EXPECT_EQ(report, "");
}

// The terminal a process has as its controlling terminal is some session's: nothing of the
// probe reaches it.
TEST(Reasons, AProbeNeverWritesToASessionsTerminal) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t session = fork();
  ASSERT_GE(session, 0);
  if (session == 0) {
    close(ready[0]);
    setsid();
    int fd = open(pty.path().c_str(), O_RDWR);
    const char ok = fd >= 0 && ioctl(fd, TIOCSCTTY, 0) == 0 ? 'y' : 'n';
    ssize_t ignored = write(ready[1], &ok, 1);
    (void)ignored;
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y') << "the child could not take the terminal as its own";
  char words[TAVRIN_WORDS_BUFFER_SIZE] = "";
  const int32_t result = ProbePort(pty.path().c_str(), 9600, 200, nullptr, nullptr, words);
  kill(session, SIGKILL);
  EXPECT_EQ(childtest::Reap(session, 5000), "the child died of signal 9");
  EXPECT_EQ(result, TAVRIN_PROBE_SKIPPED);
  EXPECT_STREQ(words, "skipped: a session's terminal");
  EXPECT_EQ(pty.Receive(SIZE_MAX, 50), "") << "the probe wrote to a session's terminal";
}

TEST(Reasons, AGoneLineIsTheLastFailureOfItsPort) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int32_t index = Open(pty.path().c_str(), 9600, 1);
  ASSERT_GE(index, 0);
  pty.CloseMaster();
  int32_t value = 0;
  EXPECT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR);
  Reason r = ReasonOf(index);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.reason, TAVRIN_REASON_LOST);
  EXPECT_EQ(r.words.rfind("the device or its line went away", 0), 0u) << r.words;
  EXPECT_EQ(Close(index), 0);
}

// A port on a pty whose other side never answers, with the interrupt cleared before and after.
class InterruptOnAPort : public testing::Test {
 protected:
  void SetUp() override {
    ClearInterrupt();
    ASSERT_TRUE(pty_.ok());
    index_ = Open(pty_.path().c_str(), 9600, 5);
    ASSERT_GE(index_, 0);
  }
  void TearDown() override {
    ClearInterrupt();
    if (index_ >= 0) {
      EXPECT_EQ(Close(index_), 0);
    }
  }
  Pty pty_;
  int32_t index_ = -1;
};

// The interrupt ends the waits of the real backend, Read's wait for its first byte among them,
// and leaves the port as it was.
TEST_F(InterruptOnAPort, EndsARealWaitAndThePortGoesOn) {
  char byte = 0;
  auto start = Clock::now();
  const int32_t index = index_;
  Background waiting([index, &byte] { return Read(index, &byte, -1); });
  testkit::SleepMs(100);
  EXPECT_EQ(InterruptWaits(), 0);
  waiting.Join();
  EXPECT_LT(MsSince(start), 3000) << "Read's wait went on";
  EXPECT_EQ(waiting.result(), TAVRIN_READ_FAILED);
  EXPECT_EQ(ReasonOf(index_).reason, TAVRIN_REASON_INTERRUPTED);
  EXPECT_EQ(ClearInterrupt(), 1);
  ASSERT_TRUE(pty_.Send("z"));
  EXPECT_EQ(Read(index_, &byte, -1), 1);
  EXPECT_EQ(byte, 'z');
}

int interruptDescriptor = -1;

void WriteToTheDescriptor(int) {
  const char signal = SIGALRM;
  ssize_t ignored = write(interruptDescriptor, &signal, 1);
  (void)ignored;
}

// What Python's signal.set_wakeup_fd does: the handler writes a byte, and the wait it would
// otherwise sit through ends.
TEST_F(InterruptOnAPort, ASignalHandlerWritingTheDescriptorEndsTheWait) {
  interruptDescriptor = GetInterruptDescriptor();
  ASSERT_GE(interruptDescriptor, 0);
  struct sigaction action = {};
  action.sa_handler = WriteToTheDescriptor;
  ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
  struct itimerval once = {{0, 0}, {0, 200000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &once, nullptr), 0);
  auto start = Clock::now();
  char reply[64];
  EXPECT_EQ(Exchange(index_, "freq?\r", reply, sizeof reply, nullptr), TAVRIN_EXCHANGE_INTERRUPTED);
  EXPECT_LT(MsSince(start), 3000) << "the wait went on after the signal";
  EXPECT_EQ(pty_.Receive(6), "freq?\r") << "the command was sent before the signal";
  signal(SIGALRM, SIG_DFL);
  EXPECT_EQ(ClearInterrupt(), 1);
}

}  // namespace
