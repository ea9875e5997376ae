// The process-wide table of open ports.
#ifndef TAVRIN_PORT_TABLE_H
#define TAVRIN_PORT_TABLE_H

#include <cstddef>
#include <cstdint>

#include "serial_device.h"

namespace tavrin::port {

constexpr int32_t kPortCount = 256;
constexpr uint32_t kPortMarker = 0xEAEA;
constexpr size_t kNameFieldSize = 80;
constexpr size_t kBufferSize = 1048576;
constexpr int32_t kDefaultTimeoutSeconds = 3;

struct PortEntry {
  char name[kNameFieldSize];
  device::Handle handle;
  uint32_t marker;
  int32_t timeoutSeconds;
  char* readBuffer;
  char* replyBuffer;
};

int32_t Open(const char* name, int32_t baudRate, int32_t timeoutSeconds);
int32_t IsOpen(const char* name);
int32_t Close(int32_t index);
int32_t SetTimeout(int32_t index, int32_t timeoutSeconds);

// 0 when the index names a live port, else -1 (out of range), -2 (empty) or -3 (not live).
int32_t ValidateSlot(int32_t index);

// The live entry at index, or null.
PortEntry* LivePort(int32_t index);

namespace testing {
// Lets `successes` more allocations succeed, then fails one; a negative value never fails.
void FailAllocationAfter(int successes);
}  // namespace testing

}  // namespace tavrin::port

#endif  // TAVRIN_PORT_TABLE_H
