// tavrin-bench: exchange latency, CPU time and memory of TavrinCommandLib next to pyserial and
// libserialport, against tavrin-sim running in its own process.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "report.h"
#include "workers.h"

namespace tb = tavrin::bench;

namespace {

// Runs the measurements one after another from main(): exchanges, system-call counts, silent
// time-outs, memory, turns on one port and, unless switched off, the network. Each one starts its
// own simulator or lab, walks a list of contenders and has a fresh worker process do the work; the
// worker's stdout is parsed and added to one shared tb::Report. The order matters, because the
// call counts are stored in rows that the exchange measurement has pushed. The first failure ends
// the run before any table is printed. The same executable acts as a worker when its first
// argument asks for that.
struct Options {
  bool quick = false;
  bool strict = false;
  int rounds = 10;
  int perRound = 2000;
  int warmup = 200;
  int silentRepeats = 3;
  int ports = 256;
  std::string sim;
  std::string python = "/usr/bin/python3";
  std::string pyserialWorker;
  std::string callsLibrary;
  int callsShort = 200;
  int callsLong = 1200;
  std::string alsoLibrary;
  // Windows builds (win64, win32) and their workers, run under Wine in $WINEPREFIX.
  std::vector<std::pair<std::string, std::string>> wineWorkers;
  std::string wine = "wine";
  // Network ports: netlab.py (tests/network) runs ser2net and the instruments behind it.
  bool network = true;
  std::string netlab;
  int networkPorts = 64;
  int scaleMs = 2000;
  int turnMs = 1000;
};

// The COM port the Windows workers open; its dosdevices link points at the simulator's pty.
constexpr char kWinePort[] = "COM5";

// What to run and how to label it. RunWorker() picks the program by testing windows, then python,
// then kind, so the first that applies decides. A non-empty scheme means that the port names are
// network addresses, which are passed on unchanged even to a Windows build.
struct Contender {
  std::string label;
  tb::Role role;
  std::string kind;  // C++ worker kind, or the pyserial variant
  bool python;
  std::string libraryDir;   // another build of ours, through LD_LIBRARY_PATH
  std::string windows;      // the Windows build, run under Wine; empty on Linux
  std::string exe;          // its worker
  std::string scheme = "";  // network rows: socket or rfc2217; empty for the serial ones
};

// The list depends only on the options, so repeated calls give the same contender the same index;
// MeasureCalls() needs that to find its rows. The base list has five rows, --also-library adds one
// and each --wine-worker three, so one of each makes nine.
std::vector<Contender> Contenders(const Options& o) {
  std::vector<Contender> v = {
      {"sim floor: POSIX poll+read", tb::Role::kFloor, "floor", false, "", "", ""},
      {"ours: Get()", tb::Role::kOurs, "ours", false, "", "", ""},
      {"libserialport", tb::Role::kPeer, "libserialport", false, "", "", ""},
      {"pyserial read_until", tb::Role::kPeer, "read_until", true, "", "", ""},
      {"pyserial in_waiting", tb::Role::kPeer, "in_waiting", true, "", "", ""},
  };
  // Inserted at index 2, directly behind the row of our normal build, so that the two stand next
  // to each other.
  if (!o.alsoLibrary.empty()) {
    v.insert(v.begin() + 2, {"ours: --also-library build", tb::Role::kOther, "ours", false,
                             o.alsoLibrary, "", ""});
  }
  for (const auto& w : o.wineWorkers) {
    // The library's handle is overlapped, so that floor is the one it is held to; the
    // synchronous one is shown beside it (under Wine it is the faster of the two).
    v.push_back({w.first + " floor: overlapped I/O", tb::Role::kFloor, "floor-overlapped", false,
                 "", w.first, w.second});
    v.push_back({w.first + " floor: synchronous I/O", tb::Role::kOther, "floor", false, "", w.first,
                 w.second});
    v.push_back({w.first + " ours: Get()", tb::Role::kOurs, "ours", false, "", w.first, w.second});
  }
  return v;
}

// Deadlines in this program are absolute values on this clock. It is monotonic, so setting the
// system time neither shortens nor stretches a wait.
int64_t NowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// readlink() adds no terminator, hence the byte kept back for it. Empty on failure, which Dir()
// then turns into ".".
std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

// Works on the text alone and touches no file system. Applied twice to /b/bench/tavrin-bench it
// gives /b, which makes the default simulator /b/tools/sim/tavrin-sim. A name without a slash
// gives ".".
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A child whose stdout comes back through a pipe; it dies with us.
class Child {
 public:
  ~Child() { Kill(); }
  // False, with *error set, only when the pipe or the fork fails. A program that cannot be
  // executed is found out later: the child reports it on stderr and exits with 127, which the
  // caller sees as an early end of output and that status.
  bool Start(const std::vector<std::string>& argv, std::string* error,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int fds[2];
    // Close-on-exec keeps both ends out of the programs started here. A stray copy of the write
    // end would hold back the end of file that ReadUntil() waits for. The copy that dup2() puts on
    // stdout does not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + strerror(errno);
      return false;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
      *error = std::string("fork: ") + strerror(errno);
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal covers only a parent that dies after prctl(). If it died between fork()
      // and there, the child already has another parent, so it leaves by itself. That is why the
      // parent's pid is taken before the fork.
      if (getppid() != parent) _exit(127);
      dup2(fds[1], STDOUT_FILENO);
      // Set in the child only, before the exec, so that loader variables such as LD_PRELOAD act on
      // the new program and not on this one.
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      fprintf(stderr, "tavrin-bench: cannot run %s: %s\n", args[0], strerror(errno));
      _exit(127);
    }
    // As long as the parent held its own write end, reading would never reach end of file.
    close(fds[1]);
    out_ = fds[0];
    return true;
  }

