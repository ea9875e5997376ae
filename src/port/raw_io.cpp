#include "raw_io.h"

#include <climits>

#include "../trace/trace.h"
#include "TavrinCommandLibTables.h"

namespace tavrin::port {
namespace {

constexpr int32_t kWriteLimitMs = TAVRIN_WRITE_LIMIT_MS;

// Keeps why the device failed a call, for GetReason.
void NoteLoss(PortEntry* entry) {
  NoteFailure(entry, device::LastFailure(entry->handle));
}

}  // namespace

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
    if (device::Reconnect(handle, TimeoutMsOf(entry)) == device::Connection::kLost) {
      NoteLoss(entry);
      return TAVRIN_READ_FAILED;
    }
    switch (device::WaitForRxChar(handle)) {
      case device::WaitResult::kRxChar:
        break;
      case device::WaitResult::kOtherEvent:
        return TAVRIN_READ_NOT_RXCHAR;
      case device::WaitResult::kWoken:
        NoteLoss(entry);
        return TAVRIN_READ_FAILED;
    }
    count = count == INT32_MIN ? INT32_MAX : -count;
  }
  int32_t waiting = device::BytesWaiting(handle);
  int32_t got = 0;
  if (waiting < 0 || (waiting > 0 && count > 0 &&
                      !device::Read(handle, buffer, waiting < count ? waiting : count, &got))) {
    NoteLoss(entry);
    return TAVRIN_READ_FAILED;
  }
  return got;
}

int32_t Write(int32_t index, const char* bytes, int32_t count, const LineKeeper& keeper) {
  trace::Record record;
  int32_t result;
  {
    PortHold hold(index);
    if (hold.code() != 0) {
      result = hold.code();
    } else {
      if (device::Reconnect(hold.entry()->handle, kWriteLimitMs) == device::Connection::kLost) {
        NoteLoss(hold.entry());
        result = TAVRIN_WRITE_FAILED;
      } else {
        result = WriteHeld(hold.entry(), bytes, count, kWriteLimitMs);
      }
      keeper.wrote(hold.entry(), bytes, count, result);
    }
    record.Raw(hold.name(), "write", bytes, count, result);
  }
  record.Emit();
  return result;
}

namespace {

// What the layer above kept, then (for a count of 0 or more) what the device has.
int32_t ReadKeptFirst(PortEntry* entry, char* buffer, int32_t count, const LineKeeper& keeper) {
  if (buffer == nullptr || count == 0) return ReadHeld(entry, buffer, count);
  int32_t want = count > 0 ? count : count == INT32_MIN ? INT32_MAX : -count;
  int32_t kept = keeper.takeKept(entry, buffer, want);
  if (kept == 0) return ReadHeld(entry, buffer, count);
  if (count < 0 || kept == count) return kept;
  int32_t more = ReadHeld(entry, buffer + kept, count - kept);
  return more > 0 ? kept + more : kept;
}

}  // namespace

int32_t Read(int32_t index, char* buffer, int32_t count, const LineKeeper& keeper) {
  trace::Record record;
  int32_t result;
  {
    PortHold hold(index);
    if (hold.code() != 0) {
      result = hold.code();
    } else {
      result = ReadKeptFirst(hold.entry(), buffer, count, keeper);
      keeper.read(hold.entry(), result);
    }
    // A read that found nothing is left out: a polling loop would bury everything else.
    if (result != 0) record.Raw(hold.name(), "read", buffer, result, result);
  }
  record.Emit();
  return result;
}

int32_t Purge(int32_t index, int32_t flags, const LineKeeper& keeper) {
  trace::Record record;
  {
    PortHold hold(index);
    const int queues = flags & (device::kDiscardInput | device::kDiscardOutput);
    if (hold.code() == 0) {
      if (!device::Purge(hold.entry()->handle, queues | device::kPurgeAsked)) {
        record.Lost(hold.name(), "purge");
      }
      keeper.purged(hold.entry(), queues);
    }
  }
  record.Emit();
  return 0;
}

}  // namespace tavrin::port
