// The worker's clocks and the floor on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "workers.h"

namespace tavrin::bench {
namespace {

// A port's number is its place in fds_, in the order of Open. The descriptors do not block, so the
// wait for a reply happens in poll, under one deadline.
class Floor : public Contender {
 public:
  ~Floor() override {
    for (int fd : fds_) close(fd);
  }
  bool Open(const std::string& path) override {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Stored before the line is configured, so the destructor closes it even when a later step
    // fails.
    fds_.push_back(fd);
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) return false;
    // Without raw mode the terminal layer could hold input back until a line ends and turn "\r"
    // into "\n", and the reply would not match.
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    return tcsetattr(fd, TCSANOW, &tio) == 0 && tcflush(fd, TCIOFLUSH) == 0;
  }
  int Exchange(size_t port) override {
    int fd = fds_[port];
    char* reply = ReplyBuffer();
    if (write(fd, kCommand, kCommandLength) != static_cast<ssize_t>(kCommandLength)) return kFailed;
    // 1000 ms becomes 1000000000 ns, counted from the end of the write.
    const int64_t deadline = NowNs() + int64_t{kTimeoutMs} * 1000000;
    size_t length = 0;
    for (;;) {
      // Worked out afresh on each pass, so partial reads and signals do not extend the time-out.
      // The division rounds down: with 999999 ns left it gives 0 and the exchange ends. poll thus
      // never gets a negative value, which would wait without limit.
      int64_t left = (deadline - NowNs()) / 1000000;
      if (left <= 0) return kTimedOut;
      struct pollfd p = {fd, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return kFailed;
      if (ready == 0) return kTimedOut;
      ssize_t n = read(fd, reply + length, kReplyBufferSize - 1 - length);
      // Nothing to read after all, or a signal: wait again under the same deadline.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return kFailed;
      length += static_cast<size_t>(n);
      if (HasPrompt(reply, length)) return static_cast<int>(length);
    }
  }

 private:
  std::vector<int> fds_;
};

// fds_ and strips_ run in parallel, giving each connection its own Telnet state.
class NetworkFloor : public Contender {
 public:
  ~NetworkFloor() override {
    for (int fd : fds_) close(fd);
  }
  bool Open(const std::string& name) override {
    int port = 0;
    bool telnet = false;
    if (!ParseNetworkName(name, &port, &telnet)) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    fds_.push_back(fd);
    // Added together with the descriptor, before connect can fail, so both vectors keep the same
    // indices.
    strips_.emplace_back();
    int one = 1;
    // Sends the short command at once instead of letting TCP hold it back to join later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
  }
  int Exchange(size_t port) override {
    int fd = fds_[port];
    char* reply = ReplyBuffer();
    // With MSG_NOSIGNAL a closed connection gives an error here instead of a SIGPIPE that would
    // end the worker.
    if (send(fd, kCommand, kCommandLength, MSG_NOSIGNAL) != static_cast<ssize_t>(kCommandLength))
      return kFailed;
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
      ssize_t n = recv(fd, reply + length, kReplyBufferSize - 1 - length, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kFailed;
      // Only the new bytes are stripped, as the earlier ones are already data. Five bytes made of
      // a three-byte command and "> " add 2; a read of commands alone adds 0 and the loop goes on.
      length += strips_[port].Strip(reply + length, static_cast<size_t>(n));
      if (HasPrompt(reply, length)) return static_cast<int>(length);
    }
  }

 private:
  std::vector<int> fds_;
  std::vector<TelnetStrip> strips_;
};

}  // namespace

int64_t NowNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// User and system time are added: 1500 and 500 microseconds give 2000000 ns.
int64_t CpuNs() {
  struct rusage u;
  if (getrusage(RUSAGE_SELF, &u) != 0) return -1;
  auto ns = [](const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
  };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// Gives -1 when the file cannot be opened or no line matches; the blank in the format also matches
// the tab after the colon.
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

bool RunThreads(int n, void (*task)(int, void*), void* context) {
  struct Start {
    void (*task)(int, void*);
    void* context;
    int i;
  };
  // Sized once and never grown, because each thread holds a pointer to its element; the joins
  // below keep the elements alive until the last thread is done.
  std::vector<Start> starts(static_cast<size_t>(n));
  std::vector<pthread_t> threads;
  bool all = true;
  for (int i = 0; i < n; ++i) {
    starts[static_cast<size_t>(i)] = {task, context, i};
    pthread_t t;
    auto run = [](void* p) -> void* {
      auto* s = static_cast<Start*>(p);
      s->task(s->i, s->context);
      return nullptr;
    };
    if (pthread_create(&t, nullptr, run, &starts[static_cast<size_t>(i)]) != 0) {
      // No further threads are started, but those already running are still joined.
      all = false;
      break;
    }
    threads.push_back(t);
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return all;
}

// Null for any other kind, which WorkerMain reports as an unknown contender.
std::unique_ptr<Contender> MakeFloor(const std::string& kind) {
  if (kind != "floor") return nullptr;
  return std::make_unique<Floor>();
}

std::unique_ptr<Contender> MakeNetworkFloor() {
  return std::make_unique<NetworkFloor>();
}

}  // namespace tavrin::bench
