// tavrin-sim: serve one or more virtual choppers until SIGHUP, SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control_channel.h"
#include "virtual_instrument.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: tavrin-sim [options]\n"
               "Virtual optical chopper controller on a pseudo-terminal.\n"
               "Prints one line per instrument: the slave path, then the link path after a\n"
               "space if any. Runs until SIGHUP, SIGINT or SIGTERM, then removes its links.\n\n"
               "  --link PATH         symlink PATH -> slave (single instrument); an existing\n"
               "                      PATH is replaced only when it is a symbolic link\n"
               "  --id TEXT           identification returned by id? (default\n"
               "                      \"Tavrin Virtual Chopper 1.0\")\n"
               "  --silent            record commands but never answer\n"
               "  --split N:MS        send each reply in N pieces, MS ms apart\n"
               "  --delay MS          wait MS ms after each command before replying\n"
               "  --late-every N:MS   every Nth reply waits MS ms more (reading nothing\n"
               "                      meanwhile), as when a busy instrument answers late\n"
               "  --no-echo           reply without echoing the command\n"
               "  --hang-up-after N   100 ms after the reply to the Nth command on a line, close\n"
               "                      the line (the client sees a hang-up) and serve a fresh\n"
               "                      one behind the same link\n"
               "  --no-read           never read the line: what the client writes fills it\n"
               "  --prompt P          prompt after each reply (default \"> \")\n"
               "  --ranges            refuse values outside the model's ranges with\n"
               "                      \"INVALID VALUE\" (default: any 32-bit value)\n"
               "  --control PATH      a second pty behind the symlink PATH (single instrument),\n"
               "                      through which a test drives the instrument: one command a\n"
               "                      line (reset, silent on, delay 1500, value freq, ...), one\n"
               "                      answer a line (ok, ok VALUE, error WHY); see\n"
               "                      tools/sim/control_channel.h\n"
               "  --ports N           start N instruments (default 1)\n"
               "  --link-dir DIR      with --ports: directory for the links\n"
               "  --link-prefix NAME  with --ports: links are DIR/NAME0 .. DIR/NAME{N-1}\n"
               "  --version           print the version and exit\n"
               "  --help              show this help\n");
}

// Plain decimal digits only: strtol alone would take " 3", "+3" and "3 ".
bool ParseNumber(const std::string& text, long min, long max, long* out) {
  // Nine digits at most, so the largest, 999999999, fits even a 32-bit long and strtol cannot
  // overflow. The later casts to int lose nothing for the same reason.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// A link may replace nothing or an older link; a file, directory or device at that path is the
// user's and stays as it is.
bool LinkPathIsFree(const std::string& path) {
  // lstat looks at the link itself, so a dangling link still counts as a link and may be replaced.
  struct stat st;
  // ENOENT alone means free; another error, such as a directory that cannot be searched, leaves
  // the path unknown and so refused.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISLNK(st.st_mode);
}

// Returns the status main() exits with for bad options, 2; a failure to start an instrument or the
// channel gives 1 instead.
int Refuse(const std::string& message) {
  std::fprintf(stderr, "tavrin-sim: %s\n", message.c_str());
  return 2;
}

}  // namespace

