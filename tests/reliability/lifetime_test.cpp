// A port's lifetime under threads and signals: Close racing calls, Close waking waits, one
// turn per port, and waits that keep their bound while signals arrive.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "helpers.h"
#include "virtual_instrument.h"

using tavrin::sim::VirtualInstrument;
using testkit::Clock;
using testkit::MsSince;
using testkit::Pty;
using testkit::TempDir;

namespace {

// A wait that Close ends must end within 100 ms; the rest is room for a loaded machine.
constexpr long kWakeLimitMs = 100 + 150;

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Runs call on a thread; the result and its end time are read after Join.
template <typename T>
class Call {
 public:
  explicit Call(std::function<T()> call)
      : thread_([this, call] {
          result_ = call();
          end_ = Clock::now();
          done_ = true;
        }) {}
  ~Call() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  T Join() {
    thread_.join();
    return result_;
  }
  Clock::time_point end() const { return end_; }

 private:
  T result_{};
  Clock::time_point end_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void RaceCloseWithEveryCall(size_t hangUpAfter);

long MsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// One thread opens and closes a port while others call everything on its index: no crash,
// no freed memory (the sanitizer builds run this too), and only the codes of a port that is
// there or gone; also while the line hangs up after every command and the calls reconnect.
TEST(Lifetime, CloseRacingEveryCallGivesOnlyDocumentedCodes) {
  for (size_t hangUpAfter : {0, 1}) {
    SCOPED_TRACE(hangUpAfter == 0 ? "a line that stays" : "a line that hangs up and comes back");
    RaceCloseWithEveryCall(hangUpAfter);
  }
}

void RaceCloseWithEveryCall(size_t hangUpAfter) {
  TempDir dir;
  VirtualInstrument sim;
  ASSERT_TRUE(sim.Start(dir.Path("racing")));
  sim.SetHangUpAfter(hangUpAfter);
  const std::string name = dir.Path("racing");

  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::vector<std::string> wrong;
  std::mutex wrongMutex;
  auto report = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(wrongMutex);
    if (wrong.size() < 20) wrong.push_back(what);
  };
  const std::set<int32_t> slotCodes = {TAVRIN_SLOT_EMPTY, TAVRIN_SLOT_NOT_LIVE};

