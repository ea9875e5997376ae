// Byte-level access to an open port.
#ifndef TAVRIN_RAW_IO_H
#define TAVRIN_RAW_IO_H

#include <cstdint>

#include "port_table.h"

namespace tavrin::port {

// The layer above reads a port's line ahead of the caller and keeps an account of it (the
// replies the instrument still owes): the caller's raw calls hand out what it kept and tell it
// what they did, with the port still held.
struct LineKeeper {
  // Moves at most count of the bytes it read ahead and kept into buffer; returns how many.
  int32_t (*takeKept)(PortEntry* entry, char* buffer, int32_t count);
  // After a Write (the bytes given and its result), a Read (its result) and a Purge (its
  // flags).
  void (*wrote)(PortEntry* entry, const char* bytes, int32_t count, int32_t result);
  void (*read)(PortEntry* entry, int32_t result);
  void (*purged)(PortEntry* entry, int32_t flags);
};

int32_t Write(int32_t index, const char* bytes, int32_t count, const LineKeeper& keeper);
// Hands out the kept bytes first; a negative count does not wait when there are some.
int32_t Read(int32_t index, char* buffer, int32_t count, const LineKeeper& keeper);
int32_t Purge(int32_t index, int32_t flags, const LineKeeper& keeper);

// The same on a port the caller holds (PortHold), without the slot checks; the bytes may take
// limitMs to leave.
int32_t WriteHeld(PortEntry* entry, const char* bytes, int32_t count, int64_t limitMs);
int32_t ReadHeld(PortEntry* entry, char* buffer, int32_t count);

// The port's time-out in milliseconds as it is now (beyond 32 bits: SetTimeout's seconds are
// kept whole); the bound of an exchange and of a reconnection.
int64_t TimeoutMsOf(const PortEntry* entry);

}  // namespace tavrin::port

#endif  // TAVRIN_RAW_IO_H
