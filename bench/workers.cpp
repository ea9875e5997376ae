#include "workers.h"

#include <fcntl.h>
#include <libserialport.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "TavrinCommandLib.h"

namespace tavrin::bench {
namespace {

constexpr char kCommand[] = "freq?\r";
constexpr size_t kCommandLength = sizeof kCommand - 1;
constexpr char kExpected[] = "freq?\r100\r> ";
constexpr size_t kExpectedLength = sizeof kExpected - 1;
constexpr int kTimeoutMs = 1000;
// A silent time-out that ends this early did not wait at all.
constexpr int64_t kShortestSilentNs = 900 * 1000 * 1000;

// Static, so pages never written stay out of VmRSS for every contender alike.
char replyBuffer[TAVRIN_REPLY_BUFFER_SIZE];

constexpr int kTimedOut = -2;
constexpr int kFailed = -1;

int64_t NowNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t CpuNs() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto ns = [](const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
  };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

int64_t VmRssKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (sscanf(line, "VmRSS: %lld kB", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

bool HasPrompt(const char* text, size_t length) {
  return memmem(text, length, "> ", 2) != nullptr;
}

class Contender {
 public:
  virtual ~Contender() = default;
  virtual bool Open(const std::string& path) = 0;
  // The reply's length, kTimedOut or kFailed; the reply is in replyBuffer.
  virtual int Exchange(size_t port) = 0;
};

// Plain POSIX calls and poll: what the simulator costs with nothing on top.
class Floor : public Contender {
 public:
  ~Floor() override {
    for (int fd : fds_) close(fd);
  }
  bool Open(const std::string& path) override {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    fds_.push_back(fd);
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    return tcsetattr(fd, TCSANOW, &tio) == 0 && tcflush(fd, TCIOFLUSH) == 0;
  }
  int Exchange(size_t port) override {
    int fd = fds_[port];
    if (write(fd, kCommand, kCommandLength) != static_cast<ssize_t>(kCommandLength)) return kFailed;
    const int64_t deadline = NowNs() + int64_t{kTimeoutMs} * 1000000;
    size_t length = 0;
    for (;;) {
      int64_t left = (deadline - NowNs()) / 1000000;
      if (left <= 0) return kTimedOut;
      struct pollfd p = {fd, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return kFailed;
      if (ready == 0) return kTimedOut;
      ssize_t n = read(fd, replyBuffer + length, sizeof replyBuffer - 1 - length);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return kFailed;
      length += static_cast<size_t>(n);
      if (HasPrompt(replyBuffer, length)) return static_cast<int>(length);
    }
  }

 private:
  std::vector<int> fds_;
};

class Ours : public Contender {
 public:
  ~Ours() override {
    for (int32_t index : indices_) Close(index);
  }
  bool Open(const std::string& path) override {
    int32_t index = ::Open(path.c_str(), 115200, kTimeoutMs / 1000);
    if (index < 0) return false;
    indices_.push_back(index);
    return true;
  }
  int Exchange(size_t port) override {
    int32_t rc = Get(indices_[port], kCommand, replyBuffer);
    if (rc == TAVRIN_EXCHANGE_OK) return static_cast<int>(strlen(replyBuffer));
    return rc == TAVRIN_EXCHANGE_TIMEOUT ? kTimedOut : kFailed;
  }

 private:
  std::vector<int32_t> indices_;
};

// Written as its documentation suggests: blocking write, then sp_blocking_read_next, which
// returns as soon as anything has arrived, against one deadline for the whole reply.
class LibSerialPort : public Contender {
 public:
  ~LibSerialPort() override {
    for (sp_port* port : ports_) {
      sp_close(port);
      sp_free_port(port);
    }
  }
  bool Open(const std::string& path) override {
    sp_port* port = nullptr;
    if (sp_get_port_by_name(path.c_str(), &port) != SP_OK) return false;
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
      sp_free_port(port);
      return false;
    }
    ports_.push_back(port);
    return sp_set_baudrate(port, 115200) == SP_OK && sp_set_bits(port, 8) == SP_OK &&
           sp_set_parity(port, SP_PARITY_NONE) == SP_OK && sp_set_stopbits(port, 1) == SP_OK &&
           sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) == SP_OK &&
           sp_flush(port, SP_BUF_BOTH) == SP_OK;
  }
  int Exchange(size_t index) override {
    sp_port* port = ports_[index];
    if (sp_blocking_write(port, kCommand, kCommandLength, kTimeoutMs) !=
        static_cast<int>(kCommandLength)) {
      return kFailed;
    }
    const int64_t deadline = NowNs() + int64_t{kTimeoutMs} * 1000000;
    size_t length = 0;
    for (;;) {
      int64_t left = (deadline - NowNs()) / 1000000;
      // A time-out of 0 would wait for ever.
      if (left <= 0) return kTimedOut;
      int n = sp_blocking_read_next(port, replyBuffer + length, sizeof replyBuffer - 1 - length,
                                    static_cast<unsigned>(left));
      if (n < 0) return kFailed;
      if (n == 0) return kTimedOut;
      length += static_cast<size_t>(n);
      if (HasPrompt(replyBuffer, length)) return static_cast<int>(length);
    }
  }

 private:
  std::vector<sp_port*> ports_;
};

std::unique_ptr<Contender> Make(const std::string& kind) {
  if (kind == "floor") return std::make_unique<Floor>();
  if (kind == "ours") return std::make_unique<Ours>();
  if (kind == "libserialport") return std::make_unique<LibSerialPort>();
  return nullptr;
}

bool ExpectReply(int got, const char* kind, size_t port) {
  if (got == static_cast<int>(kExpectedLength) && memcmp(replyBuffer, kExpected, got) == 0) {
    return true;
  }
  if (got >= 0) {
    fprintf(stderr, "%s: port %zu: unexpected reply of %d bytes: '%.*s'\n", kind, port, got,
            got > 80 ? 80 : got, replyBuffer);
  } else {
    fprintf(stderr, "%s: port %zu: exchange %s\n", kind, port,
            got == kTimedOut ? "timed out" : "failed");
  }
  return false;
}

void PrintValues(const char* key, const std::vector<int64_t>& values) {
  printf("%s", key);
  for (int64_t v : values) printf(" %lld", static_cast<long long>(v));
  printf("\n");
}

int Exchanges(Contender& c, const WorkerArgs& a) {
  for (int i = 0; i < a.warmup; ++i) {
    if (!ExpectReply(c.Exchange(0), a.kind.c_str(), 0)) return 1;
  }
  std::vector<int64_t> latency(static_cast<size_t>(a.count));
  const int64_t cpuStart = CpuNs();
  for (int i = 0; i < a.count; ++i) {
    int64_t start = NowNs();
    int got = c.Exchange(0);
    latency[static_cast<size_t>(i)] = NowNs() - start;
    if (!ExpectReply(got, a.kind.c_str(), 0)) return 1;
  }
  const int64_t cpu = CpuNs() - cpuStart;
  PrintValues("latency_ns", latency);
  printf("cpu_ns %lld\n", static_cast<long long>(cpu));
  return 0;
}

int Silent(Contender& c, const WorkerArgs& a) {
  std::vector<int64_t> cpu, wall;
  for (int i = 0; i < a.repeats; ++i) {
    int64_t cpuStart = CpuNs(), start = NowNs();
    int got = c.Exchange(0);
    wall.push_back(NowNs() - start);
    cpu.push_back(CpuNs() - cpuStart);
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
  PrintValues("silent_cpu_ns", cpu);
  PrintValues("silent_wall_ns", wall);
  return 0;
}

int Memory(Contender& c, const WorkerArgs& a) {
  const int64_t base = VmRssKiB();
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

}  // namespace

int RunWorker(const WorkerArgs& a) {
  std::unique_ptr<Contender> c = Make(a.kind);
  if (c == nullptr || a.ports.empty()) {
    fprintf(stderr, "worker: unknown contender '%s' or no port\n", a.kind.c_str());
    return 2;
  }
  // Memory mode measures its baseline before the first open; the others open one port here.
  if (a.mode != "memory" && !c->Open(a.ports[0])) {
    fprintf(stderr, "%s: cannot open %s\n", a.kind.c_str(), a.ports[0].c_str());
    return 1;
  }
  int rc = 2;
  if (a.mode == "exchange") {
    rc = Exchanges(*c, a);
  } else if (a.mode == "silent") {
    rc = Silent(*c, a);
  } else if (a.mode == "memory") {
    rc = Memory(*c, a);
  } else {
    fprintf(stderr, "worker: unknown mode '%s'\n", a.mode.c_str());
  }
  fflush(stdout);
  return rc;
}

}  // namespace tavrin::bench