  // Appends what the child prints until it closes stdout, has given `lines` lines (when > 0),
  // or the deadline passes. False on the deadline.
  bool ReadUntil(std::string* text, size_t lines, int64_t deadlineMs) {
    char chunk[65536];
    for (;;) {
      // Checked before each wait, so lines that are already in *text count. Reads take whole
      // chunks, so *text can end up with more lines than were asked for. With lines == 0 only the
      // end of the output counts as success.
      if (lines > 0 && static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) >= lines)
        return true;
      int64_t left = deadlineMs - NowMs();
      if (left <= 0) return false;
      struct pollfd p = {out_, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      // A signal only repeats the round. The time left is worked out again from the absolute
      // deadline, so interruptions do not extend the wait.
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // The end of the output is what a caller with lines == 0 wants. Otherwise it came too early,
      // as the check at the top has just found lines missing.
      if (n <= 0) return lines == 0;
      text->append(chunk, static_cast<size_t>(n));
    }
  }

  // The exit status, or -1 when it had to be killed.
  int Wait(int64_t deadlineMs) {
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        CloseOut();
        // Death by a signal is told apart as 128 plus its number, as shells do: SIGKILL, 9, gives
        // 137. That leaves -1 for the child that had to be killed here.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // Tested after waitpid(), so a child that has already ended is still collected when the
      // deadline has passed. RunWorker() uses this by passing the current time for a worker that
      // ran out of time: a last look or two, then SIGKILL.
      if (NowMs() > deadlineMs) break;
      struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    Kill();
    return -1;
  }

  // Only asks. The child is not collected here, so Wait() has to follow.
  void Terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

