/*
 * Implements the platform layer on standard mutexes and condition variables, with a pthread
 * read-write lock and fork handlers. Sleeps pass through HeldOr, which waits the time or parks the
 * caller until HoldSleeps(false), and keeps counts that a test can await. Table waits end on a
 * notice counter that NotifyTable raises, on their bound, or when a stopped clock restarts.
 * WaitTable and WaitPort need their mutex already locked and return with it locked.
 */
#include "fake_platform.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "port/interrupt.h"
#include "port/platform.h"

namespace tavrin::fake {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex tableLock;
// Renewed in a forked child, where the parent's waiters do not exist.
std::condition_variable* tableChanged = new std::condition_variable;
// A counter and not a flag: each waiter compares it with the value it saw, so one notice ends all
// current waits and a spurious wake-up ends none.
uint64_t tableNotices = 0;  // under tableLock
bool tableClockStopped = false;
std::mutex traceLock;
// With this kind a waiting writer holds back new readers, so steady descriptor changes cannot
// starve a fork. In return, a thread must not nest BeginDescriptorChange.
const pthread_rwlock_t kFreshGuard = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
pthread_rwlock_t forkGuard = kFreshGuard;

struct Sleeps {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  size_t waiting = 0;
  size_t ended = 0;
};

Sleeps& S() {
  static Sleeps sleeps;
  return sleeps;
}

// Calls waiting for their turn on a port.
struct TurnWaits {
  std::mutex mutex;
  std::condition_variable changed;
  size_t waiting = 0;
};

TurnWaits& T() {
  static TurnWaits waits;
  return waits;
}

void CountTurnWait(int change) {
  std::lock_guard<std::mutex> lock(T().mutex);
  // A change of -1 converts to the largest size_t and the sum wraps, so 3 becomes 2.
  T().waiting += change;
  T().changed.notify_all();
}

std::atomic<void (*)()> forkChildHook{nullptr};
pthread_once_t forksWatched = PTHREAD_ONCE_INIT;

}  // namespace

void StopTableClock(bool stopped) {
  std::lock_guard<std::mutex> lock(tableLock);
  tableClockStopped = stopped;
  // Started again, the clock ends the waits that it held up.
  tableChanged->notify_all();
}

void HoldSleeps(bool held) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().held = held;
  S().changed.notify_all();
}

bool WaitForHeldSleeps(size_t n, int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(S().mutex);
  return S().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [n] { return S().waiting >= n; });
}

size_t HeldSleeps() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().waiting;
}

bool WaitForTurnWaits(size_t n, int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(T().mutex);
  return T().changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [n] { return T().waiting >= n; });
}

size_t EndedSleeps() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().ended;
}

void ResetPlatform() {
  StopTableClock(false);
  std::lock_guard<std::mutex> lock(S().mutex);
  S().held = false;
  // The waiting count is left alone, since the sleepers let go here still subtract themselves.
  // Each of them then also raises ended, after this zero.
  S().ended = 0;
  S().changed.notify_all();
}

}  // namespace tavrin::fake

namespace tavrin::platform {

using fake::S;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             fake::Clock::now().time_since_epoch())
      .count();
}

namespace {

// A sleep that a test may hold; unheld, pass() waits the time (true when it was not cut short).
template <typename Wait>
bool HeldOr(Wait pass) {
  std::unique_lock<std::mutex> lock(S().mutex);
  bool whole = true;
  if (S().held) {
    ++S().waiting;
    S().changed.notify_all();
    S().changed.wait(lock, [] { return !S().held; });
    --S().waiting;
  } else {
    // Unlocked for the real wait, so that other sleeps and the levers can proceed. A hold set from
    // now on does not catch this sleep.
    lock.unlock();
    whole = pass();
    lock.lock();
  }
  ++S().ended;
  S().changed.notify_all();
  return whole;
}

}  // namespace

void SleepMs(int32_t ms) {
  HeldOr([ms] {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  });
}

