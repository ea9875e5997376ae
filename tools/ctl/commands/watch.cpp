// tavrinctl PORT watch SETTING...: the settings read every interval.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "../commands.h"
#include "../system.h"

namespace tavrinctl {
namespace {

// Local time with its offset from UTC, as ISO 8601 writes it: 2026-12-23T21:39:39.517+01:00.
std::string TimeStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part of the second that the formatted text lacks: 12345 ms gives 345,
  // printed as .345.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // localtime returns a pointer to storage that later calls reuse, so the result is copied at
  // once.
  std::tm local = *std::localtime(&seconds);
  char text[64];
  char offset[16];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(offset, sizeof offset, "%z", &local);  // +0100
  char full[96];
  // The offset +0100 is cut in two around a colon: %.3s takes "+01", and %.2s from the fourth
  // character takes "00".
  std::snprintf(full, sizeof full, "%s.%03d%.3s:%.2s", text, static_cast<int>(ms), offset,
                offset + 3);
  return full;
}

}  // namespace

const char kWatchHelp[] =
    "Reads the settings every --interval seconds and prints one line per round: a local time "
    "stamp with its offset from UTC (2026-12-23T21:39:39.517+01:00), then name=value for each, "
    "- for a value not read (the reason goes to stderr, and the next round is tried). Ends "
    "after --count N rounds or at Ctrl-C; the exit status is that of the last failure (0 when "
    "none), or 130 at Ctrl-C.\n"
    "--json: one object per round, {\"port\": ..., \"time\": ..., SETTING: value or null, "
    "...}, with \"error\" holding the round's first failure when there was one.";

// Keeps the settings in the order given, repeats included. The first unknown or write-only name
// ends the command before the port is opened.
int CheckWatch(Invocation& inv) {
  for (const std::string& name : inv.args) {
    const Setting* s = FindSetting(name);
    if (!s) return UnknownSetting(name);
    if (!s->get) return UsageError(std::string(s->name) + " is write-only");
    inv.settings.push_back(s);
  }
  return kExitOk;
}

int RunWatch(Invocation& inv) {
  const Options& opt = inv.options;
  const auto interval = std::chrono::duration<double>(opt.interval);
  // The schedule runs on the steady clock, so setting the system time moves the stamps but not the
  // rounds.
  auto next = std::chrono::steady_clock::now();
  int last = kExitOk;
  auto stopped = [] { return StopStatus() != 0; };
  // A count of 0 means no limit.
  for (int32_t round = 0; !stopped() && (opt.count == 0 || round < opt.count); ++round) {
    std::string stamp = TimeStamp();
    std::vector<std::string> values;
    Failure f = ReadSettings(inv.index, inv.settings, inv.port, opt.timeout, &values);
    if (stopped()) break;  // the round the closed port cut short is not shown
    if (f.exit != kExitOk) {
      // A later good round does not reset this, so one failure among many still shows in the exit
      // status.
      last = f.exit;
      Message(f.message);
    }
    if (opt.json) {
      PrintJson(JsonValues("\"port\": " + JsonString(inv.port) + ", \"time\": " + JsonString(stamp),
                           inv.settings, values, f));
    } else {
      std::string line = stamp;
      for (size_t k = 0; k < inv.settings.size(); ++k)
        line += std::string(" ") + inv.settings[k]->name + "=" + values[k];
      std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    // Leaves before the wait, so no interval is spent after the final round.
    if (opt.count != 0 && round + 1 >= opt.count) break;
    // Counted from the previous due time, not from now, so the reading time is not added to the
    // interval: with 1 s and a read of 0.3 s, the wait is about 0.7 s.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    // Short naps, so that Ctrl-C ends the wait at once.
    while (!stopped() && std::chrono::steady_clock::now() < next) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      next - std::chrono::steady_clock::now())
                      .count();
      // With 120 ms left the naps are about 50, 50 and 20 ms, and the stop status is looked at
      // between them.
      SleepMs(static_cast<int>(std::min<long long>(left, 50)));
    }
    // A round that took longer than the interval starts the next one at once, not a burst.
    if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now();
  }
  return last;
}

}  // namespace tavrinctl