  std::thread opener([&] {
    auto start = Clock::now();
    while (MsSince(start) < 1500) {
      int32_t index = Open(name.c_str(), 115200, 1);
      // An Open that meets the line just as it goes fails.
      const bool mayFail = hangUpAfter > 0 && index == TAVRIN_OPEN_FAILED;
      if (index != 0 && !mayFail) report("Open gave " + std::to_string(index));
      std::this_thread::yield();
      if (index >= 0) {
        int32_t closed = Close(index);
        if (closed != 0 && !slotCodes.count(closed)) report("Close " + std::to_string(closed));
      }
      ++cycles;
    }
    stop = true;
  });
  std::vector<std::thread> users;
  for (int u = 0; u < 3; ++u) {
    users.emplace_back([&, u] {
      std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
      char buffer[64];
      for (int i = 0; !stop; ++i) {
        SetTimeout(0, 1);
        Purge(0, 3);
        int32_t w = Write(0, "freq?\r", 6);
        if (w != 6 && !slotCodes.count(w) && w != TAVRIN_WRITE_FAILED) {
          report("Write " + std::to_string(w));
        }
        int32_t count = static_cast<int32_t>(sizeof buffer);
        int32_t r = Read(0, buffer, u == 0 && i % 8 == 0 ? -count : count);
        if (r < 0 && !slotCodes.count(r) && r != TAVRIN_READ_FAILED) {
          report("Read " + std::to_string(r));
        }
        int32_t g = Get(0, "freq?\r", reply.data());
        if (g != TAVRIN_EXCHANGE_OK && g != TAVRIN_EXCHANGE_READ_FAILED &&
            g != TAVRIN_EXCHANGE_TIMEOUT) {
          report("Get " + std::to_string(g));
        }
        int32_t value = 0;
        int32_t t = GetFrequency(0, &value);
        if (t != TAVRIN_OK && t != TAVRIN_READ_ERROR && t != TAVRIN_TIMEOUT) {
          report("GetFrequency " + std::to_string(t));
        }
        IsOpen(name.c_str());
      }
    });
  }
  opener.join();
  for (auto& t : users) t.join();
  Close(0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong results, first: " << wrong[0];
  EXPECT_GT(cycles, 10);
  EXPECT_EQ(IsOpen(name.c_str()), 0);
}

// An exchange on a port that another thread closes must end at once and must never touch
// the port that takes the same index (and, on Linux, the same descriptor number) next.
TEST(Lifetime, CloseAndReopenDuringGetLeavesTheNewPortsBytesToItsOwner) {
  VirtualInstrument silent;
  ASSERT_TRUE(silent.Start());
  silent.SetSilent(true);
  const std::string bytes = "hello there";  // 11 bytes, queued for the new port's owner
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    int32_t a = Open(silent.Path().c_str(), 115200, 10);
    ASSERT_EQ(a, 0);
    Call<int32_t> get([a] {
      std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
      return Get(a, "freq?\r", reply.data());
    });
    // The exchange is under way once its command reached the instrument.
    ASSERT_TRUE(silent.WaitForCommands(static_cast<size_t>(round) + 1, 5000));
    ASSERT_FALSE(get.done());

    Pty other;
    ASSERT_TRUE(other.ok());
    auto closing = Clock::now();
    ASSERT_EQ(Close(a), 0);
    int32_t b = Open(other.path().c_str(), 115200, 1);
    ASSERT_EQ(b, a) << "the new port takes the freed index";
    ASSERT_TRUE(other.Send(bytes));
    EXPECT_EQ(get.Join(), TAVRIN_EXCHANGE_READ_FAILED);
    EXPECT_LT(MsBetween(closing, get.end()), kWakeLimitMs);

    std::string got;
    char buffer[64];
    auto start = Clock::now();
    while (got.size() < bytes.size() && MsSince(start) < 2000) {
      int32_t n = Read(b, buffer, sizeof buffer);
      ASSERT_GE(n, 0);
      got.append(buffer, static_cast<size_t>(n));
      if (n == 0) Sleep(2);
    }
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(other.Receive(SIZE_MAX, 50), "") << "the old exchange wrote to the new port";
    ASSERT_EQ(Close(b), 0);
  }
}

struct Waiter {
  const char* what;
  int32_t expected;
  std::function<int32_t(int32_t index)> call;
  const char* sent;  // what the call writes before it waits, or nothing
};

// Close from another thread ends each kind of wait within the bound, with the code of a port
// that is gone; a call queued behind the waiting one gets its turn and the slot code.
TEST(Lifetime, CloseWakesEveryWait) {
  const Waiter waiters[] = {
      {"Read with a negative count", TAVRIN_READ_FAILED,
       [](int32_t index) {
         char buffer[16];
         return Read(index, buffer, -16);
       },
       ""},
      {"Get", TAVRIN_EXCHANGE_READ_FAILED,
       [](int32_t index) {
         std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
         return Get(index, "freq?\r", reply.data());
       },
       "freq?\r"},
      {"Set", TAVRIN_EXCHANGE_READ_FAILED, [](int32_t index) { return Set(index, "freq=5\r"); },
       "freq=5\r"},
      {"GetFrequency", TAVRIN_READ_ERROR,
       [](int32_t index) {
         int32_t value = 0;
         return GetFrequency(index, &value);
       },
       "freq?\r"},
  };
  for (const auto& w : waiters) {
    SCOPED_TRACE(w.what);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    int32_t index = Open(pty.path().c_str(), 115200, 30);
    ASSERT_EQ(index, 0);
    Call<int32_t> waiting([&] { return w.call(index); });
    // A loaded machine may start the thread late: wait for its command where it sends one.
    const std::string sent = w.sent;
    if (sent.empty()) {
      Sleep(100);
    } else {
      ASSERT_EQ(pty.Receive(sent.size(), 5000), sent);
    }
    ASSERT_FALSE(waiting.done()) << "returned before anything arrived";
    Call<int32_t> queued([index] { return Write(index, "x", 1); });
    Sleep(30);
    EXPECT_FALSE(queued.done()) << "ran while another call held the port";

    auto closing = Clock::now();
    EXPECT_EQ(Close(index), 0);
    long closeMs = MsSince(closing);
    EXPECT_EQ(waiting.Join(), w.expected);
    EXPECT_LT(MsBetween(closing, waiting.end()), kWakeLimitMs);
    EXPECT_EQ(queued.Join(), TAVRIN_SLOT_NOT_LIVE);
    EXPECT_LT(closeMs, kWakeLimitMs) << "Close waits for the holders it woke";
    EXPECT_EQ(IsOpen(pty.path().c_str()), 0);
    // Released for good: the device opens again at once.
    int32_t again = Open(pty.path().c_str(), 115200, 1);
    EXPECT_EQ(again, 0);
    if (again >= 0) Close(again);
  }
}

// Two threads exchanging on one port each get their own whole reply, and a setter's settle
// comes before the next command reaches the instrument.
TEST(Lifetime, ExchangesOnOnePortTakeTurns) {
  VirtualInstrument sim;
  ASSERT_TRUE(sim.Start());
  sim.SetSplit(3, 2);
  sim.SetId("Turn Test 7");
  int32_t index = Open(sim.Path().c_str(), 115200, 3);
  ASSERT_EQ(index, 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
      for (int i = 0; i < 40; ++i) {
        if (t % 2 == 0) {
          if (Get(index, "id?\r", reply.data()) != TAVRIN_EXCHANGE_OK ||
              std::string(reply.data()) != "id?\rTurn Test 7\r> ") {
            ++wrong;
          }
        } else {
          int32_t value = -1;
          if (GetPhase(index, &value) != TAVRIN_OK) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);

  // The setter holds the port through its 150 ms settle: a query sent once the setter's
  // command has reached the instrument returns only after the settle. A query that went out
  // during the settle would take a few milliseconds; the rest is room for a loaded machine.
  const size_t before = sim.CommandCount();
  Call<int32_t> setter([index] { return SetPhase(index, 12); });
  ASSERT_TRUE(sim.WaitForCommands(before + 1, 5000));
  auto start = Clock::now();
  int32_t value = -1;
  EXPECT_EQ(GetPhase(index, &value), TAVRIN_OK);
  const long queryMs = MsSince(start);
  EXPECT_EQ(setter.Join(), TAVRIN_OK);
  EXPECT_EQ(value, 12);
  EXPECT_GE(queryMs, 60) << "the query went out during the setter's settle";
  EXPECT_EQ(Close(index), 0);
}

void OnSignal(int) {}

// Sends a signal to one thread every 2 ms, with a handler installed with SA_RESTART: every
// wait in the library is interrupted over and over.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, &previous_);
    thread_ = std::thread([this, target] {
      while (!stop_) {
        pthread_kill(target, SIGUSR1);
        Sleep(2);
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR1, &previous_, nullptr);
  }

 private:
  std::atomic<bool> stop_{false};
  struct sigaction previous_;
  std::thread thread_;
};

TEST(Lifetime, WaitsKeepTheirBoundWhileSignalsArrive) {
  Pty pty;
  ASSERT_TRUE(pty.ok() && pty.HoldSlave());
  int32_t index = Open(pty.path().c_str(), 115200, 1);
  ASSERT_EQ(index, 0);
  SignalStorm storm(pthread_self());

  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  auto start = Clock::now();
  EXPECT_EQ(Get(index, "freq?\r", reply.data()), TAVRIN_EXCHANGE_TIMEOUT);
  long ms = MsSince(start);
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 1800);

  // Nothing reads the other end: the write stops at its 5000 ms bound.
  std::string big(1 << 20, 'w');
  start = Clock::now();
  int32_t written = Write(index, big.data(), static_cast<int32_t>(big.size()));
  ms = MsSince(start);
  EXPECT_EQ(written, TAVRIN_WRITE_SHORT);
  EXPECT_GE(ms, 4900);
  EXPECT_LT(ms, 6500);
  ASSERT_EQ(Purge(index, 3), 0);
  pty.Receive(SIZE_MAX, 50);
  EXPECT_EQ(Close(index), 0);
}

// A reconnection's tries keep their bound while signals arrive: neither cut short nor
// stretched.
TEST(Lifetime, AReconnectionKeepsItsBoundWhileSignalsArrive) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string link = dir.Path("chopper");
  VirtualInstrument sim;
  ASSERT_TRUE(sim.Start(link));
  int32_t index = Open(link.c_str(), 115200, 1);
  ASSERT_EQ(index, 0);
  int32_t value = 0;
  ASSERT_EQ(GetFrequency(index, &value), TAVRIN_OK);
  sim.HangUp();
  ASSERT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR) << "the loss went unseen";
  {
    SignalStorm storm(pthread_self());
    auto start = Clock::now();
    EXPECT_EQ(GetFrequency(index, &value), TAVRIN_READ_ERROR);
    // The library's clock counts whole milliseconds.
    long ms = MsSince(start);
    EXPECT_GE(ms, 990);
    EXPECT_LT(ms, 1800);
  }
  ASSERT_TRUE(sim.Start(link));
  EXPECT_EQ(GetFrequency(index, &value), TAVRIN_OK);
  EXPECT_EQ(Close(index), 0);
}

// A Read waiting for its first byte is not ended by signals, only by the byte.
TEST(Lifetime, WaitingReadIgnoresSignalsAndTakesTheByte) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int32_t index = Open(pty.path().c_str(), 115200, 1);
  ASSERT_EQ(index, 0);
  std::atomic<pthread_t> reader{};
  std::atomic<bool> started{false};
  Call<int32_t> read([&] {
    reader = pthread_self();
    started = true;
    char buffer[16];
    return Read(index, buffer, -16);
  });
  while (!started) Sleep(1);
  {
    SignalStorm storm(reader.load());
    Sleep(300);
    EXPECT_FALSE(read.done()) << "a signal ended the wait";
    ASSERT_TRUE(pty.Send("abc"));
    auto start = Clock::now();
    while (!read.done() && MsSince(start) < 2000) Sleep(2);
  }
  EXPECT_EQ(read.Join(), 3);
  EXPECT_EQ(Close(index), 0);
}

}  // namespace
