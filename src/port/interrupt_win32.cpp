// The process-wide interrupt for Windows: a manual-reset event, which every wait adds to its
// WaitForMultipleObjects. A console control handler (or any thread) sets it.
#include <windows.h>

#include <atomic>

#include "interrupt.h"

namespace tavrin::platform {
namespace {

std::atomic<HANDLE> event{nullptr};
// An Interrupt that came before the event existed; the event then starts set.
std::atomic<bool> early{false};
INIT_ONCE made = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK Make(PINIT_ONCE, PVOID, PVOID*) {
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  event.store(h);
  if (h != nullptr && early.load()) SetEvent(h);
  return TRUE;
}

}  // namespace

void PrepareInterrupt() {
  InitOnceExecuteOnce(&made, Make, nullptr, nullptr);
}

void Interrupt() {
  early.store(true);
  HANDLE h = event.load();
  if (h != nullptr) SetEvent(h);
}

bool ClearInterrupt() {
  bool wasSet = early.exchange(false);
  HANDLE h = event.load();
  if (h != nullptr) {
    wasSet = WaitForSingleObject(h, 0) == WAIT_OBJECT_0 || wasSet;
    ResetEvent(h);
  }
  return wasSet;
}

bool Interrupted() {
  HANDLE h = event.load(std::memory_order_relaxed);
  return h != nullptr ? WaitForSingleObject(h, 0) == WAIT_OBJECT_0 : early.load();
}

intptr_t InterruptWaitable() {
  return reinterpret_cast<intptr_t>(event.load(std::memory_order_relaxed));
}

int32_t InterruptDescriptor() {
  return -1;
}

bool WaitUnlessInterrupted(int32_t ms) {
  HANDLE h = event.load(std::memory_order_relaxed);
  if (h == nullptr) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    return !early.load();
  }
  return WaitForSingleObject(h, ms > 0 ? static_cast<DWORD>(ms) : 0) != WAIT_OBJECT_0;
}

}  // namespace tavrin::platform
