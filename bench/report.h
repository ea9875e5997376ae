// Figures gathered by tavrin-bench, the targets they are held to, and the printed table.
#ifndef TAVRIN_BENCH_REPORT_H
#define TAVRIN_BENCH_REPORT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::bench {

// Floor rows are not peers: they show what the simulator itself costs. Other rows (another
// build of ours, a Windows floor the build is not held to) are shown but held to no target.
enum class Role { kFloor, kOurs, kPeer, kOther };

struct Machine {
  long cpus = 0;
  std::string cpuModel;
  std::string kernel;
};

struct ExchangeRow {
  std::string name;
  Role role = Role::kPeer;
  // The Windows build (win64, win32) whose worker ran under Wine; empty for the Linux rows.
  std::string windows;
  // Network rows: the port's scheme (socket, rfc2217); empty for a serial port.
  std::string scheme = "";
  std::vector<int64_t> latencyNs;
  int64_t cpuNs = 0;  // whole process, all measured exchanges
  // CPU time per exchange of each round; its median is the row's figure, so one round that
  // met a busy machine does not decide it.
  std::vector<double> roundCpuPerExchangeNs;
  // C library calls that enter the kernel, per exchange, from a separate counted run.
  std::vector<std::pair<std::string, double>> calls;
};

struct SilentRow {
  std::string name;
  Role role = Role::kPeer;
  std::vector<int64_t> cpuNs;  // one per time-out
  std::vector<int64_t> wallNs;
  std::string windows;      // as in ExchangeRow
  std::string scheme = "";  // as in ExchangeRow
};

// Network ports through ser2net: rows of their own, held to their own peers. The floor of a
// scheme is a minimal client of our own (POSIX sockets on Linux, Winsock under Wine), the
// peers are pyserial's socket:// and rfc2217:// clients.
struct NetworkReport {
  bool measured = false;
  std::string server;  // e.g. "ser2net 4.3.11"
  std::vector<std::string> schemes;
  std::vector<ExchangeRow> exchange;
  std::vector<SilentRow> silent;
  // Many ports at once: exchanges per second with each number of threads.
  int scalePorts = 0;
  std::vector<std::pair<int, double>> scaling;
  int64_t scaleBaseKiB = 0;
  int64_t scaleRssKiB = 0;
};

struct MemoryRow {
  std::string name;
  Role role = Role::kPeer;
  int64_t baseKiB = 0;        // before the first port was opened
  int64_t rssKiB = 0;         // all ports open, one exchange on each
  int64_t unusablePorts = 0;  // open, but the contender itself could not exchange on them
};

// Many threads on one port: each call's time from its start to its return, its wait for its
// turn included.
struct TurnsRow {
  std::string name;
  Role role = Role::kPeer;
  std::string windows;  // as in ExchangeRow
  std::vector<int64_t> callNs;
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
  int turnThreads = 0;  // 0: the turns were not measured
  int turnMs = 0;
  std::vector<TurnsRow> turns;
  // Windows builds measured under Wine; each has a floor and an ours row held to the floor.
  std::vector<std::string> windowsBuilds;
  NetworkReport network;
};

// Nearest rank: the smallest sample with at least p percent of samples at or below it.
int64_t PercentileNs(std::vector<int64_t> samples, double p);
// The middle sample, or the mean of the two middle ones.
double MedianNs(std::vector<int64_t> samples);
// The median over rounds, or the whole when no round was recorded.
double CpuPerExchangeNs(const ExchangeRow& row);

struct Target {
  std::string text;
  bool pass = false;
};

constexpr double kMaxLatencyRatio = 1.0;
constexpr double kMaxAboveFloorUs = 200.0;
constexpr double kMaxSilentCpuMs = 20.0;
constexpr double kMaxMemoryMiB = 64.0;
// Wine adds its own cost to every call, so a Windows build is held to a Win32 floor of the
// same bitness measured in the same run, not to the Linux figures.
constexpr double kMaxWindowsFloorRatio = 1.25;
constexpr double kMaxWindowsSilentCpuMs = 1.0;
// A network port is held to pyserial's clients and to 1.25 times a minimal client of our own.
constexpr double kMaxNetworkClientRatio = 1.25;
// With turns first come, first served, a call waits behind at most the other threads' calls:
// milliseconds, where a lock that lets a thread take the port again at once kept one call
// waiting for most of a second.
constexpr double kMaxTurnCallMs = 100.0;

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
  // Scale mode: per run, the threads, the exchanges they made and the milliseconds it took.
  std::vector<int64_t> scaleThreads;
  std::vector<int64_t> scaleExchanges;
  std::vector<int64_t> scaleMs;
};

// Per exchange: (long - short) / exchanges for each name in two "name count" listings.
bool CallsPerExchange(const std::string& shortRun, const std::string& longRun, int exchanges,
                      std::vector<std::pair<std::string, double>>* out, std::string* error);

// False, with a reason, on an unknown key, a bad number or a repeated key.
bool ParseWorkerOutput(const std::string& text, WorkerOutput* out, std::string* error);

}  // namespace tavrin::bench

#endif  // TAVRIN_BENCH_REPORT_H
