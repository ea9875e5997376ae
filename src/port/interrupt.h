// The process-wide interrupt: one object that every wait of the library watches beside its
// port's own wake-up, so that a host can end every wait at once without closing a port (from
// a signal handler, or from another thread). It stays set until cleared: a wait that starts
// while it is set ends at once. One file per platform (interrupt_posix.cpp: a pipe, whose
// write end a host may hand to Python's signal.set_wakeup_fd; interrupt_win32.cpp: a
// manual-reset event).
#ifndef TAVRIN_INTERRUPT_H
#define TAVRIN_INTERRUPT_H

#include <cstdint>

namespace tavrin::platform {

// Makes the object, once; every call that may start a wait comes after it (Open does it). An
// Interrupt before it is not lost: the object starts set.
void PrepareInterrupt();

// Sets it. Safe in a signal handler, from any thread, and before PrepareInterrupt.
void Interrupt();
// Clears it; true when it was set.
bool ClearInterrupt();
// Whether it is set (one system call).
bool Interrupted();

// What a wait watches: POSIX a descriptor readable while it is set (-1 before
// PrepareInterrupt, which poll passes over); Windows the event's handle.
intptr_t InterruptWaitable();
// For a host: POSIX the descriptor whose every write sets it, -1 before PrepareInterrupt;
// Windows -1.
int32_t InterruptDescriptor();

// Waits ms, or until it is set: false when it is (also at once).
bool WaitUnlessInterrupted(int32_t ms);

}  // namespace tavrin::platform

#endif  // TAVRIN_INTERRUPT_H
