// Ports opened, closed and used from many threads at once.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TavrinCommandLib.h"
#include "helpers.h"
#include "virtual_instrument.h"

using tavrin::sim::VirtualInstrument;
using testkit::TempDir;

namespace {

// Exercises the port table from many threads: ports opened and closed in a storm, one name opened
// by several threads at once, and exchanges running beside each other or beside other ports' opens
// and closes. Each test builds a Bench, which starts virtual instruments behind links of their
// own, and its threads open those links by name. Threads record what goes wrong in atomics or in
// their own vector element, and the main thread judges the results after joining them. Each test
// ends by expecting an empty table, because a port left behind would shift the indices a later
// test in the same process gets.
struct Bench {
  explicit Bench(int count) {
    for (int i = 0; i < count; ++i) {
      instruments.push_back(std::make_unique<VirtualInstrument>());
      links.push_back(dir.Path("chopper" + std::to_string(i)));
      // After one failed Start the remaining instruments are not started, but both vectors still
      // get their full length. Tests check started before they use them.
      started = started && instruments.back()->Start(links.back());
    }
  }
  // Declared first and so destroyed last: the directory outlives the instruments whose links lie
  // in it.
  TempDir dir;
  std::vector<std::unique_ptr<VirtualInstrument>> instruments;
  std::vector<std::string> links;
  bool started = true;
};

// Closing is also the probe: an empty slot gives TAVRIN_SLOT_EMPTY, while a port left behind gives
// another code and is closed on the way.
void ExpectTableEmpty() {
  for (int32_t i = 0; i < TAVRIN_MAX_PORTS; ++i) {
    EXPECT_EQ(Close(i), TAVRIN_SLOT_EMPTY) << "slot " << i << " still holds a port";
  }
}

TEST(Threads, OpenCloseStormHandsEachIndexToOneCallerAndLosesNone) {
  constexpr int kThreads = 16;
  constexpr int kCycles = 200;
  Bench bench(kThreads);
  ASSERT_TRUE(bench.started);

  // The thread that holds each index, or -1 for none; kept apart from the library's table to check
  // it.
  std::atomic<int> owner[TAVRIN_MAX_PORTS];
  for (auto& o : owner) o = -1;
  std::atomic<int> openFailures{0}, sharedIndex{0}, closeFailures{0}, notShown{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const char* name = bench.links[t].c_str();
      while (!go) std::this_thread::yield();
      for (int c = 0; c < kCycles; ++c) {
        int32_t index = Open(name, 115200, 1);
        if (index < 0 || index >= TAVRIN_MAX_PORTS) {
          ++openFailures;
          continue;
        }
        int expected = -1;
        // Claims the index only if nobody holds it. If thread 3 has marked index 5 and thread 7 is
        // given 5 too, the exchange finds 3 instead of -1 and counts a shared index.
        if (!owner[index].compare_exchange_strong(expected, t)) ++sharedIndex;
        if (IsOpen(name) != 1) ++notShown;
        // Released before Close: once closed, the index may go to another thread.
        owner[index].store(-1);
        if (Close(index) != 0) ++closeFailures;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();

  EXPECT_EQ(openFailures, 0);
  EXPECT_EQ(sharedIndex, 0);
  EXPECT_EQ(notShown, 0);
  EXPECT_EQ(closeFailures, 0);
  for (const auto& link : bench.links) EXPECT_EQ(IsOpen(link.c_str()), 0) << link;

  // No slot was left taken: all the ports fit in the lowest indices again.
  std::set<int32_t> indices;
  for (const auto& link : bench.links) indices.insert(Open(link.c_str(), 115200, 1));
  // The set drops duplicates, so 16 distinct values with lowest 0 and highest 15 can only be 0 to
  // 15. A failed Open would put a negative code at the front.
  EXPECT_EQ(indices.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(*indices.begin(), 0);
  EXPECT_EQ(*indices.rbegin(), kThreads - 1);
  for (int32_t index : indices) EXPECT_EQ(Close(index), 0);
  ExpectTableEmpty();
}

// Opens of one name that race must all get the one port, not a second device or a failure.
TEST(Threads, RacingOpensOfOneNameShareOnePort) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  Bench bench(1);
  ASSERT_TRUE(bench.started);
  const char* name = bench.links[0].c_str();

  for (int round = 0; round < kRounds; ++round) {
    // Each thread writes only its own element, so no lock is needed; they are read after the join.
    std::vector<int32_t> got(kThreads, -100);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Holds the threads until all eight have arrived, so that their Opens overlap instead of
        // running one after another.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        got[t] = Open(name, 115200, 1);
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_GE(got[t], 0) << "round " << round << " thread " << t;
      ASSERT_EQ(got[t], got[0]) << "round " << round << " thread " << t;
    }
    // One Close must end the port for all eight callers.
    ASSERT_EQ(Close(got[0]), 0);
    ASSERT_EQ(IsOpen(name), 0) << "round " << round;
  }
  ExpectTableEmpty();
}

TEST(Threads, OnePortPerThreadExchangesStayApart) {
  constexpr int kThreads = 8;
  constexpr int kExchanges = 500;
  Bench bench(kThreads);
  ASSERT_TRUE(bench.started);
  for (int t = 0; t < kThreads; ++t) {
    // Values differ per instrument so that a crossed reply shows: thread 3 accepts only 1003 and
    // "Unit 3".
    bench.instruments[t]->SetValue("freq", 1000 + t);
    bench.instruments[t]->SetId("Unit " + std::to_string(t));
  }

  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int32_t index = Open(bench.links[t].c_str(), 115200, 2);
      if (index < 0) {
        // A port that did not open counts as a full share of wrong results, so the test cannot
        // pass with fewer exchanges.
        wrong += kExchanges;
        return;
      }
      std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
      const std::string expected = "id?\rUnit " + std::to_string(t) + "\r> ";
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kExchanges; ++i) {
        int32_t value = -1;
        if (GetFrequency(index, &value) != TAVRIN_OK || value != 1000 + t) ++wrong;
        if (Get(index, "id?\r", reply.data()) != TAVRIN_EXCHANGE_OK || reply.data() != expected)
          ++wrong;
      }
      if (Close(index) != 0) ++wrong;
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  ExpectTableEmpty();
}

// Exchanges on some ports must not notice other ports being opened and closed around them.
TEST(Threads, ExchangesGoOnWhileOtherPortsOpenAndClose) {
  constexpr int kWorkers = 4;
  constexpr int kChurners = 4;
  constexpr int kExchanges = 400;
  Bench bench(kWorkers + kChurners);
  ASSERT_TRUE(bench.started);
  for (int t = 0; t < kWorkers; ++t) bench.instruments[t]->SetValue("freq", 500 + t);

  std::atomic<int> wrong{0}, churnFailures{0}, churnCycles{0};
  std::atomic<int> workersDone{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) {
    threads.emplace_back([&, t] {
      int32_t index = Open(bench.links[t].c_str(), 115200, 2);
      for (int i = 0; i < kExchanges && index >= 0; ++i) {
        int32_t value = -1;
        if (GetFrequency(index, &value) != TAVRIN_OK || value != 500 + t) ++wrong;
      }
      if (index < 0 || Close(index) != 0) ++wrong;
      // Reached after a failed Open too; otherwise the churners, which run until this count is
      // kWorkers, would not end.
      ++workersDone;
    });
  }
  // Churners use links 4 to 7 and workers 0 to 3, so no churner opens a worker's name.
  for (int t = kWorkers; t < kWorkers + kChurners; ++t) {
    threads.emplace_back([&, t] {
      while (workersDone < kWorkers) {
        int32_t index = Open(bench.links[t].c_str(), 115200, 1);
        if (index < 0 || Close(index) != 0) ++churnFailures;
        ++churnCycles;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(churnFailures, 0);
  // Without at least one churn cycle the exchanges would have had nothing going on around them.
  EXPECT_GT(churnCycles, 0);
  ExpectTableEmpty();
}

}  // namespace
