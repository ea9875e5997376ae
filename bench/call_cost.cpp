// tavrin-bench-call-cost: CPU and wall time of single calls an exchange makes on an idle
// pseudo-terminal, to tell which calls a contender's CPU time per exchange goes to.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Opens one pseudo-terminal pair and times single system calls on its idle slave side. The calls
// sit in a table of lambdas, each returning true only for the result an idle line should give,
// such as no queued bytes or a read that fails. main() runs each entry for a warm-up of a tenth of
// the count, then loops it between two readings of the wall and CPU clocks and prints the
// averages. A failing entry ends its own loop and turns the exit status to 1, but the later
// entries still run.
int64_t NowNs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// User plus system time of the whole process, so time spent asleep or descheduled shows only in
// the wall figure.
int64_t CpuNs() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto ns = [](const struct timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
  };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  long count = 200000;
  if (argc == 3 && strcmp(argv[1], "--count") == 0) count = strtol(argv[2], nullptr, 10);
  if (count <= 0 || (argc != 1 && argc != 3)) {
    fprintf(stderr, "Usage: tavrin-bench-call-cost [--count N]\n");
    return 2;
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    perror("posix_openpt");
    return 1;
  }
  // O_NONBLOCK lets the read() entry fail at once; a blocking descriptor would wait for input, and
  // nothing here writes to the master.
  int fd = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
  struct termios tio;
  if (fd < 0 || tcgetattr(fd, &tio) != 0) {
    perror("pty");
    return 1;
  }
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);

  bool failed = false;
  const struct {
    const char* name;
    const char* who;
    std::function<bool()> call;
  } calls[] = {
      {"tcflush(TCIOFLUSH)", "ours, Purge", [&] { return tcflush(fd, TCIOFLUSH) == 0; }},
      {"ioctl(FIONREAD)", "ours, before each read",
       [&] {
         int n = 0;
         return ioctl(fd, FIONREAD, &n) == 0 && n == 0;
       }},
      {"poll(POLLIN, 0 ms)", "ours, hang-up check when nothing is queued",
       [&] {
         struct pollfd p = {fd, POLLIN, 0};
         return poll(&p, 1, 0) == 0;
       }},
      {"select(writable, 0 s)", "libserialport, after each write",
       [&] {
         fd_set w;
         FD_ZERO(&w);
         FD_SET(fd, &w);
         struct timeval zero = {0, 0};
         return select(fd + 1, nullptr, &w, nullptr, &zero) == 1;
       }},
      {"read() of nothing", "ours, before each write (what came first)",
       [&] {
         char c;
         return read(fd, &c, 1) < 0;
       }},
  };
  printf("\nSingle calls on an idle pseudo-terminal, %ld each\n", count);
  printf("%-24s %10s %10s  %s\n", "call", "CPU ns", "wall ns", "made by");
  for (const auto& c : calls) {
    for (long i = 0; i < count / 10; ++i) c.call();  // warm caches
    int64_t cpu = CpuNs(), wall = NowNs();
    for (long i = 0; i < count; ++i) {
      if (!c.call()) {
        fprintf(stderr, "tavrin-bench-call-cost: %s failed: %s\n", c.name, strerror(errno));
        failed = true;
        break;
      }
    }
    wall = NowNs() - wall;
    cpu = CpuNs() - cpu;
    // 60,000,000 ns over 200,000 calls prints as 300. The loop and the std::function dispatch are
    // part of the figure.
    printf("%-24s %10.0f %10.0f  %s\n", c.name, static_cast<double>(cpu) / count,
           static_cast<double>(wall) / count, c.who);
  }
  close(fd);
  close(master);
  return failed ? 1 : 0;
}
