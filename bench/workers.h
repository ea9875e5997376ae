// Worker processes: each contender runs alone in its own process so that getrusage counts
// only its own CPU time and VmRSS only its own memory.
#ifndef TAVRIN_BENCH_WORKERS_H
#define TAVRIN_BENCH_WORKERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::bench {

constexpr char kCommand[] = "freq?\r";
constexpr size_t kCommandLength = sizeof kCommand - 1;
constexpr int kTimeoutMs = 1000;
// Turns: this many threads exchange on one port at once.
constexpr int kTurnThreads = 16;

// Exchange results other than a reply length.
constexpr int kTimedOut = -2;
constexpr int kFailed = -1;

class Contender {
 public:
  virtual ~Contender() = default;
  virtual bool Open(const std::string& path) = 0;
  // The reply's length, kTimedOut or kFailed; the reply is in ReplyBuffer().
  virtual int Exchange(size_t port) = 0;
  // Called before the measured exchanges; Fault() then names anything that spoilt them.
  virtual void BeginMeasuring() {}
  virtual std::string Fault() const { return ""; }
  // kTurnThreads threads exchange on the first port for durationMs; prints each call's time
  // from its start to its return (latency_ns), its wait for its turn included. Returns the
  // process exit code: 2 for a contender that is not for several threads.
  virtual int Turns(int /*durationMs*/) { return 2; }
};

// Holds a full-size reply (TAVRIN_REPLY_BUFFER_SIZE) plus a zero.
char* ReplyBuffer();
constexpr size_t kReplyBufferSize = 1048576;

// From workers_posix.cpp or workers_win32.cpp.
int64_t NowNs();  // monotonic
// CPU time of the whole worker process, all threads, user and system; -1 when unknown.
int64_t CpuNs();
// Resident memory of the worker process; -1 where it is not measured.
int64_t VmRssKiB();
// True when "> " is in the text.
bool HasPrompt(const char* text, size_t length);

// The plainest clients of the platform's own calls: what the simulator and the line cost with
// nothing on top. "floor" on every platform; on Windows also "floor-overlapped". Null for a
// kind the platform has not.
std::unique_ptr<Contender> MakeFloor(const std::string& kind);
// The same for a network port ("socket://127.0.0.1:PORT" or "rfc2217://127.0.0.1:PORT"): a
// minimal TCP client that sends the command and receives until the prompt, taking any Telnet
// command out of what it receives (over RFC 2217 it negotiates nothing).
std::unique_ptr<Contender> MakeNetworkFloor();

// Takes Telnet commands (IAC sequences) out of received bytes in place, across calls; returns
// the data left at the front.
class TelnetStrip {
 public:
  size_t Strip(char* data, size_t length);

 private:
  int state_ = 0;
};

// "socket://127.0.0.1:PORT..." or "rfc2217://...": the port and whether it is Telnet; false for
// anything else (the workers reach numeric 127.0.0.1 only).
bool ParseNetworkName(const std::string& name, int* port, bool* telnet);
// Each worker program defines this for the contenders it links; null for an unknown kind.
std::unique_ptr<Contender> MakeContender(const std::string& kind);

// argv: program --scale-worker --duration MS --threads N,N... PORT... (scale_worker.cpp, Linux)
int ScaleWorkerMain(int argc, char** argv);

// Runs task(i, context) for i = 0 .. n-1, each on a thread of its own, and waits for them all;
// false when a thread could not be started (the others are waited for).
bool RunThreads(int n, void (*task)(int, void*), void* context);

// argv: program --worker KIND MODE [--count N] [--warmup N] [--repeats N] PORT...
// Prints WorkerOutput lines on stdout; returns the process exit code.
int WorkerMain(int argc, char** argv);

}  // namespace tavrin::bench

#endif  // TAVRIN_BENCH_WORKERS_H