 private:
  // waitpid() after SIGKILL leaves no zombie, and resetting pid_ keeps a later call from
  // signalling a pid the system may have given to another process. This makes the destructor
  // harmless after Wait().
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    CloseOut();
  }
  void CloseOut() {
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

// Owns the simulator process, the port paths it printed and, for Windows workers, the link in the
// Wine prefix. Each measurement keeps one as a local variable, so an early return also stops the
// process and removes the link.
class Simulator {
 public:
  ~Simulator() { Stop(); }
  // With Windows workers, the first instrument is also kWinePort in $WINEPREFIX.
  bool Start(const Options& o, const std::vector<std::string>& extra, size_t ports) {
    std::vector<std::string> argv = {o.sim, "--ports", std::to_string(ports)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string error, text;
    if (!child_.Start(argv, &error)) {
      fprintf(stderr, "tavrin-bench: %s\n", error.c_str());
      return false;
    }
    if (!child_.ReadUntil(&text, ports, NowMs() + 60000)) {
      fprintf(stderr, "tavrin-bench: %s printed no %zu port paths\n", o.sim.c_str(), ports);
      return false;
    }
    size_t start = 0;
    // ReadUntil() has seen at least this many newlines, so find() succeeds on each round. The path
    // is what stands before the first space: "/dev/pts/5 abc" gives "/dev/pts/5", and a line
    // without a space is taken whole.
    while (paths_.size() < ports) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      paths_.push_back(line.substr(0, line.find(' ')));
      start = end + 1;
    }
    if (!o.wineWorkers.empty()) {
      std::string port = kWinePort;
      // Wine's dosdevices entries are in lower case, so COM5 becomes com5.
      for (char& ch : port) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      // getenv() cannot be null here: main() refuses --wine-worker when WINEPREFIX is not set.
      link_ = std::string(getenv("WINEPREFIX")) + "/dosdevices/" + port;
      // Clears an entry that is already there, as symlink() does not replace one and would fail
      // with EEXIST.
      unlink(link_.c_str());
      if (symlink(paths_[0].c_str(), link_.c_str()) != 0) {
        fprintf(stderr, "tavrin-bench: cannot link %s to %s: %s\n", link_.c_str(),
                paths_[0].c_str(), strerror(errno));
        // Forgotten, so that Stop() does not remove an entry this object did not create.
        link_.clear();
        return false;
      }
    }
    return true;
  }
  const std::vector<std::string>& Paths() const { return paths_; }
  // Asks with SIGTERM and allows 30 s before Wait() resorts to SIGKILL. It may run twice, or after
  // a failed Start(): the link name is cleared and a child that is gone is skipped.
  void Stop() {
    if (!link_.empty()) unlink(link_.c_str());
    link_.clear();
    child_.Terminate();
    child_.Wait(NowMs() + 30000);
    paths_.clear();
  }

 private:
  Child child_;
  std::vector<std::string> paths_;
  std::string link_;
};

// Runs one worker from start to exit and fills *out from its stdout. What count means depends on
// the mode: exchanges for "exchange", milliseconds for "turns", 0 for "silent" and "memory".
// Returns false, with the reason on stderr, when the worker cannot be started, misses the
// deadline, exits with anything but 0 or prints what cannot be parsed.
bool RunWorker(const Options& o, const Contender& c, const char* mode,
               const std::vector<std::string>& ports, int count, int repeats, tb::WorkerOutput* out,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv;
  std::vector<std::string> portNames = ports;
  if (!c.windows.empty()) {
    argv = {o.wine, c.exe, "--worker", c.kind, mode};
    // A serial Windows worker gets the COM name that Simulator::Start() has linked to the first
    // pty, in place of the Linux path.
    if (c.scheme.empty()) portNames = {kWinePort};
  } else if (c.python) {
    argv = {o.python, o.pyserialWorker, c.kind, mode};
  } else if (c.kind == "libserialport") {
    // This contender is a separate executable, looked up in the directory of this one.
    argv = {Dir(SelfPath()) + "/tavrin-bench-libserialport", "--worker", c.kind, mode};
  } else {
    argv = {SelfPath(), "--worker", c.kind, mode};
  }
  // A run without counted exchanges is told to do no warm-up either, so o.warmup reaches only runs
  // with a count above 0.
  argv.insert(argv.end(),
              {"--count", std::to_string(count), "--warmup",
               std::to_string(count > 0 ? o.warmup : 0), "--repeats", std::to_string(repeats)});
  argv.insert(argv.end(), portNames.begin(), portNames.end());
  // Generous: only a hung worker should ever meet it.
  const int64_t deadline = NowMs() + 60000 + int64_t{count} * 10 + int64_t{repeats} * 5000 +
                           static_cast<int64_t>(ports.size()) * 100;
  // With the defaults, an exchange run on one port has 60000 + 2000 * 10 + 100 = 80100 ms. The
  // child is a local, so each return below also ends it.
  Child child;
  std::string text, error;
  auto fullEnv = env;
  // Makes the dynamic linker look in that directory first, so the same worker program runs with
  // the other build of the library.
  if (!c.libraryDir.empty()) fullEnv.push_back({"LD_LIBRARY_PATH", c.libraryDir});
  if (!child.Start(argv, &error, fullEnv)) {
    fprintf(stderr, "tavrin-bench: %s\n", error.c_str());
    return false;
  }
  bool complete = child.ReadUntil(&text, 0, deadline);
  // A worker that has closed its stdout keeps the rest of the deadline for its exit. One that has
  // not is out of time already and gets only the current moment.
  int status = child.Wait(complete ? deadline : NowMs());
  if (!complete || status != 0) {
    fprintf(stderr, "tavrin-bench: %s %s worker %s\n", c.label.c_str(), mode,
            status < 0 ? "hung and was killed" : ("exited with " + std::to_string(status)).c_str());
    return false;
  }
  if (!tb::ParseWorkerOutput(text, out, &error)) {
    fprintf(stderr, "tavrin-bench: %s %s worker: %s\n", c.label.c_str(), mode, error.c_str());
    return false;
  }
  return true;
}

tb::Machine ReadMachine() {
  tb::Machine m;
  cpu_set_t set;
  // The affinity mask holds the CPUs this process may run on, which can be fewer than are online,
  // for example under taskset. The online count is only the fallback.
  m.cpus =
      sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      // Skips the colon and the space behind it. The first match is enough, as the file repeats
      // the line for each CPU.
      m.cpuModel = colon == std::string::npos ? line : line.substr(colon + 2);
      break;
    }
  }
  struct utsname u;
  if (uname(&u) == 0) m.kernel = u.release;
  return m;
}

