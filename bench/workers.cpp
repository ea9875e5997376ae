/*
 * Turns a command line into one benchmark run and an exit code: 0 for a good run, 1 for a failed
 * one, 2 for wrong usage. WorkerMain builds one Contender from the kind, opens its first port
 * except in memory mode, and hands it to the chosen mode. The contender leaves each reply in the
 * shared static buffer, so ExpectReply must check it before the next exchange overwrites it.
 * Figures go to stdout and complaints to stderr.
 */
#include "workers.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavrin::bench {
namespace {

struct WorkerArgs {
  std::string kind;
  std::string mode;  // exchange, silent, memory, turns
  int count = 0;     // measured exchanges; turns: milliseconds
  int warmup = 0;    // unmeasured exchanges before them
  int repeats = 0;   // silent time-outs
  std::vector<std::string> ports;
};

// The echo, the answer and the prompt: 6 + 4 + 2 = 12 characters once the terminating zero is
// taken off.
constexpr char kExpected[] = "freq?\r100\r> ";
constexpr size_t kExpectedLength = sizeof kExpected - 1;
// A silent time-out that ends this early did not wait at all.
constexpr int64_t kShortestSilentNs = 900 * 1000 * 1000;

// Static, so pages never written stay out of VmRSS for every contender alike.
char replyBuffer[kReplyBufferSize];

}  // namespace

// Callers pass the whole reply so far, not just the newest bytes, so a prompt split between two
// reads is still found. Fewer than two characters give false.
bool HasPrompt(const char* text, size_t length) {
  for (size_t i = 1; i < length; ++i) {
    if (text[i - 1] == '>' && text[i] == ' ') return true;
  }
  return false;
}

char* ReplyBuffer() {
  return replyBuffer;
}

// Writing in place is safe because out never passes i. state_ outlives the call, so a command cut
// by the end of one read is finished in the next: FF FD 03 61 leaves only 61 and returns 1,
// however it is split.
size_t TelnetStrip::Strip(char* data, size_t length) {
  // States: 0 data, 1 after IAC, 2 the option of a verb, 3 inside SB, 4 IAC inside SB.
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    switch (state_) {
      case 0:
        if (c == 0xFF) {
          state_ = 1;
        } else {
          data[out++] = data[i];
        }
        break;
      case 1:
        // A doubled 0xFF stands for one data byte of that value.
        if (c == 0xFF) {
          data[out++] = data[i];
          state_ = 0;
        } else {
          // 0xFB to 0xFE are the verbs with an option byte still to come, and 0xFA opens a
          // subnegotiation; other commands end here.
          state_ = c >= 0xFB ? 2 : c == 0xFA ? 3 : 0;
        }
        break;
      case 2:
        state_ = 0;
        break;
      case 3:
        if (c == 0xFF) state_ = 4;
        break;
      default:
        // Only 0xF0 ends the subnegotiation; an escaped 0xFF inside it goes back to state 3.
        state_ = c == 0xF0 ? 0 : 3;
        break;
    }
  }
  return out;
}

// The prefixes are 19 and 20 characters long. atoi stops at the first non-digit, so options after
// the port are ignored, and a name without digits gives 0, which the range check refuses.
bool ParseNetworkName(const std::string& name, int* port, bool* telnet) {
  std::string rest;
  if (name.rfind("socket://127.0.0.1:", 0) == 0) {
    *telnet = false;
    rest = name.substr(19);
  } else if (name.rfind("rfc2217://127.0.0.1:", 0) == 0) {
    *telnet = true;
    rest = name.substr(20);
  } else {
    return false;
  }
  *port = std::atoi(rest.c_str());
  return *port > 0 && *port < 65536;
}

