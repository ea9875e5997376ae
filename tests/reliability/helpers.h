// Shared by the reliability tests: temp link folders, clocks, calls that may hang.
#ifndef TAVRIN_RELIABILITY_HELPERS_H
#define TAVRIN_RELIABILITY_HELPERS_H

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace reliability {

using Clock = std::chrono::steady_clock;

inline long MsSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A folder for the instruments' links, removed with everything in it.
class LinkDir {
 public:
  LinkDir() {
    char pattern[] = "/tmp/tavrin-rel-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~LinkDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  LinkDir(const LinkDir&) = delete;
  LinkDir& operator=(const LinkDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string Link(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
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

}  // namespace reliability

#endif  // TAVRIN_RELIABILITY_HELPERS_H
