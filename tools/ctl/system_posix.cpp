#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "system.h"

namespace tavrinctl {
namespace {

// The library's own rule: a name without a slash lives in /dev.
std::string DevicePath(const std::string& port) {
  return port.find('/') == std::string::npos ? "/dev/" + port : port;
}

std::string GroupHint(const struct stat& st) {
  const struct group* g = getgrgid(st.st_gid);
  if (g == nullptr) return "";
  return " (the device belongs to the group '" + std::string(g->gr_name) + "': sudo usermod -aG " +
         g->gr_name + " $USER, then log in again)";
}

// The controlling terminals of every process that /proc shows.
std::set<dev_t> SessionTerminals() {
  std::set<dev_t> terminals;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return terminals;
  while (const struct dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[300], text[1024];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) continue;
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const char* rest = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, ttyNr = 0;
    if (rest != nullptr &&
        std::sscanf(rest + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &ttyNr) == 5 &&
        ttyNr != 0)
      terminals.insert(static_cast<dev_t>(ttyNr));
  }
  closedir(proc);
  return terminals;
}

}  // namespace

std::string OpenFailureReason(const std::string& port) {
  std::string path = DevicePath(port);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "no such device";
    if (errno == EACCES) return "permission denied";
    return std::strerror(errno);
  }
  if (!S_ISCHR(st.st_mode)) return "not a serial device";
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return "permission denied" + GroupHint(st);
    if (errno == EBUSY) return "in use by another program";
    if (errno == ENOENT || errno == ENXIO || errno == ENODEV) return "no such device";
    return std::strerror(errno);
  }
  std::string reason;
  int exclusive = 0;
  if (!isatty(fd)) {
    reason = "not a serial device";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    reason = "in use by another program";
#ifdef TIOCGEXCL
  } else if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    reason = "in use by another program";
#endif
  }
  close(fd);
  return reason;
}

std::vector<std::string> ExpandPortPattern(const std::string& pattern,
                                           const std::vector<std::string>&) {
  if (pattern.find_first_of("*?[") == std::string::npos) return {pattern};
  std::vector<std::string> ports;
  glob_t found;
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      struct stat st;
      const char* path = found.gl_pathv[i];
      // /dev/pts/ptmx makes new pseudo-terminals: opening it is no probe.
      if (stat(path, &st) == 0 && S_ISCHR(st.st_mode) && std::strcmp(path, "/dev/ptmx") != 0 &&
          std::strcmp(path, "/dev/pts/ptmx") != 0)
        ports.push_back(path);
    }
  }
  globfree(&found);
  return ports;
}

std::string UnlistedPortsHint() {
  // Pseudo-terminals, tavrin-sim's among them, are in no list of the system's.
  return "; pseudo-terminals are not listed: name them, e.g. find '/dev/pts/*'";
}

bool IsSessionTerminal(const std::string& port) {
  struct stat st;
  if (stat(DevicePath(port).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  static const std::set<dev_t> terminals = SessionTerminals();  // one look at /proc per run
  return terminals.count(st.st_rdev) != 0;
}

void RunInParallel(size_t count, const std::function<void(size_t)>& task) {
  struct Job {
    const std::function<void(size_t)>* task;
    size_t index;
    pthread_t thread;
    bool started;
  };
  std::vector<Job> jobs(count);
  for (size_t i = 0; i < count; ++i) {
    jobs[i] = Job{&task, i, pthread_t(), false};
    jobs[i].started = pthread_create(
                          &jobs[i].thread, nullptr,
                          [](void* arg) -> void* {
                            auto* job = static_cast<Job*>(arg);
                            (*job->task)(job->index);
                            return nullptr;
                          },
                          &jobs[i]) == 0;
    if (!jobs[i].started) task(i);  // out of threads: this one waits its turn
  }
  for (Job& job : jobs)
    if (job.started) pthread_join(job.thread, nullptr);
}

void SleepMs(int ms) {
  if (ms <= 0) return;
  struct timespec rest = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void TraceToStandardError() {
  setenv("TAVRIN_TRACE", "-", 1);
}

namespace {

std::atomic<int> stopStatus{0};
std::atomic<bool> stopDone{false};
sigset_t stopSignals;
void (*stopAction)() = nullptr;

void* WaitForStop(void*) {
  int sig = 0;
  if (sigwait(&stopSignals, &sig) != 0) return nullptr;
  stopStatus = 128 + sig;
  stopAction();
  stopDone = true;
  // main returns the status once it sees the closed ports; if it has not within 2 s, or a
  // second signal comes, the process ends here.
  struct timespec limit = {2, 0};
  siginfo_t info;
  sigtimedwait(&stopSignals, &info, &limit);
  _exit(stopStatus);
}

}  // namespace

void HandleStopRequests(void (*stop)()) {
  stopAction = stop;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // Blocked in every thread, so only the waiting thread receives them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, WaitForStop, nullptr) == 0) {
    pthread_detach(thread);
  } else {
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);  // the default: end at once
  }
}

int StopStatus() {
  return stopStatus;
}

int ExitStatus(int status) {
  if (stopStatus == 0) return status;
  // The ports are closed before the process ends.
  while (!stopDone) SleepMs(5);
  return stopStatus;
}

namespace {
pthread_mutex_t sharedLock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

void LockShared() {
  pthread_mutex_lock(&sharedLock);
}

void UnlockShared() {
  pthread_mutex_unlock(&sharedLock);
}

}  // namespace tavrinctl
