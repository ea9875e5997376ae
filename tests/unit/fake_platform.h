// The platform layer of the unit tests, in place of the real one: the monotonic clock and
// locks work as there, two levers let a test see the order of events without measuring time,
// and it can see the calls that wait for their turn on a port. The levers are off until a test
// turns them on; Reset turns them off.
#ifndef TAVRIN_TESTS_FAKE_PLATFORM_H
#define TAVRIN_TESTS_FAKE_PLATFORM_H

#include <cstddef>
#include <cstdint>

namespace tavrin::fake {

// Stopped, the table's clock no longer ends a WaitTable at its bound: only NotifyTable does.
void StopTableClock(bool stopped);

// Held, every SleepMs (a setter's settle) lasts until the sleeps are let go.
void HoldSleeps(bool held);
// True once n sleeps are held at the same time, false after timeoutMs.
bool WaitForHeldSleeps(size_t n, int32_t timeoutMs);
size_t HeldSleeps();
// Sleeps that have ended since Reset.
size_t EndedSleeps();

// True once n calls wait for their turn on a port at the same time (each has taken its place),
// false after timeoutMs.
bool WaitForTurnWaits(size_t n, int32_t timeoutMs);

void ResetPlatform();

}  // namespace tavrin::fake

#endif  // TAVRIN_TESTS_FAKE_PLATFORM_H
