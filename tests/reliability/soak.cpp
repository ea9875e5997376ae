// Soak: many Get exchanges on one port against an in-process virtual instrument, counting
// failures and watching resident memory.
//   tavrin-soak [--exchanges N] [--warmup N] [--max-rss-growth-kb K]
// Exits 1 when an exchange fails or resident memory grew by more than K KiB after warm-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <chrono>

#include "TavrinCommandLib.h"
#include "virtual_instrument.h"

namespace {

// Repeats one query on a single port and judges two things: whether each reply matches the value
// last given to the instrument, and how far resident memory grows. main reads the options, starts
// the instrument on a link in a fresh temporary directory, and sends a warm-up loop and a measured
// loop through the same exchange lambda. Memory is read between the loops and again after the
// second, so first-time allocations do not count as growth, while failures count in both loops.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number starts after the 6 characters of the prefix; strtol skips the blanks before it
    // and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Accepts only a whole non-negative decimal: "12" and "0" pass, while "12x", "-3" and an empty
// text are refused and leave *out alone.
bool ParseCount(const char* text, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: tavrin-soak [--exchanges N] [--warmup N] [--max-rss-growth-kb K]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long exchanges = 100000;
  long warmup = 1000;
  long maxGrowthKb = 256;
  for (int i = 1; i < argc; ++i) {
    long* target = nullptr;
    if (std::strcmp(argv[i], "--exchanges") == 0) target = &exchanges;
    if (std::strcmp(argv[i], "--warmup") == 0) target = &warmup;
    if (std::strcmp(argv[i], "--max-rss-growth-kb") == 0) target = &maxGrowthKb;
    // The bound is tested before argv[++i] is read. That step consumes the option's value, so the
    // loop's own ++i lands on the next option.
    if (target == nullptr || i + 1 >= argc || !ParseCount(argv[++i], target)) return Usage();
  }

  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/tavrin-soak-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string link = std::string(dir) + "/chopper";
  tavrin::sim::VirtualInstrument vi;
  if (!vi.Start(link)) {
    std::fprintf(stderr, "soak: the virtual instrument did not start\n");
    rmdir(dir);
    return 1;
  }
  const int32_t index = Open(link.c_str(), 115200, 3);
  if (index < 0) {
    std::fprintf(stderr, "soak: Open gave %d\n", index);
    vi.Stop();
    rmdir(dir);
    return 1;
  }

  std::vector<char> reply(TAVRIN_REPLY_BUFFER_SIZE);
  long failures = 0;
  int32_t firstFailure = 0;
  long firstFailureAt = -1;
  int value = 100;
  std::string expected;
  // Both loops start at n = 0, so expected is set before the first Get; at n = 3500 the value is
  // 3.
  auto exchange = [&](long n) {
    // A changing value shows each reply is fresh, not a stale buffer.
    if (n % 1000 == 0) {
      value = static_cast<int>(n / 1000);
      vi.SetValue("freq", value);
      // The instrument keeps what it received; forget it so only the library's memory counts.
      vi.ClearReceived();
      expected = "freq?\r" + std::to_string(value) + "\r> ";
    }
    int32_t code = Get(index, "freq?\r", reply.data());
    if (code != TAVRIN_EXCHANGE_OK || expected != reply.data()) {
      // Only the first failure is kept. Its code can be TAVRIN_EXCHANGE_OK, which means the text
      // was wrong.
      if (failures++ == 0) {
        firstFailure = code;
        firstFailureAt = n;
      }
    }
  };

  for (long n = 0; n < warmup; ++n) exchange(n);
  const long startKb = ResidentKb();
  const auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < exchanges; ++n) exchange(n);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read before Close and Stop, so that memory they release cannot hide growth.
  const long endKb = ResidentKb();

  Close(index);
  vi.Stop();
  rmdir(dir);

  std::printf("exchanges %ld\nfailures %ld\n", exchanges, failures);
  if (failures > 0)
    std::printf("first failure: code %d at exchange %ld\n", firstFailure, firstFailureAt);
  std::printf("VmRSS after warm-up %ld kB\nVmRSS at end %ld kB\ngrowth %ld kB (limit %ld)\n",
              startKb, endKb, endKb - startKb, maxGrowthKb);
  std::printf("elapsed %.2f s, %.0f exchanges/s\n", seconds,
              seconds > 0 ? static_cast<double>(exchanges) / seconds : 0.0);
  // Growth equal to the limit passes: 5120 to 5376 kB is 256. A reading of -1 fails the run.
  bool ok = failures == 0 && startKb > 0 && endKb > 0 && endKb - startKb <= maxGrowthKb;
  std::printf("soak: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
