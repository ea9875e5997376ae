/*
 * Moves raw bytes between a caller's buffer and the device of a held port. When the device fails a
 * call, NoteLoss keeps the reason on the entry before the failure code is returned; bad arguments
 * return without a note.
 */
#include "raw_io.h"

#include <climits>

namespace tavrin::port {

void NoteLoss(PortEntry* entry) {
  NoteFailure(entry, device::LastFailure(entry->handle));
}

int64_t TimeoutMsOf(const PortEntry* entry) {
  return entry->timeoutMs.load();
}

int32_t WriteHeld(PortEntry* entry, const char* bytes, int32_t count, int64_t limitMs) {
  if (count < 0 || (bytes == nullptr && count > 0)) return TAVRIN_WRITE_FAILED;
  int32_t written = 0;
  if (!device::Write(entry->handle, bytes, count, &written, limitMs)) {
    NoteLoss(entry);
    return TAVRIN_WRITE_FAILED;
  }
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
        NoteLoss(entry);
        return TAVRIN_READ_FAILED;
    }
    // -5 now means at most 5 bytes. INT32_MIN has no positive int32_t counterpart, so it becomes
    // INT32_MAX.
    count = count == INT32_MIN ? INT32_MAX : -count;
  }
  int32_t waiting = device::BytesWaiting(handle);
  int32_t got = 0;
  // Asks for no more than has arrived: with 10 waiting and a count of 4 it reads 4, and with none
  // waiting it returns 0.
  if (waiting < 0 || (waiting > 0 && count > 0 &&
                      !device::Read(handle, buffer, waiting < count ? waiting : count, &got))) {
    NoteLoss(entry);
    return TAVRIN_READ_FAILED;
  }
  return got;
}

}  // namespace tavrin::port
