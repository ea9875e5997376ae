// The operations the library needs of the system's serial devices. One backend per platform
// implements them (serial_win32.cpp, serial_posix.cpp); tests link a fake instead.
#ifndef TAVRIN_SERIAL_DEVICE_H
#define TAVRIN_SERIAL_DEVICE_H

#include <cstdint>

namespace tavrin::device {

using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

enum PurgeFlags : int { kDiscardInput = 1, kDiscardOutput = 2 };

enum class WaitResult { kRxChar, kOtherEvent };

// Opens the device exclusively: while it is open, no other open of it succeeds.
// Returns kNoHandle when it cannot be opened.
Handle Open(const char* name);

// Raw line at baudRate with 8 data bits, reads that return at once, writes bounded at 5000 ms,
// receive-character events enabled, both queues discarded. Other line settings stay.
// Failures are ignored, as the line may still work.
void ConfigureLine(Handle handle, int32_t baudRate);

void Close(Handle handle);

// Returns false when the write fails; written receives the number of bytes that left.
bool Write(Handle handle, const char* data, int32_t count, int32_t* written);

// Blocks, without limit, until a character arrives (or the platform reports another event).
WaitResult WaitForRxChar(Handle handle);

// Bytes waiting in the input queue; 0 when none or unknown, -1 when the device is gone.
int32_t BytesWaiting(Handle handle);

// Reads up to count bytes that are waiting, without waiting. Returns false when the read fails.
bool Read(Handle handle, char* buffer, int32_t count, int32_t* got);

// Waits up to timeoutMs for input, then reads what has arrived (at most count bytes).
// Returns the number read, 0 when nothing came, -1 when the read fails or the device is gone.
int32_t ReadWithin(Handle handle, char* buffer, int32_t count, int32_t timeoutMs);

void Purge(Handle handle, int flags);

}  // namespace tavrin::device

namespace tavrin::platform {

// Monotonic milliseconds; only differences are meaningful.
int64_t NowMs();
void SleepMs(int32_t ms);

// The one process-wide lock, around the port table's slot choice and release.
void LockTable();
void UnlockTable();

}  // namespace tavrin::platform

#endif  // TAVRIN_SERIAL_DEVICE_H
