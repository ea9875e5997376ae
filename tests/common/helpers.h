// Test-side helpers of the native tests: a pseudo-terminal whose master end the test holds, a
// private folder for links, the ports a test opened, calls that may hang.
#ifndef TAVRIN_TESTS_HELPERS_H
#define TAVRIN_TESTS_HELPERS_H

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TavrinCommandLib.h"
#include "timing.h"

namespace testkit {

// A pty pair: the test keeps the master; the library opens the slave by name. A second slave
// descriptor can be held to look at the line (tcgetattr, FIONREAD) without reading from it.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) return;
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      close(master_);
      master_ = -1;
      return;
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    path_ = name;
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string& path() const { return path_; }
  // "pts/N": the bare spelling the library resolves under /dev.
  std::string bare() const { return path_.substr(5); }
  int master() const { return master_; }
  // Hangs up the line under the library's descriptor.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  bool HoldSlave() {
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return slave_ >= 0;
  }
  int slave() const { return slave_; }

  bool Attributes(struct termios* tio) const { return tcgetattr(slave_, tio) == 0; }

  // Bytes waiting in the slave's input queue (sent by the test, not yet read by the library).
  int SlaveQueued() const {
    int n = -1;
    if (ioctl(slave_, FIONREAD, &n) != 0) return -1;
    return n;
  }
  bool WaitSlaveQueued(int n, int timeoutMs = 2000) const {
    auto start = Clock::now();
    while (SlaveQueued() < n) {
      if (MsSince(start) > timeoutMs) return false;
      SleepMs(2);
    }
    return true;
  }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    auto start = Clock::now();
    while (done < bytes.size()) {
      ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (MsSince(start) > 2000) return false;
      struct pollfd p = {master_, POLLOUT, 0};
      poll(&p, 1, 10);
    }
    return true;
  }

  // Reads from the master until want bytes came or nothing more arrives for quietMs.
  std::string Receive(size_t want = SIZE_MAX, int quietMs = 200) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) break;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A private folder (for links, mostly), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tavrin-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // A path in the folder; nothing is made there.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

  // A link to target; its path, or "" when it cannot be made.
  std::string Link(const std::string& name, const std::string& target) const {
    std::string link = Path(name);
    return symlink(target.c_str(), link.c_str()) == 0 ? link : "";
  }

  // A link whose full path is exactly length characters.
  std::string LinkOfLength(size_t length, char fill, const std::string& target) const {
    size_t prefix = path_.size() + 1;
    if (length <= prefix) return "";
    return Link(std::string(length - prefix, fill), target);
  }

 private:
  std::string path_;
};

// Closes what a test opened, also when an assertion ends the test early.
class Ports {
 public:
  Ports() = default;
  ~Ports() {
    for (int32_t index : held_) Close(index);
  }
  Ports(const Ports&) = delete;
  Ports& operator=(const Ports&) = delete;

  int32_t Open(const std::string& name, int32_t baudRate = 9600, int32_t timeoutSeconds = 1) {
    int32_t index = ::Open(name.c_str(), baudRate, timeoutSeconds);
    if (index >= 0) held_.push_back(index);
    return index;
  }

 private:
  std::vector<int32_t> held_;
};

// Runs call on its own thread. A call that never returns must fail the test, not hang it, so
// the thread is detached and shares its result through a shared state that outlives it.
template <typename T>
bool CallWithin(int limitMs, std::function<T()> call, T* result, long* elapsedMs) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  auto start = Clock::now();
  std::thread([promise, call] { promise->set_value(call()); }).detach();
  if (future.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready) {
    *elapsedMs = MsSince(start);
    return false;
  }
  *result = future.get();
  *elapsedMs = MsSince(start);
  return true;
}

inline bool RaiseFileLimit(rlim_t wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted;
}

// One GetFrequency against an instrument at its defaults: "" when it answered 100, else what
// went wrong.
inline std::string ExchangeOn(int32_t index) {
  int32_t value = -1;
  int32_t code = GetFrequency(index, &value);
  if (code != TAVRIN_OK || value != 100) {
    return "GetFrequency gave " + std::to_string(code) + " and " + std::to_string(value);
  }
  return "";
}

}  // namespace testkit

#endif  // TAVRIN_TESTS_HELPERS_H
