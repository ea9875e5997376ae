#include <netdb.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "interrupt.h"
#include "platform.h"

namespace tavrin::platform {
namespace {
pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t tableChanged = PTHREAD_COND_INITIALIZER;
pthread_mutex_t traceLock = PTHREAD_MUTEX_INITIALIZER;
// Shared by descriptor changes, taken whole by a fork. A fork that waits goes first, so that
// a stream of Opens cannot hold it off.
const pthread_rwlock_t kFreshGuard = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
pthread_rwlock_t forkGuard = kFreshGuard;
std::atomic<void (*)()> forkChildHook{nullptr};
// Not a function's static: a child forked while another thread set that up would wait for
// that thread for ever, where pthread_once starts over.
pthread_once_t forksWatched = PTHREAD_ONCE_INIT;

void BeforeFork() {
  pthread_rwlock_wrlock(&forkGuard);
  pthread_mutex_lock(&traceLock);
  pthread_mutex_lock(&tableLock);
}
void AfterForkInParent() {
  pthread_mutex_unlock(&tableLock);
  pthread_mutex_unlock(&traceLock);
  pthread_rwlock_unlock(&forkGuard);
}
void AfterForkInChild() {
  forkChildHook.load(std::memory_order_relaxed)();
  // Its state still counts the parent's threads that waited on it, which do not exist here:
  // the child starts with a fresh one.
  pthread_cond_init(&tableChanged, nullptr);
  pthread_mutex_unlock(&tableLock);
  pthread_mutex_unlock(&traceLock);
  // The lock knows its writer by thread id, which the child's thread does not share with the
  // parent's: a fresh lock, not an unlock.
  forkGuard = kFreshGuard;
}
}  // namespace

struct PortLock {
  pthread_mutex_t mutex;
  pthread_cond_t turnCame[kPortConditions];
};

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

bool SettleMs(int32_t ms) {
  return WaitUnlessInterrupted(ms);
}

// Negative codes are the resolver's (getaddrinfo's EAI_*), which errno does not know.
void DescribeSystemCode(int32_t code, char* out, size_t size) {
  char text[128];
  const char* said = code < 0 ? gai_strerror(code) : strerror_r(code, text, sizeof text);
  snprintf(out, size, "%s %d: %s", code < 0 ? "resolver error" : "errno", static_cast<int>(code),
           said);
}

void LockTable() {
  pthread_mutex_lock(&tableLock);
}
void UnlockTable() {
  pthread_mutex_unlock(&tableLock);
}
void WaitTable(int32_t ms) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_clockwait(&tableChanged, &tableLock, CLOCK_MONOTONIC, &until);
}
void NotifyTable() {
  pthread_cond_broadcast(&tableChanged);
}

PortLock* CreatePortLock() {
  auto* lock = new (std::nothrow) PortLock;
  if (lock == nullptr) return nullptr;
  if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
    delete lock;
    return nullptr;
  }
  for (uint64_t i = 0; i < kPortConditions; ++i) {
    if (pthread_cond_init(&lock->turnCame[i], nullptr) != 0) {
      while (i > 0) pthread_cond_destroy(&lock->turnCame[--i]);
      pthread_mutex_destroy(&lock->mutex);
      delete lock;
      return nullptr;
    }
  }
  return lock;
}
void DestroyPortLock(PortLock* lock) {
  for (pthread_cond_t& c : lock->turnCame) pthread_cond_destroy(&c);
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}
void LockPort(PortLock* lock) {
  pthread_mutex_lock(&lock->mutex);
}
void UnlockPort(PortLock* lock) {
  pthread_mutex_unlock(&lock->mutex);
}
void WaitPort(PortLock* lock, uint64_t place) {
  pthread_cond_wait(&lock->turnCame[place % kPortConditions], &lock->mutex);
}
void NotifyPort(PortLock* lock, uint64_t place) {
  pthread_cond_broadcast(&lock->turnCame[place % kPortConditions]);
}

void ForgetPortLock(PortLock* lock) {
  delete lock;
}

void LockTrace() {
  pthread_mutex_lock(&traceLock);
}
void UnlockTrace() {
  pthread_mutex_unlock(&traceLock);
}

void BeginDescriptorChange() {
  pthread_rwlock_rdlock(&forkGuard);
}
void EndDescriptorChange() {
  pthread_rwlock_unlock(&forkGuard);
}

void WatchForks(void (*inChild)()) {
  forkChildHook.store(inChild, std::memory_order_relaxed);
  pthread_once(&forksWatched,
               [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
}

}  // namespace tavrin::platform
