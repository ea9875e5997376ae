// Figures gathered by tavrin-bench, the targets they are held to, and the printed table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::bench {

// Floor rows are not peers: they show what the simulator itself costs.
enum class Role { kFloor, kOurs, kPeer };

struct Machine {
  long cpus = 0;
  std::string cpuModel;
  std::string kernel;
};

struct ExchangeRow {
  std::string name;
  Role role = Role::kPeer;
  std::vector<int64_t> latencyNs;
  int64_t cpuNs = 0;  // whole process, all measured exchanges
};

struct SilentRow {
  std::string name;
  Role role = Role::kPeer;
  std::vector<int64_t> cpuNs;  // one per time-out
  std::vector<int64_t> wallNs;
};

struct MemoryRow {
  std::string name;
  Role role = Role::kPeer;
  int64_t baseKiB = 0;        // before the first port was opened
  int64_t rssKiB = 0;         // all ports open, one exchange on each
  int64_t unusablePorts = 0;  // open, but the contender itself could not exchange on them
};

struct Report {
  Machine machine;
  int rounds = 0;
  int perRound = 0;
  int silentRepeats = 0;
  int memoryPorts = 0;
  std::vector<ExchangeRow> exchange;
  std::vector<SilentRow> silent;
  std::vector<MemoryRow> memory;
};

// Nearest rank: the smallest sample with at least p percent of samples at or below it.
int64_t PercentileNs(std::vector<int64_t> samples, double p);
// The middle sample, or the mean of the two middle ones.
double MedianNs(std::vector<int64_t> samples);
double CpuPerExchangeNs(const ExchangeRow& row);

struct Target {
  std::string text;
  bool pass = false;
};

constexpr double kMaxLatencyRatio = 1.0;
constexpr double kMaxAboveFloorUs = 200.0;
constexpr double kMaxSilentCpuMs = 20.0;
constexpr double kMaxMemoryMiB = 64.0;

std::vector<Target> EvaluateTargets(const Report& report);
std::string FormatTable(const Report& report);

// What a worker process prints on stdout: one "key value..." line per figure.
struct WorkerOutput {
  std::vector<int64_t> latencyNs;
  int64_t cpuNs = -1;
  std::vector<int64_t> silentCpuNs;
  std::vector<int64_t> silentWallNs;
  int64_t baseKiB = -1;
  int64_t rssKiB = -1;
  int64_t unusablePorts = 0;
};

// False, with a reason, on an unknown key, a bad number or a repeated key.
bool ParseWorkerOutput(const std::string& text, WorkerOutput* out, std::string* error);

}  // namespace tavrin::bench
