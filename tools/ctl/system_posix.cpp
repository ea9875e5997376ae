#include <glob.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TavrinCommandLib.h"
#include "system.h"

namespace tavrinctl {
namespace {

// The library's own rule: a name without a slash lives in /dev.
std::string DevicePath(const std::string& port) {
  return port.find('/') == std::string::npos ? "/dev/" + port : port;
}

// Joining the device's group lets this user in only when the group may read and write it: a
// root-owned device of mode 0600 lets no group in.
std::string GroupHint(const struct stat& st) {
  const struct group* g = getgrgid(st.st_gid);
  if (g == nullptr || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return "";
  return " (the device's group '" + std::string(g->gr_name) + "' may open it: sudo usermod -aG " +
         g->gr_name + " $USER, then log in again)";
}

}  // namespace

std::string Advice(const std::string& port, int32_t reason) {
  struct stat st;
  if (reason != TAVRIN_REASON_PERMISSION || stat(DevicePath(port).c_str(), &st) != 0) return "";
  return GroupHint(st);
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

std::string ListedName(const std::string& port) {
  const std::string path = DevicePath(port);
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

std::string UnlistedPortsHint() {
  // Pseudo-terminals, tavrin-sim's among them, are in no list of the system's.
  return "; pseudo-terminals are not listed: name them, e.g. find '/dev/pts/*'";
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
