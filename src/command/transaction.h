// One exchange with the instrument: send a line, collect the reply up to the prompt.
#ifndef TAVRIN_TRANSACTION_H
#define TAVRIN_TRANSACTION_H

#include <cstddef>
#include <cstdint>

#include "../port/port_table.h"
#include "../trace/trace.h"
#include "TavrinCommandLibTables.h"

namespace tavrin::command {

constexpr int32_t kMaxCommandLength = TAVRIN_MAX_COMMAND_LENGTH;
constexpr int32_t kPollSize = 20480;
// The reply keeps this many characters; with its zero it fills a 1 MiB buffer.
constexpr size_t kMaxReplyLength = TAVRIN_MAX_REPLY_LENGTH;

// The one road of every exchange (Set, Get, the typed commands): holds the port, sends count
// bytes, collects the reply to them, waits settleMs with the port still held, then writes the
// trace line. On success (or whatever the outcome, when handOverAlways), copies the reply cut
// to replySize - 1 characters and a zero into reply, when reply is not null.
int32_t Exchange(int32_t index, const char* bytes, int32_t count, char* reply, size_t replySize,
                 int32_t settleMs, bool handOverAlways = false);

int32_t Set(int32_t index, const char* text);
int32_t Get(int32_t index, const char* text, char* reply, size_t replySize);

// The trace's lines of reaching a held port's device: the check's exchange, then what came of
// it (the reconnection, or why the device reached is not taken).
struct ReachTrace {
  trace::Record check;
  trace::Record outcome;
  void Emit() {
    check.Emit();
    outcome.Emit();
  }
};

// Before every call that may wait on a held port: a device that was lost (a network
// connection, a local device unplugged or hung up) is reached again within boundMs. Once the
// port knows its instrument's identification (an exchange of exactly "id?\r" gave it), the
// device reached again is asked "id?" once, within the port's time-out, before the call goes
// on: another identification is refused and the device let go (the next call reaches it and
// asks again); a check that cannot tell (no reply, CMD_NOT_DEFINED, no identification in it)
// fails the call and the next call asks again. kLost: the call fails with the codes of a
// loss, its reason noted.
device::Connection ReachHeld(port::PortEntry* entry, int64_t boundMs, ReachTrace* trace);

}  // namespace tavrin::command

#endif  // TAVRIN_TRANSACTION_H
