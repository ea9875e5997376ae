// Clocks and waits for the tests, on Linux and in the Windows test programs alike.
#ifndef TAVRIN_TESTS_TIMING_H
#define TAVRIN_TESTS_TIMING_H

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include <chrono>

namespace testkit {

using Clock = std::chrono::steady_clock;

inline long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The steady clock in milliseconds and in seconds, for differences.
inline double NowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}
inline double NowSeconds() {
  return NowMs() / 1000.0;
}

// (mingw's default thread model has no std::this_thread::sleep_for.)
inline void SleepMs(int ms) {
#ifdef _WIN32
  Sleep(static_cast<DWORD>(ms));
#else
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
#endif
}

// CPU time of the whole process, all threads included, in milliseconds.
inline double ProcessCpuMs() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;
#else
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
#endif
}

}  // namespace testkit

#endif  // TAVRIN_TESTS_TIMING_H
