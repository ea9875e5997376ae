#include <windows.h>

#include <new>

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

void LockTable() {
  AcquireSRWLockExclusive(&tableLock);
}
void UnlockTable() {
  ReleaseSRWLockExclusive(&tableLock);
}
void WaitTable(int32_t ms) {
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
