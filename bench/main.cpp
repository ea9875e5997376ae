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
#include <string>
#include <utility>
#include <vector>

#include "report.h"
#include "workers.h"

namespace tb = tavrin::bench;

namespace {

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
};

// The COM port the Windows workers open; its dosdevices link points at the simulator's pty.
constexpr char kWinePort[] = "COM5";

struct Contender {
  std::string label;
  tb::Role role;
  std::string kind;  // C++ worker kind, or the pyserial variant
  bool python;
  std::string libraryDir;  // another build of ours, through LD_LIBRARY_PATH
  std::string windows;     // the Windows build, run under Wine; empty on Linux
  std::string exe;         // its worker
};

std::vector<Contender> Contenders(const Options& o) {
  std::vector<Contender> v = {
      {"sim floor: POSIX poll+read", tb::Role::kFloor, "floor", false, "", "", ""},
      {"ours: Get()", tb::Role::kOurs, "ours", false, "", "", ""},
      {"libserialport", tb::Role::kPeer, "libserialport", false, "", "", ""},
      {"pyserial read_until", tb::Role::kPeer, "read_until", true, "", "", ""},
      {"pyserial in_waiting", tb::Role::kPeer, "in_waiting", true, "", "", ""},
  };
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

int64_t NowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  return path;
}

std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A child whose stdout comes back through a pipe; it dies with us.
class Child {
 public:
  ~Child() { Kill(); }
  bool Start(const std::vector<std::string>& argv, std::string* error,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int fds[2];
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
      if (getppid() != parent) _exit(127);
      dup2(fds[1], STDOUT_FILENO);
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      fprintf(stderr, "tavrin-bench: cannot run %s: %s\n", args[0], strerror(errno));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    return true;
  }

  // Appends what the child prints until it closes stdout, has given `lines` lines (when > 0),
  // or the deadline passes. False on the deadline.
  bool ReadUntil(std::string* text, size_t lines, int64_t deadlineMs) {
    char chunk[65536];
    for (;;) {
      if (lines > 0 && static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) >= lines)
        return true;
      int64_t left = deadlineMs - NowMs();
      if (left <= 0) return false;
      struct pollfd p = {out_, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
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
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (NowMs() > deadlineMs) break;
      struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    Kill();
    return -1;
  }

  void Terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

 private:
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
    while (paths_.size() < ports) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      paths_.push_back(line.substr(0, line.find(' ')));
      start = end + 1;
    }
    if (!o.wineWorkers.empty()) {
      std::string port = kWinePort;
      for (char& ch : port) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      link_ = std::string(getenv("WINEPREFIX")) + "/dosdevices/" + port;
      unlink(link_.c_str());
      if (symlink(paths_[0].c_str(), link_.c_str()) != 0) {
        fprintf(stderr, "tavrin-bench: cannot link %s to %s: %s\n", link_.c_str(),
                paths_[0].c_str(), strerror(errno));
        link_.clear();
        return false;
      }
    }
    return true;
  }
  const std::vector<std::string>& Paths() const { return paths_; }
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