// Runs in fixed phases: parse the options, check them together, raise the descriptor limit, block
// the signals, start the instruments and then the control channel, print the paths, wait for a
// signal and stop everything. Bad combinations and occupied link paths are refused before an
// instrument exists, so a refusal leaves nothing to undo.
int main(int argc, char** argv) {
  std::string link, id, prompt, linkDir, linkPrefix, control;
  bool haveId = false, havePrompt = false, silent = false, echo = true, ranges = false;
  bool noRead = false;
  // These defaults mean plain behaviour: one piece is an unsplit reply, and a lateEvery of 0 never
  // makes one late.
  long splitPieces = 1, splitMs = 0, ports = 1, delayMs = 0, lateEvery = 0, lateMs = 0;
  long hangUpAfter = 0;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference and advances it, so the loop does not read the value as an option.
    // The next argument is taken whatever it looks like: in '--id --silent' the id becomes
    // --silent.
    auto next = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tavrin-sim: %s needs a value\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("tavrin-sim %s\n", TAVRIN_SIM_VERSION);
      return 0;
    } else if (a == "--ranges") {
      ranges = true;
    } else if (a == "--link") {
      link = next("--link");
      // An empty path stands for no link further on, so it must not come from the command line.
      if (link.empty()) return Refuse("--link needs a path");
    } else if (a == "--control") {
      control = next("--control");
      if (control.empty()) return Refuse("--control needs a path");
    } else if (a == "--id") {
      id = next("--id");
      // Tracked apart from the text so that an empty id can be told from no --id at all.
      haveId = true;
    } else if (a == "--silent") {
      silent = true;
    } else if (a == "--split") {
      std::string v = next("--split");
      size_t colon = v.find(':');
      // The short-circuit keeps substr off a missing colon. '3:50' gives 3 pieces 50 ms apart;
      // '3:' fails on its empty second half and '3:5:7' on the colon left in it.
      if (colon == std::string::npos ||
          !ParseNumber(v.substr(0, colon), 1, 1000000, &splitPieces) ||
          !ParseNumber(v.substr(colon + 1), 0, 600000, &splitMs))
        return Refuse("bad --split value '" + v +
                      "' (want N:MS, N pieces of 1 to 1000000, MS ms apart, 0 to 600000)");
    } else if (a == "--delay") {
      std::string v = next("--delay");
      if (!ParseNumber(v, 0, 600000, &delayMs))
        return Refuse("bad --delay value '" + v + "' (want MS, 0 to 600000)");
    } else if (a == "--late-every") {
      std::string v = next("--late-every");
      size_t colon = v.find(':');
      if (colon == std::string::npos || !ParseNumber(v.substr(0, colon), 1, 1000000, &lateEvery) ||
          !ParseNumber(v.substr(colon + 1), 0, 600000, &lateMs))
        return Refuse("bad --late-every value '" + v +
                      "' (want N:MS, every Nth reply of 1 to 1000000, MS ms later, 0 to 600000)");
    } else if (a == "--no-echo") {
      echo = false;
    } else if (a == "--hang-up-after") {
      std::string v = next("--hang-up-after");
      if (!ParseNumber(v, 1, 1000000, &hangUpAfter))
        return Refuse("bad --hang-up-after value '" + v + "' (want N, 1 to 1000000)");
    } else if (a == "--no-read") {
      noRead = true;
    } else if (a == "--prompt") {
      prompt = next("--prompt");
      havePrompt = true;
    } else if (a == "--ports") {
      std::string v = next("--ports");
      if (!ParseNumber(v, 1, 4096, &ports))
        return Refuse("bad --ports value '" + v + "' (want 1 to 4096)");
    } else if (a == "--link-dir") {
      linkDir = next("--link-dir");
      if (linkDir.empty()) return Refuse("--link-dir needs a directory");
    } else if (a == "--link-prefix") {
      linkPrefix = next("--link-prefix");
      if (linkPrefix.empty() || linkPrefix.find('/') != std::string::npos)
        return Refuse("--link-prefix needs a name without '/'");
    } else {
      std::fprintf(stderr, "tavrin-sim: unknown option '%s'\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // Checked after the loop, since --ports may stand after --link on the command line.
  if (ports > 1 && !link.empty()) {
    std::fprintf(stderr,
                 "tavrin-sim: --link is for one instrument; use --link-dir/--link-prefix\n");
    return 2;
  }
  if (ports > 1 && !control.empty()) return Refuse("--control is for one instrument");
  if (!control.empty() && !LinkPathIsFree(control))
    return Refuse(control + " exists and is not a symbolic link: not replaced");
  // From here on linkDir alone tells whether links are numbered, as linkPrefix is then set too.
  if (linkDir.empty() != linkPrefix.empty()) {
    std::fprintf(stderr, "tavrin-sim: --link-dir and --link-prefix go together\n");
    return 2;
  }
  for (long k = 0; k < ports; ++k) {
    // With a directory /tmp/c and prefix chop, instrument 2 gets /tmp/c/chop2. The directory form
    // wins over --link when both are given for a single instrument.
    std::string l = linkDir.empty() ? link : linkDir + "/" + linkPrefix + std::to_string(k);
    if (!l.empty() && !LinkPathIsFree(l))
      return Refuse(l + " exists and is not a symbolic link: not replaced");
  }

  // Each instrument holds two descriptors.
  struct rlimit rl;
  // A process may raise its soft limit up to the hard one without privilege. A failure is not
  // reported here; it may show later when a line cannot be opened.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  // Block the signals before any thread exists so only sigwait() sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGHUP);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // New threads inherit this mask, and a signal that arrives during start-up stays pending until
  // sigwait() takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::unique_ptr<tavrin::sim::VirtualInstrument>> instruments;
  std::vector<std::string> links;
  for (long k = 0; k < ports; ++k) {
    // On the heap, because the instrument's thread keeps its address and the vector moves its
    // elements when it grows.
    auto vi = std::make_unique<tavrin::sim::VirtualInstrument>();
    // Everything is set before Start(), so the first command a client sends already meets the
    // chosen behaviour.
    if (haveId) vi->SetId(id);
    if (havePrompt) vi->SetPrompt(prompt);
    vi->SetSilent(silent);
    vi->SetRanges(ranges);
    vi->SetSplit(static_cast<int>(splitPieces), static_cast<int>(splitMs));
    vi->SetReplyDelayMs(static_cast<int>(delayMs));
    vi->SetEcho(echo);
    vi->SetLateEvery(static_cast<int>(lateEvery), static_cast<int>(lateMs));
    vi->SetHangUpAfter(static_cast<size_t>(hangUpAfter));
    vi->SetStopReading(noRead);
    std::string l = link;
    if (!linkDir.empty()) l = linkDir + "/" + linkPrefix + std::to_string(k);
    if (!vi->Start(l)) {
      std::fprintf(stderr, "tavrin-sim: cannot start instrument %ld%s%s: %s\n", k,
                   l.empty() ? "" : " with link ", l.c_str(), std::strerror(errno));
      return 1;  // destructors stop the ones already running and remove their links
    }
    links.push_back(l);
    instruments.push_back(std::move(vi));
  }
  // Declared after the instruments, so it is destroyed first on an early return and its thread
  // never outlives the instrument it refers to. instruments[0] exists, as ports is at least 1.
  tavrin::sim::ControlChannel channel(*instruments[0]);
  if (!control.empty() && !channel.Start(control)) {
    std::fprintf(stderr, "tavrin-sim: cannot start the control channel at %s: %s\n",
                 control.c_str(), std::strerror(errno));
    return 1;
  }
  // Printed once everything runs, so whoever reads a path can open it at once.
  for (size_t k = 0; k < instruments.size(); ++k) {
    if (links[k].empty())
      std::printf("%s\n", instruments[k]->Path().c_str());
    else
      std::printf("%s %s\n", instruments[k]->Path().c_str(), links[k].c_str());
  }
  // Into a pipe stdout is fully buffered, and the process now sleeps in sigwait(); without the
  // flush a waiting reader would see nothing.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  channel.Stop();  // no command reaches an instrument that is stopping
  // Closing a pty takes milliseconds in the kernel; stop many in parallel so SIGTERM is quick.
  const size_t workers = std::min<size_t>(16, instruments.size());
  std::vector<std::thread> stoppers;
  for (size_t w = 0; w < workers; ++w) {
    // Worker w takes every workers-th instrument from w on: with 40 instruments and 16 workers,
    // worker 3 stops 3, 19 and 35. No instrument is handled twice.
    stoppers.emplace_back([&instruments, w, workers] {
      for (size_t k = w; k < instruments.size(); k += workers) instruments[k]->Stop();
    });
  }
  for (auto& t : stoppers) t.join();
  return 0;
}
