// Byte-level access to an open port.
#ifndef TAVRIN_RAW_IO_H
#define TAVRIN_RAW_IO_H

#include <cstdint>

#include "../trace/trace.h"
#include "port_table.h"

namespace tavrin::port {

// Write and Read on a port the caller holds (PortHold), without the slot checks; the bytes may
// take limitMs to leave. A negative count waits for the first byte; reaching a lost device
// again is the caller's (command::ReachHeld).
int32_t WriteHeld(PortEntry* entry, const char* bytes, int32_t count, int64_t limitMs);
int32_t ReadHeld(PortEntry* entry, char* buffer, int32_t count);

// The port's time-out in milliseconds as it is now (beyond 32 bits: SetTimeout's seconds are
// kept whole); the bound of an exchange and of a reconnection.
int64_t TimeoutMsOf(const PortEntry* entry);

// Keeps why the device failed a call on the held port, for GetReason.
void NoteLoss(PortEntry* entry);

// Whether the call on a held port met the loss of its device, for the trace (only asked while
// the trace is on): made before the call, asked after it.
class LossWatch {
 public:
  LossWatch(const PortEntry* entry, const trace::Record& record)
      : losses_(record.on() ? device::Losses(entry->handle) : 0) {}
  // Notes "call lost" in *record when the device was lost since the watch began.
  void Note(const PortEntry* entry, const char* call, trace::Record* record) const {
    if (record->on() && device::Losses(entry->handle) != losses_) record->Lost(entry->name, call);
  }

 private:
  uint32_t losses_;
};

}  // namespace tavrin::port

#endif  // TAVRIN_RAW_IO_H
