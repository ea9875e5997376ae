/*
 * Runs one raw transfer on a held port and traces it. Each call takes a PortHold, returns the
 * hold's own code if that failed, and otherwise passes the bytes to WriteHeld or ReadHeld, after
 * ReachHeld where the call may wait. Trace records are filled while the hold lasts and emitted
 * after its block ends.
 */
#include "raw_calls.h"

#include "../port/raw_io.h"
#include "../trace/trace.h"
#include "TavrinCommandLibTables.h"
#include "transaction.h"

namespace tavrin::command {

int32_t Write(int32_t index, const char* bytes, int32_t count) {
  ReachTrace reach;
  trace::Record record, lost;
  int32_t result;
  {
    port::PortHold hold(index);
    if (hold.code() != 0) {
      result = hold.code();
    } else if (count < 0 || (bytes == nullptr && count > 0)) {
      result = TAVRIN_WRITE_FAILED;  // before any reconnection: refused arguments reach nothing
    } else {
      const port::LossWatch watch(hold.entry(), record);
      // Both steps are handed the whole limit: time spent in ReachHeld is not taken off the
      // write's.
      result = ReachHeld(hold.entry(), TAVRIN_WRITE_LIMIT_MS, &reach) == device::Connection::kLost
                   ? TAVRIN_WRITE_FAILED
                   : port::WriteHeld(hold.entry(), bytes, count, TAVRIN_WRITE_LIMIT_MS);
      watch.Note(hold.entry(), "write", &lost);
    }
    record.Raw(hold.name(), "write", bytes, count, result);
  }
  reach.Emit();
  record.Emit();
  lost.Emit();
  return result;
}

int32_t Read(int32_t index, char* buffer, int32_t count) {
  ReachTrace reach;
  trace::Record record, lost;
  int32_t result;
  {
    port::PortHold hold(index);
    if (hold.code() != 0) {
      result = hold.code();
    } else {
      const port::LossWatch watch(hold.entry(), record);
      // Only a read that waits reaches a lost device again.
      const bool waits = count < 0 && buffer != nullptr;
      // With a count of 16 the && stops before ReachHeld and ReadHeld runs directly; a negative
      // count with a null buffer goes the same way.
      result = waits && ReachHeld(hold.entry(), port::TimeoutMsOf(hold.entry()), &reach) ==
                            device::Connection::kLost
                   ? TAVRIN_READ_FAILED
                   : port::ReadHeld(hold.entry(), buffer, count);
      watch.Note(hold.entry(), "read", &lost);
    }
    // A read that found nothing is left out: a polling loop would bury everything else.
    if (result != 0) record.Raw(hold.name(), "read", buffer, result, result);
  }
  reach.Emit();
  record.Emit();
  lost.Emit();
  return result;
}

}  // namespace tavrin::command