// All rows are pushed before the first round, in contender order, so that index k means the same
// contender in both lists whatever order a round runs in. Each round then adds its latencies and
// CPU time to the row.
bool MeasureExchanges(const Options& o, tb::Report* r) {
  Simulator sim;
  if (!sim.Start(o, {}, 1)) return false;
  const std::vector<Contender> contenders = Contenders(o);
  for (const auto& c : contenders) {
    tb::ExchangeRow row;
    row.name = c.label;
    row.role = c.role;
    row.windows = c.windows;
    r->exchange.push_back(row);
  }
  const size_t n = contenders.size();
  for (int round = 0; round < o.rounds; ++round) {
    // Alternate the order so slow drift of the machine does not favour one contender.
    for (size_t step = 0; step < n; ++step) {
      // With five contenders, round 0 runs 0 1 2 3 4 and round 1 runs 4 3 2 1 0. A steady drift
      // then weighs about equally on the first and the last.
      size_t k = round % 2 == 0 ? step : n - 1 - step;
      tb::WorkerOutput out;
      if (!RunWorker(o, contenders[k], "exchange", sim.Paths(), o.perRound, 0, &out)) {
        return false;
      }
      // The divisions by perRound below hold only when the worker measured exactly that many
      // exchanges, so a different number ends the measurement.
      if (out.latencyNs.size() != static_cast<size_t>(o.perRound) || out.cpuNs < 0) {
        fprintf(stderr, "tavrin-bench: %s gave %zu latencies for %d exchanges\n",
                contenders[k].label.c_str(), out.latencyNs.size(), o.perRound);
        return false;
      }
      auto& row = r->exchange[k];
      row.latencyNs.insert(row.latencyNs.end(), out.latencyNs.begin(), out.latencyNs.end());
      row.cpuNs += out.cpuNs;
      // Kept for each round besides the running total, so the spread between rounds is not lost:
      // 50,000,000 ns over 2000 exchanges is stored as 25000.
      row.roundCpuPerExchangeNs.push_back(static_cast<double>(out.cpuNs) / o.perRound);
    }
  }
  return true;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Two counted runs of different lengths: their difference is free of start-up and exit.
bool MeasureCalls(const Options& o, tb::Report* r) {
  // Needs MeasureExchanges() to have run with the same options: the results go into
  // r->exchange[k], which is not created here.
  Simulator sim;
  if (!sim.Start(o, {}, 1)) return false;
  char dir[] = "/tmp/tavrin-bench-calls-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    fprintf(stderr, "tavrin-bench: mkdtemp: %s\n", strerror(errno));
    return false;
  }
  bool ok = true;
  const std::vector<Contender> contenders = Contenders(o);
  const size_t n = contenders.size();
  for (size_t k = 0; k < n && ok; ++k) {
    // The counter is a Linux preload; under Wine it would count Wine's own calls too.
    if (!contenders[k].windows.empty()) continue;
    std::string counts[2];
    // Say a call is made 50 times at start-up and once per exchange. Runs of 200 and 1200 count
    // 250 and 1250, and the difference of 1000 over 1000 exchanges is 1. The warm-up is the same
    // in both runs, so it cancels out as well.
    const int lengths[2] = {o.callsShort, o.callsLong};
    for (int run = 0; run < 2 && ok; ++run) {
      std::string file = std::string(dir) + "/counts";
      // Removes what an earlier run may have left, so that old counts cannot pass for those of
      // this run.
      unlink(file.c_str());
      tb::WorkerOutput out;
      ok = RunWorker(o, contenders[k], "exchange", sim.Paths(), lengths[run], 0, &out,
                     {{"LD_PRELOAD", o.callsLibrary}, {"TAVRIN_BENCH_CALLS_OUT", file}});
      counts[run] = ReadFile(file);
      unlink(file.c_str());
    }
    if (!ok) break;
    std::string error;
    auto& calls = r->exchange[k].calls;
    ok = tb::CallsPerExchange(counts[0], counts[1], o.callsLong - o.callsShort, &calls, &error);
    // Every exchange writes and reads; a count without them did not see the calls.
    double reads = 0, writes = 0;
    for (const auto& c : calls) {
      if (c.first == "read") reads = c.second;
      if (c.first == "write") writes = c.second;
    }
    if (ok && (reads < 1 || writes < 1)) {
      ok = false;
      error = "reads or writes went uncounted";
    }
    if (!ok)
      fprintf(stderr, "tavrin-bench: %s: call count: %s\n", contenders[k].label.c_str(),
              error.c_str());
  }
  // rmdir() takes only an empty directory, which is why the counts file is removed after each run,
  // including a failed one.
  rmdir(dir);
  return ok;
}

// The simulator is started with --silent, and the workers get a count of 0 and the number of
// repeats instead. Each repeat has to yield both a CPU and a wall figure; any other number of them
// ends the measurement.
bool MeasureSilent(const Options& o, tb::Report* r) {
  Simulator sim;
  if (!sim.Start(o, {"--silent"}, 1)) return false;
  for (const auto& c : Contenders(o)) {
    tb::WorkerOutput out;
    if (!RunWorker(o, c, "silent", sim.Paths(), 0, o.silentRepeats, &out)) return false;
    if (out.silentCpuNs.size() != static_cast<size_t>(o.silentRepeats) ||
        out.silentWallNs.size() != out.silentCpuNs.size()) {
      fprintf(stderr, "tavrin-bench: %s gave no figure for each silent time-out\n",
              c.label.c_str());
      return false;
    }
    r->silent.push_back({c.label, c.role, out.silentCpuNs, out.silentWallNs, c.windows});
  }
  return true;
}

// Ours in every build, kTurnThreads threads on one port: how long a call can wait for its turn.
bool MeasureTurns(const Options& o, tb::Report* r) {
  // The count passed to the worker is a duration here, o.turnMs. How many calls fit into it is not
  // known beforehand, so the result is checked only for being empty.
  Simulator sim;
  if (!sim.Start(o, {}, 1)) return false;
  r->turnThreads = tb::kTurnThreads;
  r->turnMs = o.turnMs;
  for (const auto& c : Contenders(o)) {
    // Selects by kind and not by role, so the --also-library build, whose role is kOther, is
    // measured too.
    if (c.kind != "ours") continue;
    tb::WorkerOutput out;
    if (!RunWorker(o, c, "turns", sim.Paths(), o.turnMs, 0, &out)) return false;
    if (out.latencyNs.empty()) {
      fprintf(stderr, "tavrin-bench: %s made no call in its turns\n", c.label.c_str());
      return false;
    }
    r->turns.push_back({c.label, c.role, c.windows, out.latencyNs});
  }
  return true;
}

