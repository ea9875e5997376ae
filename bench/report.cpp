/*
 * Turns raw benchmark measurements into per-exchange figures, a plain-text table and a list of
 * pass or fail targets. ParseWorkerOutput and CallsPerExchange read the text of measuring runs and
 * report bad input through an error string. FormatTable and EvaluateTargets work from a Report
 * they only read, finding rows by role, build and, for network ports, scheme. FormatTable ends by
 * calling EvaluateTargets, so the verdicts come from the same samples as the figures above them.
 * Nothing is kept between calls, and times stay in nanoseconds until they are printed or compared
 * with a limit.
 */
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tavrin::bench {
namespace {

// Declared apart from its definition because GCC takes this attribute only on a declaration. It
// makes the compiler check the arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text beyond 511 characters is cut off, because vsnprintf stops at the buffer size and still ends
// the string. Pieces of unknown length are better appended to the result one by one.
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// windows: "" for the Linux rows, else the Windows build's.
const ExchangeRow* FindExchange(const Report& r, Role role, const std::string& windows = "") {
  for (const auto& row : r.exchange) {
    // A row without samples counts as absent, so a caller that gets a pointer can take a median
    // without checking for an empty list. The first match wins.
    if (row.role == role && row.windows == windows && !row.latencyNs.empty()) return &row;
  }
  return nullptr;
}

// Only the CPU samples decide whether a silent row was measured; the wall times are not looked at.
// The pointer leads into the report, so it is valid only as long as the report's rows stay put.
const SilentRow* FindSilent(const Report& r, Role role, const std::string& windows = "") {
  for (const auto& row : r.silent) {
    if (row.role == role && row.windows == windows && !row.cpuNs.empty()) return &row;
  }
  return nullptr;
}

// The scheme is part of the key here, because the same contender has a row for each scheme it was
// run with.
const ExchangeRow* FindNetwork(const Report& r, Role role, const std::string& scheme,
                               const std::string& windows = "") {
  for (const auto& row : r.network.exchange) {
    if (row.role == role && row.scheme == scheme && row.windows == windows &&
        !row.latencyNs.empty()) {
      return &row;
    }
  }
  return nullptr;
}

// Takes no role, since silent network targets are set for ours alone.
const SilentRow* FindNetworkSilent(const Report& r, const std::string& scheme,
                                   const std::string& windows = "") {
  for (const auto& row : r.network.silent) {
    if (row.role == Role::kOurs && row.scheme == scheme && row.windows == windows &&
        !row.cpuNs.empty()) {
      return &row;
    }
  }
  return nullptr;
}

// Lowest of a figure among the peers; null when no peer was measured.
template <typename Row, typename Figure>
const Row* BestPeer(const std::vector<Row>& rows, Figure figure, const std::string& scheme = "") {
  // The figure is passed in so that one search serves both the median latency and the CPU cost;
  // the two may pick different peers.
  const Row* best = nullptr;
  for (const auto& row : rows) {
    if (row.role != Role::kPeer || row.scheme != scheme) continue;
    // The strict < keeps the earlier row on a tie, so the peer named in the report does not depend
    // on anything but row order.
    if (best == nullptr || figure(row) < figure(*best)) best = &row;
  }
  return best;
}

// The empty case must be caught first: max_element would return end(), which may not be
// dereferenced.
int64_t Worst(const std::vector<int64_t>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Where lower is better, a result under 1 favours ours: 80 against 100 gives "0.80". A zero or
// negative divisor gives "-" in place of infinity or a misleading sign.
std::string Ratio(double ours, double other) {
  if (other <= 0) return "-";
  return Format("%.2f", ours / other);
}

double Us(double ns) {
  return ns / 1000.0;
}

// Sums over the different C library calls, so 1.0 read, 1.0 write and 2.0 poll per exchange give
// 4.0.
double TotalCalls(const ExchangeRow& row) {
  double total = 0;
  for (const auto& c : row.calls) total += c.second;
  return total;
}

// Reads pairs of a name and a count split by any white space. The order is kept because
// CallsPerExchange matches the two runs by position. Pairs are appended, so out must come in
// empty.
bool ReadCounts(const std::string& text, std::vector<std::pair<std::string, int64_t>>* out,
                std::string* error) {
  std::istringstream lines(text);
  std::string name;
  long long count;
  while (lines >> name) {
    // Also catches a name at the very end with no count after it.
    if (!(lines >> count) || count < 0) {
      *error = "bad count for '" + name + "'";
      return false;
    }
    out->emplace_back(name, count);
  }
  if (out->empty()) *error = "no counts";
  return !out->empty();
}

}  // namespace

// Takes the difference of two runs so that calls made once, such as those for opening a port,
// cancel out. exchanges is how many more exchanges the longer run made, not its total. With 30
// reads in the short run, 230 in the long one and 100 exchanges between them, the result is (230 -
// 30) / 100 = 2.0 reads.
bool CallsPerExchange(const std::string& shortRun, const std::string& longRun, int exchanges,
                      std::vector<std::pair<std::string, double>>* out, std::string* error) {
  std::vector<std::pair<std::string, int64_t>> a, b;
  if (!ReadCounts(shortRun, &a, error) || !ReadCounts(longRun, &b, error)) return false;
  // Equal sizes let the loop below index both lists with one counter, and a positive exchanges
  // keeps the division valid.
  if (a.size() != b.size() || exchanges <= 0) {
    *error = "the two counted runs list different calls";
    return false;
  }
  // Emptied only once both texts have been read, but a failure inside the loop leaves the pairs
  // found so far. Use out only when the result is true.
  out->clear();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) {
      *error = "the two counted runs list different calls";
      return false;
    }
    // Divides as double to keep fractions: 150 more calls over 100 exchanges are 1.5, not 1.
    double per = static_cast<double>(b[i].second - a[i].second) / exchanges;
    if (per < 0) {
      *error = "the longer run made fewer '" + a[i].first + "' calls";
      return false;
    }
    out->emplace_back(a[i].first, per);
  }
  return true;
}

