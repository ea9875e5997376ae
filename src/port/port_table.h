// The process-wide table of open ports.
#ifndef TAVRIN_PORT_TABLE_H
#define TAVRIN_PORT_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "TavrinCommandLib.h"
#include "device.h"
#include "platform.h"

namespace tavrin::port {

constexpr int32_t kPortCount = TAVRIN_MAX_PORTS;
constexpr uint32_t kPortMarker = 0xEAEA;
constexpr size_t kNameFieldSize = TAVRIN_MAX_NAME_LENGTH + 1;
constexpr size_t kBufferSize = TAVRIN_REPLY_BUFFER_SIZE;
constexpr int32_t kDefaultTimeoutMs = TAVRIN_DEFAULT_TIMEOUT * 1000;
// Room for what the exchange layer keeps of a port between its calls.
constexpr size_t kExchangeStateSize = 8192;

struct PortEntry {
  char name[kNameFieldSize];
  device::Handle handle;
  uint32_t marker;                 // under the table lock
  std::atomic<int64_t> timeoutMs;  // SetTimeout's seconds, all of them
  char* readBuffer;
  char* replyBuffer;
  // Calls that hold the entry, under the table lock; Close frees it once none is left.
  int32_t holders;
  // Set by Close; a holder that sees it stops using the device.
  std::atomic<bool> closing;
  // The calls' turns on the port, first come first served: a call takes the next number and
  // waits until the turns before it have ended. Both counts under turn.
  platform::PortLock* turn;
  uint64_t turnsTaken;
  uint64_t turnsEnded;
  // The exchange layer's own (what the instrument still owes, what it has shown of itself):
  // zeroed at Open, freed with the entry, read and written only by that layer under the turn.
  void* exchangeState;
  // When a settle that the interrupt cut short would have ended (NowMs), 0 when none is owed;
  // under the port's turn.
  int64_t settleOwedUntil;
  // The instrument's identification, once an exchange of "id?\r" gave it ("" until then), and
  // whether a device reached again since has yet to give it again; under the port's turn.
  char identity[TAVRIN_ID_BUFFER_SIZE];
  bool identityOwed;
  // Why the last call on the port failed; under the table lock.
  device::Failure failure;
  // A probe opened it and has not let go: an Open of its name waits. Under the table lock.
  bool probing;
  // Times its device was reached again after it went; under the table lock.
  uint32_t reconnections;
};

// What an Open does with a name open already: shares its port, or (a probe) refuses it.
enum class Sharing { kShared, kProbe };

int32_t Open(const char* name, int32_t baudRate, int32_t timeoutSeconds);
// Open with the time-out in milliseconds, saying why it failed in *failure (when not null);
// TAVRIN_OPEN_INTERRUPTED while the process-wide interrupt is set, or when it ends the open. A
// probe's port is its own until EndProbe or Close: Opens of its name wait meanwhile.
int32_t OpenWithReason(const char* name, int32_t baudRate, int32_t timeoutMs,
                       device::Failure* failure, Sharing sharing = Sharing::kShared);
// The probe that opened the port lets go of it: it is an open port like any other.
void EndProbe(int32_t index);
// The probe that opened the port closes it, when it is still the probe's.
void CloseProbe(int32_t index);
int32_t IsOpen(const char* name);
// Ends the waits of calls on the port, waits for them to return, then releases the port.
int32_t Close(int32_t index);
int32_t SetTimeout(int32_t index, int32_t timeoutSeconds);
// 0 or a TAVRIN_SLOT_* code.
int32_t SetTimeoutMs(int32_t index, int32_t timeoutMs);
// Keeps why a call on the held port failed; the interrupt, when it is set, is the reason.
void NoteFailure(PortEntry* entry, const device::Failure& failure);
// The port's last failure into *failure: 0, or a TAVRIN_SLOT_* code.
int32_t LastFailure(int32_t index, device::Failure* failure);
// The held port's device was reached again after it went.
void NoteReconnection(PortEntry* entry);
// How many times, into *count when not null: 0, or a TAVRIN_SLOT_* code.
int32_t Reconnections(int32_t index, int32_t* count);
// Copies the live port's name (kNameFieldSize bytes) without waiting for its turn; false when
// the index names no live port.
bool CopyName(int32_t index, char* name);

// Holds a live port and its turn for as long as it lives: the entry cannot be freed and no
// other call runs on the port meanwhile. A Close from another thread wakes the holder's waits.
class PortHold {
 public:
  explicit PortHold(int32_t index);
  ~PortHold();
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  // 0 while the port is held, else -1 (out of range), -2 (empty) or -3 (not live: closing).
  int32_t code() const { return code_; }
  PortEntry* entry() const { return entry_; }
  // The port's name while the port is held, else null.
  const char* name() const { return code_ == 0 ? entry_->name : nullptr; }

 private:
  PortEntry* entry_ = nullptr;
  int32_t code_;
};

namespace testing {
// Lets `successes` more allocations succeed, then fails one; a negative value never fails.
void FailAllocationAfter(int successes);
}  // namespace testing

}  // namespace tavrin::port

#endif  // TAVRIN_PORT_TABLE_H