bool RunWorker(const Options& o, const Contender& c, const char* mode,
               const std::vector<std::string>& ports, int count, int repeats, tb::WorkerOutput* out,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> argv;
  std::vector<std::string> portNames = ports;
  if (!c.windows.empty()) {
    argv = {o.wine, c.exe, "--worker", c.kind, mode};
    portNames = {kWinePort};
  } else if (c.python) {
    argv = {o.python, o.pyserialWorker, c.kind, mode};
  } else if (c.kind == "libserialport") {
    argv = {Dir(SelfPath()) + "/tavrin-bench-libserialport", "--worker", c.kind, mode};
  } else {
    argv = {SelfPath(), "--worker", c.kind, mode};
  }
  argv.insert(argv.end(),
              {"--count", std::to_string(count), "--warmup",
               std::to_string(count > 0 ? o.warmup : 0), "--repeats", std::to_string(repeats)});
  argv.insert(argv.end(), portNames.begin(), portNames.end());
  // Generous: only a hung worker should ever meet it.
  const int64_t deadline = NowMs() + 60000 + int64_t{count} * 10 + int64_t{repeats} * 5000 +
                           static_cast<int64_t>(ports.size()) * 100;
  Child child;
  std::string text, error;
  auto fullEnv = env;
  if (!c.libraryDir.empty()) fullEnv.push_back({"LD_LIBRARY_PATH", c.libraryDir});
  if (!child.Start(argv, &error, fullEnv)) {
    fprintf(stderr, "tavrin-bench: %s\n", error.c_str());
    return false;
  }
  bool complete = child.ReadUntil(&text, 0, deadline);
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
  m.cpus =
      sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      m.cpuModel = colon == std::string::npos ? line : line.substr(colon + 2);
      break;
    }
  }
  struct utsname u;
  if (uname(&u) == 0) m.kernel = u.release;
  return m;
}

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
      size_t k = round % 2 == 0 ? step : n - 1 - step;
      tb::WorkerOutput out;
      if (!RunWorker(o, contenders[k], "exchange", sim.Paths(), o.perRound, 0, &out)) {
        return false;
      }
      if (out.latencyNs.size() != static_cast<size_t>(o.perRound) || out.cpuNs < 0) {
        fprintf(stderr, "tavrin-bench: %s gave %zu latencies for %d exchanges\n",
                contenders[k].label.c_str(), out.latencyNs.size(), o.perRound);
        return false;
      }
      auto& row = r->exchange[k];
      row.latencyNs.insert(row.latencyNs.end(), out.latencyNs.begin(), out.latencyNs.end());
      row.cpuNs += out.cpuNs;
      row.roundCpuPerExchangeNs.push_back(static_cast<double>(out.cpuNs) / o.perRound);
    }
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Two counted runs of different lengths: their difference is free of start-up and exit.
bool MeasureCalls(const Options& o, tb::Report* r) {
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
    const int lengths[2] = {o.callsShort, o.callsLong};
    for (int run = 0; run < 2 && ok; ++run) {
      std::string file = std::string(dir) + "/counts";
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
  rmdir(dir);
  return ok;
}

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
          "  --strict              exit 3 when a target is missed\n"
          "Exits 0 when every measurement ran, 1 when one broke, 2 on bad options.\n");
}

bool ParseCount(const char* text, int min, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > 10000000) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--worker") == 0) return tb::WorkerMain(argc, argv);

  Options o;
  const std::string self = SelfPath();
  o.sim = Dir(Dir(self)) + "/tools/sim/tavrin-sim";
  o.pyserialWorker = TAVRIN_BENCH_SOURCE_DIR "/pyserial_worker.py";
  o.callsLibrary = Dir(self) + "/libtavrin-bench-calls.so";
  bool rounds = false, exchanges = false, warmup = false, repeats = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
      if (eq == std::string::npos || (build != "win64" && build != "win32") || eq + 1 == v.size()) {
        fprintf(stderr, "tavrin-bench: --wine-worker wants win64=EXE or win32=EXE\n");
        return 2;
      }
      o.wineWorkers.push_back({build, v.substr(eq + 1)});
    } else if (a == "--wine") {
      o.wine = value();
    } else {
      fprintf(stderr, "tavrin-bench: unknown option '%s'\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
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
  }
  // Each port is a descriptor; the memory row opens them all at once.
  struct rlimit rl;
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
      !MeasureMemory(o, &r)) {
    fprintf(stderr, "tavrin-bench: a measurement broke; no table\n");
    return 1;
  }
  std::string table = tb::FormatTable(r);
  fputs(table.c_str(), stdout);
  if (o.strict) {
    for (const auto& t : tb::EvaluateTargets(r)) {
      if (!t.pass) return 3;
    }
  }
  return 0;
}