// Picks a real sample by nearest rank and does not interpolate. For 10 samples and p = 95 the rank
// is ceil(9.5) = 10, so index 9, the largest. The samples come by value because sorting must not
// disturb the caller's order.
int64_t PercentileNs(std::vector<int64_t> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
  // A rank of 0, as p = 0 gives, would wrap around when 1 is taken from an unsigned index, so it
  // maps to the smallest sample. The next line does the same at the top for p above 100.
  size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  if (index >= samples.size()) index = samples.size() - 1;
  return samples[index];
}

double MedianNs(std::vector<int64_t> samples) {
  if (samples.empty()) return 0;
  size_t n = samples.size();
  // A full sort is not needed: nth_element puts the right value at n / 2 and nothing larger before
  // it. For an even count the lower middle is therefore the maximum of the front part. From 40,
  // 10, 30, 20 the upper is 30, the lower 20 and the median 25.
  std::nth_element(samples.begin(), samples.begin() + n / 2, samples.end());
  double upper = static_cast<double>(samples[n / 2]);
  if (n % 2 == 1) return upper;
  double lower = static_cast<double>(*std::max_element(samples.begin(), samples.begin() + n / 2));
  return (lower + upper) / 2;
}

// Prefers the median of the per-round figures, so one disturbed round does not shift the result:
// 10, 50 and 12 give 12, where the mean would be 24. Without round figures it falls back to total
// CPU time over the number of latency samples.
double CpuPerExchangeNs(const ExchangeRow& row) {
  // Guards the division in the fallback, and also makes a row without latency samples give 0 even
  // if it has round figures.
  if (row.latencyNs.empty()) return 0;
  if (!row.roundCpuPerExchangeNs.empty()) {
    std::vector<double> v = row.roundCpuPerExchangeNs;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  return static_cast<double>(row.cpuNs) / static_cast<double>(row.latencyNs.size());
}

namespace {

// Appends the targets of each scheme, then those for many ports at once. A comparison that lacks
// one of its rows still adds an entry, marked as failed, so a gap in the measurements shows up in
// the list.
void NetworkTargets(const Report& r, std::vector<Target>* targets) {
  auto median = [](const ExchangeRow& row) { return MedianNs(row.latencyNs); };
  for (const std::string& scheme : r.network.schemes) {
    const char* s = scheme.c_str();
    const ExchangeRow* ours = FindNetwork(r, Role::kOurs, scheme);
    const ExchangeRow* client = FindNetwork(r, Role::kFloor, scheme);
    const ExchangeRow* fastest = BestPeer(r.network.exchange, median, scheme);
    const ExchangeRow* thriftiest = BestPeer(r.network.exchange, CpuPerExchangeNs, scheme);
    if (ours != nullptr && fastest != nullptr) {
      double o = median(*ours), p = median(*fastest);
      // The verdict uses the unrounded values. Medians of 100040 ns and 100010 ns both print as
      // 100.0 us, yet the target fails.
      targets->push_back({Format("%s: median latency ours %.1f us <= pyserial's %.1f us (%s)", s,
                                 Us(o), Us(p), fastest->name.c_str()),
                          o <= p});
    } else {
      targets->push_back({Format("%s: median latency against pyserial: not measured", s), false});
    }
    // The client's median is the divisor, so a zero counts as not measured.
    if (ours != nullptr && client != nullptr && median(*client) > 0) {
      double ratio = median(*ours) / median(*client);
      targets->push_back(
          {Format("%s: median latency ours/C client = %.2f <= %.2f (%.1f us / "
                  "%.1f us)",
                  s, ratio, kMaxNetworkClientRatio, Us(median(*ours)), Us(median(*client))),
           ratio <= kMaxNetworkClientRatio});
    } else {
      targets->push_back(
          {Format("%s: median latency against the C client: not measured", s), false});
    }
    if (ours != nullptr && thriftiest != nullptr) {
      double o = CpuPerExchangeNs(*ours), p = CpuPerExchangeNs(*thriftiest);
      targets->push_back({Format("%s: CPU per exchange ours %.1f us <= pyserial's %.1f us (%s)", s,
                                 Us(o), Us(p), thriftiest->name.c_str()),
                          o <= p});
    } else {
      targets->push_back({Format("%s: CPU per exchange against pyserial: not measured", s), false});
    }
    // The empty entry stands for the Linux rows and lets one loop do the silent check for them and
    // for the Windows builds. Only a named build is also compared with its Winsock client, as the
    // Linux client was dealt with above.
    std::vector<std::string> builds = {""};
    builds.insert(builds.end(), r.windowsBuilds.begin(), r.windowsBuilds.end());
    for (const std::string& build : builds) {
      std::string who = build.empty() ? scheme : build + " " + scheme;
      if (!build.empty()) {
        const ExchangeRow* dll = FindNetwork(r, Role::kOurs, scheme, build);
        const ExchangeRow* winsock = FindNetwork(r, Role::kFloor, scheme, build);
        if (dll != nullptr && winsock != nullptr && median(*winsock) > 0) {
          double ratio = median(*dll) / median(*winsock);
          targets->push_back(
              {Format("%s: median latency Get()/Winsock client = %.2f <= %.2f (%.1f us / %.1f us)",
                      who.c_str(), ratio, kMaxNetworkClientRatio, Us(median(*dll)),
                      Us(median(*winsock))),
               ratio <= kMaxNetworkClientRatio});
        } else {
          targets->push_back(
              {Format("%s: median latency against the Winsock client: not measured", who.c_str()),
               false});
        }
      }
      const SilentRow* silent = FindNetworkSilent(r, scheme, build);
      if (silent != nullptr) {
        // Judged by the worst repeat, so a single costly time-out fails the target. Dividing by
        // 1e6 turns nanoseconds into milliseconds.
        double ms = static_cast<double>(Worst(silent->cpuNs)) / 1e6;
        targets->push_back({Format("%s: silent 1 s time-out: ours CPU %.3f ms (worst of %zu) < "
                                   "%.0f ms",
                                   who.c_str(), ms, silent->cpuNs.size(), kMaxSilentCpuMs),
                            ms < kMaxSilentCpuMs});
      } else {
        targets->push_back({Format("%s: silent 1 s time-out: not measured", who.c_str()), false});
      }
    }
  }
  const auto& curve = r.network.scaling;
  // Both the curve and the memory figure must be there; if either is missing, one failed entry
  // stands for the two targets.
  if (!curve.empty() && r.network.scaleRssKiB > 0) {
    double mib = static_cast<double>(r.network.scaleRssKiB) / 1024.0;
    targets->push_back({Format("%d network ports: ours VmRSS %.1f MiB < %.0f MiB",
                               r.network.scalePorts, mib, kMaxMemoryMiB),
                        mib < kMaxMemoryMiB});
    std::string steps;
    // One point cannot show growth, so it fails from the start.
    bool grows = curve.size() > 1;
    for (size_t i = 0; i < curve.size(); ++i) {
      steps += Format("%s%d: %.0f", i == 0 ? "" : ", ", curve[i].first, curve[i].second);
      // Each step must be strictly higher than the one before. Rates of 900, 1700 and 1700 fail at
      // the last step, although the end is well above the start.
      if (i > 0 && curve[i].second <= curve[i - 1].second) grows = false;
    }
    targets->push_back({Format("%d network ports: exchanges per second grow with threads (%s)",
                               r.network.scalePorts, steps.c_str()),
                        grows});
  } else {
    targets->push_back({"network ports at once: not measured", false});
  }
}

}  // namespace

// The order of the pushes is the order of the printed list. The basic comparisons add a failed
// "not measured" entry when data is missing, whereas the turns and network targets are left out
// altogether if those parts were not run.
std::vector<Target> EvaluateTargets(const Report& r) {
  std::vector<Target> targets;
  const ExchangeRow* ours = FindExchange(r, Role::kOurs);
  const ExchangeRow* floor = FindExchange(r, Role::kFloor);
  auto median = [](const ExchangeRow& row) { return MedianNs(row.latencyNs); };
  const ExchangeRow* fastest = BestPeer(r.exchange, median);
  const ExchangeRow* thriftiest = BestPeer(r.exchange, CpuPerExchangeNs);

  // The fastest peer's median is the divisor, so it must be above zero.
  if (ours != nullptr && fastest != nullptr && median(*fastest) > 0) {
    double ratio = median(*ours) / median(*fastest);
    targets.push_back({Format("median latency ours/best peer = %.2f <= %.2f (best: %s, %.1f us)",
                              ratio, kMaxLatencyRatio, fastest->name.c_str(), Us(median(*fastest))),
                       ratio <= kMaxLatencyRatio});
  } else {
    targets.push_back({"median latency ours/best peer: not measured", false});
  }

  if (ours != nullptr && floor != nullptr) {
    // A difference, not a ratio: ours at 130 us over a floor of 100 us is 30 us above it. A result
    // below the floor is negative and passes.
    double above = Us(median(*ours) - median(*floor));
    targets.push_back({Format("median latency ours - simulator floor = %.1f us <= %.0f us", above,
                              kMaxAboveFloorUs),
                       above <= kMaxAboveFloorUs});
  } else {
    targets.push_back({"median latency above the simulator floor: not measured", false});
  }

  if (ours != nullptr && thriftiest != nullptr) {
    // This peer is chosen by CPU cost, so it can be a different one from the peer in the latency
    // target.
    double o = CpuPerExchangeNs(*ours), p = CpuPerExchangeNs(*thriftiest);
    targets.push_back({Format("CPU per exchange ours %.1f us <= best peer %.1f us (%s)", Us(o),
                              Us(p), thriftiest->name.c_str()),
                       o <= p});
  } else {
    targets.push_back({"CPU per exchange: not measured", false});
  }

  const SilentRow* silent = FindSilent(r, Role::kOurs);
  if (silent != nullptr) {
    double ms = static_cast<double>(Worst(silent->cpuNs)) / 1e6;
    targets.push_back({Format("silent 1 s time-out: ours CPU %.3f ms (worst of %zu) < %.0f ms", ms,
                              silent->cpuNs.size(), kMaxSilentCpuMs),
                       ms < kMaxSilentCpuMs});
  } else {
    targets.push_back({"silent 1 s time-out: not measured", false});
  }

  const MemoryRow* memory = nullptr;
  for (const auto& row : r.memory) {
    // Here the last matching row wins, unlike in the Find functions, and a row with no memory
    // reading is passed over.
    if (row.role == Role::kOurs && row.rssKiB > 0) memory = &row;
  }
  if (memory != nullptr) {
    // KiB to MiB, so 10240 KiB is 10.0.
    double mib = static_cast<double>(memory->rssKiB) / 1024.0;
    targets.push_back(
        {Format("%d ports: ours VmRSS %.1f MiB < %.0f MiB", r.memoryPorts, mib, kMaxMemoryMiB),
         mib < kMaxMemoryMiB});
  } else {
    targets.push_back({"ports open at once: VmRSS not measured", false});
  }

  for (const std::string& build : r.windowsBuilds) {
    const char* b = build.c_str();
    const ExchangeRow* dll = FindExchange(r, Role::kOurs, build);
    const ExchangeRow* winFloor = FindExchange(r, Role::kFloor, build);
    // Both divisors are checked together because this branch works out a latency and a CPU ratio.
    // If either is unusable, a single failed entry covers both.
    if (dll != nullptr && winFloor != nullptr && median(*winFloor) > 0 &&
        CpuPerExchangeNs(*winFloor) > 0) {
      double ratio = median(*dll) / median(*winFloor);
      targets.push_back(
          {Format("%s: median latency Get()/overlapped floor = %.2f <= %.2f (%.1f us / %.1f us)", b,
                  ratio, kMaxWindowsFloorRatio, Us(median(*dll)), Us(median(*winFloor))),
           ratio <= kMaxWindowsFloorRatio});
      double o = CpuPerExchangeNs(*dll), f = CpuPerExchangeNs(*winFloor);
      targets.push_back({Format("%s: CPU per exchange Get()/overlapped floor = %.2f <= %.2f "
                                "(%.1f us / %.1f us)",
                                b, o / f, kMaxWindowsFloorRatio, Us(o), Us(f)),
                         o / f <= kMaxWindowsFloorRatio});
    } else {
      targets.push_back(
          {Format("%s: latency and CPU against the overlapped floor: not measured", b), false});
    }
    const SilentRow* dllSilent = FindSilent(r, Role::kOurs, build);
    if (dllSilent != nullptr) {
      double ms = static_cast<double>(Worst(dllSilent->cpuNs)) / 1e6;
      // The Windows builds have a limit of their own, and reaching it exactly still passes, while
      // the Linux check above wants less than its limit.
      targets.push_back({Format("%s: silent 1 s time-out: CPU %.3f ms (worst of %zu) <= %.0f ms", b,
                                ms, dllSilent->cpuNs.size(), kMaxWindowsSilentCpuMs),
                         ms <= kMaxWindowsSilentCpuMs});
    } else {
      targets.push_back({Format("%s: silent 1 s time-out: not measured", b), false});
    }
  }
  if (r.turnThreads > 0) {
    for (const auto& row : r.turns) {
      // Rows of other roles appear in the table but are not judged.
      if (row.role != Role::kOurs) continue;
      double ms = static_cast<double>(Worst(row.callNs)) / 1e6;
      targets.push_back(
          {Format("%s, %d threads on one port: the longest of %zu calls %.1f ms < "
                  "%.0f ms",
                  row.name.c_str(), r.turnThreads, row.callNs.size(), ms, kMaxTurnCallMs),
           ms < kMaxTurnCallMs});
    }
  }
  // Comes last so that the network targets follow all the serial ones in the printed list.
  if (r.network.measured) NetworkTargets(r, &targets);
  return targets;
}

namespace {

std::string FormatNetwork(const Report& r) {
  const NetworkReport& n = r.network;
  std::string out;
  out += Format(
      "\nNetwork ports: the same exchange through %s (chardelay: false) to tavrin-sim, 127.0.0.1; "
      "%d round(s) x %d exchanges per contender\n",
      n.server.c_str(), r.rounds, r.perRound);
  out += Format("%-30s %-8s %9s %10s %8s %12s %11s %12s\n", "contender", "scheme", "exchanges",
                "median us", "p95 us", "CPU us/exch", "calls/exch", "ours/this");
  out +=
      Format("%-30s %-8s %9s %10s %8s %12s %11s %12s\n", "", "", "", "", "", "", "", "median  CPU");
  for (const auto& row : n.exchange) {
    // Looked up anew for each row, since scheme and build change from row to row and a ratio
    // across them would mean nothing.
    const ExchangeRow* ours = FindNetwork(r, Role::kOurs, row.scheme, row.windows);
    double med = MedianNs(row.latencyNs), cpu = CpuPerExchangeNs(row);
    std::string ratio = "-";
    // Compares addresses, which works because the loop goes by reference and FindNetwork returns a
    // pointer into the same vector. Looping over copies would make ours be compared with itself.
    if (ours != nullptr && &row != ours) {
      ratio = Ratio(MedianNs(ours->latencyNs), med) + "  " + Ratio(CpuPerExchangeNs(*ours), cpu);
    }
    // A dash tells a row whose calls were not counted from one that made none.
    std::string calls = row.calls.empty() ? "-" : Format("%.1f", TotalCalls(row));
    out += Format("%-30s %-8s %9zu %10.1f %8.1f %12.2f %11s %12s\n", row.name.c_str(),
                  row.scheme.c_str(), row.latencyNs.size(), Us(med),
                  Us(static_cast<double>(PercentileNs(row.latencyNs, 95))), Us(cpu), calls.c_str(),
                  ratio.c_str());
  }
  out += "  ours/this: against ours of the same scheme and build\n";
  for (const auto& row : n.exchange) {
    if (row.calls.empty()) continue;
    std::string parts;
    for (const auto& c : row.calls) {
      // Anything lower would print as 0.0. Such calls are still part of the total in the table, so
      // the parts can add up to slightly less.
      if (c.second >= 0.05) parts += Format(" %s %.1f", c.first.c_str(), c.second);
    }
    out += Format("  %-30s %-8s%s\n", row.name.c_str(), row.scheme.c_str(), parts.c_str());
  }
  out += Format(
      "\nNetwork ports, silent instrument behind the server, one read with a 1 s "
      "time-out, %d each\n",
      r.silentRepeats);
  out += Format("%-30s %-8s %14s %14s\n", "contender", "scheme", "CPU ms worst", "wall ms worst");
  for (const auto& row : n.silent) {
    // The two maxima are taken separately and may come from different repeats.
    out += Format("%-30s %-8s %14.3f %14.1f\n", row.name.c_str(), row.scheme.c_str(),
                  static_cast<double>(Worst(row.cpuNs)) / 1e6,
                  static_cast<double>(Worst(row.wallNs)) / 1e6);
  }
  if (!n.scaling.empty()) {
    out += Format(
        "\n%d network ports open at once (one ser2net, %d tavrin-sim links), ours, "
        "threads exchanging across them\n",
        n.scalePorts, n.scalePorts);
    out += Format("%-10s %16s %12s\n", "threads", "exchanges/s", "vs 1 thread");
    for (const auto& point : n.scaling) {
      // The first point is the divisor for the whole column, so it has to be the one-thread run.
      // Here higher is better: 1800 against 900 gives "2.00".
      out += Format("%-10d %16.0f %12s\n", point.first, point.second,
                    Ratio(point.second, n.scaling.front().second).c_str());
    }
    out += Format("VmRSS %.1f MiB with all %d open (%.1f MiB before the first)\n",
                  static_cast<double>(n.scaleRssKiB) / 1024.0, n.scalePorts,
                  static_cast<double>(n.scaleBaseKiB) / 1024.0);
  }
  return out;
}

}  // namespace

// Builds the whole report as one string, a formatted piece at a time, which keeps each piece
// within Format's limit. The network part and the turns part appear only if they were run.
std::string FormatTable(const Report& r) {
  std::string out;
  out += Format("machine: %ld CPUs, %s, Linux %s\n", r.machine.cpus, r.machine.cpuModel.c_str(),
                r.machine.kernel.c_str());
  out += Format(
      "\nExchange \"freq?\\r\" -> \"freq?\\r100\\r> \" with tavrin-sim in its own process; "
      "%d round(s) x %d exchanges per contender\n",
      r.rounds, r.perRound);
  out += Format("%-28s %9s %10s %8s %12s %11s %12s\n", "contender", "exchanges", "median us",
                "p95 us", "CPU us/exch", "calls/exch", "ours/this");
  out += Format("%-28s %9s %10s %8s %12s %11s %12s\n", "", "", "", "", "", "", "median  CPU");
  for (const auto& row : r.exchange) {
    // A Windows row is set against the same build's ours.
    const ExchangeRow* ours = FindExchange(r, Role::kOurs, row.windows);
    double med = MedianNs(row.latencyNs), cpu = CpuPerExchangeNs(row);
    std::string ratio = "-";
    if (ours != nullptr && &row != ours) {
      // Two ratios share the column, median latency first and CPU second, as the second heading
      // line shows. Ours at 50 us against 100 us starts it with "0.50".
      ratio = Ratio(MedianNs(ours->latencyNs), med) + "  " + Ratio(CpuPerExchangeNs(*ours), cpu);
    }
    std::string calls = row.calls.empty() ? "-" : Format("%.1f", TotalCalls(row));
    out +=
        Format("%-28s %9zu %10.1f %8.1f %12.2f %11s %12s\n", row.name.c_str(), row.latencyNs.size(),
               Us(med), Us(static_cast<double>(PercentileNs(row.latencyNs, 95))), Us(cpu),
               calls.c_str(), ratio.c_str());
  }
  out +=
      "CPU us/exch: getrusage(RUSAGE_SELF) of the contender's process over its exchanges, "
      "median of the rounds\n";
  if (!r.windowsBuilds.empty()) {
    out +=
        "  win64/win32 rows: under Wine, COM link to the same tavrin-sim; getrusage of the Wine "
        "process (all threads) from inside the worker; wineserver not counted; ours/this: the "
        "same build's Get()\n";
  }
  out += "calls/exch: C library calls into the kernel per exchange (counted in a separate run)\n";
  for (const auto& row : r.exchange) {
    if (row.calls.empty()) continue;
    std::string parts;
    for (const auto& c : row.calls) {
      if (c.second >= 0.05) parts += Format(" %s %.1f", c.first.c_str(), c.second);
    }
    out += Format("  %-28s%s\n", row.name.c_str(), parts.c_str());
  }

  out +=
      Format("\nSilent instrument (tavrin-sim --silent), one read with a 1 s time-out, %d each\n",
             r.silentRepeats);
  out +=
      Format("%-28s %14s %14s %12s\n", "contender", "CPU ms worst", "wall ms worst", "ours/this");
  for (const auto& row : r.silent) {
    const SilentRow* oursSilent = FindSilent(r, Role::kOurs, row.windows);
    std::string ratio = "-";
    if (oursSilent != nullptr && &row != oursSilent) {
      // Worst against worst; both are in nanoseconds, so the unit cancels out and no conversion is
      // needed.
      ratio = Ratio(static_cast<double>(Worst(oursSilent->cpuNs)),
                    static_cast<double>(Worst(row.cpuNs)));
    }
    out += Format("%-28s %14.3f %14.1f %12s\n", row.name.c_str(),
                  static_cast<double>(Worst(row.cpuNs)) / 1e6,
                  static_cast<double>(Worst(row.wallNs)) / 1e6, ratio.c_str());
  }

  out += Format("\nResident memory, %d ports open (tavrin-sim --ports %d), one exchange on each\n",
                r.memoryPorts, r.memoryPorts);
  out += Format("%-28s %14s %14s %12s\n", "contender", "VmRSS MiB", "before MiB", "ours/this");
  const MemoryRow* oursMemory = nullptr;
  for (const auto& row : r.memory) {
    if (row.role == Role::kOurs) oursMemory = &row;
  }
  for (const auto& row : r.memory) {
    std::string ratio = "-";
    if (oursMemory != nullptr && &row != oursMemory) {
      // Compares the full resident size, with the memory used before the ports were opened still
      // in it.
      ratio = Ratio(static_cast<double>(oursMemory->rssKiB), static_cast<double>(row.rssKiB));
    }
    out += Format("%-28s %14.1f %14.1f %12s\n", row.name.c_str(),
                  static_cast<double>(row.rssKiB) / 1024.0,
                  static_cast<double>(row.baseKiB) / 1024.0, ratio.c_str());
  }
  for (const auto& row : r.memory) {
    // Named below the table because a contender that could not use some ports did less work for
    // its memory figure.
    if (row.unusablePorts > 0) {
      out += Format("  %s: no exchange possible on %lld of the %d ports\n", row.name.c_str(),
                    static_cast<long long>(row.unusablePorts), r.memoryPorts);
    }
  }

  if (r.turnThreads > 0) {
    out += Format(
        "\nTurns: %d threads calling Get() on one port for %d ms; each call from its start to its "
        "return, its wait for its turn included\n",
        r.turnThreads, r.turnMs);
    out += Format("%-28s %9s %10s %10s %12s\n", "contender", "calls", "median us", "p99 us",
                  "longest us");
    for (const auto& row : r.turns) {
      // Shows the median next to the p99 and the longest call, because waiting for a turn shows in
      // the slowest calls and a median can hide it.
      out += Format("%-28s %9zu %10.1f %10.1f %12.1f\n", row.name.c_str(), row.callNs.size(),
                    Us(MedianNs(row.callNs)), Us(static_cast<double>(PercentileNs(row.callNs, 99))),
                    Us(static_cast<double>(Worst(row.callNs))));
    }
  }

  if (r.network.measured) out += FormatNetwork(r);

  out += "\nTargets\n";
  // Worked out from the same report as the tables, so a verdict can be traced back to the rows
  // above.
  for (const auto& t : EvaluateTargets(r)) {
    out += Format("%s  %s\n", t.pass ? "PASS" : "FAIL", t.text.c_str());
  }
  return out;
}

// Each line is a key followed by whole numbers, so "latency_ns 500 700" gives two samples. out is
// reset first, but a failure part of the way leaves the earlier lines' values in it, so use it
// only when the result is true.
bool ParseWorkerOutput(const std::string& text, WorkerOutput* out, std::string* error) {
  *out = WorkerOutput{};
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(lines, line)) {
    // Only a truly empty line is skipped. A line of spaces yields an empty key and is refused as
    // unknown.
    if (line.empty()) continue;
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    // Without this check a second line with the same key would silently replace the values of the
    // first.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      *error = "repeated key '" + key + "'";
      return false;
    }
    seen.push_back(key);
    std::vector<int64_t> values;
    std::string word;
    while (fields >> word) {
      // strtoll sets errno on overflow but does not clear it on success, so an old error would
      // otherwise be taken for a bad number.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(word.c_str(), &end, 10);
      // Refuses overflow, a word with no digits, trailing characters as in "12x", and negative
      // values; no figure here can be below zero.
      if (errno != 0 || end == word.c_str() || *end != '\0' || v < 0) {
        *error = "bad number '" + word + "' for '" + key + "'";
        return false;
      }
      values.push_back(v);
    }
    // These keys are read through values[0] below, so a missing value must be refused before that.
    // The list keys may come with no values and then leave an empty list.
    bool single =
        key == "cpu_ns" || key == "base_kib" || key == "rss_kib" || key == "unusable_ports";
    if (single && values.size() != 1) {
      *error = "'" + key + "' wants one value";
      return false;
    }
    if (key == "latency_ns") {
      out->latencyNs = values;
    } else if (key == "silent_cpu_ns") {
      out->silentCpuNs = values;
    } else if (key == "silent_wall_ns") {
      out->silentWallNs = values;
    } else if (key == "cpu_ns") {
      out->cpuNs = values[0];
    } else if (key == "base_kib") {
      out->baseKiB = values[0];
    } else if (key == "rss_kib") {
      out->rssKiB = values[0];
    } else if (key == "unusable_ports") {
      out->unusablePorts = values[0];
    } else if (key == "scale_threads") {
      out->scaleThreads = values;
    } else if (key == "scale_exchanges") {
      out->scaleExchanges = values;
    } else if (key == "scale_ms") {
      out->scaleMs = values;
    } else {
      *error = "unknown key '" + key + "'";
      return false;
    }
  }
  return true;
}

}  // namespace tavrin::bench
