/*
 * Checks the arithmetic, verdicts, table text and parsing of the benchmark report against
 * hand-made figures, with no port opened and no worker started. Most tests build a Report that
 * meets its targets, change one figure, and read the result of EvaluateTargets by position. That
 * makes the order of the targets part of what is tested: five serial ones first, then three per
 * Windows build, then the network or turn targets. The helpers build on each other: Row feeds
 * MakeReport, which AddWindows extends and MakeNetworkReport starts from. The rest feed short
 * texts to the two parsers and expect a false return with a reason for malformed input.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::bench {
namespace {

// The rank is p percent of the count, rounded up: 95 percent of 20 samples is 19, so the 19th is
// taken, while 95 percent of 21 is 19.95 and gives the 20th. With p at 0 the rank still has to be
// the first sample, and an empty list gives 0 rather than reading past its end.
TEST(Percentile, NearestRank) {
  struct Case {
    std::vector<int64_t> samples;
    double p;
    int64_t want;
  };
  const Case cases[] = {
      {{}, 95, 0},
      {{7}, 95, 7},
      {{7}, 0, 7},
      {{3, 1, 2}, 50, 2},     // unsorted input
      {{1, 2, 3, 4}, 50, 2},  // rank 2 of 4
      {{1, 2, 3, 4}, 100, 4},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 95, 19},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 95, 20},
      {{5, 5, 5, 1000}, 95, 1000},  // a lone outlier is the p95 of four
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentileNs(c.samples, c.p), c.want) << "p" << c.p << " of " << c.samples.size();
  }
}

// The result is a double, so an even count can fall between two samples: 4, 1, 3, 2 sorts to 1, 2,
// 3, 4 and gives (2 + 3) / 2 = 2.5. An empty list gives 0.
TEST(Median, OddEvenAndOrder) {
  EXPECT_EQ(MedianNs({}), 0);
  EXPECT_EQ(MedianNs({9}), 9);
  EXPECT_EQ(MedianNs({9, 1, 5}), 5);
  EXPECT_EQ(MedianNs({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(MedianNs({10, 10, 1, 1000000}), 10);
}

// cpuNs is the total for all samples in latencyNs, not a figure per exchange. Callers that pass a
// single latency get a row in which the two are the same number, which keeps the target figures
// easy to read.
ExchangeRow Row(const char* name, Role role, std::vector<int64_t> latencyNs, int64_t cpuNs) {
  ExchangeRow row;
  row.name = name;
  row.role = role;
  row.latencyNs = latencyNs;
  row.cpuNs = cpuNs;
  return row;
}

// With no rounds the figure is the total over the number of latencies, 4000 / 4 = 1000. With
// neither rounds nor latencies it must be 0, not a division by zero.
TEST(CpuPerExchange, DividesByMeasuredExchanges) {
  ExchangeRow row = Row("x", Role::kPeer, {1, 2, 3, 4}, 4000);
  EXPECT_EQ(CpuPerExchangeNs(row), 1000);
  // Recorded rounds take precedence over the total, which still stands at 4000. Sorted they are
  // 900, 1100, 5000, so the median is 1100 where the mean would be about 2333.
  row.roundCpuPerExchangeNs = {900, 5000, 1100};
  EXPECT_EQ(CpuPerExchangeNs(row), 1100) << "the median round, not the mean";
  // An even number of rounds takes the mean of the middle two: (1100 + 1300) / 2 = 1200.
  row.roundCpuPerExchangeNs = {900, 5000, 1100, 1300};
  EXPECT_EQ(CpuPerExchangeNs(row), 1200);
  row.roundCpuPerExchangeNs.clear();
  row.latencyNs.clear();
  EXPECT_EQ(CpuPerExchangeNs(row), 0);
}

// A report in which every figure sits where the test puts it.
Report MakeReport(int64_t floorNs, int64_t oursNs, int64_t peerNs, int64_t oursCpu, int64_t peerCpu,
                  int64_t silentCpuNs, int64_t rssKiB) {
  Report r;
  r.memoryPorts = 256;
  // Tests reach these rows by index: 0 is the floor, 1 is ours, and 2 onwards are the peers. Keep
  // the order when adding a row.
  r.exchange.push_back(Row("floor", Role::kFloor, {floorNs}, 1));
  r.exchange.push_back(Row("ours", Role::kOurs, {oursNs}, oursCpu));
  r.exchange.push_back(Row("peer", Role::kPeer, {peerNs}, peerCpu));
  // A second peer, ten times worse in both figures, so that choosing the best peer is a real
  // choice and not just the first or only one found.
  r.exchange.push_back(Row("slow peer", Role::kPeer, {peerNs * 10}, peerCpu * 10));
  // Two time-outs, the first costing 1 ns, so the verdict depends on how they are combined. With
  // 25 ms as the second, a mean would be about 12.5 ms and pass the 20 ms limit, whereas the
  // largest fails it.
  r.silent.push_back({"ours", Role::kOurs, {1, silentCpuNs}, {1000000000, 1000000000}, ""});
  // The base is 1000 KiB and not zero, which tells total memory from growth: 64 MiB in total must
  // fail, although the growth since the base is less than 64 MiB.
  r.memory.push_back({"ours", Role::kOurs, 1000, rssKiB, 0});
  return r;
}

// Returning the whole list lets a comparison catch a missing or extra target as well as a wrong
// verdict.
std::vector<bool> Passes(const Report& r) {
  std::vector<bool> v;
  for (const auto& t : EvaluateTargets(r)) v.push_back(t.pass);
  return v;
}

TEST(Targets, Boundaries) {
  // Order: latency ratio, above floor, CPU, silent, memory.
  struct Case {
    const char* what;
    Report report;
    std::vector<bool> want;
  };
  const int64_t kMs = 1000000;
  // Memory figures are in KiB, so one MiB is 1024 of them.
  const int64_t kMiB = 1024;
  // The limits differ in kind. Latency ratio, distance above the floor and CPU are inclusive:
  // 250000 - 50000 ns is exactly 200 us and passes. Silent CPU and memory are strict: exactly 20
  // ms or 64 MiB fails. Each failing case breaks one target and leaves the other four true, so a
  // verdict that reads the wrong figure shows up.
  const Case cases[] = {
      {"all met",
       MakeReport(50000, 60000, 80000, 5000, 6000, 1 * kMs, 10 * kMiB),
       {true, true, true, true, true}},
      {"ratio exactly 1 is met",
       MakeReport(50000, 80000, 80000, 5000, 6000, kMs, kMiB),
       {true, true, true, true, true}},
      {"ours slower than the best peer",
       MakeReport(50000, 80001, 80000, 5000, 6000, kMs, kMiB),
       {false, true, true, true, true}},
      {"200 us above the floor is met",
       MakeReport(50000, 250000, 900000, 5000, 6000, kMs, kMiB),
       {true, true, true, true, true}},
      {"1 ns over 200 us is not",
       MakeReport(50000, 250001, 900000, 5000, 6000, kMs, kMiB),
       {true, false, true, true, true}},
      {"equal CPU is met",
       MakeReport(50000, 60000, 80000, 6000, 6000, kMs, kMiB),
       {true, true, true, true, true}},
      {"more CPU than the best peer",
       MakeReport(50000, 60000, 80000, 6001, 6000, kMs, kMiB),
       {true, true, false, true, true}},
      {"silent 20 ms is not under 20 ms",
       MakeReport(50000, 60000, 80000, 5000, 6000, 20 * kMs, kMiB),
       {true, true, true, false, true}},
      {"silent worst time-out counts",
       MakeReport(50000, 60000, 80000, 5000, 6000, 25 * kMs, kMiB),
       {true, true, true, false, true}},
      {"64 MiB is not under 64 MiB",
       MakeReport(50000, 60000, 80000, 5000, 6000, kMs, 64 * kMiB),
       {true, true, true, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(Passes(c.report), c.want) << c.what;
}

// The floor is at 10 ns, so counting it as a peer would make the latency ratio 6000 instead of
// 60000 / 80000 = 0.75. The texts must also name the peer that was chosen, not the slow one.
TEST(Targets, BestPeerIsTheLowestAndTheFloorIsNoPeer) {
  Report r = MakeReport(10, 60000, 80000, 5000, 6000, 1, 1);
  // The floor is far faster than ours, yet it must not count as a peer.
  auto targets = EvaluateTargets(r);
  EXPECT_TRUE(targets[0].pass);
  EXPECT_NE(targets[0].text.find("best: peer,"), std::string::npos) << targets[0].text;
  EXPECT_NE(targets[2].text.find("(peer)"), std::string::npos) << targets[2].text;
}

TEST(Targets, OtherRowsAreNeitherOursNorPeers) {
  Report r = MakeReport(50000, 60000, 80000, 5000, 6000, 1, 1);
  // Faster and thriftier than everything, yet it must move no verdict.
  r.exchange.push_back(Row("other build", Role::kOther, {1}, 1));
  auto targets = EvaluateTargets(r);
  EXPECT_TRUE(targets[0].pass) << targets[0].text;
  EXPECT_TRUE(targets[2].pass) << targets[2].text;
  EXPECT_EQ(targets[0].text.find("other build"), std::string::npos) << targets[0].text;
  // Index 1 is ours in MakeReport's order. Without it both the ratio and the distance above the
  // floor lack a figure and have to fail, even though a much faster kOther row is present.
  r.exchange.erase(r.exchange.begin() + 1);  // ours gone: the other build does not stand in
  targets = EvaluateTargets(r);
  EXPECT_FALSE(targets[0].pass) << targets[0].text;
  EXPECT_FALSE(targets[1].pass) << targets[1].text;
}

// An absent measurement must count as a failure, and the target must still be listed, or a run
// that measured nothing would look like one with nothing to complain about.
TEST(Targets, MissingFiguresFail) {
  Report empty;
  auto targets = EvaluateTargets(empty);
  ASSERT_EQ(targets.size(), 5u);
  for (const auto& t : targets) {
    EXPECT_FALSE(t.pass) << t.text;
    EXPECT_NE(t.text.find("not measured"), std::string::npos) << t.text;
  }
  Report noPeer = MakeReport(1, 2, 3, 4, 5, 6, 7);
  // Index 2 to the end is both peers. The latency ratio and CPU need a peer and so fail, while the
  // distance above the floor needs only floor and ours: 2 - 1 = 1 ns, which passes.
  noPeer.exchange.erase(noPeer.exchange.begin() + 2, noPeer.exchange.end());
  targets = EvaluateTargets(noPeer);
  EXPECT_FALSE(targets[0].pass);
  EXPECT_FALSE(targets[2].pass);
  EXPECT_TRUE(targets[1].pass);
}

// The Linux report of MakeReport, all met, plus one Windows build's floor and ours rows, and its
// synchronous floor at half the floor's figures, which no target looks at.
void AddWindows(Report* r, const std::string& build, int64_t floorNs, int64_t floorCpuNs,
                int64_t oursNs, int64_t oursCpuNs, int64_t silentCpuNs) {
  // The name is appended on each call without a check for duplicates, so a caller whose report
  // already lists the build has to reset windowsBuilds afterwards.
  r->windowsBuilds.push_back(build);
  ExchangeRow floor = Row((build + " floor").c_str(), Role::kFloor, {floorNs}, floorCpuNs);
  ExchangeRow ours = Row((build + " ours").c_str(), Role::kOurs, {oursNs}, oursCpuNs);
  // Half the floor is enough to turn a verdict: ours at 210000 ns is 1.05 times a floor of 200000,
  // but 2.1 times this row, well over the 1.25 limit.
  ExchangeRow sync =
      Row((build + " sync floor").c_str(), Role::kOther, {floorNs / 2}, floorCpuNs / 2);
  floor.windows = ours.windows = sync.windows = build;
  // In front of the Linux rows, so a lookup that ignores the build would find them first; the
  // synchronous floor in front of the overlapped one, so a lookup that ignores the role would.
  r->exchange.insert(r->exchange.begin(), {ours, sync, floor});
  // The silent row also goes in front of the Linux one, so the Linux silent target has to look at
  // the windows field and not take the first kOurs row.
  r->silent.insert(r->silent.begin(), {build + " ours", Role::kOurs, {silentCpuNs}, {1}, build});
}

TEST(Targets, EachWindowsBuildAgainstItsOwnFloor) {
  // Order after the five Linux ones, per build: latency, CPU, silent.
  const int64_t kMs = 1000000;
  struct Case {
    const char* what;
    int64_t floorNs, floorCpuNs, oursNs, oursCpuNs, silentCpuNs;
    std::vector<bool> want;
  };
  // Against a floor of 200000 ns and 100000 ns of CPU the limits are 250000 and 125000, both
  // inclusive. The silent limit of 1 ms is inclusive too, unlike the strict 20 ms of the Linux
  // target. In the 10 ms case latency is 52 times the floor and CPU 1.8 times.
  const Case cases[] = {
      {"all met", 200000, 100000, 210000, 110000, 1 * kMs, {true, true, true}},
      {"1.25 times the floor is met", 200000, 100000, 250000, 125000, kMs, {true, true, true}},
      {"1 ns slower than that is not", 200000, 100000, 250001, 125000, kMs, {false, true, true}},
      {"1 ns more CPU than that is not", 200000, 100000, 250000, 125001, kMs, {true, false, true}},
      {"the 10 ms slices", 200000, 100000, 10400000, 180000, 40 * kMs, {false, false, false}},
      {"the 50 ms pieces of the synchronous wait: 2 ms in a silent second",
       200000,
       100000,
       200000,
       100000,
       2 * kMs,
       {true, true, false}},
      {"a silent second of 1 ms and 1 ns is over 1 ms",
       200000,
       100000,
       200000,
       100000,
       kMs + 1,
       {true, true, false}},
  };
  for (const auto& c : cases) {
    Report r = MakeReport(50000, 60000, 80000, 5000, 6000, kMs, 1024);
    AddWindows(&r, "win32", c.floorNs, c.floorCpuNs, c.oursNs, c.oursCpuNs, c.silentCpuNs);
    // The five Linux verdicts are expected to stay true in each case, so a Windows figure that
    // leaks into them, such as the 40 ms silent second against the 20 ms limit, is caught here.
    std::vector<bool> want = {true, true, true, true, true};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Passes(r), want) << c.what;
  }

  // Each build is held to the floor of its own bitness, not to the other's.
  Report r = MakeReport(50000, 60000, 80000, 5000, 6000, kMs, 1024);
  AddWindows(&r, "win64", 100000, 50000, 110000, 55000, kMs);
  // Ours is 1.10 times its own floor in both builds. Held to the win64 floor, win32 would stand at
  // 330000 / 100000 = 3.3 and fail.
  AddWindows(&r, "win32", 300000, 150000, 330000, 165000, kMs);
  auto targets = EvaluateTargets(r);
  // Five Linux targets and three for each of two builds. Targets follow the order of
  // windowsBuilds, not of the rows, so win32, added second, starts at 5 + 3 = 8 although its rows
  // stand first.
  ASSERT_EQ(targets.size(), 11u);
  for (const auto& t : targets) EXPECT_TRUE(t.pass) << t.text;
  EXPECT_NE(targets[8].text.find("win32: median latency"), std::string::npos) << targets[8].text;
  EXPECT_NE(targets[8].text.find("1.10"), std::string::npos) << targets[8].text;
}

TEST(Targets, MissingWindowsRowsFailAndMoveNoLinuxVerdict) {
  Report r = MakeReport(50000, 60000, 80000, 5000, 6000, 1000000, 1024);
  // A build that is listed but has no rows gives two failed targets instead of the usual three,
  // hence 7 here and 8 further down once the rows exist.
  r.windowsBuilds = {"win64"};
  auto targets = EvaluateTargets(r);
  ASSERT_EQ(targets.size(), 7u);
  for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(targets[k].pass) << targets[k].text;
  for (size_t k = 5; k < 7; ++k) {
    EXPECT_FALSE(targets[k].pass) << targets[k].text;
    EXPECT_NE(targets[k].text.find("not measured"), std::string::npos) << targets[k].text;
  }
  // Windows rows far slower than the Linux ones: the Linux targets still see only Linux rows.
  AddWindows(&r, "win64", 200000, 100000, 200000, 100000, 900000);
  // AddWindows has just listed win64 a second time; the list is set back to one entry so that the
  // build is judged once.
  r.windowsBuilds = {"win64"};
  targets = EvaluateTargets(r);
  ASSERT_EQ(targets.size(), 8u);
  for (const auto& t : targets) EXPECT_TRUE(t.pass) << t.text;
  // The Linux silent row's worst time-out is 1 ms and the Windows one is 0.9 ms. The verdict would
  // be a pass with either, so only the printed figure shows which row was used.
  EXPECT_NE(targets[3].text.find("CPU 1.000 ms"), std::string::npos) << targets[3].text;
}

TEST(Table, ShowsEveryRowAndVerdict) {
  Report r = MakeReport(50000, 60000, 80000, 5000, 6000, 30 * 1000000, 1024);
  r.machine = {15, "Test CPU", "6.1"};
  // Index 1 is ours. The poll rate of 0.01 is below one in twenty (0.05), so it should be dropped
  // from the breakdown checked at the end.
  r.exchange[1].calls = {{"ioctl", 2}, {"write", 1}, {"poll", 0.01}};
  std::string t = FormatTable(r);
  // Added after the first table was made, so the note on unusable ports is looked for only in the
  // later text. Its 256 comes from memoryPorts, not from the row.
  r.memory.push_back({"peer", Role::kPeer, 1000, 2048, 52});
  std::string t0 = FormatTable(r);
  EXPECT_NE(t0.find("peer: no exchange possible on 52 of the 256 ports"), std::string::npos) << t0;
  // 0.75 is ours over the best peer, 60000 / 80000, and 30.000 is the silent CPU in milliseconds,
  // which is over the limit and gives the FAIL line.
  for (const char* want : {"15 CPUs, Test CPU", "floor", "slow peer", "PASS  median latency",
                           "FAIL  silent 1 s time-out", "0.75", "30.000"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  }
  AddWindows(&r, "win64", 200000, 100000, 210000, 110000, 1000000);
  std::string w = FormatTable(r);
  for (const char* want : {"win64 floor", "win64 ours", "PASS  win64: median latency",
                           "PASS  win64: silent 1 s time-out", "wineserver not counted",
                           // win64 ours / win64 floor, not the Linux ours / the floor
                           "1.05  1.10"}) {
    EXPECT_NE(w.find(want), std::string::npos) << want << "\n" << w;
  }
  EXPECT_EQ(w.find("  win64 ours "), std::string::npos) << "a call breakdown nobody counted\n" << w;
  // The breakdown leaves out calls made on fewer than one exchange in twenty.
  std::string breakdown = "  ours" + std::string(25, ' ') + "ioctl 2.0 write 1.0\n";
  EXPECT_NE(t.find(breakdown), std::string::npos) << t;
}

// A single slow call decides the verdict, since a mean or percentile could hide one thread kept
// waiting. The limit is strict: 99 ms passes and 100 ms does not. The kOther row with a 900 ms
// call gets no target but is still printed, as 900000.0 in microseconds.
TEST(TurnTargets, TheLongestCallOfEachOursRow) {
  Report r = MakeReport(50000, 60000, 80000, 5000, 6000, 1000000, 1024);
  r.turnThreads = 16;
  r.turnMs = 1000;
  const int64_t kMs = 1000000;
  r.turns.push_back({"ours: Get()", Role::kOurs, "", {kMs, 3 * kMs, 99 * kMs}});
  r.turns.push_back({"ours: --also-library build", Role::kOther, "", {kMs, 900 * kMs}});
  r.turns.push_back({"win64 ours: Get()", Role::kOurs, "win64", {kMs, 100 * kMs}});
  auto targets = EvaluateTargets(r);
  ASSERT_EQ(targets.size(), 5u + 2) << "one target per ours row, none for another build";
  EXPECT_TRUE(targets[5].pass) << targets[5].text;
  EXPECT_NE(targets[5].text.find("longest of 3 calls 99.0 ms"), std::string::npos)
      << targets[5].text;
  EXPECT_FALSE(targets[6].pass) << "100 ms is not under 100 ms: " << targets[6].text;
  std::string t = FormatTable(r);
  for (const char* want : {"Turns: 16 threads calling Get() on one port for 1000 ms",
                           "ours: --also-library build", "900000.0", "FAIL  win64 ours: Get()"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
  }
  // The rows are still in the report; turnThreads alone decides whether turns are judged.
  r.turnThreads = 0;
  EXPECT_EQ(EvaluateTargets(r).size(), 5u) << "turns not measured, no turn targets";
}

// Subtracting the short run from the long one removes what start-up costs: read gives (1110 - 110)
// / 1000 = 1 per exchange. A name whose count did not change stays in the result with 0, in the
// order of the listings.
TEST(Calls, DifferenceOfTwoRunsPerExchange) {
  std::vector<std::pair<std::string, double>> calls;
  std::string error;
  ASSERT_TRUE(CallsPerExchange("read 110\nwrite 105\npoll 7\n", "read 1110\nwrite 1105\npoll 7\n",
                               1000, &calls, &error))
      << error;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::pair<std::string, double>{"read", 1.0}));
  EXPECT_EQ(calls[1].second, 1.0);
  EXPECT_EQ(calls[2].second, 0.0) << "start-up calls cancel out";
}

TEST(Calls, RejectsRunsThatDoNotMatch) {
  struct Case {
    const char* what;
    const char* shortRun;
    const char* longRun;
    int exchanges;
  };
  // The two listings must hold the same names, and no count may shrink: 2 - 9 would be a negative
  // rate. Zero exchanges is refused because it is the divisor.
  const Case cases[] = {
      {"empty short run", "", "read 5", 10},
      {"empty long run", "read 5", "", 10},
      {"other names", "read 1", "write 2", 10},
      {"other lengths", "read 1", "read 2\nwrite 2", 10},
      {"fewer calls in the longer run", "read 9", "read 2", 10},
      {"count missing", "read", "read 2", 10},
      {"negative count", "read -1", "read 2", 10},
      {"no exchanges between them", "read 1", "read 2", 0},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a message left by an earlier one cannot satisfy the check that a
    // reason was given.
    std::vector<std::pair<std::string, double>> calls;
    std::string error;
    EXPECT_FALSE(CallsPerExchange(c.shortRun, c.longRun, c.exchanges, &calls, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// A blank line is skipped and the last line needs no line break. A figure the worker did not print
// keeps its default: -1 for rssKiB, which tells absent from zero, but 0 for unusablePorts.
TEST(WorkerOutput, Parses) {
  WorkerOutput out;
  std::string error;
  ASSERT_TRUE(ParseWorkerOutput("latency_ns 1 2 3\ncpu_ns 40\n\n", &out, &error)) << error;
  EXPECT_EQ(out.latencyNs, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(out.cpuNs, 40);
  EXPECT_EQ(out.rssKiB, -1);
  ASSERT_TRUE(
      ParseWorkerOutput("silent_cpu_ns 5\nsilent_wall_ns 6\nbase_kib 7\nrss_kib 8", &out, &error))
      << error;
  EXPECT_EQ(out.silentCpuNs, std::vector<int64_t>{5});
  EXPECT_EQ(out.silentWallNs, std::vector<int64_t>{6});
  EXPECT_EQ(out.baseKiB, 7);
  EXPECT_EQ(out.rssKiB, 8);
  EXPECT_EQ(out.unusablePorts, 0);
  ASSERT_TRUE(ParseWorkerOutput("unusable_ports 52", &out, &error)) << error;
  EXPECT_EQ(out.unusablePorts, 52);
  // The same object has been through three parses, and the latencies of the first must not survive
  // into the last, or figures of two workers would be mixed.
  EXPECT_TRUE(out.latencyNs.empty()) << "a second parse starts afresh";
}

TEST(WorkerOutput, RejectsWhatABrokenWorkerPrints) {
  // One bad value rejects the whole text, even after good ones, so a half-broken worker cannot
  // contribute a partial figure. The last entry has 23 digits, more than a 64-bit integer holds,
  // and must be refused rather than wrapped or clamped.
  const char* bad[] = {
      "latency_ns 1 x 3",                 // not a number
      "latency_ns 1 -2",                  // negative
      "latency_ns 12abc",                 // trailing junk
      "cpu_ns",                           // single value missing
      "cpu_ns 1 2",                       // two values
      "cpu_ns 1\ncpu_ns 2",               // repeated
      "Traceback (most recent",           // unknown key
      "rss_kib 99999999999999999999999",  // overflow
  };
  for (const char* text : bad) {
    WorkerOutput out;
    std::string error;
    EXPECT_FALSE(ParseWorkerOutput(text, &out, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// The network section: per scheme, ours against its C client and pyserial's clients of the
// same scheme; per Windows build, against its Winsock client; the many-ports curve.
struct NetworkFigures {
  // The defaults meet the network targets, so a case changes only the figures it is about. Ours is
  // 1.05 times the client and 0.70 times pyserial, and its CPU is a third of pyserial's.
  int64_t clientNs = 200000, oursNs = 210000, pyserialNs = 300000;
  int64_t oursCpuNs = 40000, pyserialCpuNs = 120000;
  int64_t silentCpuNs = 200000;
  int64_t winsockNs = 500000, dllNs = 520000;
  // Pairs of thread count and exchanges per second, rising at each step as the curve target
  // requires.
  std::vector<std::pair<int, double>> curve = {{1, 1000}, {2, 1900}, {4, 3500}, {8, 6000}};
  int64_t rssKiB = 6 * 1024;
};

Report MakeNetworkReport(const NetworkFigures& f) {
  // The serial part meets its five targets and lists no Windows build, so network verdicts start
  // at index 5, which NetworkPasses relies on.
  Report r = MakeReport(50000, 60000, 80000, 5000, 6000, 1000000, 1024);
  r.windowsBuilds = {};
  NetworkReport& n = r.network;
  n.measured = true;
  n.schemes = {"socket"};
  auto add = [&](const char* name, Role role, int64_t ns, int64_t cpu, const char* windows) {
    ExchangeRow row = Row(name, role, {ns}, cpu);
    row.scheme = "socket";
    row.windows = windows;
    n.exchange.push_back(row);
  };
  // The client's CPU is 1 ns, so a CPU target wrongly held to the client instead of pyserial would
  // fail in every case. Row order matters here too: pyserial is index 2 and is changed by index in
  // a later test.
  add("client", Role::kFloor, f.clientNs, 1, "");
  add("ours", Role::kOurs, f.oursNs, f.oursCpuNs, "");
  add("pyserial", Role::kPeer, f.pyserialNs, f.pyserialCpuNs, "");
  SilentRow silent;
  silent.name = "ours";
  silent.role = Role::kOurs;
  silent.cpuNs = {f.silentCpuNs};
  silent.wallNs = {1000000000};
  silent.scheme = "socket";
  n.silent.push_back(silent);
  n.scalePorts = 64;
  n.scaling = f.curve;
  // Not zero, for the same reason as the serial memory row: the 64 MiB case has to fail on the
  // total, though growth is only 65536 - 3000 = 62536 KiB.
  n.scaleBaseKiB = 3000;
  n.scaleRssKiB = f.rssKiB;
  return r;
}

// Only the network targets: those after the five serial ones.
std::vector<bool> NetworkPasses(const Report& r) {
  // Valid only for reports without Windows builds, whose serial targets would stand between the
  // first five and the network ones.
  std::vector<bool> all = Passes(r);
  return std::vector<bool>(all.begin() + 5, all.end());
}

TEST(NetworkTargets, Boundaries) {
  // Order: vs pyserial, vs the C client, CPU vs pyserial, silent, memory, curve.
  struct Case {
    const char* what;
    NetworkFigures f;
    std::vector<bool> want;
  };
  auto with = [](auto change) {
    NetworkFigures f;
    change(f);
    return f;
  };
  // With pyserial at 250000 ns its limit coincides with the client's, 1.25 x 200000, so 250001
  // fails both targets at once. As in the serial table, the ratios are inclusive while the 20 ms
  // and 64 MiB limits are strict.
  const Case cases[] = {
      {"all met", NetworkFigures{}, {true, true, true, true, true, true}},
      {"as slow as pyserial is met",
       with([](auto& f) { f.oursNs = 250000, f.pyserialNs = 250000; }),
       {true, true, true, true, true, true}},
      {"slower than pyserial",
       with([](auto& f) { f.oursNs = 250001, f.pyserialNs = 250000; }),
       {false, false, true, true, true, true}},
      {"1.25 times the C client is met",
       with([](auto& f) { f.oursNs = 250000; }),
       {true, true, true, true, true, true}},
      {"more CPU than pyserial",
       with([](auto& f) { f.oursCpuNs = 120001; }),
       {true, true, false, true, true, true}},
      {"a silent second of 20 ms",
       with([](auto& f) { f.silentCpuNs = 20000000; }),
       {true, true, true, false, true, true}},
      {"64 MiB for 64 ports",
       with([](auto& f) { f.rssKiB = 64 * 1024; }),
       {true, true, true, true, false, true}},
      {"a flat step in the curve",
       with([](auto& f) {
         // The throughput must rise at each step: 1900 to 1900 fails even though the curve ends at
         // 6000, so comparing just the first and last points would miss it.
         f.curve = {{1, 1000}, {2, 1900}, {4, 1900}, {8, 6000}};
       }),
       {true, true, true, true, true, false}},
      {"a curve of one point",
       with([](auto& f) {
         // With one point there is no step to compare, and that has to fail rather than pass for
         // want of a counterexample.
         f.curve = {{1, 1000}};
       }),
       {true, true, true, true, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkPasses(MakeNetworkReport(c.f)), c.want) << c.what;
}

TEST(NetworkTargets, PeersAreOfTheSameSchemeAndNotOfTheSerialTable) {
  Report r = MakeNetworkReport(NetworkFigures{});
  // A pyserial row of another scheme, far faster than ours: not ours' peer.
  ExchangeRow other = Row("pyserial rfc2217", Role::kPeer, {1}, 1);
  other.scheme = "rfc2217";
  r.network.exchange.push_back(other);
  // A serial peer slower than network ours, a network peer faster than serial ours: neither
  // table's verdicts move.
  r.exchange.push_back(Row("slowest serial peer", Role::kPeer, {900000000}, 900000000));
  // At 70000 ns this row is below the serial peer's 80000, so if it leaked into the serial table
  // the name of the best peer would change. Within its own scheme it puts ours at 210000 / 70000 =
  // 3 times the peer, which fails.
  r.network.exchange[2].latencyNs = {70000};
  r.network.exchange[2].cpuNs = 5500;
  auto targets = EvaluateTargets(r);
  EXPECT_TRUE(targets[0].pass) << targets[0].text;
  EXPECT_NE(targets[0].text.find("(best: peer,"), std::string::npos) << targets[0].text;
  EXPECT_FALSE(targets[5].pass) << "pyserial is faster here: " << targets[5].text;
  EXPECT_NE(targets[5].text.find("(pyserial)"), std::string::npos) << targets[5].text;
}

TEST(NetworkTargets, WindowsBuildsAgainstTheirWinsockClient) {
  struct Case {
    const char* what;
    int64_t winsockNs, dllNs;
    bool dllSilent;
    std::vector<bool> want;  // latency, silent
  };
  const Case cases[] = {
      {"met", 500000, 600000, true, {true, true}},
      {"1.25 times is met", 400000, 500000, true, {true, true}},
      {"1 ns over", 400000, 500001, true, {false, true}},
      {"no silent row", 400000, 400000, false, {true, false}},
  };
  for (const auto& c : cases) {
    Report r = MakeNetworkReport(NetworkFigures{});
    // Registers win64 in windowsBuilds and adds three serial targets at indexes 5 to 7, moving the
    // socket ones to 8 and up. Its serial rows are not in the network lists.
    AddWindows(&r, "win64", 200000, 100000, 200000, 100000, 1000000);
    ExchangeRow winsock = Row("win64 Winsock", Role::kFloor, {c.winsockNs}, 1);
    ExchangeRow dll = Row("win64 ours", Role::kOurs, {c.dllNs}, 1);
    winsock.scheme = dll.scheme = "socket";
    winsock.windows = dll.windows = "win64";
    // In front, so a lookup that ignores the build or the scheme would find them first.
    r.network.exchange.insert(r.network.exchange.begin(), {dll, winsock});
    if (c.dllSilent) {
      // A copy of the Linux row, so its 0.2 ms is within the limit. When it is left out, the Linux
      // silent row must not stand in for win64.
      SilentRow silent = r.network.silent[0];
      silent.windows = "win64";
      r.network.silent.insert(r.network.silent.begin(), silent);
    }
    auto targets = EvaluateTargets(r);
    // Five serial, three for the Windows build, then socket: three, silent, then win64's two.
    ASSERT_GE(targets.size(), 14u) << c.what;
    EXPECT_TRUE(targets[9].pass) << c.what << ": " << targets[9].text;
    EXPECT_TRUE(targets[11].pass) << c.what << ": " << targets[11].text;
    EXPECT_EQ(targets[12].pass, c.want[0]) << c.what << ": " << targets[12].text;
    EXPECT_EQ(targets[13].pass, c.want[1]) << c.what << ": " << targets[13].text;
    EXPECT_NE(targets[12].text.find("win64 socket"), std::string::npos) << targets[12].text;
  }
}

TEST(NetworkTargets, NotMeasuredFails) {
  Report r = MakeReport(50000, 60000, 80000, 5000, 6000, 1000000, 1024);
  r.network.measured = true;
  r.network.schemes = {"socket", "rfc2217"};
  auto targets = EvaluateTargets(r);
  // Five serial, four for each of the two schemes, and one for the many-ports run, which gives a
  // single failed target when it is absent instead of separate ones for memory and curve.
  ASSERT_EQ(targets.size(), 5u + 2 * 4 + 1);
  for (size_t i = 5; i < targets.size(); ++i) {
    EXPECT_FALSE(targets[i].pass) << targets[i].text;
    EXPECT_NE(targets[i].text.find("not measured"), std::string::npos) << targets[i].text;
  }
  // The schemes are still listed, so this shows that the flag alone turns the section off.
  r.network.measured = false;
  EXPECT_EQ(EvaluateTargets(r).size(), 5u) << "no network section, no network targets";
}

}  // namespace
}  // namespace tavrin::bench
