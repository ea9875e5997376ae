#include "raw_io.h"

#include <climits>

#include "port_table.h"

namespace tavrin::port {

int32_t Write(int32_t index, const char* bytes, int32_t count) {
  int32_t check = ValidateSlot(index);
  if (check != 0) return check;
  if (count < 0 || (bytes == nullptr && count > 0)) return -5;
  int32_t written = 0;
  if (!device::Write(LivePort(index)->handle, bytes, count, &written)) return -5;
  return written == count ? written : -4;
}

int32_t Read(int32_t index, char* buffer, int32_t count) {
  int32_t check = ValidateSlot(index);
  if (check != 0) return check;
  if (buffer == nullptr && count != 0) return -4;
  device::Handle handle = LivePort(index)->handle;
  if (count < 0) {
    if (device::WaitForRxChar(handle) != device::WaitResult::kRxChar) return -5;
    count = count == INT32_MIN ? INT32_MAX : -count;
  }
  int32_t waiting = device::BytesWaiting(handle);
  if (waiting < 0) return -4;
  if (waiting == 0 || count == 0) return 0;
  int32_t got = 0;
  if (!device::Read(handle, buffer, waiting < count ? waiting : count, &got)) return -4;
  return got;
}

int32_t Purge(int32_t index, int32_t flags) {
  if (PortEntry* entry = LivePort(index)) device::Purge(entry->handle, flags);
  return 0;
}

}  // namespace tavrin::port