// The real interrupt (interrupt_posix.cpp) ends it.
bool SettleMs(int32_t ms) {
  return HeldOr([ms] { return WaitUnlessInterrupted(ms); });
}

void DescribeSystemCode(int32_t code, char* out, size_t size) {
  std::snprintf(out, size, "errno %d: %s", static_cast<int>(code), std::strerror(code));
}

void LockTable() {
  fake::tableLock.lock();
}
void UnlockTable() {
  fake::tableLock.unlock();
}
void WaitTable(int32_t ms) {
  // Adopts the lock that the caller took with LockTable; the release at the end hands it back
  // still locked.
  std::unique_lock<std::mutex> lock(fake::tableLock, std::adopt_lock);
  const uint64_t seen = fake::tableNotices;
  auto noticed = [seen] { return fake::tableNotices != seen; };
  if (fake::tableClockStopped) {
    fake::tableChanged->wait(lock, [noticed] { return noticed() || !fake::tableClockStopped; });
  } else {
    fake::tableChanged->wait_for(lock, std::chrono::milliseconds(ms), noticed);
  }
  lock.release();
}
void NotifyTable() {
  ++fake::tableNotices;
  fake::tableChanged->notify_all();
}

struct PortLock {
  std::mutex mutex;
  std::condition_variable turnCame[kPortConditions];
};
PortLock* CreatePortLock() {
  return new (std::nothrow) PortLock;
}
void DestroyPortLock(PortLock* lock) {
  delete lock;
}
void LockPort(PortLock* lock) {
  lock->mutex.lock();
}
void UnlockPort(PortLock* lock) {
  lock->mutex.unlock();
}
void WaitPort(PortLock* lock, uint64_t place) {
  // Counted before the port's mutex is let go. A test may see the count early, but a notifier that
  // takes the port lock first cannot run until the wait has begun.
  fake::CountTurnWait(+1);
  std::unique_lock<std::mutex> held(lock->mutex, std::adopt_lock);
  // Waits without a condition, so the caller has to check its turn again. Places share conditions:
  // were there 8, places 3 and 11 would wake together.
  lock->turnCame[place % kPortConditions].wait(held);
  held.release();
  fake::CountTurnWait(-1);
}
void NotifyPort(PortLock* lock, uint64_t place) {
  lock->turnCame[place % kPortConditions].notify_all();
}
void ForgetPortLock(PortLock* lock) {
  delete lock;
}

void LockTrace() {
  fake::traceLock.lock();
}
void UnlockTrace() {
  fake::traceLock.unlock();
}

void BeginDescriptorChange() {
  pthread_rwlock_rdlock(&fake::forkGuard);
}
void EndDescriptorChange() {
  pthread_rwlock_unlock(&fake::forkGuard);
}

void WatchForks(void (*inChild)()) {
  fake::forkChildHook.store(inChild, std::memory_order_relaxed);
  // pthread_atfork adds handlers at each call, so they are registered once; a later WatchForks
  // only replaces the hook.
  pthread_once(&fake::forksWatched, [] {
    pthread_atfork(
        [] {
          // Taken before the fork so that the child does not inherit a lock held by a thread it
          // lacks, or a descriptor change half done.
          pthread_rwlock_wrlock(&fake::forkGuard);
          fake::traceLock.lock();
          fake::tableLock.lock();
        },
        [] {
          fake::tableLock.unlock();
          fake::traceLock.unlock();
          pthread_rwlock_unlock(&fake::forkGuard);
        },
        [] {
          // Runs with the table and trace locks still held, so the hook must not take them; it
          // must not be null either.
          fake::forkChildHook.load(std::memory_order_relaxed)();
          fake::tableChanged = new std::condition_variable;
          fake::tableLock.unlock();
          fake::traceLock.unlock();
          // Overwritten and not unlocked, because the copied state may count waiting threads that
          // do not exist in the child.
          fake::forkGuard = fake::kFreshGuard;
        });
  });
}

}  // namespace tavrin::platform