// Starts one instrument per port and hands all the paths to each worker. Every port adds 100 ms to
// the deadline in RunWorker(), 25.6 s for the default 256.
bool MeasureMemory(const Options& o, tb::Report* r) {
  Simulator sim;
  if (!sim.Start(o, {}, static_cast<size_t>(o.ports))) return false;
  for (const auto& c : Contenders(o)) {
    // The read loop makes no difference to memory; one pyserial row is enough. The Windows
    // builds would need a COM link per port.
    if (c.kind == "read_until" || !c.windows.empty()) continue;
    tb::WorkerOutput out;
    if (!RunWorker(o, c, "memory", sim.Paths(), 0, 0, &out)) return false;
    if (out.rssKiB <= 0 || out.baseKiB <= 0) {
      fprintf(stderr, "tavrin-bench: %s gave no VmRSS\n", c.label.c_str());
      return false;
    }
    std::string label = c.python ? "pyserial" : c.label;
    r->memory.push_back({label, c.role, out.baseKiB, out.rssKiB, out.unusablePorts});
  }
  return true;
}

// netlab.py on a pipe: labs of ser2net and tavrin-sim that end when it does.
class NetLab {
 public:
  ~NetLab() { Stop(); }
  // dir_ is set as soon as the directory exists, so Stop() removes it even when a later step
  // fails. A failed fork shows only in the result at the end. A failed exec shows later still, as
  // an end of file on the first request.
  bool Start(const Options& o) {
    char dir[] = "/tmp/tavrin-bench-lab-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    dir_ = dir;
    int in[2], out[2];
    // Stop() relies on close-on-exec: it ends the process by closing its standard input. Without
    // the flag netlab.py would inherit the write end of its own input pipe and never see the end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execl(o.python.c_str(), o.python.c_str(), o.netlab.c_str(), "stdio", "--sim", o.sim.c_str(),
            "--dir", dir_.c_str(), static_cast<char*>(nullptr));
      fprintf(stderr, "tavrin-bench: cannot run %s: %s\n", o.python.c_str(), strerror(errno));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return pid_ > 0 && to_ != nullptr && from_ != nullptr;
  }
  // "lab KIND OPTIONS": the accepters' ports.
  bool NewLab(const std::string& options, std::vector<int>* ports) {
    std::vector<std::string> words;
    if (!Ask("lab " + options, &words) || words.size() < 3) return false;
    ports->clear();
    // Ask() has taken off the leading "ok". Of the rest, the first word is skipped and the ports
    // run up to the first word that starts with a slash: "x 4001 4002 /a" gives 4001 and 4002.
    for (size_t i = 1; i < words.size() && words[i][0] != '/'; ++i) {
      ports->push_back(std::atoi(words[i].c_str()));
    }
    return !ports->empty();
  }
  // Closing to_ comes first, since the end of its input is what tells the process to finish. It
  // then has 3000 waits of 10 ms, about 30 s, before SIGKILL.
  void Stop() {
    if (to_ != nullptr) fclose(to_);
    to_ = nullptr;
    if (pid_ > 0) {
      // It ends its labs when its input ends; a bound, then SIGKILL.
      for (int i = 0; i < 3000 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        if (i == 2999) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
        }
      }
      pid_ = -1;
    }
    // Closed only once the process is gone, so that it cannot write into a pipe without a reader
    // while it shuts down.
    if (from_ != nullptr) fclose(from_);
    from_ = nullptr;
    if (!dir_.empty()) rmdir(dir_.c_str());
    dir_.clear();
  }

 private:
  // One request line, then one reply line, strictly in turn. The flush is essential: stdio buffers
  // a pipe, and without it both sides would wait for each other. On success *words holds the reply
  // without its leading "ok".
  bool Ask(const std::string& request, std::vector<std::string>* words) {
    if (to_ == nullptr || fprintf(to_, "%s\n", request.c_str()) < 0 || fflush(to_) != 0)
      return false;
    char line[4096];
    if (fgets(line, sizeof line, from_) == nullptr) {
      fprintf(stderr, "tavrin-bench: netlab ended on '%s'\n", request.c_str());
      return false;
    }
    words->clear();
    for (char* w = strtok(line, " \n"); w != nullptr; w = strtok(nullptr, " \n")) {
      words->push_back(w);
    }
    if (words->empty() || (*words)[0] != "ok") {
      fprintf(stderr, "tavrin-bench: netlab: %s: %s\n", request.c_str(), line);
      return false;
    }
    words->erase(words->begin());
    return true;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string dir_;
};

