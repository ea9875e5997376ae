// A scriptable stand-in for tavrin::device, linked into the unit tests in place of the real
// serial backend. Devices exist only once a test adds them by name.
//
// Incoming data is a queue of chunks. A chunk is visible only once every chunk before it has
// been read whole, so each poll of an exchange sees at most one chunk. A chunk may be visible
// at once (Feed), after a delay (FeedAfter), or only after the next successful Write plus a
// delay (Reply), which models the instrument answering a command. WaitForRxChar with nothing
// scheduled reports another event rather than block for ever.
#ifndef TAVRIN_TESTS_FAKE_SERIAL_H
#define TAVRIN_TESTS_FAKE_SERIAL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "port/device.h"

namespace tavrin::fake {

enum class Op {
  kOpen,
  kConfigureLine,
  kClose,
  kAbandon,
  kWake,
  kWrite,
  kWaitForRxChar,
  kBytesWaiting,
  kRead,
  kReadWithin,
  kPurge,
  kReconnect,
  kDisconnect
};

struct Call {
  Op op;
  std::string device;  // empty when the handle named no open device
  device::Handle handle;
  // Open: unused; ConfigureLine: baud; Write/Read/ReadWithin: count; Purge: flags.
  int32_t arg;
  int32_t timeoutMs;  // ReadWithin: its time-out; Write: its limit
  std::string data;   // Open: the name asked for; Write: the bytes given
};

struct Faults {
  bool openFails = false;
  bool writeFails = false;
  std::optional<int32_t> writeLimit;  // a write sends at most this many bytes
  bool readFails = false;
  std::optional<int32_t> bytesWaiting;  // BytesWaiting reports this instead of the truth
  bool waitOtherEvent = false;
  bool readWithinFails = false;
  int32_t configureDelayMs = 0;  // ConfigureLine takes this long, as a slow driver may
  // Open fails with this kind and system code (kNone: as openFails says).
  device::FailureKind openFailure = device::FailureKind::kNone;
  int32_t openSystemCode = 0;
  // The system code a failed read or write reports (the kind is kLost).
  int32_t lostSystemCode = 0;
  std::string alsoNamed;         // another name of the same device (SameDevice)
  bool sessionTerminal = false;  // some session's controlling terminal
};

// Forgets every device, call and fault; ReadWithin's sleep cap goes back to its default.
void Reset();
void AddDevice(const std::string& name);
bool IsDeviceOpen(const std::string& name);
// The faults of a device added before; they apply from the next call on.
Faults& FaultsOf(const std::string& name);

void Feed(const std::string& name, const std::string& chunk);
void FeedAfter(const std::string& name, const std::string& chunk, int32_t delayMs);
// writes: the chunk answers the writes-th write from now (a command sent after another).
void Reply(const std::string& name, const std::string& chunk, int32_t delayMs = 0,
           int32_t writes = 1);
// Bytes visible or still to come, pending replies included.
size_t Queued(const std::string& name);
std::string Written(const std::string& name);

// The device goes, with what was queued: every call on it fails, the first that fails reporting
// the loss (Purge does not), until a Reconnect after BringBack reaches it again. Disconnect
// makes it gone too, with no loss owed.
void LoseDevice(const std::string& name);
// The device can be reached again (true), or not (false, the default once lost).
void BringBack(const std::string& name, bool back = true);

// With nothing to read, ReadWithin really sleeps, but never longer than this.
void SetReadWithinCapMs(int32_t ms);

std::vector<Call> Calls();
std::vector<Call> CallsOf(Op op);
size_t CallCount();
void ClearCalls();

}  // namespace tavrin::fake

#endif  // TAVRIN_TESTS_FAKE_SERIAL_H
