// A call on a thread of its own, on Linux and in the Windows test programs alike (mingw's
// default thread model has no std::thread). The destructor waits for the call.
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
#include <utility>

#include "timing.h"

namespace testkit {

class Background {
 public:
  explicit Background(std::function<int32_t()> call) : call_(std::move(call)) {
#ifdef _WIN32
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    started_ = thread_ != nullptr;
#else
    started_ = pthread_create(&thread_, nullptr, Run, this) == 0;
#endif
  }
  ~Background() {
    if (!started_) return;
#ifdef _WIN32
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
#else
    pthread_join(thread_, nullptr);
#endif
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const {
    return started_;
  }
  bool Running() const {
    return started_ && !done_.load();
  }
  // True when the call ended within ms.
  bool Join(int ms) const {
    auto start = Clock::now();
    while (Running()) {
      if (MsSince(start) > ms) return false;
      SleepMs(1);
    }
    return true;
  }
  int32_t result() const {
    return result_;
  }
  // When the call returned (NowSeconds()).
  double end() const {
    return end_;
  }

 private:
#ifdef _WIN32
  static DWORD WINAPI Run(void* self) {
    static_cast<Background*>(self)->Call();
    return 0;
  }
  HANDLE thread_ = nullptr;
#else
  static void* Run(void* self) {
    static_cast<Background*>(self)->Call();
    return nullptr;
  }
  pthread_t thread_{};
#endif
  void Call() {
    result_ = call_();
    end_ = NowSeconds();
    done_.store(true);
  }

  std::function<int32_t()> call_;
  bool started_ = false;
  std::atomic<bool> done_{false};
  int32_t result_ = 12345;
  double end_ = 0;
};

}  // namespace testkit

#endif  // TAVRIN_TESTS_BACKGROUND_H
