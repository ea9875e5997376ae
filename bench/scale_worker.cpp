// Many ports at once, ours: all are opened, then 1, 2, 4, ... threads exchange across them for
// a while each, every thread on ports of its own. Prints how many exchanges each run made and
// the process's VmRSS with all ports open.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TavrinCommandLib.h"
#include "workers.h"

namespace tavrin::bench {

// argv: program --scale-worker --duration MS --threads N,N,... PORT...
int ScaleWorkerMain(int argc, char** argv) {
  int durationMs = 1000;
  std::vector<int> threadCounts;
  std::vector<std::string> ports;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--duration" && i + 1 < argc) {
      durationMs = std::atoi(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      // strtol leaves p at the first character after the number and the loop body steps over one
      // comma, so "1,2,4" yields 1, 2 and 4 in that order.
      for (char* p = argv[++i]; *p != '\0';) {
        threadCounts.push_back(static_cast<int>(std::strtol(p, &p, 10)));
        if (*p == ',') ++p;
      }
    } else {
      ports.push_back(a);
    }
  }
  if (durationMs <= 0 || threadCounts.empty() || ports.empty()) {
    fprintf(stderr, "scale: want --duration MS --threads N,N... PORT...\n");
    return 2;
  }
  const int64_t base = VmRssKiB();
  std::vector<int32_t> indices;
  for (const auto& port : ports) {
    // Open takes whole seconds, here 1000 / 1000 = 1. A time-out below 1000 ms would divide to 0,
    // which Open reads as its default of 3 s.
    int32_t index = Open(port.c_str(), 115200, kTimeoutMs / 1000);
    if (index < 0) {
      fprintf(stderr, "scale: cannot open %s\n", port.c_str());
      return 1;
    }
    indices.push_back(index);
  }
  constexpr char kExpected[] = "freq?\r100\r> ";
  std::vector<char> reply(kReplyBufferSize);
  for (int32_t index : indices) {
    // One exchange per port before any thread starts: it proves that each port answers, and lets
    // memory that a port takes at its first exchange count in rss.
    if (Get(index, kCommand, reply.data()) != TAVRIN_EXCHANGE_OK ||
        strcmp(reply.data(), kExpected) != 0) {
      fprintf(stderr, "scale: port %d: a wrong first reply\n", index);
      return 1;
    }
  }
  const int64_t rss = VmRssKiB();

  std::vector<int64_t> made, took;
  for (int threads : threadCounts) {
    // One element per thread, written by that thread alone, so no lock is needed; the sums are
    // read only after the joins.
    std::vector<int64_t> counts(static_cast<size_t>(threads), 0);
    std::vector<int> failures(static_cast<size_t>(threads), 0);
    std::vector<std::thread> pool;
    const int64_t start = NowNs();
    const int64_t end = start + int64_t{durationMs} * 1000000;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because all threads are joined before those variables go out of
      // scope.
      pool.emplace_back([&, t] {
        std::vector<char> text(kReplyBufferSize);
        // Thread t visits ports t, t + threads, t + 2 * threads and so on, then starts again at t.
        // With 5 ports and 2 threads, one takes 0, 2, 4 and the other 1, 3, so no two wait for a
        // turn on one port. This needs at least as many ports as threads.
        for (size_t k = static_cast<size_t>(t); NowNs() < end;) {
          if (Get(indices[k], kCommand, text.data()) != TAVRIN_EXCHANGE_OK ||
              strcmp(text.data(), kExpected) != 0) {
            ++failures[static_cast<size_t>(t)];
            return;
          }
          ++counts[static_cast<size_t>(t)];
          k += static_cast<size_t>(threads);
          if (k >= indices.size()) k = static_cast<size_t>(t);
        }
      });
    }
    for (auto& thread : pool) thread.join();
    // Measured, not taken from durationMs: an exchange begun just before the end still finishes
    // and is counted.
    const int64_t elapsed = NowNs() - start;
    int64_t total = 0;
    for (size_t t = 0; t < counts.size(); ++t) {
      if (failures[t] != 0) {
        fprintf(stderr, "scale: an exchange failed with %d threads\n", threads);
        return 1;
      }
      total += counts[t];
    }
    made.push_back(total);
    took.push_back(elapsed / 1000000);
  }
  for (int32_t index : indices) Close(index);
  printf("base_kib %lld\nrss_kib %lld\nscale_threads", static_cast<long long>(base),
         static_cast<long long>(rss));
  for (int threads : threadCounts) printf(" %d", threads);
  printf("\nscale_exchanges");
  for (int64_t n : made) printf(" %lld", static_cast<long long>(n));
  printf("\nscale_ms");
  for (int64_t ms : took) printf(" %lld", static_cast<long long>(ms));
  printf("\n");
  fflush(stdout);
  return 0;
}

}  // namespace tavrin::bench