std::string NetworkName(const std::string& scheme, int port) {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

// Four rows per scheme and two more per Windows build, so two schemes with one build make (4 + 2)
// * 2 = 12. The scheme in each row is what MeasureNetwork() looks the port name up by.
std::vector<Contender> NetworkContenders(const Options& o, const std::string& scheme) {
  std::vector<Contender> v = {
      {"C client: poll+recv", tb::Role::kFloor, "net-floor", false, "", "", "", scheme},
      {"ours: Get()", tb::Role::kOurs, "ours", false, "", "", "", scheme},
      {"pyserial read_until", tb::Role::kPeer, "read_until", true, "", "", "", scheme},
      {"pyserial in_waiting", tb::Role::kPeer, "in_waiting", true, "", "", "", scheme},
  };
  for (const auto& w : o.wineWorkers) {
    v.push_back({w.first + " Winsock client", tb::Role::kFloor, "net-floor", false, "", w.first,
                 w.second, scheme});
    v.push_back(
        {w.first + " ours: Get()", tb::Role::kOurs, "ours", false, "", w.first, w.second, scheme});
  }
  return v;
}

// pyserial's RFC 2217 client waits for the answer to SET-CONTROL, which ser2net does not give
// for a pseudo-terminal, unless told not to.
std::string NameFor(const Contender& c, const std::string& name) {
  return c.python && c.scheme == "rfc2217" ? name + "?ign_set_control" : name;
}

// Works through its stages on one NetLab: rounds of exchanges, call counts, silent time-outs and
// last the scale run with many ports. Rows of both schemes lie in one list, and `all` and
// n.exchange share their indexes. Any return destroys the lab and with it the servers.
bool MeasureNetwork(const Options& o, tb::Report* r) {
  NetLab lab;
  if (!lab.Start(o)) {
    fprintf(stderr, "tavrin-bench: cannot start netlab (%s)\n", o.netlab.c_str());
    return false;
  }
  tb::NetworkReport& n = r->network;
  n.measured = true;
  n.schemes = {"socket", "rfc2217"};
  // /usr/sbin is appended because servers are often installed there and a normal user's PATH may
  // lack it. If nothing is printed, the plain name already in `line` stays.
  FILE* version = popen("PATH=\"$PATH:/usr/sbin\" ser2net -v 2>&1", "r");
  char line[256] = "ser2net";
  if (version != nullptr) {
    if (fgets(line, sizeof line, version) != nullptr) line[strcspn(line, "\n")] = '\0';
    pclose(version);
  }
  n.server = line;
  const char* const kPrefix = "ser2net version ";
  if (n.server.rfind(kPrefix, 0) == 0) n.server = "ser2net " + n.server.substr(strlen(kPrefix));

  std::map<std::string, std::string> names, silentNames;
  for (const std::string& scheme : n.schemes) {
    const std::string kind = scheme == "socket" ? "raw" : "rfc2217";
    std::vector<int> ports;
    // Two labs per scheme, one that answers and one whose simulator is silent. They stay up
    // together, so the later stages only choose between the two maps of names.
    if (!lab.NewLab(kind, &ports)) return false;
    names[scheme] = NetworkName(scheme, ports[0]);
    if (!lab.NewLab(kind + " sim=--silent", &ports)) return false;
    silentNames[scheme] = NetworkName(scheme, ports[0]);
  }

  std::vector<Contender> all;
  for (const std::string& scheme : n.schemes) {
    for (const auto& c : NetworkContenders(o, scheme)) all.push_back(c);
  }
  for (const auto& c : all) {
    tb::ExchangeRow row;
    row.name = c.label;
    row.role = c.role;
    row.windows = c.windows;
    row.scheme = c.scheme;
    n.exchange.push_back(row);
  }
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t step = 0; step < all.size(); ++step) {
      size_t k = round % 2 == 0 ? step : all.size() - 1 - step;
      const Contender& c = all[k];
      tb::WorkerOutput out;
      if (!RunWorker(o, c, "exchange", {NameFor(c, names[c.scheme])}, o.perRound, 0, &out))
        return false;
      if (out.latencyNs.size() != static_cast<size_t>(o.perRound) || out.cpuNs < 0) {
        fprintf(stderr, "tavrin-bench: %s (%s) gave %zu latencies for %d exchanges\n",
                c.label.c_str(), c.scheme.c_str(), out.latencyNs.size(), o.perRound);
        return false;
      }
      auto& row = n.exchange[k];
      row.latencyNs.insert(row.latencyNs.end(), out.latencyNs.begin(), out.latencyNs.end());
      row.cpuNs += out.cpuNs;
      row.roundCpuPerExchangeNs.push_back(static_cast<double>(out.cpuNs) / o.perRound);
    }
  }

  // Calls per exchange, Linux rows only, as for the serial rows.
  char dir[] = "/tmp/tavrin-bench-calls-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  bool ok = true;
  for (size_t k = 0; k < all.size() && ok; ++k) {
    const Contender& c = all[k];
    if (!c.windows.empty()) continue;
    std::string counts[2];
    const int lengths[2] = {o.callsShort, o.callsLong};
    for (int run = 0; run < 2 && ok; ++run) {
      std::string file = std::string(dir) + "/counts";
      unlink(file.c_str());
      tb::WorkerOutput out;
      ok = RunWorker(o, c, "exchange", {NameFor(c, names[c.scheme])}, lengths[run], 0, &out,
                     {{"LD_PRELOAD", o.callsLibrary}, {"TAVRIN_BENCH_CALLS_OUT", file}});
      counts[run] = ReadFile(file);
      unlink(file.c_str());
    }
    std::string error;
    if (ok && !tb::CallsPerExchange(counts[0], counts[1], o.callsLong - o.callsShort,
                                    &n.exchange[k].calls, &error)) {
      fprintf(stderr, "tavrin-bench: %s (%s): call count: %s\n", c.label.c_str(), c.scheme.c_str(),
              error.c_str());
      ok = false;
    }
  }
  rmdir(dir);
  if (!ok) return false;

  for (const auto& c : all) {
    // Only our own builds sit through the time-outs here, once per scheme. None of them is a
    // Python contender, so the name needs no NameFor().
    if (c.role != tb::Role::kOurs) continue;
    tb::WorkerOutput out;
    if (!RunWorker(o, c, "silent", {silentNames[c.scheme]}, 0, o.silentRepeats, &out)) return false;
    if (out.silentCpuNs.size() != static_cast<size_t>(o.silentRepeats) ||
        out.silentWallNs.size() != out.silentCpuNs.size()) {
      fprintf(stderr, "tavrin-bench: %s (%s) gave no figure for each silent time-out\n",
              c.label.c_str(), c.scheme.c_str());
      return false;
    }
    tb::SilentRow row;
    row.name = c.label;
    row.role = c.role;
    row.cpuNs = out.silentCpuNs;
    row.wallNs = out.silentWallNs;
    row.windows = c.windows;
    row.scheme = c.scheme;
    n.silent.push_back(row);
  }

  // One ser2net serving every instrument; ours opens them all and exchanges from threads.
  std::vector<int> ports;
  if (!lab.NewLab("rfc2217 ports=" + std::to_string(o.networkPorts), &ports) ||
      ports.size() != static_cast<size_t>(o.networkPorts)) {
    return false;
  }
  // Starts this same program in its other worker mode, outside RunWorker(). The four thread counts
  // given here are the reason for the checks for exactly four results below, so the two have to
  // change together.
  std::vector<std::string> argv = {SelfPath(),   "--scale-worker",
                                   "--duration", std::to_string(o.scaleMs),
                                   "--threads",  "1,2,4,8"};
  for (int port : ports) argv.push_back(NetworkName("rfc2217", port));
  Child child;
  std::string text, error;
  if (!child.Start(argv, &error)) {
    fprintf(stderr, "tavrin-bench: %s\n", error.c_str());
    return false;
  }
  // One period of scaleMs for each of the four thread counts, plus two minutes: 128000 ms with the
  // default of 2000.
  const int64_t deadline = NowMs() + 120000 + int64_t{o.scaleMs} * 4;
  bool complete = child.ReadUntil(&text, 0, deadline);
  int status = child.Wait(complete ? deadline : NowMs());
  tb::WorkerOutput out;
  if (!complete || status != 0 || !tb::ParseWorkerOutput(text, &out, &error) ||
      out.scaleThreads.size() != 4 || out.scaleExchanges.size() != 4 || out.scaleMs.size() != 4 ||
      out.rssKiB <= 0) {
    fprintf(stderr, "tavrin-bench: the %d-port scale run broke (status %d) %s\n", o.networkPorts,
            status, error.c_str());
    return false;
  }
  n.scalePorts = o.networkPorts;
  n.scaleBaseKiB = out.baseKiB;
  n.scaleRssKiB = out.rssKiB;
  for (size_t i = 0; i < out.scaleThreads.size(); ++i) {
    // The rate uses the time the worker reports, not the time it was asked for: 5000 exchanges in
    // 2000 ms are 2500 per second. A time of 0 is refused before it can become a divisor.
    double seconds = static_cast<double>(out.scaleMs[i]) / 1000.0;
    if (seconds <= 0 || out.scaleExchanges[i] <= 0) {
      fprintf(stderr, "tavrin-bench: the scale run made no exchange with %lld threads\n",
              static_cast<long long>(out.scaleThreads[i]));
      return false;
    }
    n.scaling.push_back({static_cast<int>(out.scaleThreads[i]),
                         static_cast<double>(out.scaleExchanges[i]) / seconds});
  }
  return true;
}

