// A forked child and its parent's ports, through the public header: the child has none of
// them, and nothing it does reaches them, also while the parent's other threads use them.
// uart_shim.c dresses a pty as a UART, a terminal on which the library sets its exclusive
// flag.
#include <linux/major.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "child_process.h"
#include "helpers.h"
#include "terminal_holds.h"
#include "virtual_instrument.h"

using childtest::RunInChild;
using holdtest::AdvisoryLockRefused;
using holdtest::Dressing;
using holdtest::ExclusiveFlag;
using holdtest::Terminal;
using tavrin::sim::VirtualInstrument;
using testkit::Clock;
using testkit::ExchangeOn;
using testkit::MsSince;
using testkit::Pty;
using testkit::SleepMs;
using testkit::TempDir;

extern char** environ;

namespace {

enum class ChildDoes { kCloseThenCalls, kCallsOnly };

// A child forked while the parent holds a port: the index names nothing in the child, and
// nothing the child does, closing it included, reaches the parent's port, its exclusive flag
// or its lock.
TEST(Fork, AForkedChildLeavesItsParentsPortAlone) {
  for (Terminal terminal : {Terminal::kPty, Terminal::kUart}) {
    for (ChildDoes does : {ChildDoes::kCloseThenCalls, ChildDoes::kCallsOnly}) {
      SCOPED_TRACE(std::string(holdtest::Describe(terminal)) +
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
        if (got == 0) SleepMs(1);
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
TEST(Fork, AForkedChildNeitherWaitsForNorWakesItsParentsCalls) {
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
  SleepMs(100);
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

  SleepMs(150);
  EXPECT_FALSE(done) << "the child woke the parent's Read";
  ASSERT_TRUE(pty.Send("abc"));
  reader.join();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(Close(index), 0);
}

// The descriptors this process has of the terminal at path.
int DescriptorsOf(const std::string& path) {
  struct stat device;
  if (stat(path.c_str(), &device) != 0) return -1;
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == device.st_rdev) {
      ++count;
    }
  }
  return count;
}

// Forks while other threads open, close and exchange on ports of their own: no fork waits
// for ever (a lock taken for it and never given back), every child starts with an empty
// table and none of the parent's port descriptors, and opens a port of its own, and the
// parent's threads never see a failure.
TEST(Fork, ForksWhileOtherThreadsOpenCloseAndExchange) {
  // The sanitizers' allocators take locks that their fork handling does not hold, so a lock
  // another thread held at the fork stays held in the child. Measured: under AddressSanitizer
  // 6 runs in 10 hung in the child's first allocation; under ThreadSanitizer 2 runs in about 500
  // hung in the child's first free (of an inherited port, in the library's fork handler), on
  // the spin lock of its allocator for large blocks (gdb, both times). glibc's malloc holds its
  // locks across fork; the plain build runs this test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe with threads allocating";
#endif
  constexpr int kThreads = 3;
  std::vector<std::unique_ptr<VirtualInstrument>> sims;
  std::vector<std::string> paths;
  std::vector<int> own;  // the instrument's own descriptors of its terminal
  for (int i = 0; i <= kThreads; ++i) {
    sims.push_back(std::make_unique<VirtualInstrument>());
    ASSERT_TRUE(sims.back()->Start());
    paths.push_back(sims.back()->Path());
    own.push_back(DescriptorsOf(paths.back()));
  }
  const std::string childs = sims[kThreads]->Path();  // opened by the children only
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, cycles{0};
  std::atomic<int> started{0};  // threads through their first cycle
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string path = sims[t]->Path();
      // One thread keeps its port open; the others open and close theirs all the time.
      int32_t kept = t == 0 ? Open(path.c_str(), 115200, 2) : -1;
      int mine = 0;
      while (!stop) {
        int32_t index = t == 0 ? kept : Open(path.c_str(), 115200, 2);
        if (index < 0 || !ExchangeOn(index).empty()) ++failures;
        if (t != 0 && Close(index) != 0) ++failures;
        ++cycles;
        if (++mine == 1) ++started;
      }
      if (kept >= 0) Close(kept);
    });
  }
  // The forks start once every thread is past its start-up, so that they land among the
  // threads' opens, closes and exchanges.
  const auto begun = Clock::now();
  while (started < kThreads && MsSince(begun) < 10000) SleepMs(1);
  if (started < kThreads) {
    stop = true;
    for (auto& t : threads) t.join();
    FAIL() << "the threads did not get going: " << started << " of " << kThreads;
  }
  std::vector<std::string> reports;
  for (int fork = 0; fork < 50; ++fork) {
    std::string report = RunInChild(
        [&] {
          std::string wrong;
          for (int t = 0; t < kThreads; ++t) {
            int held = DescriptorsOf(paths[t]);
            if (held != own[t])
              wrong += std::to_string(held) + " descriptors of " + paths[t] + "; ";
          }
          for (int32_t i = 0; i < TAVRIN_MAX_PORTS; ++i) {
            if (Close(i) != TAVRIN_SLOT_EMPTY) wrong += "slot " + std::to_string(i) + " taken; ";
          }
          int32_t index = Open(childs.c_str(), 115200, 2);
          if (index != 0) return wrong + "Open gave " + std::to_string(index);
          wrong += ExchangeOn(index);
          if (Close(index) != 0) wrong += "Close failed";
          return wrong;
        },
        5000);
    if (!report.empty()) reports.push_back("fork " + std::to_string(fork) + ": " + report);
    SleepMs(10);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(reports.empty()) << reports.size() << " children failed, first: " << reports[0];
  EXPECT_EQ(failures, 0);
  EXPECT_GT(cycles, 20);
}

// Descriptors of pty slaves in this process, counted without allocating: a child forked while
// another thread runs may not take the allocator's locks.
int PtySlaveDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= UNIX98_PTY_SLAVE_MAJOR &&
        major(st.st_rdev) < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) {
      ++count;
    }
  }
  return count;
}

