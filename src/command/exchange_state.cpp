#include "exchange_state.h"

#include "../port/platform.h"
#include "TavrinCommandLib.h"

namespace tavrin::command {

bool AwaitOwedSettle(port::PortEntry* entry) {
  if (entry->settleOwedUntil == 0) return true;
  const int64_t left = entry->settleOwedUntil - platform::NowMs();
  if (left > 0 && !platform::SettleMs(static_cast<int32_t>(left))) return false;
  entry->settleOwedUntil = 0;
  return true;
}

void Settle(port::PortEntry* entry, int32_t ms) {
  if (ms <= 0) return;
  const int64_t until = platform::NowMs() + ms;
  if (!platform::SettleMs(ms) && entry != nullptr) entry->settleOwedUntil = until;
}

void NoteOutcome(port::PortEntry* entry, int32_t code) {
  if (code == TAVRIN_EXCHANGE_TIMEOUT) {
    device::Failure failure;
    failure.kind = device::FailureKind::kReplyTimedOut;
    port::NoteFailure(entry, failure);
  } else if (code == TAVRIN_EXCHANGE_READ_FAILED) {
    port::NoteFailure(entry, device::LastFailure(entry->handle));
  }
}

}  // namespace tavrin::command