namespace {

// The length is compared first, so memcmp looks only at bytes this exchange filled in.
bool ExpectReply(int got, const char* kind, size_t port) {
  if (got == static_cast<int>(kExpectedLength) && memcmp(replyBuffer, kExpected, got) == 0) {
    return true;
  }
  if (got >= 0) {
    // The reply need not end in a zero, so the precision bounds what is printed.
    fprintf(stderr, "%s: port %zu: unexpected reply of %d bytes: '%.*s'\n", kind, port, got,
            got > 80 ? 80 : got, replyBuffer);
  } else {
    fprintf(stderr, "%s: port %zu: exchange %s\n", kind, port,
            got == kTimedOut ? "timed out" : "failed");
  }
  return false;
}

bool Clean(const Contender& c, const WorkerArgs& a) {
  std::string fault = c.Fault();
  if (fault.empty()) return true;
  fprintf(stderr, "%s: %s\n", a.kind.c_str(), fault.c_str());
  return false;
}

void PrintValues(const char* key, const std::vector<int64_t>& values) {
  printf("%s", key);
  for (int64_t v : values) printf(" %lld", static_cast<long long>(v));
  printf("\n");
}

// Warm-up replies are checked like the others but not timed; the first wrong reply ends the run
// with no figures printed.
int Exchanges(Contender& c, const WorkerArgs& a) {
  for (int i = 0; i < a.warmup; ++i) {
    if (!ExpectReply(c.Exchange(0), a.kind.c_str(), 0)) return 1;
  }
  // Allocated before the clocks start, so growing the vector costs nothing inside the measurement.
  std::vector<int64_t> latency(static_cast<size_t>(a.count));
  c.BeginMeasuring();
  const int64_t cpuStart = CpuNs();
  for (int i = 0; i < a.count; ++i) {
    int64_t start = NowNs();
    int got = c.Exchange(0);
    // Taken before the reply is checked, which keeps the check out of the latency; cpu_ns covers
    // the whole loop, checks included.
    latency[static_cast<size_t>(i)] = NowNs() - start;
    if (!ExpectReply(got, a.kind.c_str(), 0)) return 1;
  }
  const int64_t cpuEnd = CpuNs();
  if (!Clean(c, a)) return 1;
  // Also catches a CpuNs of -1 at the end, as that is below any valid start.
  if (cpuStart < 0 || cpuEnd < cpuStart) {
    fprintf(stderr, "%s: no CPU time for this process\n", a.kind.c_str());
    return 1;
  }
  const int64_t cpu = cpuEnd - cpuStart;
  PrintValues("latency_ns", latency);
  printf("cpu_ns %lld\n", static_cast<long long>(cpu));
  return 0;
}

int Silent(Contender& c, const WorkerArgs& a) {
  std::vector<int64_t> cpu, wall;
  c.BeginMeasuring();
  for (int i = 0; i < a.repeats; ++i) {
    // The CPU clock is read first here and last below, so its own cost stays out of the wall time.
    int64_t cpuStart = CpuNs(), start = NowNs();
    int got = c.Exchange(0);
    wall.push_back(NowNs() - start);
    int64_t cpuEnd = CpuNs();
    if (cpuStart < 0 || cpuEnd < cpuStart) {
      fprintf(stderr, "%s: no CPU time for this process\n", a.kind.c_str());
      return 1;
    }
    cpu.push_back(cpuEnd - cpuStart);
    if (got != kTimedOut) {
      fprintf(stderr, "%s: a silent instrument gave %d instead of a time-out\n", a.kind.c_str(),
              got);
      return 1;
    }
    if (wall.back() < kShortestSilentNs) {
      fprintf(stderr, "%s: the 1 s time-out ended after %lld ns\n", a.kind.c_str(),
              static_cast<long long>(wall.back()));
      return 1;
    }
  }
  if (!Clean(c, a)) return 1;
  PrintValues("silent_cpu_ns", cpu);
  PrintValues("silent_wall_ns", wall);
  return 0;
}

// All ports are opened before the first exchange, so the second figure shows them open together.
// Exchange(k) relies on the contender numbering its ports in the order of Open.
int Memory(Contender& c, const WorkerArgs& a) {
  const int64_t base = VmRssKiB();
  if (base < 0) {
    fprintf(stderr, "%s: resident memory is not measured here\n", a.kind.c_str());
    return 1;
  }
  for (size_t k = 0; k < a.ports.size(); ++k) {
    if (!c.Open(a.ports[k])) {
      fprintf(stderr, "%s: cannot open %s\n", a.kind.c_str(), a.ports[k].c_str());
      return 1;
    }
  }
  for (size_t k = 0; k < a.ports.size(); ++k) {
    if (!ExpectReply(c.Exchange(k), a.kind.c_str(), k)) return 1;
  }
  const int64_t rss = VmRssKiB();
  printf("base_kib %lld\nrss_kib %lld\n", static_cast<long long>(base),
         static_cast<long long>(rss));
  return 0;
}

// Takes 0 to 100000000, which fits an int. Empty text and trailing characters ("12x") are refused,
// and so is an overflow, which strtol turns into an extreme value outside the range. *out changes
// only on success.
bool ParseCount(const char* text, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 100000000) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int WorkerMain(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "worker: want --worker KIND MODE [options] PORT...\n");
    return 2;
  }
  WorkerArgs a;
  a.kind = argv[2];
  a.mode = argv[3];
  for (int i = 4; i < argc; ++i) {
    std::string s = argv[i];
    int* target = s == "--count"     ? &a.count
                  : s == "--warmup"  ? &a.warmup
                  : s == "--repeats" ? &a.repeats
                                     : nullptr;
    // Any word that is not a known option is a port, so options and ports may be mixed; an option
    // also consumes the word after it.
    if (target == nullptr) {
      a.ports.push_back(s);
    } else if (i + 1 >= argc || !ParseCount(argv[++i], target)) {
      fprintf(stderr, "worker: bad value for %s\n", s.c_str());
      return 2;
    }
  }
  // A kind that begins with "floor" goes to the platform's MakeFloor, whose null for an
  // unsupported one is reported below.
  std::unique_ptr<Contender> c = a.kind == "net-floor"           ? MakeNetworkFloor()
                                 : a.kind.rfind("floor", 0) == 0 ? MakeFloor(a.kind)
                                                                 : MakeContender(a.kind);
  if (c == nullptr || a.ports.empty()) {
    fprintf(stderr, "worker: unknown contender '%s' or no port\n", a.kind.c_str());
    return 2;
  }
  // Memory mode takes its baseline before the first open.
  if (a.mode != "memory" && !c->Open(a.ports[0])) {
    fprintf(stderr, "%s: cannot open %s\n", a.kind.c_str(), a.ports[0].c_str());
    return 1;
  }
  // Stays 2 when no mode matches.
  int rc = 2;
  if (a.mode == "exchange") {
    rc = Exchanges(*c, a);
  } else if (a.mode == "silent") {
    rc = Silent(*c, a);
  } else if (a.mode == "memory") {
    rc = Memory(*c, a);
  } else if (a.mode == "turns") {
    rc = c->Turns(a.count);
    if (rc == 2) fprintf(stderr, "worker: %s takes no turns\n", a.kind.c_str());
  } else {
    fprintf(stderr, "worker: unknown mode '%s'\n", a.mode.c_str());
  }
  // Pushes the figures out before the contender is destroyed on return.
  fflush(stdout);
  return rc;
}

}  // namespace tavrin::bench