// The numbers in parentheses repeat the initial values in Options by hand, and the 16 threads are
// plain text too, not taken from tb::kTurnThreads.
void Usage(FILE* f) {
  fprintf(f,
          "Usage: tavrin-bench [options]\n"
          "  --quick               few exchanges, one silent time-out each (for the test command)\n"
          "  --rounds N            rounds of exchanges, each contender once per round (10)\n"
          "  --exchanges N         measured exchanges per contender per round (2000)\n"
          "  --warmup N            unmeasured exchanges before them (200)\n"
          "  --silent-repeats N    1 s time-outs per contender (3)\n"
          "  --ports N             ports open at once for the memory row (256)\n"
          "  --sim PATH            tavrin-sim (default: next to this program's build tree)\n"
          "  --python PATH         interpreter that has pyserial (/usr/bin/python3)\n"
          "  --pyserial-worker P   pyserial_worker.py (default: next to this source)\n"
          "  --calls-library P     the call counter preloaded into workers (next to this)\n"
          "  --also-library DIR    one more row: ours with libTavrinCommandLib from DIR\n"
          "                        (another build, to measure a change next to this one)\n"
          "  --wine-worker B=EXE   three more rows per Windows build B (win64, win32): the\n"
          "                        Win32 floors (overlapped, synchronous) and ours through\n"
          "                        that build's DLL, EXE\n"
          "                        (tavrin-bench-worker.exe) run under Wine in $WINEPREFIX\n"
          "  --wine PROGRAM        Wine's launcher (wine, looked up in PATH)\n"
          "  --netlab PATH         tests/network/netlab.py, which runs ser2net for the network\n"
          "                        rows (default: in this source tree)\n"
          "  --network-ports N     network ports open at once for the scale rows (64)\n"
          "  --no-network          leave the network rows out\n"
          "  --turn-ms N           how long 16 threads take turns on one port (1000)\n"
          "  --strict              exit 3 when a target is missed\n"
          "Exits 0 when every measurement ran, 1 when one broke, 2 on bad options.\n");
}

