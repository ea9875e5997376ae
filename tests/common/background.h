// A task on a thread of its own, on Linux and in the Windows test programs alike (mingw's
// default thread model has no std::thread). The destructor waits for the task.
#ifndef TAVRIN_TESTS_BACKGROUND_H
#define TAVRIN_TESTS_BACKGROUND_H

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "timing.h"

namespace testkit {

class Background {
 public:
  // A task that returns a library result keeps it for result().
  template <typename Task>
  explicit Background(Task task) {
    if constexpr (std::is_void_v<decltype(task())>) {
      task_ = std::move(task);
    } else {
      task_ = [this, task]() mutable { result_ = static_cast<int32_t>(task()); };
    }
#ifdef _WIN32
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    started_ = thread_ != nullptr;
#else
    started_ = pthread_create(&thread_, nullptr, Run, this) == 0;
#endif
  }
  ~Background() {
    Join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const {
    return started_;
  }
  bool done() const {
    return done_.load();
  }
  void Join() {
    if (!started_ || joined_) return;
#ifdef _WIN32
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
#else
    pthread_join(thread_, nullptr);
#endif
    joined_ = true;
  }
  // Waits up to ms for the task to end; false when it is still running.
  bool WaitDone(int ms) const {
    auto start = Clock::now();
    while (!done() && MsSince(start) <= ms) SleepMs(1);
    return done();
  }
  int32_t result() const {
    return result_;
  }
  // When the task ended (NowSeconds()).
  double end() const {
    return end_;
  }

 private:
#ifdef _WIN32
  static DWORD WINAPI Run(void* self) {
    static_cast<Background*>(self)->Finish();
    return 0;
  }
  HANDLE thread_ = nullptr;
#else
  static void* Run(void* self) {
    static_cast<Background*>(self)->Finish();
    return nullptr;
  }
  pthread_t thread_{};
#endif
  void Finish() {
    task_();
    end_ = NowSeconds();
    done_.store(true);
  }

  std::function<void()> task_;
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> done_{false};
  int32_t result_ = 12345;
  double end_ = 0;
};

}  // namespace testkit

#endif  // TAVRIN_TESTS_BACKGROUND_H
