#include "raw_io.h"

#include <climits>

#include "../trace/trace.h"
#include "TavrinCommandLib.h"

namespace tavrin::port {
namespace {

constexpr int32_t kWriteLimitMs = 5000;

}  // namespace

int32_t TimeoutMsOf(const PortEntry* entry) {
  int64_t ms = static_cast<int64_t>(entry->timeoutSeconds.load()) * 1000;
  return ms > INT32_MAX ? INT32_MAX : ms < INT32_MIN ? INT32_MIN : static_cast<int32_t>(ms);
}

int32_t WriteHeld(PortEntry* entry, const char* bytes, int32_t count, int32_t limitMs) {
  if (count < 0 || (bytes == nullptr && count > 0)) return TAVRIN_WRITE_FAILED;
  int32_t written = 0;
  if (!device::Write(entry->handle, bytes, count, &written, limitMs)) return TAVRIN_WRITE_FAILED;
  return written == count ? written : TAVRIN_WRITE_SHORT;
}

int32_t ReadHeld(PortEntry* entry, char* buffer, int32_t count) {
  if (buffer == nullptr && count != 0) return TAVRIN_READ_FAILED;
  device::Handle handle = entry->handle;
  if (count < 0) {
    if (device::Reconnect(handle, TimeoutMsOf(entry)) == device::Connection::kLost) {
      return TAVRIN_READ_FAILED;
    }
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

int32_t Write(int32_t index, const char* bytes, int32_t count, const LineKeeper& keeper) {
  trace::Record record;
  int32_t result;
  {
    PortHold hold(index);
    if (hold.code() != 0) {
      result = hold.code();
    } else {
      result = device::Reconnect(hold.entry()->handle, kWriteLimitMs) == device::Connection::kLost
                   ? TAVRIN_WRITE_FAILED
                   : WriteHeld(hold.entry(), bytes, count, kWriteLimitMs);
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