// Accepts only text that is a number to its last character, so "12x" and "" are refused. A value
// too large for long comes back from strtol() as LONG_MAX and fails the upper limit. *out keeps
// its old value on failure.
bool ParseCount(const char* text, int min, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > 10000000) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the option parsing, which would reject a worker's arguments as unknown
  // options.
  if (argc > 1 && std::strcmp(argv[1], "--worker") == 0) return tb::WorkerMain(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--scale-worker") == 0) {
    return tb::ScaleWorkerMain(argc, argv);
  }

  Options o;
  const std::string self = SelfPath();
  o.sim = Dir(Dir(self)) + "/tools/sim/tavrin-sim";
  o.pyserialWorker = TAVRIN_BENCH_SOURCE_DIR "/pyserial_worker.py";
  o.callsLibrary = Dir(self) + "/libtavrin-bench-calls.so";
  o.netlab = TAVRIN_BENCH_SOURCE_DIR "/../tests/network/netlab.py";
  // Remember which counts were given explicitly, so that --quick replaces only the others,
  // wherever it stands on the command line.
  bool rounds = false, exchanges = false, warmup = false, repeats = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop does not take it for an option. A missing value ends
    // the program here, so callers never see a null pointer.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "tavrin-bench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto count = [&](int min, int* out, bool* given) {
      if (!ParseCount(value(), min, out)) {
        fprintf(stderr, "tavrin-bench: bad value for %s\n", a.c_str());
        std::exit(2);
      }
      if (given != nullptr) *given = true;
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--quick") {
      o.quick = true;
    } else if (a == "--strict") {
      o.strict = true;
    } else if (a == "--rounds") {
      count(1, &o.rounds, &rounds);
    } else if (a == "--exchanges") {
      count(1, &o.perRound, &exchanges);
    } else if (a == "--warmup") {
      count(0, &o.warmup, &warmup);
    } else if (a == "--silent-repeats") {
      count(1, &o.silentRepeats, &repeats);
    } else if (a == "--ports") {
      count(1, &o.ports, nullptr);
    } else if (a == "--sim") {
      o.sim = value();
    } else if (a == "--python") {
      o.python = value();
    } else if (a == "--pyserial-worker") {
      o.pyserialWorker = value();
    } else if (a == "--also-library") {
      o.alsoLibrary = value();
    } else if (a == "--calls-library") {
      o.callsLibrary = value();
    } else if (a == "--wine-worker") {
      std::string v = value();
      size_t eq = v.find('=');
      std::string build = v.substr(0, eq);
      // "win64" has no equals sign and "win64=" has nothing behind it (5 + 1 equals its size of
      // 6); both are refused, as is any other build name.
      if (eq == std::string::npos || (build != "win64" && build != "win32") || eq + 1 == v.size()) {
        fprintf(stderr, "tavrin-bench: --wine-worker wants win64=EXE or win32=EXE\n");
        return 2;
      }
      o.wineWorkers.push_back({build, v.substr(eq + 1)});
    } else if (a == "--wine") {
      o.wine = value();
    } else if (a == "--netlab") {
      o.netlab = value();
    } else if (a == "--network-ports") {
      count(1, &o.networkPorts, nullptr);
    } else if (a == "--no-network") {
      o.network = false;
    } else if (a == "--turn-ms") {
      count(1, &o.turnMs, nullptr);
    } else {
      fprintf(stderr, "tavrin-bench: unknown option '%s'\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // Checked once here, because Simulator::Start() builds a path from the variable without testing
  // it.
  if (!o.wineWorkers.empty() && getenv("WINEPREFIX") == nullptr) {
    fprintf(stderr, "tavrin-bench: --wine-worker needs WINEPREFIX (a prefix made by wineboot)\n");
    return 2;
  }
  if (o.quick) {
    if (!rounds) o.rounds = 3;
    if (!exchanges) o.perRound = 100;
    if (!warmup) o.warmup = 20;
    if (!repeats) o.silentRepeats = 1;
    o.callsShort = 20;
    o.callsLong = 220;
    o.scaleMs = 300;
    o.turnMs = 300;
  }
  // Each port is a descriptor; the memory row opens them all at once.
  struct rlimit rl;
  // Raising the soft limit up to the hard one needs no privilege. The simulator and the workers
  // inherit the new limit, and they are the ones that open the ports.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  tb::Report r;
  r.machine = ReadMachine();
  r.rounds = o.rounds;
  r.perRound = o.perRound;
  r.silentRepeats = o.silentRepeats;
  r.memoryPorts = o.ports;
  for (const auto& w : o.wineWorkers) r.windowsBuilds.push_back(w.first);
  if (!MeasureExchanges(o, &r) || !MeasureCalls(o, &r) || !MeasureSilent(o, &r) ||
      !MeasureMemory(o, &r) || !MeasureTurns(o, &r) || (o.network && !MeasureNetwork(o, &r))) {
    fprintf(stderr, "tavrin-bench: a measurement broke; no table\n");
    return 1;
  }
  std::string table = tb::FormatTable(r);
  fputs(table.c_str(), stdout);
  // The table is already out by now, so a missed target changes only the exit status: 3, apart
  // from the 1 of a broken measurement.
  if (o.strict) {
    for (const auto& t : tb::EvaluateTargets(r)) {
      if (!t.pass) return 3;
    }
  }
  return 0;
}