// Forks a child that counts its pty slave descriptors, reports the count and exits: the count,
// or -1 when none came. *forkMs: how long fork() took in the parent.
int ForkAndCount(double* forkMs) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const auto start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int count = PtySlaveDescriptors();
    _exit(write(report[1], &count, sizeof count) == sizeof count ? 0 : 3);
  }
  *forkMs = static_cast<double>(MsSince(start));
  close(report[1]);
  int count = -1;
  struct pollfd p = {report[0], POLLIN, 0};
  if (child > 0 && poll(&p, 1, 5000) == 1 && read(report[0], &count, sizeof count) != sizeof count)
    count = -1;
  close(report[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return count;
}

// A reconnection waits for its device outside the fork guard: a fork while another thread
// tries for 10 s to reach a gone line goes on at once, and the child holds nothing of the
// port (the fork handler dropped it).
TEST(Fork, AForkDuringAReconnectionGoesOnAtOnce) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string link = dir.Path("chopper");
  VirtualInstrument sim;
  ASSERT_TRUE(sim.Start(link));
  const int32_t index = Open(link.c_str(), 115200, 10);
  ASSERT_EQ(index, 0);
  ASSERT_EQ(ExchangeOn(index), "");
  sim.HangUp();
  int32_t value = 0;
  ASSERT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR) << "the loss went unseen";
  const int own = PtySlaveDescriptors();
  std::atomic<int32_t> reached{1};
  std::thread reconnecting([&] { reached = GetFrequency(index, &value); });
  SleepMs(200);
  double slowest = 0;
  for (int fork = 0; fork < 20; ++fork) {
    double ms = 0;
    EXPECT_EQ(ForkAndCount(&ms), own) << "fork " << fork << ": the child holds the parent's port";
    slowest = ms > slowest ? ms : slowest;
    SleepMs(20);
  }
  std::printf("slowest of 20 forks during a reconnection: %.0f ms\n", slowest);
  EXPECT_LT(slowest, 1000) << "a fork waited for the reconnection";
  ASSERT_TRUE(sim.Start(link));
  reconnecting.join();
  EXPECT_EQ(reached, TAVRIN_OK) << "the line that came back was not reached";
  EXPECT_EQ(Close(index), 0);
}

// The instrument in a process of its own, so that this process's only pty descriptors are the
// library's: its line hangs up 100 ms after every reply and comes back at once.
class HangingUpInstrument {
 public:
  explicit HangingUpInstrument(const std::string& link) : link_(link) {
    std::vector<std::string> args = {TAVRIN_SIM_EXE, "--link", link, "--hang-up-after", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    struct stat st;
    for (int i = 0; pid_ > 0 && i < 500 && lstat(link.c_str(), &st) != 0; ++i) SleepMs(10);
  }
  ~HangingUpInstrument() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const {
    struct stat st;
    return pid_ > 0 && lstat(link_.c_str(), &st) == 0;
  }

 private:
  std::string link_;
  pid_t pid_ = -1;
};

// Forks among a stream of reconnections (every other exchange reopens the line): no fork
// waits for one, and no child holds a descriptor that one made.
TEST(Fork, ForksAmongReconnectionsInheritNoneOfTheirDescriptors) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const int own = PtySlaveDescriptors();
  const std::string link = dir.Path("chopper");
  HangingUpInstrument sim(link);
  ASSERT_TRUE(sim.ok());
  const int32_t index = Open(link.c_str(), 115200, 2);
  ASSERT_EQ(index, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, lost{0};
  std::thread exchanging([&] {
    while (!stop) {
      int32_t value = 0;
      if (GetFrequency(index, &value) == TAVRIN_OK) {
        ++answered;
      } else {
        ++lost;
      }
    }
  });
  double slowest = 0;
  int wrong = 0;
  for (int fork = 0; fork < 100; ++fork) {
    double ms = 0;
    if (ForkAndCount(&ms) != own) ++wrong;
    slowest = ms > slowest ? ms : slowest;
    SleepMs(15);
  }
  stop = true;
  exchanging.join();
  std::printf("%d answered, %d met a loss; slowest of 100 forks: %.0f ms\n", answered.load(),
              lost.load(), slowest);
  EXPECT_EQ(wrong, 0) << "children held descriptors of the parent's port";
  EXPECT_GT(answered, 3) << "the line was not reached again";
  EXPECT_GT(lost, 3) << "the line did not hang up";
  EXPECT_LT(slowest, 1000);
  EXPECT_EQ(Close(index), 0);
}

}  // namespace
