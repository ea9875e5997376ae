// Byte-level access to an open port.
#ifndef TAVRIN_RAW_IO_H
#define TAVRIN_RAW_IO_H

#include <cstdint>

#include "port_table.h"

namespace tavrin::port {

int32_t Write(int32_t index, const char* bytes, int32_t count);
int32_t Read(int32_t index, char* buffer, int32_t count);
int32_t Purge(int32_t index, int32_t flags);

// The same on a port the caller holds (PortHold), without the slot checks; the bytes may take
// limitMs to leave.
int32_t WriteHeld(PortEntry* entry, const char* bytes, int32_t count, int64_t limitMs);
int32_t ReadHeld(PortEntry* entry, char* buffer, int32_t count);

// The port's time-out in milliseconds as it is now (beyond 32 bits: SetTimeout's seconds are
// kept whole); the bound of an exchange and of a reconnection.
int64_t TimeoutMsOf(const PortEntry* entry);

}  // namespace tavrin::port

#endif  // TAVRIN_RAW_IO_H
