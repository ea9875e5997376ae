/*
 * Clock, sleep, error texts and locks for Windows, built on slim reader/writer locks and condition
 * variables. The table, the trace and each port have separate locks, taken here in exclusive mode
 * only. None is recursive: a thread that takes one it already holds deadlocks. A wait gives up its
 * lock while it sleeps and holds it again on return.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "interrupt.h"
#include "platform.h"

namespace tavrin::platform {
namespace {
// mingw's default thread model has no std::mutex; slim locks need no set-up.
SRWLOCK tableLock = SRWLOCK_INIT;
CONDITION_VARIABLE tableChanged = CONDITION_VARIABLE_INIT;
SRWLOCK traceLock = SRWLOCK_INIT;
}  // namespace

struct PortLock {
  SRWLOCK lock;
  CONDITION_VARIABLE turnCame[kPortConditions];
};

int64_t NowMs() {
  return static_cast<int64_t>(GetTickCount64());
}

void SleepMs(int32_t ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

bool SettleMs(int32_t ms) {
  return WaitUnlessInterrupted(ms);
}

void DescribeSystemCode(int32_t code, char* out, size_t size) {
  char text[160] = "";
  // Without IGNORE_INSERTS, a message with placeholders such as %1 would need arguments that are
  // not at hand. On failure length is 0 and only the number is printed.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  // The system's sentences end in a full stop and a line end.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    text[--length] = '\0';
  }
  snprintf(out, size, "system error %d%s%s", static_cast<int>(code), length > 0 ? ": " : "", text);
}

void LockTable() {
  AcquireSRWLockExclusive(&tableLock);
}
void UnlockTable() {
  ReleaseSRWLockExclusive(&tableLock);
}
void WaitTable(int32_t ms) {
  // A notification, a timeout and a spurious wake-up all return alike, so the caller must check
  // its condition again.
  SleepConditionVariableSRW(&tableChanged, &tableLock, static_cast<DWORD>(ms), 0);
}
void NotifyTable() {
  WakeAllConditionVariable(&tableChanged);
}

PortLock* CreatePortLock() {
  auto* lock = new (std::nothrow) PortLock;
  if (lock != nullptr) {
    InitializeSRWLock(&lock->lock);
    for (CONDITION_VARIABLE& c : lock->turnCame) InitializeConditionVariable(&c);
  }
  return lock;
}
void DestroyPortLock(PortLock* lock) {
  delete lock;
}
void LockPort(PortLock* lock) {
  AcquireSRWLockExclusive(&lock->lock);
}
void UnlockPort(PortLock* lock) {
  ReleaseSRWLockExclusive(&lock->lock);
}
void WaitPort(PortLock* lock, uint64_t place) {
  SleepConditionVariableSRW(&lock->turnCame[place % kPortConditions], &lock->lock, INFINITE, 0);
}
void NotifyPort(PortLock* lock, uint64_t place) {
  // Wakes all, since places 3 and 19 both wait on condition 3 and waking one could pick the wrong
  // call.
  WakeAllConditionVariable(&lock->turnCame[place % kPortConditions]);
}

void ForgetPortLock(PortLock* lock) {
  delete lock;
}

void LockTrace() {
  AcquireSRWLockExclusive(&traceLock);
}
void UnlockTrace() {
  ReleaseSRWLockExclusive(&traceLock);
}

void BeginDescriptorChange() {}
void EndDescriptorChange() {}
void WatchForks(void (*)()) {}

}  // namespace tavrin::platform
