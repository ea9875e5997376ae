#include "raw_io.h"

#include <climits>

#include "../trace/trace.h"
#include "TavrinCommandLib.h"

namespace tavrin::port {

int32_t WriteHeld(PortEntry* entry, const char* bytes, int32_t count) {
  if (count < 0 || (bytes == nullptr && count > 0)) return TAVRIN_WRITE_FAILED;
  int32_t written = 0;
  if (!device::Write(entry->handle, bytes, count, &written)) return TAVRIN_WRITE_FAILED;
  return written == count ? written : TAVRIN_WRITE_SHORT;
}

int32_t ReadHeld(PortEntry* entry, char* buffer, int32_t count) {
  if (buffer == nullptr && count != 0) return TAVRIN_READ_FAILED;
  device::Handle handle = entry->handle;
  if (count < 0) {
    switch (device::WaitForRxChar(handle)) {
      case device::WaitResult::kRxChar:
        break;
      case device::WaitResult::kOtherEvent:
        return TAVRIN_READ_NOT_RXCHAR;
      case device::WaitResult::kWoken:
        return TAVRIN_READ_FAILED;
    }
    count = count == INT32_MIN ? INT32_MAX : -count;
  }
  int32_t waiting = device::BytesWaiting(handle);
  if (waiting < 0) return TAVRIN_READ_FAILED;
  if (waiting == 0 || count == 0) return 0;
  int32_t got = 0;
  if (!device::Read(handle, buffer, waiting < count ? waiting : count, &got)) {
    return TAVRIN_READ_FAILED;
  }
  return got;
}

int32_t Write(int32_t index, const char* bytes, int32_t count) {
  trace::Record record;
  int32_t result;
  {
    PortHold hold(index);
    result = hold.code() != 0 ? hold.code() : WriteHeld(hold.entry(), bytes, count);
    record.Raw(hold.name(), "write", bytes, count, result);
  }
  record.Emit();
  return result;
}

int32_t Read(int32_t index, char* buffer, int32_t count) {
  trace::Record record;
  int32_t result;
  {
    PortHold hold(index);
    result = hold.code() != 0 ? hold.code() : ReadHeld(hold.entry(), buffer, count);
    // A read that found nothing is left out: a polling loop would bury everything else.
    if (result != 0) record.Raw(hold.name(), "read", buffer, result, result);
  }
  record.Emit();
  return result;
}

int32_t Purge(int32_t index, int32_t flags) {
  PortHold hold(index);
  if (hold.code() == 0) device::Purge(hold.entry()->handle, flags);
  return 0;
}

}  // namespace tavrin::port
