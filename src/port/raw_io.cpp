#include "raw_io.h"

#include <climits>

#include "../trace/trace.h"
#include "TavrinCommandLibTables.h"
#include "platform.h"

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

device::Connection ReconnectHeld(PortEntry* entry, int64_t boundMs, trace::Record* record) {
  const int64_t start = record->on() ? platform::NowMs() : 0;
  const device::Connection connection = device::Reconnect(entry->handle, boundMs);
  if (connection == device::Connection::kMadeAgain) {
    NoteReconnection(entry);
    record->Reconnected(entry->name, record->on() ? platform::NowMs() - start : 0);
  }
  return connection;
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

int32_t ReadHeld(PortEntry* entry, char* buffer, int32_t count, trace::Record* reconnection) {
  if (buffer == nullptr && count != 0) return TAVRIN_READ_FAILED;
  device::Handle handle = entry->handle;
  if (count < 0) {
    if (ReconnectHeld(entry, TimeoutMsOf(entry), reconnection) == device::Connection::kLost) {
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

int32_t Write(int32_t index, const char* bytes, int32_t count) {
  trace::Record reconnection, record, lost;
  int32_t result;
  {
    PortHold hold(index);
    if (hold.code() != 0) {
      result = hold.code();
    } else if (count < 0 || (bytes == nullptr && count > 0)) {
      result = TAVRIN_WRITE_FAILED;  // before any reconnection: refused arguments reach nothing
    } else {
      const LossWatch watch(hold.entry(), record);
      if (ReconnectHeld(hold.entry(), kWriteLimitMs, &reconnection) == device::Connection::kLost) {
        NoteLoss(hold.entry());
        result = TAVRIN_WRITE_FAILED;
      } else {
        result = WriteHeld(hold.entry(), bytes, count, kWriteLimitMs);
      }
      watch.Note(hold.entry(), "write", &lost);
    }
    record.Raw(hold.name(), "write", bytes, count, result);
  }
  reconnection.Emit();
  record.Emit();
  lost.Emit();
  return result;
}

int32_t Read(int32_t index, char* buffer, int32_t count) {
  trace::Record reconnection, record, lost;
  int32_t result;
  {
    PortHold hold(index);
    if (hold.code() != 0) {
      result = hold.code();
    } else {
      const LossWatch watch(hold.entry(), record);
      result = ReadHeld(hold.entry(), buffer, count, &reconnection);
      watch.Note(hold.entry(), "read", &lost);
    }
    // A read that found nothing is left out: a polling loop would bury everything else.
    if (result != 0) record.Raw(hold.name(), "read", buffer, result, result);
  }
  reconnection.Emit();
  record.Emit();
  lost.Emit();
  return result;
}

int32_t Purge(int32_t index, int32_t flags) {
  trace::Record record;
  {
    PortHold hold(index);
    const int asked =
        (flags & (device::kDiscardInput | device::kDiscardOutput)) | device::kPurgeAsked;
    if (hold.code() == 0 && !device::Purge(hold.entry()->handle, asked)) {
      record.Lost(hold.name(), "purge");
    }
  }
  record.Emit();
  return 0;
}

}  // namespace tavrin::port
