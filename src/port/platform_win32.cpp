#include <windows.h>

#include "serial_device.h"

namespace tavrin::platform {
namespace {
// mingw's default thread model has no std::mutex; a slim lock needs no set-up.
SRWLOCK tableLock = SRWLOCK_INIT;
}  // namespace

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

}  // namespace tavrin::platform
