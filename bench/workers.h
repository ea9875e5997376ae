// Worker processes: each contender runs alone in its own process so that getrusage counts
// only its own CPU time and VmRSS only its own memory.
#pragma once

#include <string>
#include <vector>

namespace tavrin::bench {

struct WorkerArgs {
  std::string kind;  // floor, ours, libserialport
  std::string mode;  // exchange, silent, memory
  int count = 0;     // measured exchanges (exchange mode)
  int warmup = 0;    // unmeasured exchanges before them
  int repeats = 0;   // time-outs (silent mode)
  std::vector<std::string> ports;
};

// Prints the figures as WorkerOutput lines on stdout; returns the process exit code.
int RunWorker(const WorkerArgs& args);

}  // namespace tavrin::bench
