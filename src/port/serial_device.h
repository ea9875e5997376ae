// The operations the library needs of the system's serial devices. One backend per platform
// implements them (serial_win32.cpp, serial_posix.cpp); tests link a fake instead.
//
// A handle may be used from two threads at once only as the port table allows: one thread
// inside a call on it, and another calling Wake before the handle is closed.
#ifndef TAVRIN_SERIAL_DEVICE_H
#define TAVRIN_SERIAL_DEVICE_H

#include <cstdint>

namespace tavrin::device {

using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

enum PurgeFlags : int { kDiscardInput = 1, kDiscardOutput = 2 };

enum class WaitResult { kRxChar, kOtherEvent, kWoken };

// Opens the device exclusively: while it is open, no other open of it succeeds. Refuses
// anything that is not a serial device. Returns kNoHandle when it cannot be opened.
Handle Open(const char* name);

// Raw line at baudRate with 8 data bits, reads that return at once, writes bounded at 5000 ms,
// receive-character events enabled, both queues discarded. Other line settings stay, and so
// does the rate when the device refuses it. Failures are ignored, as the line may still work.
void ConfigureLine(Handle handle, int32_t baudRate);

void Close(Handle handle);

// Ends, within 100 ms, every wait on the handle that is under way or that starts later; those
// waits then report the device as gone. Safe to call while another thread uses the handle.
void Wake(Handle handle);

// Returns false when the write fails; written receives the number of bytes that left.
bool Write(Handle handle, const char* data, int32_t count, int32_t* written);

// Blocks, without limit, until a character arrives (or the platform reports another event),
// or until Wake.
WaitResult WaitForRxChar(Handle handle);

// Bytes waiting in the input queue; 0 when none or unknown, -1 when the device is gone.
int32_t BytesWaiting(Handle handle);

// Reads up to count bytes that are waiting, without waiting. Returns false when the read fails.
bool Read(Handle handle, char* buffer, int32_t count, int32_t* got);

// Waits up to timeoutMs for input, then reads what has arrived (at most count bytes).
// Returns the number read, 0 when nothing came, -1 when the read fails, the device is gone or
// Wake was called.
int32_t ReadWithin(Handle handle, char* buffer, int32_t count, int32_t timeoutMs);

void Purge(Handle handle, int flags);

}  // namespace tavrin::device

namespace tavrin::platform {

// Monotonic milliseconds; only differences are meaningful.
int64_t NowMs();
void SleepMs(int32_t ms);

// The one process-wide lock, around the port table: slot choice, release and holder counts.
void LockTable();
void UnlockTable();
// With the table lock held: releases it until NotifyTable or for at most ms, then takes it
// again.
void WaitTable(int32_t ms);
void NotifyTable();

// A lock per port: the turn that serialises the calls on one port.
struct PortLock;
PortLock* CreatePortLock();  // null when there is no memory
void DestroyPortLock(PortLock* lock);
void Acquire(PortLock* lock);
void Release(PortLock* lock);

// The trace's own lock, so that a slow trace file never holds up the port table.
void LockTrace();
void UnlockTrace();

}  // namespace tavrin::platform

#endif  // TAVRIN_SERIAL_DEVICE_H
