#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "serial_device.h"

namespace tavrin::platform {
namespace {
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
}

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(int32_t ms) {
  if (ms <= 0) return;
  struct timespec rest = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void LockTable() {
  pthread_mutex_lock(&tableLock);
}
void UnlockTable() {
  pthread_mutex_unlock(&tableLock);
}

}  // namespace tavrin::platform
