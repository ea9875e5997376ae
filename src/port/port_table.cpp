#include "port_table.h"

#include <cstdlib>
#include <cstring>

namespace tavrin::port {
namespace {

PortEntry* PortTable[kPortCount];

int allocationsBeforeFailure = -1;

void* Allocate(size_t size) {
  if (allocationsBeforeFailure == 0) {
    allocationsBeforeFailure = -1;
    return nullptr;
  }
  if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
  return calloc(1, size);
}

bool IsLive(const PortEntry* entry) {
  return entry != nullptr && entry->marker == kPortMarker;
}

bool IsValidName(const char* name) {
  if (name == nullptr) return false;
  size_t length = strnlen(name, kNameFieldSize);
  return length > 0 && length < kNameFieldSize;
}

int32_t FindPort(const char* name) {
  for (int32_t i = 0; i < kPortCount; ++i) {
    if (IsLive(PortTable[i]) && strcmp(PortTable[i]->name, name) == 0) return i;
  }
  return -1;
}

void FreeEntry(PortEntry* entry) {
  free(entry->replyBuffer);
  free(entry->readBuffer);
  free(entry);
}

class TableLock {
 public:
  TableLock() { platform::LockTable(); }
  ~TableLock() { platform::UnlockTable(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

int32_t OpenPortLine(const char* name, int32_t baudRate, int32_t timeoutSeconds) {
  device::Handle handle = device::Open(name);
  if (handle == device::kNoHandle) return -1;

  int32_t slot = 0;
  while (slot < kPortCount && IsLive(PortTable[slot])) ++slot;
  if (slot == kPortCount) {
    device::Close(handle);
    return -2;
  }

  device::ConfigureLine(handle, baudRate);

  // Everything is allocated before the entry is published, so a failure leaves no trace.
  auto* entry = static_cast<PortEntry*>(Allocate(sizeof(PortEntry)));
  if (entry != nullptr) {
    entry->replyBuffer = static_cast<char*>(Allocate(kBufferSize));
    entry->readBuffer = static_cast<char*>(Allocate(kBufferSize));
  }
  if (entry == nullptr || entry->replyBuffer == nullptr || entry->readBuffer == nullptr) {
    if (entry != nullptr) FreeEntry(entry);
    device::Close(handle);
    return -3;
  }

  entry->marker = kPortMarker;
  entry->handle = handle;
  entry->timeoutSeconds = timeoutSeconds == 0 ? kDefaultTimeoutSeconds : timeoutSeconds;
  memcpy(entry->name, name, strlen(name) + 1);
  if (PortTable[slot] != nullptr) FreeEntry(PortTable[slot]);
  PortTable[slot] = entry;
  return slot;
}

}  // namespace

int32_t Open(const char* name, int32_t baudRate, int32_t timeoutSeconds) {
  if (!IsValidName(name)) return -1;
  TableLock lock;
  int32_t index = FindPort(name);
  if (index >= 0) return index;
  return OpenPortLine(name, baudRate, timeoutSeconds);
}

int32_t IsOpen(const char* name) {
  if (!IsValidName(name)) return 0;
  TableLock lock;
  return FindPort(name) >= 0 ? 1 : 0;
}

int32_t ValidateSlot(int32_t index) {
  if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(kPortCount)) return -1;
  if (PortTable[index] == nullptr) return -2;
  if (PortTable[index]->marker != kPortMarker) return -3;
  return 0;
}

PortEntry* LivePort(int32_t index) {
  return ValidateSlot(index) == 0 ? PortTable[index] : nullptr;
}

int32_t Close(int32_t index) {
  TableLock lock;
  int32_t check = ValidateSlot(index);
  if (check != 0) return check;
  PortEntry* entry = PortTable[index];
  if (entry->handle != device::kNoHandle) device::Close(entry->handle);
  entry->marker = 0;
  entry->handle = device::kNoHandle;
  PortTable[index] = nullptr;
  FreeEntry(entry);
  return 0;
}

int32_t SetTimeout(int32_t index, int32_t timeoutSeconds) {
  if (PortEntry* entry = LivePort(index)) {
    entry->timeoutSeconds = timeoutSeconds == 0 ? kDefaultTimeoutSeconds : timeoutSeconds;
  }
  return 0;
}

namespace testing {
void FailAllocationAfter(int successes) {
  allocationsBeforeFailure = successes;
}
}  // namespace testing

}  // namespace tavrin::port
