// What the library needs of the system besides devices: a monotonic clock, sleeping, and the
// locks of the port table, the ports and the trace. One file per platform implements it
// (platform_posix.cpp, platform_win32.cpp); the fuzz targets link a fake clock instead.
#ifndef TAVRIN_PLATFORM_H
#define TAVRIN_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace tavrin::platform {

// Monotonic milliseconds; only differences are meaningful.
int64_t NowMs();
void SleepMs(int32_t ms);
// A setter's settle: ms, or less when the process-wide interrupt (interrupt.h) is set; false
// then.
bool SettleMs(int32_t ms);

// The system's words for one of its error codes, "errno 13: Permission denied" or "system error
// 5: Access is denied", cut to fit size bytes with the zero.
void DescribeSystemCode(int32_t code, char* out, size_t size);

// The end of a wait on the monotonic clock. Every wait loop asks it for the time left, so that
// a wait resumed after a signal or a spurious wake-up keeps its bound instead of starting over.
class Deadline {
 public:
  // Passes after ms milliseconds; at once when ms is 0 or less.
  static Deadline After(int64_t ms) { return Deadline(NowMs() + (ms > 0 ? ms : 0), false); }
  // Passes at endMs on the NowMs() clock.
  static Deadline At(int64_t endMs) { return Deadline(endMs, false); }
  static Deadline Never() { return Deadline(0, true); }

  bool Passed() const { return !never_ && NowMs() >= endMs_; }
  // What a system wait takes: the milliseconds left (0 once passed), -1 for never.
  int32_t WaitMs() const {
    if (never_) return -1;
    int64_t left = endMs_ - NowMs();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
  }

 private:
  Deadline(int64_t endMs, bool never) : endMs_(endMs), never_(never) {}
  int64_t endMs_;
  bool never_;
};

// The one process-wide lock, around the port table: slot choice, release and holder counts.
void LockTable();
void UnlockTable();
// With the table lock held: releases it until NotifyTable or for at most ms, then takes it
// again.
void WaitTable(int32_t ms);
void NotifyTable();

// A lock per port and kPortConditions conditions on it, of which the port table makes the
// turns that serialise the calls on one port, in the order they were asked for (the system's
// locks give no order). A call waits on the condition of its place in the queue, so that the
// end of a turn wakes the next call alone, not every call that waits.
constexpr uint64_t kPortConditions = 16;
struct PortLock;
PortLock* CreatePortLock();  // null when there is no memory
void DestroyPortLock(PortLock* lock);
void LockPort(PortLock* lock);
void UnlockPort(PortLock* lock);
// With the port's lock held: releases it until a NotifyPort of a place that shares this
// place's condition (place % kPortConditions), or spuriously, then takes it again.
void WaitPort(PortLock* lock, uint64_t place);
// Wakes the WaitPorts on the condition of place.
void NotifyPort(PortLock* lock, uint64_t place);
// Frees a lock that a thread which does not exist in this process may hold (in a forked
// child): the lock is neither taken nor destroyed.
void ForgetPortLock(PortLock* lock);

// The trace's own lock, so that a slow trace file never holds up the port table.
void LockTrace();
void UnlockTrace();

// From the first call on, a fork waits for the descriptor changes under way and takes the
// trace's lock and the table lock around itself, so that the child inherits nothing
// half-changed, and the child calls inChild, with the table lock held, before anything else
// of the library runs there. Every call must pass the same
// function. No kernel call after the first. Windows has no fork: nothing happens there.
void WatchForks(void (*inChild)());
// Around a device's open or close and the update of the record that names its descriptor, so
// that a forked child inherits a descriptor only with the record it drops it by: a fork waits
// for the changes under way (as long as the device takes to open or close), and none starts
// during a fork. Changes do not wait for each other; they never nest.
void BeginDescriptorChange();
void EndDescriptorChange();

}  // namespace tavrin::platform

#endif  // TAVRIN_PLATFORM_H
